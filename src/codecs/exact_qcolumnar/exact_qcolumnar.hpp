// Queryable columnar codec: delimited text as row groups of per-column blocks, each block
// compressed on its own, with zone maps, optional bloom filters and predicate pushdown.
// Plain C++: no Python here; the bindings live in exact_qcolumnar_py.cpp.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/errors.hpp"
#include "common/trial_bound.hpp"
#include "common/varint.hpp"
#include "qcol_core.hpp"

namespace qh7::qcol {

using core::CellText;
using core::QuoteState;
using core::read_cell;
using core::utf8_valid;
using qh7::TrialBound;

inline constexpr int BLOOM_K = 8;
inline constexpr uint64_t MAX_BLOCK_OUT = uint64_t(1) << 32;
inline constexpr uint64_t FNV_PRIME = 1099511628211ull;
inline constexpr uint64_t FNV_OFFSET = 14695981039346656037ull;

// ---- cell tests -------------------------------------------------------------------------
bool is_space(unsigned char c);  // the interpreter's white space, restricted to Latin-1
std::string_view unquote(std::string_view v);
// Decimal floating-point literal (white space, sign, digits with single underscores,
// inf/infinity/nan); no quotes removed.
std::optional<double> parse_float(std::string_view v);
// parse_float after one layer of surrounding double quotes is removed.
inline std::optional<double> as_float(std::string_view v) { return parse_float(unquote(v)); }
bool is_canonical_int(std::string_view v);

// The correctly rounded double of the value (what parse_float gives for its text).
double double_of(const Decimal& d);

std::optional<BigInt> parse_int(std::string_view v);
BigInt big_from_i128(i128 v);

// ---- splitting -------------------------------------------------------------------------
// Fields of `line` (views into it); joining them with `delim` gives the line back.
void split_naive(std::string_view line, std::string_view delim, std::vector<std::string_view>& out);
void split_quote_aware(std::string_view line, std::string_view delim, std::vector<std::string_view>& out);
size_t count_fields(std::string_view line, std::string_view delim, bool quote_aware);
// Whether a double quote opens a field anywhere in the text: one at the start of a line or
// right after a delimiter (position 0 counts as a line start when `start`). A writer splits
// quote-aware exactly when this holds, so text without such a quote is split as before.
bool opens_quote(std::string_view text, std::string_view delim, bool start = true);
// opens_quote over a whole file, read in chunks.
bool file_opens_quote(const std::string& path, std::string_view delim);

// ---- typing and zone maps ----------------------------------------------------------------
// Incremental column typing: feed every cell of a column in order, then ask type().
// Every cell that a query reads as a number lies within its block's zone map: the cells after
// the first are held to the type itself, and a first cell (a header or a row) that reads as a
// number only once its quotes or line end are taken off (`"7"`, ` 7`) rules out a type whose
// zone map would leave it out (`last`: the cell ends its line).
class ColTyper {
public:
    void add(std::string_view cell, bool last = false);
    int type() const;
private:
    uint64_t n_ = 0;
    bool first_intfit_ = false, first_fl_ = false, first_blocks_int_ = false, first_blocks_dec_ = false;
    bool rest_intfit_ = true, rest_fl_ = true;
};
int col_type(const std::vector<std::string_view>& vals);
// Appends the zone map of a block with these cells (any integer size for T_INT).
void encode_zonemap(int coltype, const std::vector<std::string_view>& vals, std::string& out);

// ---- what the cells say of a column's type ------------------------------------------------
// A number text as DuckDB's read_csv takes one: false for a leading zero before a digit ("007",
// "081109"), a plus sign, an underscore, the words inf and infinity, and any text that is not
// ASCII. A minus sign before the zeros is a number there.
bool csv_number_form(std::string_view s);
// Whether binary64 holds the exact value of a number text (parse_decimal's syntax): the double
// written in the fewest digits that read back as it is the same decimal, so 0.1 and 2.50 qualify
// and 0.1000000000000000001 and 9007199254740993 do not. NaN qualifies; no other text does.
bool double_exact(std::string_view s);
// What the read cells of a column (NULL cells apart) say of its type: whether it has any and
// any NULL, and whether every other cell is a number in csv_number_form (any size), an integer
// within 64 signed bits, a whole number of any size (an integer type to DuckDB, HUGEINT and past
// it), or a number binary64 holds as written. The bindings type a column from it (int64, else
// float64, else text), and a text bound on a column whose every cell is a number is read as a
// number.
struct ColTraits {
    bool any = false, nulls = false;
    bool ints = true, exact = true, numbers = true, whole = true;
    // csv_cell_kinds that every cell but the NULL ones has, and whether one is NaN
    uint8_t kinds = core::K_ALL;
    bool nan = false;
    // Whether every cell is a number or an infinity word ("inf", "infinity" in any case, an optional
    // "-", nothing around it), and some cell a finite number: such a column is DOUBLE to DuckDB
    // (all infinity words alone are dates to it) unless such a word comes before its first number,
    // since DuckDB types the cells in order and a number after a date makes text. The readers
    // still take it as text. Its bit (32) is recorded only where some cell is such a word, so
    // other columns record what they did. `counted`: some cell is a number (NaN too); `inf_lead`:
    // an infinity word comes before the first number.
    bool num_inf = true, real = false, counted = false, inf_lead = false;
    // the orders (core::O_*) that every date of the column reads in
    uint8_t orders = core::O_ALL;
    void add(bool null, std::string_view text);
    // `o`: the traits of the cells after these
    void merge(const ColTraits& o);
    uint8_t bits() const;
    static ColTraits of_bits(uint8_t b);
    // the kinds, NaN and the day- and month-first orders of the dates (the year-first one is a
    // bit of bits()), the orders only where the cells are dates
    uint8_t kind_bits() const {
        const bool dates = kinds & (core::K_DATE | core::K_STAMP);
        return uint8_t(kinds | (nan ? core::K_NAN : 0) | (dates && (orders & core::O_DMY) ? core::K_DMY : 0) |
                       (dates && (orders & core::O_MDY) ? core::K_MDY : 0));
    }
};
// What else a read cell is as DuckDB's read_csv detects types (core::K_*): "true", "false", "t",
// "f", "yes", "no" in any case a boolean; a valid calendar date (year-month-day, or day and month
// before the year, split by "-", "/", "." or a space); a time of day (hours, minutes, optional
// seconds and fraction); a date and a time after a "T" or a space, with an optional zone; an
// infinity word ("inf", "infinity" with an optional sign, any case), which without a "+" is a date
// and a timestamp as well, as "epoch" is; NaN ("nan" with an optional sign, any case). `orders`,
// when given, gets the orders (core::O_*) its date reads in: every order for those words, none
// for a cell that is no date or timestamp.
uint8_t csv_cell_kinds(std::string_view text, uint8_t* orders = nullptr);
// The traits of a table's columns as an encoder gathers them: those of the first row of the
// blocks apart from the rest, since that row is the header or data by the reader's rule. The
// "traits" stream holds them: a varint column count, then two bytes per column (first, rest),
// then the kinds of the cells, two bytes per column (first, rest; ColTraits::kind_bits), which
// streams written before they were recorded lack (`kinds` false). A quoted empty cell ("") is a
// NULL here, as it is to DuckDB in a typed column.
struct CellTraits {
    std::vector<ColTraits> first, rest;
    bool kinds = true;
    CellTraits() = default;
    explicit CellTraits(size_t ncols) : first(ncols), rest(ncols) {}
    // The stored fields of a row (read as read_cell reads them); a row of another width is none.
    void add_row(const std::vector<std::string_view>& fields, bool block_row0);
    std::string stream() const;
    // False when the stream does not fit the table (the reader then reads the cells instead).
    static bool parse(std::string_view s, u128 ncols, CellTraits& out);
    // Per column, with the first row left out when it is the header.
    std::vector<ColTraits> columns(bool header) const;
};

// ---- bloom filters -------------------------------------------------------------------------
uint64_t fnv1a(std::string_view data, uint64_t seed);
void bloom_hashes(std::string_view value, u128 m, uint64_t out[BLOOM_K]);
u128 bloom_m(u128 n);
// Bits of a filter of m bits (m / 8 bytes) over the texts; IndexError when a probe falls
// beyond the array (m not a multiple of 8).
std::string bloom_build(const std::vector<std::string_view>& distinct, u128 m);
// False when `value` is certainly absent. ZeroDivisionError for m = 0, IndexError when a
// probe falls beyond the stored bits.
bool bloom_maybe(std::string_view bits, u128 m, std::string_view value);
// Filter of one text block, or nothing when the block does not qualify.
bool block_bloom(const std::vector<std::string_view>& cells, u128& m, std::string& bits);
struct BloomFilter {
    u128 g, c;
    u128 m;
    std::string bits;
};
std::vector<BloomFilter> parse_bloom_stream(std::string_view blob);

// ---- blocks ----------------------------------------------------------------------------------
std::string block_compress(std::string_view raw, uint32_t xz_preset, bool zstd_only);
// Block sinks (qcol_core.hpp): a failed grow (nullptr or std::bad_alloc) reports
// "corrupt qcolumnar block (MemoryError)".
// Decodes a stored block into the sink and returns its length. Output past `limit` (at most
// MAX_BLOCK_OUT) fails with ValueError: `over` when the limit is below MAX_BLOCK_OUT and
// `over` is given, else "xz/zstd block exceeds decode ceiling".
size_t block_decompress_into(std::string_view blk, BlockSink& sink, uint64_t limit = MAX_BLOCK_OUT,
                             const char* over = nullptr);
std::string block_decompress(std::string_view blk, uint64_t limit = MAX_BLOCK_OUT, const char* over = nullptr);
// The first line of a stored block's payload from the first bytes of the block (`prefix`):
// true with `line` set when they hold it (up to its "\n", or the whole payload that ends in
// them); false when more bytes are needed, the line would pass `limit` bytes, or the bytes do
// not decode (the whole block then tells what is wrong).
bool block_first_line(std::string_view prefix, std::string& line, uint64_t limit = MAX_BLOCK_OUT);
// Threads of the in-memory encoder for `nblocks` blocks made from `bytes` bytes of input, with
// `workers` configured: a pool from 2 workers and 32 blocks, or from 2 blocks when the blocks
// hold enough bytes to be worth a thread each. The pool never has more threads than the work
// can keep busy; each thread holds encoder tables that follow the blocks it encodes. The blocks
// are the same for any size.
long encode_pool_size(long workers, u128 nblocks, size_t bytes);

// Runs f(i) for i < n on up to `workers` threads; the failure of the lowest index is rethrown.
void run_indexed(size_t n, long workers, const std::function<void(size_t)>& f);
// A bound on the blocks an encode makes, for an encode that is wanted only while it stays
// below some size (a trial that can no longer win): the bound (qh7::TrialBound, which another
// thread may lower while the blocks are made) and the bytes of stored blocks made so far. Once
// they pass it, no further block is started and the encode fails with BlocksOver; while the
// bound is still to come, a block waits for it (admit).
struct BlockLimit {
    const TrialBound* bound = nullptr;
    std::atomic<size_t> made{0};
    // Counts one finished block of `n` bytes; true once the blocks made pass the bound.
    bool add(size_t n) { return over_after(made.fetch_add(n, std::memory_order_relaxed) + n); }
    bool over() const { return over_after(made.load(std::memory_order_relaxed)); }
    // Whether the next block may be made (waiting for the bound where it is still to come).
    bool admit() const { return !bound || bound->admit(made); }

private:
    bool over_after(size_t m) const { return bound && bound->over_after(m); }
};
struct BlocksOver : ValueError {
    BlocksOver() : ValueError("qcolumnar encode given up: its blocks passed the size it was wanted below") {}
};
std::vector<std::string> compress_many(const std::vector<std::string_view>& payloads, uint32_t preset,
                                       long workers, bool zstd_only, BlockLimit* limit = nullptr);

// The blocks of one group after another on threads kept for a whole encode: each group's
// blocks come out exactly as compress_many makes them, and the groups come back in the order
// they went in. Work is taken from the queue in that order (within a group the largest blocks
// first), so the threads stay busy across groups instead of waiting for the last block of each
// batch. The caller's thread is one of the workers: while it waits for a group, it runs queued
// blocks itself.
class BlockStream {
public:
    BlockStream(uint32_t preset, long workers);  // workers - 1 threads of its own
    ~BlockStream();  // queued work is dropped; the threads end
    BlockStream(const BlockStream&) = delete;
    BlockStream& operator=(const BlockStream&) = delete;
    void add(std::vector<std::string>&& payloads);
    // No group comes after the last one added: what is queued is taken largest block first from
    // now on, so that the last blocks end about together.
    void close();
    // The oldest group given back once its blocks are done: its payloads and its blocks. With
    // `wait`, waits for it (working meanwhile); false when no group is pending, or none is done
    // and `wait` is off. A block's failure is rethrown here, with its group.
    bool next(std::vector<std::string>& payloads, std::vector<std::string>& blocks, bool wait);
    size_t pending_bytes() const;
    size_t pending() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- layout ----------------------------------------------------------------------------------
// Meta and Entry: qcol_core.hpp. These throw ValueError with the core's message.
Meta parse_meta(std::string_view meta);
std::vector<Entry> parse_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes);

// ---- encoders ----------------------------------------------------------------------------------
struct EncodeSettings {
    std::string delim;  // Latin-1 bytes
    // Quote-aware split always; otherwise it is used when a double quote opens a field
    // (opens_quote), and lines are split at every delimiter when none does.
    bool quote_aware = false;
    bool bloom = false;
    uint64_t row_group = 16384;
    uint32_t preset = 6;
    bool zstd_only = false;
    long workers = 1;  // encode workers configured (the pool itself: encode_pool_size)
    // The encode is wanted only while its stored blocks make at most this many bytes (none: no
    // bound); past it, it fails with BlocksOver (the in-memory encoder only).
    const TrialBound* blocks_above = nullptr;
    // Bytes of row groups gathered for each worker before they are compressed; an input of more
    // than one such batch goes on through a block stream (at most two batches in flight).
    size_t batch = size_t(8) << 20;
};
struct Encoded {
    std::string meta, row_modes, verbatim, index, bloom;
    std::string traits;  // CellTraits::stream()
    // The "blocks" stream as one piece per row group, in order: joined only once, into the
    // caller's final buffer, so a large archive is never held twice while it is built.
    std::vector<std::string> block_parts;
    uint64_t nlines = 0, n_struct = 0, n_verbatim = 0, ncols = 0, nrg = 0;
    // A line that is not a row of the table: kept whole, in order.
    void add_verbatim(std::string_view ln) {
        row_modes.push_back(0);
        if (n_verbatim) verbatim.push_back('\n');
        verbatim += ln;
        ++n_verbatim;
    }
};
// In-memory encoder over the (possibly limited) input text; `max_lines` is a slice bound.
Encoded encode(std::string_view text, std::optional<int64_t> max_lines, const EncodeSettings& s,
               std::string* limited_raw);
// Three passes over the file, one row group of cells at a time, no bloom stream.
Encoded encode_streaming(const std::string& path, const EncodeSettings& s);

// Chunked line reader: yields the pieces of the file split at every "\n", the last one included.
class LineReader {
public:
    LineReader(const std::string& path, size_t chunk);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    bool next(std::string& line);  // false when no piece is left
    void close();
private:
    void* f_ = nullptr;
    std::string path_, buf_, carry_;
    size_t chunk_, pos_ = 0;
    bool eof_ = false, done_ = false;
};

// ---- decoder -------------------------------------------------------------------------------
struct StreamViews {
    std::string_view meta, index, blocks, verbatim, row_modes;
};
// The decoded bytes, handed to `emit` in pieces of about 1 MiB as they are built; returns
// their length. The row groups are decompressed in order, a few at a time on `workers`
// threads, so what is held is about two batches of blocks and one piece, never the whole
// output. Output (and block contents) past `ceiling` fails with ValueError "qcolumnar: decoded
// size exceeds ceiling"; a failure comes after the pieces before it were emitted, so a caller
// that writes them out discards what it wrote.
using Emit = std::function<void(std::string_view)>;
uint64_t decode_to(const StreamViews& s, long workers, uint64_t ceiling, const Emit& emit);
// The same into `sink`, grown geometrically; returns the length.
size_t decode_into(const StreamViews& s, long workers, uint64_t ceiling, BlockSink& sink);
std::string decode(const StreamViews& s, long workers, uint64_t ceiling = uint64_t(1) << 32);

// ---- query --------------------------------------------------------------------------------
struct IntBound {
    int inf = 0;  // -1 minus infinity, +1 plus infinity, 0 finite
    BigInt v;
};
// Predicates test cells as read_cell gives them (quotes removed, a NULL cell fails every test).
struct Pred {
    uint64_t col;
    enum Kind { RANGE, FRANGE, EQ_TEXT, TEXT_RANGE } kind;
    IntBound lo, hi;
    // frange: the exact bounds (an open side is an infinity) and, for the zone maps, their
    // correctly rounded doubles; a strict side leaves out the value itself.
    double flo = 0, fhi = 0;
    Decimal dlo, dhi;
    bool lo_strict = false, hi_strict = false;
    // eq_text: the text's UTF-8 bytes (`text_ok` false when it has none: a lone surrogate); its
    // Latin-1 bytes, which match a cell that is not UTF-8 (`l1_ok` false when it has none).
    std::string text, text_l1;
    bool text_ok = true, l1_ok = false;
    // text_range: the bounds' code points as UTF-8 (a lone surrogate as its three bytes), compared
    // with a cell's code points (a cell that is not UTF-8 read one code point per byte); an open
    // side has no text. A strict side leaves out the text itself. No zone map prunes it.
    std::string tlo, thi;
    bool has_tlo = false, has_thi = false;
    // frange: the column is known to hold no NaN cell (its zone maps then prune a range open above)
    bool nan_free = false;
};
// Makes `p` a text range; a side is open when its pointer is null.
void set_text_range(Pred& p, const std::string* lo, const std::string* hi, bool lo_strict = false,
                    bool hi_strict = false);
// The stored forms a cell that reads as `text` can have: plain and in quotes, each also with
// the "\r" of a CRLF line end when the column is the last one.
void add_probes(std::string_view text, bool last, std::vector<std::string>& out);
// Makes `p` a decimal range with these exact bounds (the doubles follow from them).
void set_frange(Pred& p, const Decimal& lo, const Decimal& hi, bool lo_strict = false, bool hi_strict = false);
// Whether a range holds no value at all (its low bound above its high one, or at it with a
// strict side, or a NaN bound): a query then reads no group.
bool admits_nothing(const Pred& p);
// Whether a decimal range admits NaN, which equals itself and sorts above every number (as DuckDB
// orders doubles): a range open above or up to NaN, and one from NaN itself.
bool admits_nan(const Pred& p);
// Whether a decimal cell text (quotes already removed) lies within the frange's bounds, compared
// exactly; false for a text that is no number. NaN (cell or bound) passes nothing, or with
// `nan_order` (a table's cells, as DuckDB orders doubles) takes the place admits_nan gives it.
// `d`, when given, is the cell's correctly rounded double, which settles most cells without the
// exact comparison.
bool dec_passes(const Pred& p, std::string_view text, const double* d = nullptr, bool nan_order = false);
// Whether the read cell passes the predicate (`work`: room for the test's own copies).
bool cell_passes(const Pred& p, const CellText& cell, std::string& work);

// What the archive records, checked against what a query reads (ValueError "qcolumnar: ..."
// when they disagree): the row groups agree with the structured-row count; the row modes
// with the line and row counts; a decoded block holds its group's rows, its numeric cells
// give back its zone map and, where the block has a bloom filter, every cell is in it.
uint64_t group_rows(const Meta& m, uint64_t g);
// as_float of a plain decimal text (an optional "-", then up to 15 digits in all with an
// optional "." between digits), computed without the general parse; false for any other text.
bool plain_decimal(std::string_view v, double& out);
void check_layout(const Meta& m);
void check_lines(const Meta& m, std::string_view row_modes);
struct LineStreams;
// The line streams against the meta: an archive with verbatim lines (fewer structured rows than
// lines) needs both, and `nlines` = structured rows + verbatim lines, counted in the row modes and
// in the pieces of the verbatim stream. A missing stream fails as "qcolumnar: damaged archive: ...".
void check_line_streams(const Meta& m, const LineStreams* lines);
void check_block(const Meta& m, const Entry& e, uint64_t g, uint64_t c, std::string_view payload,
                 const BloomFilter* bloom);

// ---- column names -------------------------------------------------------------------------
// Whether a stored cell passes its column's type test (every cell does on a text column).
bool cell_fits(int coltype, std::string_view cell);
// The one rule of every reader that names columns: whether the first row of the blocks (row 0 of
// group 0) is the table's header, its cells the column names and no row of data. It is when a
// numeric column's first cell fails that column's type (no later cell can: a column is typed by
// the cells after its first), and when every column is text (no cell tells names from data, and
// a table read as delimited text is named by its first line, as DuckDB's read_csv reads one).
// `first_cell(c)`, the stored first cell of column c's group-0 block, is asked of int and dec
// columns only, and only until one fails. False for a table without rows or columns.
// `traits` is the archive's "traits" stream (empty when it has none): where it records the kinds of
// the cells, it tells alone (core::traits_header) and no first cell is asked.
bool first_row_is_header(const Meta& m, std::string_view traits,
                         const std::function<std::string(uint64_t)>& first_cell);

// The verbatim lines that no row is read from (lines with another field count): the lines of
// the archive outside every answer. `lines` absent: every verbatim line.
uint64_t lines_outside_rows(const Meta& m, const LineStreams* lines, uint64_t ceiling = uint64_t(1) << 32);

using BlockReader = std::function<std::string(u128 off, u128 clen)>;
// The line streams a query needs to give records that span lines (a quoted field holding a
// line break, kept verbatim line by line) and quoted lines kept verbatim as rows: absent for
// an answer from blocks alone. Only the blocks of the kept groups are read either way.
struct LineStreams {
    std::string_view row_modes, verbatim;
};
struct QueryOut {
    static constexpr size_t JOINED = SIZE_MAX;
    struct Match {
        size_t base;   // first job of the row's group, or JOINED
        uint64_t row;  // row within the group, or index into `joined`
    };
    uint64_t groups_scanned = 0, total_groups = 0, groups_skipped = 0, blocks_read = 0;
    // verbatim lines no row was read from (set when the query had the line streams)
    uint64_t verbatim_lines = 0;
    u128 bytes_read = 0;
    uint64_t ncols = 0;
    std::vector<std::string> content;                   // per job: decompressed block
    std::vector<std::vector<std::string_view>> cells;   // per job: its cells
    std::vector<uint64_t> needed;                       // needed columns, ascending
    std::vector<uint64_t> kept;                         // the groups kept, ascending
    std::vector<Match> matches;                         // in line order
    // Rows read from the lines themselves: the cells of the needed columns, in `needed` order.
    std::deque<std::string> joined_text;
    std::vector<std::vector<std::string_view>> joined;
    std::string_view cell(const Match& m, size_t pos) const {
        return m.base == JOINED ? joined[size_t(m.row)][pos] : cells[m.base + pos][size_t(m.row)];
    }
    // The row's cell at needed position `pos`, read (CellText of read_cell).
    CellText read(const Match& m, size_t pos, std::string& scratch) const {
        return read_cell(cell(m, pos), needed[pos] + 1 == ncols, scratch);
    }
};
// Runs the query; `entries` from parse_index, preds normalised, projection validated. The
// block contents it decodes stop past `ceiling` bytes in all ("qcolumnar: decoded size
// exceeds ceiling"), and one block past `block_ceiling` bytes (ValueError `block_over`). With
// `header` (first_row_is_header) the first row of the blocks is the column names and no row of
// the answer. Without `split` the blocks of the rows are left whole (`cells` empty), for a
// caller that splits them itself, group by group.
void query(const Meta& m, const std::vector<Entry>& entries, std::string_view blocks, std::string_view bloom,
           const std::vector<Pred>& preds, const std::vector<uint64_t>& projection, const BlockReader* reader,
           long workers, QueryOut& out, uint64_t ceiling = uint64_t(1) << 32, const LineStreams* lines = nullptr,
           bool header = false, uint64_t block_ceiling = UINT64_MAX, const char* block_over = nullptr,
           bool split = true);

}  // namespace qh7::qcol
