// Catalog scan over many queryable archives: per file the column layout and the bounds of its
// numeric columns from the zone maps, so a scan opens only the files that can hold a match.
// Plain C++ part: the column-reference forms, the files a folder gives, and which files no zone
// map may exclude. The catalog's compares work on the interpreter's values (readers, predicate
// maps, rows) in qh7_catalog_py.cpp.
#pragma once
#include <string>
#include <string_view>

namespace qh7::catalog {

// "c" or "C" followed by one or more ASCII digits.
bool c_form(std::string_view s);

// A path as a file-name pattern that matches only itself: each '*', '?' and '[' in brackets.
std::string glob_escape(std::string_view path);
// The pattern of the archives ("*.qh7") in the folder `dir`, joined as the interpreter joins paths.
std::string folder_pattern(std::string_view dir);

// Whether a column type has zone maps that bound it (integers and decimals).
bool zone_bounded(int coltype);
// Whether a table's lines kept verbatim may read as rows no zone map covers (a quote opens a
// cell that spans lines): such a file is never excluded by its bounds.
bool verbatim_unbounded(std::string_view verbatim);

}  // namespace qh7::catalog
