// The self-contained page builder's own logic: template fill, base64, JSON text for the
// page's script constants, the title rule, white-space normalisation, the head of a
// delimited source, the headerless copy and the document table file.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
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

// The column names a table's first line gives, split into `fields`: each stripped, a quoted one
// without its quotes and with each doubled quote inside as one, as the cells below it read; none
// when there are fewer than two fields or one is empty or reads as a number (`is_number`).
std::optional<std::vector<std::u32string>> header_labels(const std::vector<std::u32string>& fields,
                                                         const std::function<bool(const std::u32string&)>& is_number);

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

// ---------------------------------------------------------------- the page build
// A file-system name as the interpreter's text of it: UTF-8, a byte that starts no valid
// sequence as its surrogate escape (U+DC80 + byte).
std::u32string fs_text(std::string_view bytes);
// A cell's text as the readers give it: UTF-8 when it is, else Latin-1.
std::u32string cell_text(std::string_view bytes);

// How every door heads the table archive at `path`, by the header rule the page's block reader
// runs: 1 with the cells of the header row in `names`, 0 when the first row is a row, -1 when the
// reader cannot open the archive or decode its first blocks.
int table_head(const std::string& path, std::vector<std::string>& names);

// Why a page cannot serve the archive at `path` (of codec id `codec_id`, none when it is no
// archive), as its block reader opens it: a queryable table archive of the zstd profile that
// restores to the bytes its integrity trailer records, every block checked on the way. "" when
// it can; a "damaged archive: ..." sentence, or the words to follow the file's name.
std::string page_refusal(std::optional<int64_t> codec_id, const std::string& path);
// The same as the one line of a QH7Error: a damaged archive in the words of every door, a form
// the page cannot take after the file's `name`.
void check_archive(std::optional<int64_t> codec_id, const std::string& path, const std::string& name);
// The damaged-archive line of check_archive alone: an archive the page could not open for another
// reason (another profile, another codec, no archive) passes.
void check_damage(std::optional<int64_t> codec_id, const std::string& path);

// A document table: its file and its column names.
struct Table {
    std::string path;
    std::vector<std::u32string> cols;
};

// What the build asks of the pipeline and of the interpreter's readers.
struct BuildCalls {
    std::function<std::optional<int64_t>(const std::string& path)> codec_id;
    // The codec and delimiter picked for a source ("" when none).
    std::function<std::pair<std::string, std::string>(const std::string& path)> choose;
    // The queryable zstd-profile encode, through the verification gate.
    std::function<void(const std::string& codec, const std::string& in, const std::string& out, const std::string& delim,
                       bool quote_aware)>
        compress;
    std::function<Table(const std::string& path)> document;  // a PDF or a Word document
    std::function<Table(const std::string& path)> bundle;    // a bundle of them
    std::function<std::string(const char* suffix)> make_temp;
    std::function<void(const std::string& path)> remove;  // a temporary, quietly
    std::function<bool(const std::string& path)> headerless;  // an archive's schema sidecar says so
    std::function<std::string(const char* file)> reader_file;  // the block reader's glue and code
    std::function<std::string()> template_text;
    std::function<std::string()> site;
};

struct BuildInput {
    std::string src, out;  // file-system paths
    std::optional<std::u32string> title, subtitle;
};

struct BuildResult {
    int64_t archive_bytes = 0, html_bytes = 0;
    std::u32string dl_name;
    std::vector<std::u32string> cols;
};

// One self-contained page for a source: an archive (the source's queryable archive, the archive
// itself, or the text table of documents) embedded with the block reader in the template; the
// page written whole or not at all.
BuildResult build_page(const BuildInput& in, BuildCalls& calls);

// ---------------------------------------------------------------- the command and its inputs
// The command's documentation, printed for help and with a mistake.
extern const char* const USAGE;

// Whether the SITE setting is a bare host name: letters, digits, dots and hyphens.
bool site_ok(std::string_view site);

// The words after the program's name with "--title" and "--subtitle" taken out: each option's
// first occurrence takes the word after it as its value (the title's first, then the subtitle's
// among the words left). Words that are no text (nullopt) are never options.
struct Options {
    std::optional<size_t> title, subtitle;  // the values, by position in the words
    std::vector<size_t> rest;               // the other words, by position
    std::string missing;                    // an option given last, without a value
};
Options take_options(const std::vector<std::optional<std::string>>& words);

// "OUT: 12,345 B self-contained (archive 1,234 B + decoder); 3 named cols; open it in any browser"
// ("?" named cols when the page names none).
std::string report_line(std::string_view out, int64_t html_bytes, int64_t archive_bytes, size_t cols);

// The text table of a document file, its kind by its extension (`ext`, lower case): ".pdf", a row
// per page numbered by its place, or ".docx", a row per paragraph numbered as they count. `texts`
// gives the normalised texts of the pages (`pdf`) or paragraphs in order; those without text are
// left out. RuntimeError for another kind (before `texts` is asked) and for a document without
// text, naming it by `name`.
struct DocumentRows {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};
DocumentRows document_rows(std::string_view ext, const std::function<std::vector<std::string>(bool pdf)>& texts,
                           const std::function<std::string()>& name);

// One document file a bundle holds: its name inside the bundle as file-system bytes and its last
// component (UTF-8).
struct BundleName {
    std::string name, base;
};
// The text table of the documents (PDF, Word) a bundle holds once extracted into `folder`: one row
// per page or paragraph, headed by the document's file name. The entries come as their extensions
// in lower case; `name_of` names an entry, asked only of the documents. `document` makes a
// document's table file (which is read and removed), none when it gives no table; documents whose
// file is not in the folder are passed over. RuntimeError naming `bundle_name` when no document
// gives a row.
std::vector<std::vector<std::string>> bundle_rows(
    const std::string& folder, const std::vector<std::string>& exts, const std::function<BundleName(size_t entry)>& name_of,
    const std::string& bundle_name, const std::function<std::optional<std::string>(const std::string& file)>& document);

}  // namespace qh7::page
