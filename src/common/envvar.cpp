/*
 * Reads the numeric environment variables at the moment they are needed. whole_number trims the
 * text, checks for an optional sign followed by digits, and converts with strtoll. count adds the
 * at-least-1 rule on top. check_all reads every listed variable, so the first bad value throws.
 */
#include "envvar.hpp"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include "errors.hpp"

namespace qh7::env {

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text as a quoted literal, printable ASCII kept and every other byte escaped.
std::string quoted(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string q = "'";
    for (unsigned char c : s) {
        // Each byte outside printable ASCII, and each quote or backslash, becomes \x with two
        // lowercase hex digits; a tab, for example, shows as \x09.
        if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') q.push_back(char(c));
        else {
            q += "\\x";
            q.push_back(hex[c >> 4]);
            q.push_back(hex[c & 15]);
        }
    }
    return q + "'";
}
}  // namespace

std::optional<long long> whole_number(const char* var) {
    const char* raw = std::getenv(var);
    if (!raw) return std::nullopt;
    std::string_view s(raw);
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    std::string_view t = s.substr(a, b - a);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Empty text, or a sign on its own, leaves digits false and is refused.
    bool digits = i < t.size();
    for (size_t k = i; k < t.size(); ++k) digits = digits && t[k] >= '0' && t[k] <= '9';
    // The message quotes the untrimmed raw text s, not the trimmed t.
    if (!digits) throw ValueError(std::string(var) + " must be a whole number, not " + quoted(s));
    errno = 0;
    long long v = std::strtoll(std::string(t).c_str(), nullptr, 10);
    // Overflow clamps to the limit, so "99999999999999999999" gives LLONG_MAX. t[0] is safe to
    // read because the check above ensures t is not empty.
    if (errno == ERANGE) v = t[0] == '-' ? LLONG_MIN : LLONG_MAX;  // as good as unbounded
    return v;
}

std::optional<long long> count(const char* var) {
    auto n = whole_number(var);
    // A value in n means the variable is set, so getenv is not null here. For example, "0" gives
    // "must be at least 1, not '0'".
    if (n && *n < 1) throw ValueError(std::string(var) + " must be at least 1, not " + quoted(std::getenv(var)));
    return n;
}

void check_all() {
    // Only the throws matter, and the returned values are dropped. Variables that appear in both
    // lists are read twice.
    for (const char* v : NUMERIC) whole_number(v);
    for (const char* v : COUNTS) count(v);
}

}  // namespace qh7::env
