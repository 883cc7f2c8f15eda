// The self-contained page builder's own logic: template fill, base64, JSON text for the
// page's script constants, the title rule, white-space normalisation, the head of a
// delimited source, the headerless copy and the document table file.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh7::page {

// Standard base64 (A-Z a-z 0-9 + /), "=" padding, no line breaks.
std::string base64(std::string_view data);

// One left-to-right pass over `tpl`: at each position the first key of `subs` that starts
// there is replaced by its value and the scan goes on after it. Values are never scanned
// again, so a value that holds a key stays literal.
std::string fill(std::string_view tpl, const std::vector<std::pair<std::string, std::string>>& subs);

// A JSON string literal of `s` with ASCII output only: quote, backslash and control
// characters escaped, every character outside ASCII and every "<" written as \uXXXX
// (characters above U+FFFF as their surrogate pair), so the literal can stand inside a
// <script> element without ending it.
std::string json_string(std::u32string_view s);
// ["a", "b"] with the items written as json_string.
std::string json_array(const std::vector<std::u32string>& items);

// The interpreter's white-space set (str.isspace).
bool is_space(char32_t c);
// Split at every run of white space, drop empty pieces, join with one blank.
std::u32string normalise_ws(std::u32string_view s);
std::u32string strip(std::u32string_view s);
// Index where the extension of a file name starts (its last dot), or s.size() when there is
// none; dots that only begin the name start no extension.
size_t ext_start(std::u32string_view name);
// The name without its extension, "_" and "-" as blanks, stripped; `fallback` when empty.
std::u32string title_rule(std::u32string_view name, std::u32string_view fallback);

// The first two lines of a file as raw bytes, each with its line end (LF, CR LF or CR); the
// second is empty when the file has one line only, both when it is empty. Reads only as far
// as the second line end. OSError on open or read failure.
std::pair<std::string, std::string> read_head(const std::string& path);

// Copies every byte of `src` after its first line end to `dst` (created or truncated),
// unchanged. OSError on failure.
void headerless_copy(const std::string& src, const std::string& dst);

// A source that is no table (JSON lines, a log) becomes a table of one column for the page,
// each line one cell, cut at a byte the file never holds: the first of the ASCII control
// characters that no line end, tab or text uses (0x1F, 0x1E, ...) and that does not occur in
// the file. `binary` is set, and 0 returned, for a file holding a NUL byte (no text to search);
// 0 also when every candidate occurs. Reads the file once, in pieces. OSError on failure.
char line_table_delimiter(const std::string& path, bool& binary);

// Whether the file holds a NUL byte (binary data, no text a page could search). Reads it once,
// in pieces. OSError on failure.
bool holds_nul(const std::string& path);

// The delimiter that splits the first two lines of a file (its head, read_head) into the same
// number of fields, at least two: of ",", TAB, "|" and ";" the one giving the most fields (the
// first of them on a tie); 0 when none does. A source too short for codec selection to see a
// table is tried as a table with it.
char head_delimiter(std::string_view first, std::string_view second);

// A document table field: every TAB, CR and LF becomes one blank.
std::string clean_field(std::string_view s);
// Header line then one line per row, fields cleaned and joined by TAB, every line ended by LF.
std::string table_text(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);
// The rows of a document table file's text: the header line skipped, LF removed at line ends,
// fields split at TAB; lines with fewer than two fields are skipped.
std::vector<std::vector<std::string>> table_rows(std::string_view text);

}  // namespace qh7::page
