// Zstandard through libzstd.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::zstd {

// One frame with the content size in its header.
std::string compress(std::string_view data, int level);

// Decodes every frame of `data`; the last one must be complete. Returns false on a damaged
// or cut body; *over_limit is set (and false returned) when the output would exceed `limit`.
bool decompress(std::string_view data, uint64_t limit, std::string& out, bool* over_limit);

}  // namespace qh7::zstd
