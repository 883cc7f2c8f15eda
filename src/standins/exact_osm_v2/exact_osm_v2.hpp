// Line-oriented OpenStreetMap XML codec: the attribute values of every line go to columns by
// attribute name, the rest of the line becomes a template. Whole numbers, timestamps and
// coordinates are stored as zigzag deltas within their column, through the value conversions
// of exact_osm; a value that would not render back to the same text stays text.
//
// Stream layout (in this order; a stream that would be empty is left out and reads as empty):
//   meta       varint layout version (1), varint line count, byte trailing-newline flag,
//              varint column count, varint template count, then two bytes per column: 0 its
//              numbers are deltas, 1 they are the values themselves; the kind (below) of all
//              its values, or 4 when they differ and c<i>.k holds them
//   cols       the attribute name of each column, each ended by a line feed; the first 64
//              distinct names get a column each, every later name shares the column of the
//              empty name
//   templates  per template: varint slot count s, s varint column indexes, varint length and
//              the line's bytes with each attribute value replaced by one 0x00 (when s is 0 the
//              bytes are the line itself, 0x00 included)
//   tpl_ids    varint template index per line
//   texts      per text value, in line order, its bytes ended by 0x00
//   c<i>       zigzag varint per number of column i: in mode 0 the value minus the previous
//              value of the same kind in the column (0 before the first), in mode 1 the value;
//              a whole number is its value, a timestamp its epoch seconds, a coordinate its
//              value times 10^7
//   c<i>.k     for a column of mixed kinds, one byte per value: 0 whole number, 1 timestamp,
//              2 coordinate, 3 text
// An attribute value is the text between the quotes of name="..." (or name='...') where the
// name follows a blank or tab; lines holding a 0x00 byte are taken whole.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "../standin_kit.hpp"

namespace qh7::osm2 {

inline constexpr size_t MAX_NAMED_COLUMNS = 64;

struct Stats {
    uint64_t lines = 0, templates = 0, columns = 0, numeric_values = 0, text_values = 0;
    standin::Counts counts() const {
        return {{"lines", lines},
                {"templates", templates},
                {"columns", columns},
                {"numeric_values", numeric_values},
                {"text_values", text_values}};
    }
};

void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, standin::Streams& out, Stats& st);

// Column count from the meta stream (to look the column streams up).
uint64_t column_count(std::string_view meta);

struct Views {
    std::string_view meta, cols, templates, tpl_ids;
    std::string_view texts;
    std::vector<std::string_view> nums, kinds;  // one each per column
};
// The streams in layout order: the five fixed ones, then c<i> and c<i>.k of each column the
// meta stream counts.
Views views(const standin::Fetch& stream);
std::string decode(const Views& v, uint64_t ceiling);

}  // namespace qh7::osm2
