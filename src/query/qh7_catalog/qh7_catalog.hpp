// Catalog scan over many queryable archives: per file the column layout and the bounds of its
// numeric columns from the zone maps, so a scan opens only the files that can hold a match.
// Plain C++ part: the column-reference forms. The catalog itself works on the interpreter's
// objects (readers, predicate maps, rows) and lives in qh7_catalog_py.cpp.
#pragma once
#include <string_view>

namespace qh7::catalog {

// "c" or "C" followed by one or more ASCII digits.
bool c_form(std::string_view s);

}  // namespace qh7::catalog
