// Queryable JSON-lines codec: every line is cut into literal segments and value texts; the
// values of the lines that follow the file's most common segment template become typed
// columns in row groups of independently compressed blocks with a zone-map index, every
// other line is kept verbatim. Plain C++: no Python here; the bindings live in exact_qjson_py.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "codecs/exact_qcolumnar/stream_source.hpp"
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/varint.hpp"

namespace qh7::qjson {

// ---- line cut ------------------------------------------------------------------------------
// A value's (start, end) positions; the end of an unterminated string may lie one or two
// positions past the line's end (consumers clip it).
using Span = std::pair<size_t, size_t>;

inline bool is_digit_ch(uint32_t c) { return (c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9; }

// The walk of balanced_end over positions of type I (`at(p)` the code point at p): from p, the
// position just past the bracket that closes the one there (n when they never balance).
template <class I, class At>
I balanced_walk(I p, I n, At&& at) {
    I depth = 0;
    while (p < n) {
        uint32_t c = at(p);
        if (c == '"') {
            ++p;
            while (p < n) {
                uint32_t d = at(p);
                if (d == '\\') p += 2;
                else if (d == '"') break;
                else ++p;
            }
            ++p;
            continue;
        }
        if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') {
            if (--depth == 0) return p + 1;
        }
        ++p;
    }
    return n;
}

// Position just past the bracket that closes the one at i (n when they never balance).
// S is any indexable text of code points (bytes of Latin-1 text, or wider characters).
template <class S>
size_t balanced_end(const S& s, size_t n, size_t i) {
    return balanced_walk<size_t>(i, n, [&](size_t k) -> uint32_t { return s[k]; });
}

// balanced_end from a start as the interpreter indexes a str: at or past the end it is n, and
// a negative start counts from the end, walking the same steps until the position reaches n
// (IndexError "string index out of range" where a step lands before the start of the text).
template <class S>
i128 balanced_end_from(const S& s, size_t n, i128 start) {
    const i128 N = i128(n);
    if (start >= N) return N;
    if (start >= 0) return i128(balanced_end(s, n, size_t(start)));
    // (a negative position is a step still before 0: its depth may go below 0 on the way)
    return balanced_walk<i128>(start, N, [&](i128 k) -> uint32_t {
        if (k < -N) throw qh7::IndexError("string index out of range");
        return s[size_t(k < 0 ? k + N : k)];
    });
}

template <class S>
void scan_value_spans(const S& s, size_t n, std::vector<Span>& out) {
    out.clear();
    size_t i = 0;
    while (i < n) {
        uint32_t c = s[i];
        if (c == '"') {
            size_t j = i + 1;
            while (j < n) {
                uint32_t d = s[j];
                if (d == '\\') j += 2;
                else if (d == '"') break;
                else ++j;
            }
            size_t end = j + 1, k = end;
            while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
            if (!(k < n && s[k] == ':')) out.emplace_back(i, end);
            i = end;
        } else if (c == '[') {
            size_t end = balanced_end(s, n, i);
            out.emplace_back(i, end);
            i = end;
        } else if (c == '-' || is_digit_ch(c)) {
            size_t j = i + 1;
            while (j < n) {
                uint32_t d = s[j];
                if (is_digit_ch(d) || d == '+' || d == '-' || d == '.' || d == 'e' || d == 'E') ++j;
                else break;
            }
            out.emplace_back(i, j);
            i = j;
        } else if (c == 't' && i + 4 <= n && s[i + 1] == 'r' && s[i + 2] == 'u' && s[i + 3] == 'e') {
            out.emplace_back(i, i + 4);
            i += 4;
        } else if (c == 'n' && i + 4 <= n && s[i + 1] == 'u' && s[i + 2] == 'l' && s[i + 3] == 'l') {
            out.emplace_back(i, i + 4);
            i += 4;
        } else if (c == 'f' && i + 5 <= n && s[i + 1] == 'a' && s[i + 2] == 'l' && s[i + 3] == 's' &&
                   s[i + 4] == 'e') {
            out.emplace_back(i, i + 5);
            i += 5;
        } else {
            ++i;
        }
    }
}

// The cut of one Latin-1 line: segments (one more than values) and values, views into `line`.
struct Cut {
    std::vector<Span> spans;
    std::vector<std::string_view> segs, vals;
};
void split_line(std::string_view line, Cut& cut);
// Only the segments (the template) of the line, as a key that compares equal exactly when
// two segment lists are equal: each segment as varint length + bytes.
void template_key(std::string_view line, std::vector<Span>& spans, std::string& key);

// Distinct templates of a sequence of lines, numbered in order of first appearance.
class TemplateCounter {
public:
    TemplateCounter() = default;
    TemplateCounter(const TemplateCounter&) = delete;
    TemplateCounter& operator=(const TemplateCounter&) = delete;
    TemplateCounter(TemplateCounter&&) = default;
    TemplateCounter& operator=(TemplateCounter&&) = default;
    uint32_t add(std::string_view line);  // the line's template number
    size_t size() const { return count_.size(); }
    uint64_t count(uint32_t id) const { return count_[id]; }
    uint64_t lines() const { return lines_; }
    // The most common template; on equal counts the one seen first.
    uint32_t modal() const;
    std::vector<std::string> segments(uint32_t id) const;
private:
    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<const std::string*> keys_;  // by number (map nodes do not move)
    std::vector<uint64_t> count_;
    std::vector<Span> spans_;
    std::string key_;
    uint64_t lines_ = 0;
};

// ---- column names ----------------------------------------------------------------------------
// Group 1 of the leftmost match of "((?:[^"\\]|\\.)*)"\s*:\s*$ in seg (segments hold no line feed).
std::optional<std::string_view> key_name(std::string_view seg);
std::string column_name(std::string_view seg, uint64_t c);
// The field names of a template's columns (its segments; ncols values between them), no two
// alike. A value inside objects is named by its key path, the keys as written joined by "."
// (`{"id":1,"meta":{"id":10}}` names `id` and `meta.id`); a value no key leads to (a top-level
// scalar) is "[c]"; in a template that does not read as JSON, each value is named by the key
// just before it (column_name). A name an earlier column has (a key given twice, or a key "a.b"
// beside the path a.b) becomes the first of name_1, name_2, ... that no column has.
std::vector<std::string> field_names(const std::vector<std::string>& segs, size_t ncols);
// Renames repeats in place as field_names does.
void unique_names(std::vector<std::string>& names);
// The field names of a stream set, given its "template", "meta" and "paths" streams (null: the
// stream set has none): by the template, so every archive (one written when nested fields took
// their innermost key as their name too) names its fields by one rule; with no template, or one
// with fewer values than the meta counts, the names "paths" records; none without "paths".
std::vector<std::string> field_names_of(const std::string_view* tmpl, const std::string_view* meta,
                                        const std::string_view* paths);

// ---- layout ----------------------------------------------------------------------------------
struct Meta {
    u128 nlines = 0;
    unsigned trailing = 0;
    u128 ncols = 0, rg = 0, n_struct = 0, nrg = 0;
    std::vector<uint8_t> coltypes;  // up to ncols, fewer when the stream ends first
};
struct Entry {
    u128 off = 0, clen = 0;
    bool has_int = false, has_dec = false;
    i128 imin = 0, imax = 0;
    double dmin = 0, dmax = 0;
};
Meta parse_meta(std::string_view meta);
// Length-prefixed Latin-1 texts after a varint count (template segments, column names).
std::vector<std::string> parse_texts(std::string_view blob);
// coltypes: the type codes (any other value reads no zone map); a missing code is an IndexError.
std::vector<Entry> parse_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<int>& coltypes);

