// zlib (RFC 1950) through the system zlib, with the interpreter's zlib module semantics.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "errors.hpp"

namespace qh7::zlib {

// zlib.error: message as the interpreter words it ("Error -3 while decompressing data: ...").
struct ZlibError : ValueError { using ValueError::ValueError; };

// zlib.compress(data, level): default window (15 bits) and memory level (8).
std::string compress(std::string_view data, int level = 9);

// zlib.decompress(data): one zlib stream; bytes after its end are ignored. Throws ZlibError on
// damage or a cut stream, ValueError("<who>: decoded size exceeds ceiling") past `cap` bytes.
std::string decompress(std::string_view data, uint64_t cap = UINT64_MAX, std::string_view who = "zlib");

}  // namespace qh7::zlib
