// Raw LZMA2 through liblzma: one LZMA2 filter, no container, header, footer or check.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::lzma_raw {

// The bytes of the interpreter's lzma.compress(data, format=FORMAT_RAW,
// filters=[{"id": FILTER_LZMA2, "preset": preset | (PRESET_EXTREME if extreme)}]).
// Throws LzmaError on a refused preset.
std::string compress(std::string_view data, uint32_t preset = 9, bool extreme = false);

// lzma.decompress(data, format=FORMAT_RAW, filters=<the same filter>): decodes raw streams one
// after another, ignores trailing bytes that do not decode after at least one stream, and fails
// with LzmaError ("Corrupt input data", "Compressed data ended before the end-of-stream marker
// was reached", ...). Output grows as it is produced; past `cap` bytes it throws
// ValueError("<who>: decoded size exceeds ceiling").
std::string decompress(std::string_view data, uint64_t cap = UINT64_MAX, uint32_t preset = 9,
                       bool extreme = false, std::string_view who = "lzma");

}  // namespace qh7::lzma_raw
