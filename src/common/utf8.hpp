// Strict UTF-8 validation with the interpreter's UnicodeDecodeError payload, the one encoder of a
// code point, and the one decoder of the file system's bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::utf8 {

// Throws qh7::UnicodeDecodeError ("utf-8", the bytes, start, end, reason) like bytes.decode().
void check_strict(std::string_view s);

// Appends code point `c` (up to U+10FFFF) as UTF-8; a lone surrogate takes its three-byte form.
inline void put(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// The code point that starts at s[i] (i < s.size()) and its length in bytes, as the file system's
// decoding reads it (the interpreter's surrogateescape): a byte that starts no well-formed
// sequence is one code point of its own, U+DC80..U+DCFF (an ASCII byte stands for itself).
inline uint32_t decode_escaped(std::string_view s, size_t i, size_t& len) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char c = p[i];
    len = 1;
    if (c < 0x80) return c;
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0xDC00 + c;
    if (i + n > s.size()) return 0xDC00 + c;
    for (size_t k = 1; k < n; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0xDC00 + c;
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0xDC00 + c;
    len = n;
    return cp;
}

// `s` made well-formed: each well-formed sequence as it is, and each other byte as the character
// of its value (U+0080..U+00FF), as the JSON writer takes such a byte. For a name of the file
// system that a text must hold.
inline std::string strays_as_latin1(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t len;
        uint32_t c = decode_escaped(s, i, len);
        if (len == 1 && c >= 0xDC80 && c <= 0xDCFF) put(out, c - 0xDC00);
        else out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// True when `s` is well-formed UTF-8 (the same rule as check_strict, without the error). Kept in
// the header so that code built on its own (the WebAssembly block reader) uses it too.
inline bool valid(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07;
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

}  // namespace qh7::utf8
