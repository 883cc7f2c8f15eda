// bzip2 through libbz2, with the interpreter's bz2 module semantics.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "errors.hpp"

namespace qh7::bz2 {

// A stream the library refuses (the interpreter raises OSError("Invalid data stream")).
struct DataError : ValueError { using ValueError::ValueError; };

// bz2.compress(data, level): one stream, block size level x 100k (1..9).
std::string compress(std::string_view data, int level = 9);

// bz2.decompress(data): streams one after another, trailing bytes that are not a stream ignored
// after the first one. Throws DataError on damage, ValueError("Compressed data ended before the
// end-of-stream marker was reached") on a cut stream, and ValueError("<who>: decoded size exceeds
// ceiling") past `cap` output bytes.
std::string decompress(std::string_view data, uint64_t cap = UINT64_MAX, std::string_view who = "bz2");

}  // namespace qh7::bz2