// ---- encoders -------------------------------------------------------------------------------
struct Settings {
    uint64_t row_group = 16384;
    uint32_t preset = 6;
    bool zstd_only = false;
    long workers = 1;  // encode pool size (pools only from 2 workers and 32 blocks)
};
struct Encoded {
    std::string meta, tmpl, paths, row_modes, verbatim, index;
    std::vector<std::string> block_parts;  // the "blocks" stream, one piece per row group
    std::vector<std::string> names;
    uint64_t nlines = 0, n_struct = 0, n_verbatim = 0, ncols = 0, nrg = 0;
};
// In-memory encoder over the input text; `max_lines` is a slice bound, and `limited_raw`
// receives the rebuilt input when it is given.
Encoded encode(std::string_view text, std::optional<int64_t> max_lines, const Settings& s, std::string* limited_raw);
// Three passes over the file, one row group of cells at a time.
Encoded encode_streaming(const std::string& path, const Settings& s);

// ---- decoder ---------------------------------------------------------------------------------
struct StreamViews {
    std::string_view meta, tmpl, index, blocks, verbatim, row_modes;
    bool has_verbatim = true, has_row_modes = true;
};
// The decode of one stream set, a line at a time, for a caller that interleaves several (the
// multi-template codec). The constructor parses and checks what decode checks first; next()
// appends the next piece of the output (the "\n" before a line that is not the first, then the
// line; the final "\n" of a file that ends with one last) and returns false at the end, once
// every block has been decoded. drain() decodes what is left, for its errors only. Blocks held
// by several decoders at once can share one Budget, so their total stays under one ceiling.
struct Budget {
    uint64_t cap, used = 0;
};
class LineDecoder {
public:
    LineDecoder(const StreamViews& s, uint64_t ceiling, Budget* budget = nullptr);
    ~LineDecoder();
    LineDecoder(const LineDecoder&) = delete;
    LineDecoder& operator=(const LineDecoder&) = delete;
    bool next(std::string& out);
    void drain();

private:
    struct Groups;
    StreamViews s_;
    qh7::DecodeGuard guard_;
    Meta meta_;
    std::vector<std::string> segs_;
    std::vector<Entry> entries_;
    std::unique_ptr<Groups> groups_;
    size_t C_ = 0, seg_total_ = 0, nverb_ = 0, vi_ = 0, vpos_ = 0, mi_ = 0;
    bool done_ = false;
};

