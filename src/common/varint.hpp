// Unsigned LEB128 varints and zigzag varints, shared by every codec.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "errors.hpp"

namespace qh7 {

using u128 = unsigned __int128;
using i128 = __int128;

inline void put_varint(std::string& out, uint64_t v) {
    while (v >= 128) {
        out.push_back(char((v & 127) | 128));
        v >>= 7;
    }
    out.push_back(char(v));
}

inline void put_varint128(std::string& out, u128 v) {
    while (v >= 128) {
        out.push_back(char(uint8_t(v & 127) | 128));
        v >>= 7;
    }
    out.push_back(char(uint8_t(v)));
}

inline u128 zigzag(i128 v) { return v >= 0 ? u128(v) << 1 : (u128(-(v + 1)) << 1) + 1; }
inline i128 unzigzag(u128 z) { return (z & 1) ? -i128(z >> 1) - 1 : i128(z >> 1); }

inline void put_svarint(std::string& out, int64_t v) { put_varint128(out, zigzag(v)); }
inline void put_svarint128(std::string& out, i128 v) { put_varint128(out, zigzag(v)); }

// Reader: at most ten bytes; the tenth byte's seven bits land at bit 63, so values of up
// to 70 bits come back whole. `pos` is advanced only on success.
inline u128 get_varint(std::string_view buf, size_t& pos) {
    u128 result = 0;
    unsigned shift = 0;
    size_t p = pos;
    const size_t n = buf.size();
    while (true) {
        if (p >= n) throw ValueError("truncated varint");
        uint8_t b = uint8_t(buf[p++]);
        result |= u128(b & 127) << shift;
        if (!(b & 128)) {
            pos = p;
            return result;
        }
        shift += 7;
        if (shift > 63) throw ValueError("varint too long");
    }
}

// Fast form for counts and lengths: same reading rules, result must fit 64 bits
// (anything larger cannot be a size of data present in memory).
inline uint64_t get_varint64(std::string_view buf, size_t& pos) {
    size_t p = pos;
    if (p < buf.size() && !(uint8_t(buf[p]) & 128)) {
        pos = p + 1;
        return uint8_t(buf[p]);
    }
    u128 v = get_varint(buf, pos);
    if (v > UINT64_MAX) return UINT64_MAX;
    return uint64_t(v);
}

inline i128 get_svarint(std::string_view buf, size_t& pos) { return unzigzag(get_varint(buf, pos)); }

}  // namespace qh7
