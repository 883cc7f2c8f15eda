// xz/LZMA through liblzma, with the interpreter's lzma module semantics.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::xz {

// One complete .xz stream: LZMA2 at `preset` (0..9, optionally | extreme flag), CRC64 check.
// Byte-identical to lzma.compress(data, preset=preset). Throws LzmaError on a refused preset.
std::string compress(std::string_view data, uint32_t preset = 9);

// lzma.decompress(data) with FORMAT_AUTO (.xz and .lzma): decodes concatenated streams,
// ignores trailing garbage after at least one complete stream, and fails with LzmaError
// ("Compressed data ended before the end-of-stream marker was reached", "Corrupt input data",
// "Input format not supported by decoder", ...). Output beyond `limit` bytes sets
// *over_limit (when given) and stops; without it, exceeding the limit throws LzmaError.
std::string decompress(std::string_view data, uint64_t limit = UINT64_MAX, bool* over_limit = nullptr);

// Decode exactly one .xz stream that must end at the end of `data` (block bodies).
// Returns false when the body is not one complete stream (cut, damaged, trailing bytes);
// *over_limit is set when the output would exceed `limit`.
bool decompress_exact(std::string_view data, uint64_t limit, std::string& out, bool* over_limit);

}  // namespace qh7::xz
