// What both signal engines hold: the engine back-end ids and their settings, the zigzag
// mapping of signed 64-bit integers, varint streams, wrapping arithmetic and the one
// saturating double-to-integer rounding. qh7_optimize and qh7_video each compile their own
// copy (the header is inline), so the two modules share no code at run time.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <zstd.h>
#include <brotli/decode.h>
#include "common/brotli.hpp"
#include "common/bz2.hpp"
#include "common/errors.hpp"
#include "common/lzma_raw.hpp"
#include "common/zlib.hpp"
#include "common/zstd.hpp"

namespace qh7::engine {

// Engine back-end ids (an id space of the engines alone) and the search's try order.
enum : int { B_XZ = 0, B_ZSTD = 1, B_BZ2 = 2, B_ZLIB = 3, B_BROTLI = 4 };
inline constexpr int AVAIL[5] = {B_XZ, B_BZ2, B_ZLIB, B_ZSTD, B_BROTLI};
inline constexpr const char* BACKEND_NAMES[5] = {"xz", "zstd", "bz2", "zlib", "brotli"};

inline bool backend_known(int64_t id) { return id >= 0 && id <= 4; }

// The linked libraries as the modules' handles name them: "libzstd 1.5.6", "libbrotli 1.1.0".
inline std::string zstd_version() { return std::string("libzstd ") + ZSTD_versionString(); }
inline std::string brotli_version() {
    uint32_t v = BrotliDecoderVersion();
    return "libbrotli " + std::to_string(v >> 24) + "." + std::to_string((v >> 12) & 0xFFF) + "." + std::to_string(v & 0xFFF);
}

// Raw LZMA2 preset 9 (with the extreme flag when `extreme`), zstd 19, bzip2 9, zlib 9, brotli 11.
inline std::string backend_compress(int id, std::string_view b, bool extreme) {
    switch (id) {
        case B_XZ: return lzma_raw::compress(b, 9, extreme);
        case B_ZSTD: return zstd::compress(b, 19);
        case B_BZ2: return bz2::compress(b, 9);
        case B_ZLIB: return zlib::compress(b, 9);
        case B_BROTLI: return brotli::compress(b, 11);
    }
    throw KeyError(std::to_string(id));
}

// Decodes into a growing buffer; past `cap` bytes: ValueError("<who>: decoded size exceeds ceiling").
inline std::string backend_decompress(int id, std::string_view b, bool extreme, uint64_t cap, std::string_view who) {
    switch (id) {
        case B_XZ: return lzma_raw::decompress(b, cap, 9, extreme, who);
        case B_ZSTD: {
            // One byte of room past the cap tells "exactly cap bytes" from "more than cap".
            std::string out;
            bool over = false;
            uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
            bool ok = zstd::decompress(b, limit, out, &over);
            if (over || out.size() > cap) throw ValueError(std::string(who) + ": decoded size exceeds ceiling");
            if (!ok) throw ValueError("zstd: could not decompress data (damaged or cut frame)");
            return out;
        }
        case B_BZ2: return bz2::decompress(b, cap, who);
        case B_ZLIB: return zlib::decompress(b, cap, who);
        case B_BROTLI: return brotli::decompress(b, cap, who);
    }
    throw KeyError(std::to_string(id));
}

// Wrapping signed 64-bit arithmetic (modulo 2^64).
inline int64_t wadd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t wsub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
inline int64_t wmul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }
// |v| in wrapping arithmetic: |-2^63| stays -2^63.
inline int64_t wabs(int64_t v) { return v < 0 ? int64_t(0 - uint64_t(v)) : v; }

inline uint64_t zig(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t unzig(uint64_t u) { return int64_t((u >> 1) ^ (0 - (u & 1))); }

// The one conversion of a double to a signed 64-bit integer: nearest, ties to even; values
// beyond the range saturate and NaN gives 0, the same in every encoder and decoder.
inline int64_t sat_round(double d) {
    if (std::isnan(d)) return 0;
    double r = std::nearbyint(d);
    if (r >= 9223372036854775808.0) return INT64_MAX;
    if (r < -9223372036854775808.0) return INT64_MIN;
    return int64_t(r);
}

// Appends the zigzag varints of v[0..n).
inline void put_varints(const int64_t* v, size_t n, std::string& out) {
    size_t old = out.size();
    out.resize(old + n * 10);
    uint8_t* p = reinterpret_cast<uint8_t*>(&out[old]);
    uint8_t* const start = p;
    for (size_t i = 0; i < n; ++i) {
        uint64_t u = zig(v[i]);
        while (u >= 0x80) {
            *p++ = uint8_t(u) | 0x80;
            u >>= 7;
        }
        *p++ = uint8_t(u);
    }
    out.resize(old + size_t(p - start));
}

inline std::string varints(const int64_t* v, size_t n) {
    std::string s;
    put_varints(v, n, s);
    return s;
}

// Reads n zigzag varints from buf at pos into out (raw unsigned values when `raw`), returning the
// position after them. A buffer that ends first is an IndexError, found before anything is read
// when n exceeds the bytes left (every varint takes a byte); a value beyond 64 bits an
// OverflowError. One varint may be longer than ten bytes while its extra groups are zero.
inline size_t get_varints(std::string_view buf, size_t pos, uint64_t n, uint64_t* out) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buf.data());
    size_t len = buf.size();
    if (pos > len || n > len - pos) throw IndexError("index out of range");
    size_t p = pos;
    for (uint64_t i = 0; i < n; ++i) {
        if (p < len && b[p] < 0x80) {  // one-byte fast path
            out[i] = b[p++];
            continue;
        }
        uint64_t v = 0;
        unsigned shift = 0;
        bool overflow = false;
        while (true) {
            if (p >= len) throw IndexError("index out of range");
            uint8_t c = b[p++];
            uint64_t g = c & 0x7F;
            if (g) {
                if (shift >= 64 || (shift > 57 && (g >> (64 - shift)) != 0)) overflow = true;
                else v |= g << shift;
            }
            if (!(c & 0x80)) break;
            if (shift < 64) shift += 7;
        }
        if (overflow) throw OverflowError("varint value does not fit in 64 bits");
        out[i] = v;
    }
    return p;
}

inline size_t get_svarints(std::string_view buf, size_t pos, uint64_t n, int64_t* out) {
    static_assert(sizeof(int64_t) == sizeof(uint64_t));
    size_t p = get_varints(buf, pos, n, reinterpret_cast<uint64_t*>(out));
    for (uint64_t i = 0; i < n; ++i) out[i] = unzig(uint64_t(out[i]));
    return p;
}

}  // namespace qh7::engine
