#include "common/pyrepr.hpp"

#include <cstdint>

namespace qh7::fmt {
namespace {

// Code points str.isprintable() refuses outside ASCII: the C1 controls, the no-break and
// separator spaces, the format characters this system can meet in names and values.
bool unprintable(uint32_t cp) {
    if (cp < 0x20 || cp == 0x7f) return true;
    if (cp >= 0x80 && cp <= 0xa0) return true;
    if (cp == 0xad || cp == 0x1680 || cp == 0x180e) return true;
    if (cp >= 0x2000 && cp <= 0x200f) return true;
    if (cp >= 0x2028 && cp <= 0x202f) return true;
    if (cp >= 0x205f && cp <= 0x2064) return true;
    if (cp >= 0x2066 && cp <= 0x206f) return true;
    if (cp == 0x3000 || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb)) return true;
    if (cp >= 0xd800 && cp <= 0xdfff) return true;
    if (cp >= 0xe000 && cp <= 0xf8ff) return true;  // private use
    return false;
}

void put_escape(std::string& out, uint32_t cp) {
    static const char* hex = "0123456789abcdef";
    int digits = cp <= 0xff ? 2 : cp <= 0xffff ? 4 : 8;
    out += cp <= 0xff ? "\\x" : cp <= 0xffff ? "\\u" : "\\U";
    for (int i = digits - 1; i >= 0; --i) out += hex[(cp >> (4 * i)) & 15];
}

}  // namespace

std::string str_repr(std::string_view s) {
    // The quote is " only when the text holds ' and no ". Only the chosen quote character is
    // backslashed afterwards.
    char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
    std::string out(1, q);
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            ++i;
            if (c == '\\' || c == (unsigned char)q) {
                out += '\\';
                out += char(c);
            } else if (c == '\t') out += "\\t";
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (unprintable(c)) put_escape(out, c);
            else out += char(c);
            continue;
        }
        // The length comes from the lead byte alone. A stray byte such as 0x85, or a sequence cut
        // short by the end of the text, stands alone and is tested as its own code point, so a
        // lone 0x85 becomes \x85.
        size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        if (i + n > s.size()) n = 1;
        // The lead byte's marker bits are masked off and six bits are added per continuation byte.
        // For C3 A9, 0x03 << 6 | 0x29 gives 0xe9.
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3f);
        if (unprintable(cp)) put_escape(out, cp);
        else out.append(s.substr(i, n));
        i += n;
    }
    out += q;
    return out;
}

}  // namespace qh7::fmt
