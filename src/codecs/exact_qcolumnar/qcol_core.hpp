// The reading half of the queryable block core: the meta and index streams (with the zone maps),
// zstd block decoding and the cell split of a block payload. Freestanding C++: no Python, no
// exceptions thrown, no xz; it needs only libzstd's decoder, so the block reader builds it for
// WebAssembly as well. The codec's throwing API (exact_qcolumnar.hpp) wraps these functions and
// adds the xz back-end.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "format/codec_table.hpp"

struct ZSTD_DCtx_s;

namespace qh7 {
using u128 = unsigned __int128;
using i128 = __int128;
}  // namespace qh7

namespace qh7::qcol {

inline constexpr int T_TEXT = 0, T_INT = 1, T_DEC = 2;
inline constexpr int B_BLK_XZ = 0, B_BLK_ZSTD = 1;

struct Meta {
    u128 nlines = 0;
    unsigned trailing = 0;
    std::string delim;  // Latin-1 bytes
    u128 ncols = 0, rg = 0, n_struct = 0, nrg = 0;
    std::vector<uint8_t> coltypes;
};
struct Entry {
    u128 off, clen;
    bool has_int = false, has_dec = false;
    i128 imin = 0, imax = 0;
    double dmin = 0, dmax = 0;
};

// Where a block decodes to: grow(n) returns a buffer of at least n bytes that keeps the
// bytes written so far (a bytes object can be one, so nothing is copied afterwards). A sink
// reports a failed allocation by returning nullptr (or, where exceptions are on, by throwing
// std::bad_alloc).
struct BlockSink {
    virtual char* grow(size_t n) = 0;
    virtual ~BlockSink() = default;
};

// ---- exact numbers (the one compare of cells and bounds) ----------------------------------
// An exact decimal number, as a cell or a bound writes it: the significant digits (no leading or
// trailing zeros; none for zero, which has no sign) times ten to `exp`; or an infinity; or NaN.
// Cells and bounds compare by these values, never through binary64.
struct Decimal {
    enum Kind : uint8_t { FINITE, INF, NAN_ } kind = FINITE;
    bool neg = false;
    std::string digits;
    int64_t exp = 0;
};
// parse_float's syntax exactly (white space, sign, single underscores, exponent, inf/nan words).
bool parse_decimal(std::string_view v, Decimal& out);
Decimal decimal_of_int(bool neg, std::string_view digits);
// -1, 0 or 1; 2 when either side is NaN (unordered).
int cmp_decimal(const Decimal& a, const Decimal& b);
// An exact integer of any size: sign and decimal digits without leading zeros ("0" for zero,
// never negative). Used for integer row tests and bounds.
struct BigInt {
    bool neg = false;
    std::string digits = "0";
};
int cmp_int(bool an, std::string_view ad, bool bn, std::string_view bd);
inline int cmp_int(const BigInt& a, const BigInt& b) { return cmp_int(a.neg, a.digits, b.neg, b.digits); }
// Base-10 integer text: white space around, optional sign, digits with single underscores
// between them, leading zeros allowed. `scratch` holds the digits when they must be copied.
bool parse_int_text(std::string_view v, bool& neg, std::string_view& digits, std::string& scratch);

// The streams a queryable archive holds whatever its content (empty ones are kept; only `bloom`
// may be absent), the JSON-lines codec's `template` among them for `qjson`: the first that
// `has(name)` does not find, or nullptr. A reader takes an archive without one as damaged.
template <class Has>
const char* missing_stream(bool qjson, Has&& has) {
    for (const char* n : {"meta", "template", "row_modes", "verbatim", "index", "blocks"})
        if ((qjson || std::string_view(n) != "template") && !has(std::string_view(n))) return n;
    return nullptr;
}

// The same rule over a whole directory of stream names: the table of a qcolumnar or qjson
// archive; for the multi-template codec its "meta", "line_map" and
// "verbatim" and the table of every template "t<i>:" that a name mentions. The first stream
// missing, or an empty text; empty as well for another codec.
inline std::string missing_in_directory(uint8_t codec, const std::vector<std::string>& names) {
    auto has = [&](std::string_view n) {
        for (const std::string& x : names)
            if (x == n) return true;
        return false;
    };
    namespace codecs = qh7::codecs;
    if (codec == codecs::QCOLUMNAR.id || codec == codecs::QJSON.id) {
        const char* lost = missing_stream(codec == codecs::QJSON.id, has);
        return lost ? lost : "";
    }
    if (codec != codecs::QJSON2.id) return "";
    for (const char* n : {"meta", "line_map", "verbatim"})
        if (!has(n)) return n;
    std::vector<std::string> prefixes;
    for (const std::string& x : names) {
        size_t colon = x.find(':');
        if (x.size() < 3 || x[0] != 't' || colon == std::string::npos || colon < 2) continue;
        std::string pre = x.substr(0, colon + 1);
        bool digits = true;
        for (size_t i = 1; i < colon; ++i) digits = digits && pre[i] >= '0' && pre[i] <= '9';
        if (digits && std::find(prefixes.begin(), prefixes.end(), pre) == prefixes.end()) prefixes.push_back(pre);
    }
    for (const std::string& pre : prefixes) {
        const char* lost = missing_stream(true, [&](std::string_view n) { return has(pre + std::string(n)); });
        if (lost) return pre + lost;
    }
    return "";
}

namespace core {

// Varint of at most ten bytes (values of up to 70 bits); `pos` advances only on success.
// Returns nullptr, or the failure: "truncated varint" / "varint too long".
const char* read_varint(std::string_view buf, size_t& pos, u128& out);

// Each returns nullptr on success or the failure's message.
const char* read_meta(std::string_view meta, Meta& m);
const char* read_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes,
                       std::vector<Entry>& out);

// Output of a block decode, written straight into the sink's buffer, which grows in steps
// (never from a size the block declares) up to `cap` bytes.
struct Filler {
    BlockSink& sink;
    uint64_t cap;
    size_t chunk;
    char* buf = nullptr;
    size_t size = 0, room = 0;
    bool nomem = false;
    // Room for more output after `size`; false once the cap is reached or memory ran out.
    bool more();
};

enum class Block {
    Ok,        // `n` bytes decoded; n > limit means the block decodes past the limit
    Empty,     // no tag byte
    Xz,        // an xz block: not decoded here
    Unknown,   // unknown back-end tag (`tag`)
    Damaged,   // not a zstd frame, or corrupt
    Cut,       // the body stops before the end of its frame
    NoMemory,  // the decoder or the sink could not get memory
};
// A zstd decoder kept across blocks (a reader that decodes many saves its set-up each time).
class Decoder {
public:
    Decoder() = default;
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ZSTD_DCtx_s* get();  // nullptr when memory is out

private:
    ZSTD_DCtx_s* d_ = nullptr;
};
// zstd frames of `body` into the sink; output past `limit` stops the decode early (then
// n == limit + 1, or more). `dec`, when given, is reused instead of a decoder of the call's own.
Block zstd_into(std::string_view body, BlockSink& sink, uint64_t limit, size_t& n, Decoder* dec = nullptr);
// A stored block (tag byte and body) into the sink; xz blocks are reported, not decoded.
Block block_into(std::string_view blk, BlockSink& sink, uint64_t limit, size_t& n, unsigned& tag,
                 Decoder* dec = nullptr);

// The line streams against the meta: the row modes hold one byte per line, as many 1 bytes as
// structured rows, and the verbatim stream one piece per verbatim line (nlines = structured
// rows + verbatim lines); nullptr, or what disagrees.
const char* check_line_streams(const Meta& m, std::string_view row_modes, std::string_view verbatim);
// Whether a block payload of an integer column gives back its zone map: the least and greatest
// of its canonical integer cells (0 and 0 when it has none).
bool int_zone_holds(std::string_view payload, const Entry& e);

// Cells of a block payload (the cells joined by "\n"), appended to `out`.
void payload_cells(std::string_view p, std::vector<std::string_view>& out);

// A canonical integer text ("0", or an optional "-" and digits without a leading zero) that
// fits 64 signed bits.
bool int64_of(std::string_view cell, int64_t& out);

// ---- cells and records as delimited text reads ------------------------------------------
// A stored cell as its reader sees it: a field in double quotes (every inner quote doubled)
// without its quotes and with the doubled quotes made single; for the last column of a line
// (`last`), one "\r" before the line end dropped first; an empty cell without quotes is NULL
// (`null`), while "" is the empty text. Any other cell is its bytes unchanged. `scratch` holds
// the text when quotes had to be made single.
struct CellText {
    bool null = false;
    std::string_view text;
};
CellText read_cell(std::string_view raw, bool last, std::string& scratch);
// read_cell written to `dst` (room for raw.size() bytes; it may be the start of `raw` or lie
// before it, as a cell moved left in place); returns the text's length.
size_t read_cell_into(std::string_view raw, bool last, char* dst, bool& null);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view s);

