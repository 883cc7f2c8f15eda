// Array-file codec for the NumPy format: the header travels as it is, the fixed-width items
// behind it are split into byte planes (byte k of every item in plane k), integer items after
// a difference from their predecessor. Input that is no array file travels whole.
//
// Stream layout (in this order; a stream that would be empty is left out and reads as empty):
//   meta    varint layout version (1), varint item width w (1 to 64), byte transform
//           (0 none, 1 differences of little-endian integers, 2 of big-endian integers),
//           varint item count
//   header  the file's bytes up to the first item: magic, version, header length, header text
//           (the whole input when it is no array file or its items are not fixed-width)
//   p0 .. p<w-1>  the byte planes of the items
//   tail    bytes after the last whole item
// Transform 1 and 2 store item i as (item i) - (item i-1) modulo 2^(8w) (item -1 being 0), for
// w of 1, 2, 4 or 8 and the item kinds 'i' and 'u' of the header's descr.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "../standin_kit.hpp"

namespace qh7::embed {

inline constexpr uint64_t MAX_WIDTH = 64;

struct Stats {
    uint64_t header_bytes = 0, item_width = 0, items = 0, tail_bytes = 0;
    bool array_file = false;
    // The counts (array_file, a truth value, is not among them).
    standin::Counts counts() const {
        return {{"header_bytes", header_bytes}, {"item_width", item_width}, {"items", items}, {"tail_bytes", tail_bytes}};
    }
};

void encode(std::string_view data, standin::Streams& out, Stats& st);

uint64_t item_width(std::string_view meta);

struct Views {
    std::string_view meta, header, tail;
    std::vector<std::string_view> planes;
};
// The streams in layout order: meta, header and tail, then the item width's planes.
Views views(const standin::Fetch& stream);
std::string decode(const Views& v, uint64_t ceiling);

}  // namespace qh7::embed
