// Catalog scan over many queryable archives: per file the column layout and the bounds of its
// numeric columns from the zone maps, so a scan opens only the files that can hold a match.
// Plain C++ part: the files a folder gives, a file's bounds from its zone maps and which files no
// zone map may exclude. The catalog's compares with a scan's predicates work on the interpreter's
// values (readers, predicate maps, rows) in qh7_catalog_py.cpp, its column references resolved
// as the range reader resolves them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/varint.hpp"

namespace qh7::catalog {

// A path as a file-name pattern that matches only itself: each '*', '?' and '[' in brackets.
std::string glob_escape(std::string_view path);
// The pattern of the archives ("*.qh7") in the folder `dir`, joined as the interpreter joins paths.
std::string folder_pattern(std::string_view dir);

// Whether a column type has zone maps that bound it (integers and decimals).
bool zone_bounded(int coltype);
// Whether a table's lines kept verbatim may read as rows no zone map covers (a quote opens a
// cell that spans lines): such a file is never excluded by its bounds.
bool verbatim_unbounded(std::string_view verbatim);

// A zone map's value: an integer column's, exactly, or a decimal column's double.
struct Zone {
    bool is_int = false;
    i128 i = 0;
    double d = 0;
};
// a < b, as the interpreter orders an int or a float with another: exactly, NaN in no order.
bool zone_less(const Zone& a, const Zone& b);

// One archive's zone maps as the catalog reads them.
struct ZoneMaps {
    std::string kind;  // "qcolumnar", "qjson", ...
    uint64_t ncols = 0, groups = 0;
    std::vector<int> coltypes;  // by column (-1 where the type is no integer)
    // The zone min and max of column c in row group g; none where the zone map has none.
    using Span = std::pair<std::optional<Zone>, std::optional<Zone>>;
    std::function<Span(uint64_t g, uint64_t c)> zone;
    // A table's lines kept verbatim (none where it keeps none), asked after the zones; the bytes
    // stay the caller's until file_bounds returns.
    std::function<std::optional<std::string_view>()> verbatim;
    // JSON lines: whether every line was stored as fields, asked after the zones.
    std::function<bool()> all_structured;
};
// The bounds of the file's zone-bounded columns, by column in order: the least zone min and the
// greatest zone max of its groups, a group lacking either left out; a column whose first group
// has no zone min has none. No column has bounds where rows no zone map covers take part (a
// quote in a table's verbatim lines, JSON lines not stored as fields).
std::vector<std::pair<uint64_t, std::pair<Zone, Zone>>> file_bounds(const ZoneMaps& z);

}  // namespace qh7::catalog
