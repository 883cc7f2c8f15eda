/*
 * Splits a query string at '&', decodes each name and value with unquote_form, and keeps the first
 * pair for each name. unquote_form hands only runs of ASCII to unquote, so percent escapes are
 * decoded there. Other raw bytes are written out as UTF-8 by utf8::put.
 */
#include "common/query_string.hpp"
#include <algorithm>
#include "common/url.hpp"
#include "common/utf8.hpp"

namespace qh7::url {

namespace {

// One name or value: runs of ASCII unquoted (escapes read as UTF-8), other bytes as their
// Latin-1 code points.
std::string unquote_form(std::string s) {
    // '+' is turned into a blank before unquoting, so an escaped "%2B" still yields a literal '+'.
    std::replace(s.begin(), s.end(), '+', ' ');
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            utf8::put(out, c);  // its Latin-1 code point
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
        out += unquote(std::string_view(s).substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_params(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    for (;;) {
        size_t amp = raw.find('&', start);
        std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = part.find('=');
        // A part needs an '=' with at least one byte after it, so "a=" and "a" are dropped while
        // "=x" is kept with an empty name.
        if (eq != std::string_view::npos && eq + 1 < part.size()) {
            std::string name = unquote_form(std::string(part.substr(0, eq)));
            std::string value = unquote_form(std::string(part.substr(eq + 1)));
            bool seen = false;
            // A linear scan keeps the first value of a name: "a=1&a=2" keeps a=1.
            for (const auto& kv : out) seen = seen || kv.first == name;
            if (!seen) out.emplace_back(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

}  // namespace qh7::url
