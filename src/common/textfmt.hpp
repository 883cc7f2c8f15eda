// Text forms that match the interpreter's formatting exactly: "{:,}", "%.Nf",
// field alignment and the printable representation of a byte string.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::fmt {

// Decimal with a comma between groups of three digits ("{:,}").
std::string grouped(int64_t v);
std::string grouped_u(uint64_t v);
// Fixed point with `digits` decimals, correctly rounded from the exact binary value ("%.Nf";
// every NaN prints "nan", infinities "inf" and "-inf").
std::string fixed(double v, int digits);
// Characters of UTF-8 text, as the interpreter counts them (a byte outside a valid sequence,
// as surrogateescape gives for undecodable bytes, counts as one).
size_t chars(std::string_view s);
// Alignment of UTF-8 text: pad with spaces to at least `width` characters (not bytes), as
// str.ljust/str.rjust do; longer text is kept whole.
std::string left(std::string_view s, size_t width);
std::string right(std::string_view s, size_t width);
// repr() of a bytes object: b'...' (or b"..." when it holds ' and no ").
std::string bytes_repr(std::string_view b);
// One cell of a printed row as RFC 4180 writes it: between double quotes, each double quote
// in it doubled, when it holds the delimiter, a double quote, a line feed or a carriage return;
// any other cell unchanged. Appended to `out`.
void append_csv_field(std::string& out, std::string_view cell, char delim = ',');
// One printed row, ended by "\n": its cells as append_csv_field writes them, `delim` between
// them, nothing for a missing cell (nullopt); a row of one cell that is empty or missing is
// written as two double quotes, RFC 4180's one empty field (an empty line reads back as none).
void append_csv_record(std::string& out, const std::vector<std::optional<std::string_view>>& cells,
                       char delim = ',');
// What a query's statistics line ends with when `n` lines of a table are in none of its rows
// (another field count): " | N lines with another field count are not in this answer", or
// nothing for 0.
std::string lines_outside_note(uint64_t n);

}  // namespace qh7::fmt
