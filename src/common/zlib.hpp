// zlib (RFC 1950) through the system zlib, with the interpreter's zlib module semantics.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "errors.hpp"

namespace qh7::zlib {

// zlib.error: message as the interpreter words it ("Error -3 while decompressing data: ...").
struct ZlibError : ValueError { using ValueError::ValueError; };

// Window bits as the interpreter's zlib takes them: 9..15 a zlib stream, 25..31 a gzip member
// (header with mtime 0), -15..-9 raw deflate.
inline constexpr int ZLIB_WBITS = 15, GZIP_WBITS = 31, RAW_WBITS = -15;

// zlib.compress(data, level, wbits): memory level 8, default strategy.
std::string compress(std::string_view data, int level = 9, int wbits = ZLIB_WBITS);

// zlib.decompress(data, wbits): one stream; bytes after its end are ignored. Throws ZlibError on
// damage or a cut stream, ValueError("<who>: decoded size exceeds ceiling") past `cap` bytes.
std::string decompress(std::string_view data, uint64_t cap = UINT64_MAX, std::string_view who = "zlib",
                       int wbits = ZLIB_WBITS);

}  // namespace qh7::zlib