// Where the quote-aware field split stands after a piece of text: inside a quoted field, and
// at the start of a field (where a double quote opens one). A record of delimited text ends at
// a line end met outside quotes.
struct QuoteState {
    bool inq = false, at_start = true;
    // Whether the field being read closed its quote, and whether such a field went on past its
    // closing quote ("a"b: a record no reader takes as written).
    bool closed = false, bad = false;
    // Delimiters met outside quotes: the record's field count less one.
    uint64_t delims = 0;
    // Feeds `s` (no line end in it unless inside quotes).
    void feed(std::string_view s, std::string_view delim);
    // A line end: inside quotes it is part of the field.
    void newline() { at_start = !inq && at_start; }
};

// ---- records kept as verbatim lines ----------------------------------------------------------
// Fields of a record, split quote-aware (a double quote opens a field only at its start); joined
// by `delim` they give the record back. `delim` is not empty.
void split_fields(std::string_view rec, std::string_view delim, std::vector<std::string_view>& out);
// Whether every field that opens a quote closes it at its end ("a"b is not such a field); the last
// field may end in the "\r" of a CRLF line end.
bool fields_well_formed(const std::vector<std::string_view>& f);
// Where the rows read from verbatim lines go: each with the count of rows of the blocks before it
// in line order and its text (one line, or the lines of a record over several lines joined by
// "\n"), whose split has the table's field count.
struct RecordSink {
    virtual void row(uint64_t before, std::string&& text) = 0;
    virtual ~RecordSink() = default;
};
// The rows the verbatim lines hold. Records over several lines (a quoted field holding a line
// break) are kept verbatim, every line of them, and so are quoted lines that a plain split did not
// make rows of: such a record or line with `ncols` well-formed fields is a row. A record starts at
// a verbatim line that leaves a quoted field open and goes on over the next verbatim lines until
// the field closes; one still open at the end, or when a row of the blocks follows, stands as its
// lines. False when a record grows past `limit` bytes (the rows so far were given).
bool join_lines(std::string_view delim, size_t ncols, std::string_view row_modes, std::string_view verbatim,
                uint64_t limit, RecordSink& sink);

