// SQL subset over queryable archives: the fixed texts of the command line and the number forms
// of its statistics line. Plain C++: parsing and running live in qh7_sql_py.cpp, where the
// interpreter's objects are.
#pragma once
#include <string>
#include <string_view>

namespace qh7::sql {

// The token pattern (Unicode \s, \w, \d).
extern const char* const TOKEN_PATTERN;
// The 18 lines of the usage text, each with its line end.
std::string usage_text();
// Decimal digits (an optional leading "-") with "," between groups of three.
std::string grouped(std::string_view digits);

}  // namespace qh7::sql
