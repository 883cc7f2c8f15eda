/*
 * Reproduces what json.loads does with bytes input: it picks the encoding from a byte-order mark
 * or from where the zero bytes sit, and it counts characters up to a byte offset.
 */
#include "json_bytes.hpp"
#include <cstdint>

namespace qh7::json {

const char* bytes_encoding(std::string_view b) {
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    // Checked before utf-16 because the little-endian UTF-32 mark begins with the UTF-16 one.
    if (starts(std::string_view("\x00\x00\xfe\xff", 4)) || starts(std::string_view("\xff\xfe\x00\x00", 4)))
        return "utf-32";
    if (starts("\xfe\xff") || starts("\xff\xfe")) return "utf-16";
    if (starts("\xef\xbb\xbf")) return "utf-8-sig";
    if (b.size() >= 4) {
        if (!b[0]) return b[1] ? "utf-16-be" : "utf-32-be";
        if (!b[1]) return b[2] || b[3] ? "utf-16-le" : "utf-32-le";
    } else if (b.size() == 2) {
        if (!b[0]) return "utf-16-be";
        if (!b[1]) return "utf-16-le";
    }
    return "utf-8";
}

size_t char_pos(std::string_view s, size_t pos) {
    size_t n = 0;
    for (size_t i = 0; i < pos && i < s.size(); ++i)
        if ((uint8_t(s[i]) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace qh7::json