// ---- the header rule of every door that names columns ------------------------------------
// The codec's cell tests, without exceptions (the page's block reader builds this core too): a
// canonical integer ("0", "-0", or an optional "-" and digits without a leading zero), and the
// decimal syntax the codec's number parse accepts (after one layer of surrounding double quotes:
// white space around, a sign, digits with single underscores, a point, an exponent; inf,
// infinity and nan in any case).
// The white space a number cell may have around it, the cell without it, and a match of a
// word in any case (`lower` in lower case).
bool is_space(unsigned char c);
std::string_view trim_space(std::string_view v);
// The decimal syntax of a number cell (parse_float's): `clean` gets the sign, digits, point and
// exponent without white space or underscores ("-12.5e3"); `word` is 'i' for an infinity, 'n' for
// NaN, else 0; false for a text that is no number.
bool scan_number(std::string_view v, std::string& clean, char& word, bool& neg);
bool same_word(std::string_view a, const char* lower);
bool canonical_int(std::string_view v);
bool decimal_syntax(std::string_view v);
// Whether a cell fits its column's type: an int column's a canonical integer, a dec column's a
// canonical integer or a decimal; any cell fits a text column.
bool cell_fits(int coltype, std::string_view cell);
// The bits of a column's traits (one byte each for the first row and for the rest, see
// ColTraits) and of the kinds of its cells that a table archive records after them: the kinds
// every read cell but the NULL ones has (a boolean, a date, a time, a timestamp as DuckDB's
// read_csv detects them; an infinity word), and whether one cell is NaN.
inline constexpr uint8_t TR_ANY = 1, TR_NULLS = 2, TR_INTS = 4, TR_EXACT = 8, TR_NUMBERS = 16, TR_NUM_INF = 32;
inline constexpr uint8_t K_BOOL = 1, K_DATE = 2, K_TIME = 4, K_STAMP = 8, K_INF = 16, K_ALL = 31, K_NAN = 32;
// The orders in which every date (of a date or timestamp cell) of a column reads: year first,
// day first, month first (O_*). A table records them beside the kinds (K_DMY and K_MDY in the
// kinds byte, TR_YMD in the traits byte), bits that streams written before they were lack.
inline constexpr uint8_t O_YMD = 1, O_DMY = 2, O_MDY = 4, O_ALL = 7;
inline constexpr uint8_t K_DMY = 64, K_MDY = 128, TR_YMD = 64;
// Every number of the column is a whole number and one is past 64 bits (a traits byte bit that
// streams written before it was lack: such columns are numbers there). Other columns record what
// they did.
inline constexpr uint8_t TR_WHOLE = 128;
// The header as the traits stream tells it, when it records the kinds of the cells: a column is
// typed from the cells after the first row (a whole number within 64 bits, a whole number of any
// size where the stream records it, a number, a boolean, a time, a date, a timestamp, else text),
// and the first row is the header when a typed column's first cell does not fit that type (a
// column of NULL cells fits only a NULL), when every column is text, or when every cell of it is
// NULL; a table of one row is typed from that row, and is the header when all of it is text and
// none of it NULL. A date column reads its dates in
// the first order that all of them fit (year, day, month first, as DuckDB's sniffer takes its
// formats), and a first date read only in another order does not fit (where the stream records
// the orders). 1 for a header, 0 for a row, -1 when the stream does not tell (absent, of an
// older layout, or not of this table).
int traits_header(std::string_view traits, u128 ncols);
// The first row is the header when the traits stream says so (traits_header); in an archive
// whose stream does not tell, when a number column's first cell, as stored, does not fit its
// type, or when every column is text (a table of no rows or columns has none). `first_cell(c,
// cell)` sets the first cell of column c and returns 0, or returns a failure (non-zero), which
// the rule returns. Otherwise 1 for a header, 0 for a row.
// Whether the traits stream records a first cell that holds text (1), none (0), or does not tell (-1).
int traits_first_text(std::string_view traits, u128 ncols, size_t c);
template <class F>
int header_rule(const Meta& m, std::string_view traits, F&& first_cell) {
    if (m.nrg == 0 || m.ncols == 0) return 0;
    // A file of no bytes, or of one empty line, holds no row, as DuckDB's read_csv reads it: its
    // line (an unquoted empty cell) stands for the one column's name.
    if (m.nlines == 1 && m.n_struct == 1 && m.ncols == 1 && traits_first_text(traits, m.ncols, 0) != 1) {
        std::string_view cell;
        if (int e = first_cell(uint64_t(0), cell)) return e;
        if (cell.empty() || cell == "\r") return 1;
    }
    if (int h = traits_header(traits, m.ncols); h >= 0) return h;
    bool numeric = false;
    for (size_t c = 0; u128(c) < m.ncols && c < m.coltypes.size(); ++c) {
        const int t = m.coltypes[c];
        if (t != T_INT && t != T_DEC) continue;
        numeric = true;
        std::string_view cell;
        if (int e = first_cell(uint64_t(c), cell)) return e;
        if (!cell_fits(t, cell)) return 1;
    }
    return numeric ? 0 : 1;
}

}  // namespace core
}  // namespace qh7::qcol
