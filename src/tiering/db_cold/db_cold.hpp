// Relational cold tier: the plain text work of the archive job and its command line (CSV
// export fields, archive file names, the status line). Everything that touches database
// drivers or interpreter values lives in db_cold_py.cpp.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::dbcold {

// One CSV field, minimal quoting with the comma and the double quote: quoted when it holds a
// comma, a double quote, a carriage return or a line feed (quotes inside doubled).
void put_field(std::string& out, std::string_view cell);
inline bool needs_quote(std::string_view s) {
    return s.find_first_of(",\"\r\n") != std::string_view::npos;
}

// The table name as it enters a file name: "%" as "%25", "/" as "%2F", all else unchanged.
std::string file_part(std::string_view table);

// True when `name` is file_part(table) + "__" + 12 lower-case hex digits + ".qh7".
bool is_archive_name(std::string_view name, std::string_view table_part);

// "  archived 1,234 rows of events [lo..hi] -> name (8.125x)[  [deleted N from source]]"
std::string archived_line(int64_t rows, std::string_view table, std::string_view lo, std::string_view hi,
                          std::string_view name, std::string_view ratio, bool deleted, std::string_view deleted_n);

// Status line: table padded to 20, " [lo..hi]  ", rows grouped right-aligned in 8, " rows  ",
// ratio, "x  ", archive name.
std::string status_line(std::string_view table, std::string_view lo, std::string_view hi,
                        std::string_view rows_grouped, std::string_view ratio, std::string_view name);

}  // namespace qh7::dbcold
