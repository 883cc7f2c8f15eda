/*
 * Reads the duration texts described in duration.hpp. parse_duration trims blanks, strips an
 * optional unit letter and any blanks before it, and checks the rest with plain_number. It then
 * scales strtod's value by the unit.
 */
#include "duration.hpp"
#include <cmath>
#include <cstdlib>

namespace qh7 {

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool plain_number(std::string_view s) {
    size_t i = 0, n = s.size(), digits = 0;
    while (i < n && digit(s[i])) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && digit(s[i])) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass but a lone "."
    // does not.
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t e = 0;
        while (i < n && digit(s[i])) ++i, ++e;
        // An exponent needs at least one digit: "1e" and "1e+" fail, while "1e+3" passes.
        if (e == 0) return false;
    }
    return i == n;
}

std::optional<double> parse_duration(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    double unit = 1;
    switch (s.back()) {
        case 's': case 'S': unit = 1; break;
        case 'm': case 'M': unit = 60; break;
        case 'h': case 'H': unit = 3600; break;
        case 'd': case 'D': unit = 86400; break;
        case 'w': case 'W': unit = 604800; break;
        // A unit of 0 marks that there is no unit letter, and it becomes 1 (seconds) below. For
        // example, "15 m" loses its "m" and the blank, and gives 15 × 60 = 900.
        default: unit = 0; break;
    }
    if (unit != 0) {
        s.remove_suffix(1);
        while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    } else {
        unit = 1;
    }
    // Because signs and letters are refused here, "-5", "inf" and "nan" never reach strtod.
    if (!plain_number(s)) return std::nullopt;
    std::string num(s);
    double v = std::strtod(num.c_str(), nullptr) * unit;
    // Scaling can overflow: "1e308w" gives infinity and is refused.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::string duration_error(std::string_view text) {
    std::string q;
    for (char c : text) {
        // Quote and backslash get a backslash in front, so "it's" shows as 'it\'s' inside the
        // message's quotes.
        if (c == '\'' || c == '\\') q.push_back('\\');
        q.push_back(c);
    }
    return "invalid duration '" + q + "': expected " + DURATION_FORMS;
}

}  // namespace qh7