// Output in pieces of about a megabyte, in order (a piece's view lasts until the call returns);
// the total stops past `ceiling` with "qjson: decoded size exceeds ceiling".
using Emit = std::function<void(std::string_view)>;
void decode_to(const StreamViews& s, uint64_t ceiling, const Emit& emit);
std::string decode(const StreamViews& s, uint64_t ceiling);

// ---- query ------------------------------------------------------------------------------------
// A cell that a row test cannot read (its text as the conversion saw it): the query fails with
// the interpreter's message, "invalid literal for int() with base 10: '...'" or "could not
// convert string to float: '...'" (the Latin-1 text's repr).
struct CellError : ValueError {
    CellError(bool is_float, std::string_view cell);
};
using qcol::BlockReader;
struct QueryOut {
    u128 groups_scanned = 0, bytes_read = 0;
    uint64_t blocks_read = 0, matched = 0;
    // Rows as projected cells, flat: matched x projection size texts.
    std::vector<std::string> cells;
};
void query(const Meta& m, const std::vector<Entry>& entries, std::string_view blocks,
           const std::vector<qcol::Pred>& preds,
           const std::vector<uint64_t>& projection, const BlockReader* reader, uint64_t ceiling, QueryOut& out);

// ---- line scan ---------------------------------------------------------------------------------
// A query over every line of a stream set: the structured lines from their blocks (row groups
// pruned by the zone maps), the verbatim lines parsed as JSON, each column found by the key path
// the template gives it, and both tested by the same rules and merged in line order. A cell is
// its JSON value: a string decoded (escapes and surrogate pairs to UTF-8), null and a missing key
// as NULL, any other value as written.
struct Cell {
    bool null = false;
    bool string = false;  // a JSON string, `text` decoded
    std::string text;
};
// Whether a line holds nothing but blanks (spaces, tabs, carriage returns): no record, in no answer.
bool blank_line(std::string_view line);
// A JSON value token read as a cell (a string that does not decode stays as written).
Cell cell_of(std::string_view tok);
// The traits of `width` fields from their cells (row after row), as the "traits" stream of a
// delimited table writes them (every row with the rest, none as its first row). A field is one
// of numbers when its values are JSON numbers, as DuckDB's read_json types one: a JSON string
// is a text whatever it holds ("220" too), and so are true, false, objects and arrays; null and
// a missing key are NULL.
std::string field_traits(const std::vector<Cell>& cells, size_t width);
// One side of a condition: an open side, a number (compared by its exact value with the cells
// that are or hold numbers) or a text (compared with the cell's text, byte by byte). A strict
// side leaves out what equals it.
struct Side {
    enum Kind { OPEN, INT, FLT, TEXT } kind = OPEN;
    qcol::BigInt i;
    qcol::Decimal d;  // FLT
    std::string t;    // TEXT: UTF-8 bytes
    bool strict = false;
};
struct LinePred {
    uint64_t col = 0;
    bool eq = false;
    Side val;     // eq: a number, or a text (equal text, or the same number when it reads as one)
    Side lo, hi;  // range, both ends inclusive
};
struct LineStreams {
    std::string_view tmpl, row_modes, verbatim;
};
struct ScanOut {
    u128 groups_scanned = 0, bytes_read = 0;
    uint64_t blocks_read = 0, matched = 0, verbatim_lines = 0;
    bool lines_read = false;  // the row modes and the verbatim lines took part
    bool want_lines = false;  // set by the caller: fill `lines`
    std::vector<Cell> cells;  // matched x projection size, in line order
    std::vector<uint64_t> lines;  // with want_lines: the line number of each match
};
// The key path of each column (each key as varint length and its decoded bytes): the template
// read as JSON with a 0 for every value; false when it does not read as JSON with ncols values.
bool column_paths(std::string_view tmpl_blob, size_t ncols, std::vector<std::string>& paths);
// The cells of one JSON line at the given key paths (`sorted`: (path, slot) in path order), into
// `row` (every slot NULL first); a line that is not JSON leaves them all NULL.
void cells_at(std::string_view line, const std::vector<std::pair<std::string_view, size_t>>& sorted,
              std::vector<Cell>& row);
