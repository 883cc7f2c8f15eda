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
// A non-NULL value as its field: the empty text as `""`, so that it reads apart from NULL,
// which the export writes as the empty field.
inline void put_value(std::string& out, std::string_view cell) {
    if (cell.empty()) out += "\"\"";
    else put_field(out, cell);
}
inline bool needs_quote(std::string_view s) {
    return s.find_first_of(",\"\r\n") != std::string_view::npos;
}

// The table name as it enters a file name: "%" as "%25", "/" as "%2F", all else unchanged.
std::string file_part(std::string_view table);

// True when `name` is file_part(table) + "__" + 12 lower-case hex digits + ".qh7".
bool is_archive_name(std::string_view name, std::string_view table_part);

// Files a run keeps in the archive directory besides its archive, as suffixes of
// file_part(table) + "__" + 12 hex digits: the export and its decoded copy (removed when the run
// ends), the archive and its sidecar under their temporary names (renamed into the query path
// only after the ledger line), and the run's pending record (what a later run needs to finish
// or undo it), and the hidden temporaries that the safe writer makes beside any of them
// ("." + name + "." + 12 letters or digits + ".tmp"), which only a killed run leaves.
enum class RunFile { None, Export, Check, TempArchive, TempSidecar, Pending, Hidden };
inline constexpr std::string_view TEMP_SUFFIX = ".qh7.tmp";
inline constexpr std::string_view PENDING_SUFFIX = ".qh7.pending";
// Which of those `name` is for the table, with its base name (table part, "__", identifier).
RunFile run_file(std::string_view name, std::string_view table_part, std::string* base = nullptr);
// True when `name` is the pending record of a run of any table.
bool is_pending_name(std::string_view name);

// The kind of value a watermark column holds, from what the database says of the column; a
// text bound is read as this kind before it is bound.
enum class WmKind { Text, Integer, Decimal, Float, Date, Timestamp };
WmKind sqlite_kind(std::string_view declared);  // declared type, by SQLite's affinity rules
WmKind postgres_kind(long oid);                 // type OID of the result column
WmKind mysql_kind(long field_type);             // MySQL field type code of the result column
const char* kind_name(WmKind k);                // "an integer", "a decimal number", ...
// The text without surrounding blanks, tabs and line ends.
std::string_view trim(std::string_view s);
// An optional sign and decimal digits.
bool reads_integer(std::string_view s);
// An optional sign, digits with at most one decimal point (a digit on at least one side), an
// optional exponent; no blanks, no infinities or NaN.
bool reads_decimal(std::string_view s);

// "  archived 1,234 rows of events [lo..hi] -> name (8.125x)[  [deleted N from source]]"
std::string archived_line(int64_t rows, std::string_view table, std::string_view lo, std::string_view hi,
                          std::string_view name, std::string_view ratio, bool deleted, std::string_view deleted_n);

// Status line: table padded to 20, " [lo..hi]  ", rows grouped right-aligned in 8, " rows  ",
// ratio, "x  ", archive name.
std::string status_line(std::string_view table, std::string_view lo, std::string_view hi,
                        std::string_view rows_grouped, std::string_view ratio, std::string_view name);

}  // namespace qh7::dbcold
