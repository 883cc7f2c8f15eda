/*
 * Checks that bytes are well-formed UTF-8 and, at the first fault, throws UnicodeDecodeError
 * carrying the whole input, the failing byte span and a reason.
 */
#include "utf8.hpp"
#include <cstdint>
#include <cstring>
#include <string>
#include "errors.hpp"

namespace qh7::utf8 {

void check_strict(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    auto fail = [&](size_t start, size_t end, const char* why) {
        throw UnicodeDecodeError("utf-8", std::string(s), start, end, why);
    };
    while (i < n) {
        // Eight ASCII bytes at a time, the common case of text.
        while (i + 8 <= n) {
            // A word with no high bit set in any of its eight bytes is all ASCII and skipped at
            // once; memcpy avoids an unaligned load.
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned c = p[i];
        if (c < 0x80) { ++i; continue; }
        size_t need;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        else fail(i, i + 1, "invalid start byte");
        // A sequence cut off by the end reports from its lead byte to the end; a bad continuation
        // reports up to, not including, that byte, so E2 82 41 gives start 0 and end 2.
        for (size_t k = 1; k <= need; ++k) {
            if (i + k >= n) fail(i, n, "unexpected end of data");
            unsigned b = p[i + k];
            unsigned l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (b < l || b > h) fail(i, i + k, "invalid continuation byte");
        }
        i += need + 1;
    }
}

}  // namespace qh7::utf8