// Whether the cells in `row` (at the predicates' slots `ppos`) pass every predicate.
bool row_passes(const std::vector<LinePred>& preds, const std::vector<size_t>& ppos, const std::vector<Cell>& row);
// The counts of "meta" against the streams they describe, before anything is sized by them:
// ValueError "qjson: damaged archive (<what>)" when they do not fit.
void check_counts(const Meta& m, std::string_view index, std::string_view tmpl, const std::string_view* paths,
                  const std::string_view* row_modes);
void scan_lines(const Meta& m, const std::vector<Entry>& entries, std::string_view blocks, const LineStreams& ls,
                const std::vector<LinePred>& preds, const std::vector<uint64_t>& projection,
                const BlockReader* reader, uint64_t ceiling, ScanOut& out);

// A stored block of the entry from the "blocks" stream, or the caller's read, held to clen bytes.
std::string_view block_slice(std::string_view blocks, const Entry& e);

// The blocks of row group g (C entries a group) of the columns `needed`, read by `reader` when
// there is one, else from `blocks`: each decoded under `decoded` into content[i] and split into
// its cells[i]; the blocks and their stored bytes are counted into blocks_read and bytes_read.
void read_group_blocks(const std::vector<Entry>& entries, size_t g, size_t C, const std::vector<uint64_t>& needed,
                       std::string_view blocks, const BlockReader* reader, qh7::DecodeGuard& decoded,
                       std::string& fetched, std::vector<std::string>& content,
                       std::vector<std::vector<std::string_view>>& cells, u128& bytes_read, uint64_t& blocks_read);

// ---- stream sets and reports (exact_qjson_sets.cpp) -------------------------------------------
// The row-group size asked for (a whole number beyond 128 bits given as any value past the
// limit on its side): ValueError "row group size too large" from 2^63 on, "row group size must
// be positive" for 0 and below.
uint64_t row_group_of(i128 r);

// The decoder's views of a stream set: meta, template, index and blocks needed, "verbatim" and
// "row_modes" empty when the set lacks them (the decoder reports that itself, after the blocks).
StreamViews decode_views(const codec::StreamSource& src);

// A stream set opened for a query: its meta, the index entries its types read, and the blocks
// (empty when the set has none).
struct QuerySet {
    Meta m;
    std::vector<Entry> entries;
    std::string_view blocks;
};
QuerySet open_query(const codec::StreamSource& src);
// The counts of "meta" against the index, the template and, where the set holds them, the paths
// and the row modes (check_counts).
void check_counts(const codec::StreamSource& src);
// A stream set opened for a line scan: its counts checked first, then its line streams (the
// template, the row modes and the verbatim lines, every one needed).
struct ScanSet : QuerySet {
    LineStreams ls;
};
ScanSet open_scan(const codec::StreamSource& src);
// field_names_of the set's "template", "meta" and "paths" streams (none without "paths").
std::vector<std::string> field_names_of(const codec::StreamSource& src);

// A line scan's condition on column `col`: equal to `value` (an open value, None, is the empty
// text, which nothing but "" matches), or within lo..hi (a side at the infinity it includes is
// open).
LinePred equal_pred(uint64_t col, Side value);
LinePred range_pred(uint64_t col, Side lo, Side hi);

// A parsed meta as its report: nlines, trailing, ncols, rg, n_struct, nrg, coltypes.
codec::Fields meta_fields(const Meta& m);
// An encode's report: rows, structured, verbatim, columns, row_groups, row_group (`row_group`
// the size used), the first twelve field names, and streaming: True from the streaming encoder.
codec::Fields encode_stats(const Encoded& e, uint64_t row_group, bool streaming);
// What a query read: groups_scanned, total_groups, groups_skipped, blocks_read, bytes_read,
// total_block_bytes, matched.
codec::Fields query_stats(const QueryOut& out, u128 total_groups, size_t total_block_bytes);
// A line scan's: the same, then the verbatim lines it took in and whether it read the lines.
codec::Fields scan_stats(const ScanOut& out, u128 total_groups, size_t total_block_bytes);

}  // namespace qh7::qjson
