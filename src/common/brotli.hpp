// Brotli through libbrotli.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "errors.hpp"

namespace qh7::brotli {

// A stream the decoder refuses or that ends early.
struct BrotliError : ValueError { using ValueError::ValueError; };

// One stream at `quality` (0..11), window 22 bits, generic mode, automatic block size: the
// parameters of the usual Python binding's brotli.compress defaults.
std::string compress(std::string_view data, int quality = 11);

// Decodes one stream; bytes after it are refused like a damaged stream. Throws BrotliError,
// or ValueError("<who>: decoded size exceeds ceiling") past `cap` bytes.
std::string decompress(std::string_view data, uint64_t cap = UINT64_MAX, std::string_view who = "brotli");

}  // namespace qh7::brotli
