// The codec's steps around the block core, in plain C++: which streams the container stores as
// they are, the row-group setting, the input file read whole, the pool sizes, the block forms of
// a size trial, the bloom stream of a table's text columns, and a query's whole run over a
// stream set (projection, NaN-free ranges, the header told from the group-0 blocks, the stats).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exact_qcolumnar.hpp"
#include "stream_source.hpp"

namespace qh7::qcol {

// ---- encode --------------------------------------------------------------------------------

// A traits stream of at most this many bytes is stored as it is: an xz container of the
// smallest input takes as many, so stored it is never longer (a wider table's, whose bytes
// repeat, keeps its xz form).
inline constexpr size_t TRAITS_STORED_MAX = 60;

// The streams the container stores as they are: the blocks (compressed by the codec itself),
// and a small traits stream.
std::vector<std::string> stored_streams(const Encoded& e);

// The row-group size asked for (nullopt: a whole number beyond 128 bits), checked:
// OverflowError "row group size too large", ValueError "row group size must be positive".
uint64_t row_group_of(const std::optional<i128>& r);

// An input file, read once: first the size it had when opened (straight into the caller's
// buffer), then whatever lies beyond it (or the whole of a non-regular file). OSError with the
// path when it cannot be opened or read.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    size_t size() const { return size_; }
    // Reads up to size() bytes into dst and the rest into `rest`; the bytes put into dst.
    size_t read(char* dst, std::string& rest);

private:
    std::string path_;
    FILE* f_ = nullptr;
    size_t size_ = 0;
};

// A pool size from its environment variable, read each time it is asked for: the variable's
// whole number when set (below 2 keeps the pools off), else min(cores, 8). ValueError for a
// value that is no whole number.
long long worker_count(const char* var);

// The stats of an encode, in the order they are reported (`row_group` the size used).
using StatFields = std::vector<std::pair<const char*, u128>>;
StatFields encode_stats(const Encoded& e, uint64_t row_group);

// ---- stream sets ---------------------------------------------------------------------------

// The decoder's views of a stream set, asked for in its order: meta, index, blocks, verbatim,
// row_modes (every one needed).
StreamViews decode_views(const codec::StreamSource& src);

// A parsed meta as its report: nlines, trailing, delim, ncols, rg, n_struct, nrg, coltypes.
codec::Fields meta_fields(const Meta& m);

// ---- text ----------------------------------------------------------------------------------

// The fields of a line (views into it): split quote-aware, or at every delimiter.
std::vector<std::string_view> split_fields(std::string_view line, std::string_view delim, bool quote_aware);

// ---- the chunked line reader -------------------------------------------------------------

// The chunk a line stream reads in for the size asked: at most 1 TiB; ValueError "chunk must be
// positive" for 0.
size_t line_chunk(uint64_t asked);

// One chunked line stream pulled from any thread: a pull is taken with the caller's lock on the
// stream (the interpreter's), run without it (each run on its own reference to the reader, so a
// concurrent close only drops the stream's; one lock keeps two runs of the same stream apart),
// and ended with the caller's lock again.
struct LineCursor {
    std::string path;
    size_t chunk = 1;
    std::shared_ptr<LineReader> reader;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    bool started = false, finished = false;

    struct Pull {
        bool start = false, open_failed = false;
        std::string path;
        size_t chunk = 1;
        std::shared_ptr<std::mutex> mu;
        std::shared_ptr<LineReader> reader;
    };
    // nullopt once the stream ended
    std::optional<Pull> begin();
    // The next line into `line` (the file opened by the first pull); false at the end.
    static bool run(Pull& p, std::string& line);
    // After a run: false (and the stream ended) when it found no line.
    bool end(const Pull& p, bool got);
    // After a run that threw: a failed open ends the stream.
    void failed(const Pull& p) { if (p.open_failed) finished = true; }
    void close() {
        finished = true;
        reader.reset();
    }
};

// ---- layout --------------------------------------------------------------------------------

// parse_index of `ncols` columns typed by the first of `coltypes`: IndexError "list index out of
// range" when the index holds entries of columns beyond the types given.
std::vector<Entry> parse_index_typed(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes);

// ---- size trials ---------------------------------------------------------------------------

// compress_many on `workers` threads of blocks wanted below `above` bytes (a bound known from
// the start): the blocks, or nullopt once they passed it.
std::optional<std::vector<std::string>> compress_within(const std::vector<std::string_view>& payloads,
                                                        uint32_t preset, long workers, uint64_t above);

// The xz form at `preset` and the checked zstd form at level 19 of `payload`; nullopt when the
// cancel flag (may be null) gave them up.
std::optional<std::pair<std::string, std::string>> block_forms(std::string_view payload, uint32_t preset,
                                                               const std::atomic<bool>* cancel);

// ---- the bloom stream ----------------------------------------------------------------------

// The cells of a table's columns as the bloom stream reads them: a column's length, and its
// cells [lo, hi) (hi within the length) as text.
struct ColumnCells {
    std::function<uint64_t(size_t col)> length;
    std::function<std::vector<std::string>(size_t col, uint64_t lo, uint64_t hi)> cells;
};

// The bloom stream of the text columns `text_cols` over `nrg` groups of `rg` rows of the
// `n_struct` structured rows: count, then per filter group, column, size and bits; empty
// when no block of them holds a filter.
std::string build_bloom_stream(const std::vector<size_t>& text_cols, uint64_t nrg, uint64_t rg, uint64_t n_struct,
                               const ColumnCells& cols);

// ---- query ---------------------------------------------------------------------------------

// The stream set of a query, viewed (the optional streams empty when absent).
struct QueryStreams {
    std::string_view blocks, bloom, traits;
    std::optional<LineStreams> lines;  // both row_modes and verbatim present
};

// A query's layout: the meta and the index entries of its stream set.
struct QueryLayout {
    Meta m;
    std::vector<Entry> entries;
};
QueryLayout open_query(std::string_view meta, std::string_view index);

// A column the traits show without NaN keeps its zone maps for ranges open above.
void mark_nan_free(std::vector<Pred>& preds, const Meta& m, std::string_view traits);

// Whether the first row of the blocks is the column names: given, or told by first_row_is_header
// from the group-0 blocks, only when the first row is in the answer.
enum class HeaderMode { no, yes, tell };

// Where the blocks come from when not from the blocks stream: a range reader, whose block
// ceiling bounds each block's decode (ValueError `over` past it, which the query gives as
// QH7Error).
struct RangeSource {
    const BlockReader* reader = nullptr;
    uint64_t block_ceiling = UINT64_MAX;
    const char* over = nullptr;
};

struct QueryStats {
    uint64_t groups_scanned = 0, blocks_read = 0, total_block_bytes = 0, matched = 0, verbatim_lines = 0;
    u128 total_groups = 0, groups_skipped = 0, bytes_read = 0;
};

// The stats of a query, in the order they are reported.
StatFields stat_fields(const QueryStats& q);

// A block reader over a range reader's own C callback: its failure message a ValueError, or an
// OSError of its errno.
using NativeRead = const char* (*)(void* ctx, u128 off, u128 clen, std::string& out, int& err);
BlockReader native_block_reader(NativeRead read, void* ctx);

struct QueryAnswer {
    QueryOut out;
    // per projected column, its position among the needed columns
    std::vector<size_t> positions;
    // with HeaderMode::tell: whether the rule told (a first row in the answer) and what
    std::optional<bool> header_told;
    QueryStats stats;
};

// Runs a query over the layout and streams; `projection` validated (every index below ncols).
QueryAnswer run_query(const QueryLayout& layout, const QueryStreams& s, const std::vector<Pred>& preds,
                      const std::vector<uint64_t>& projection, const RangeSource& src, long workers,
                      uint64_t ceiling, HeaderMode header);

// A column of a projection checked against the table's width (nullopt: a whole number past 128
// bits): IndexError "column index out of range" unless 0 <= c < ncols.
uint64_t projected_column(const std::optional<i128>& c, u128 ncols);
// The projection of every one of the first `all` columns, in order.
std::vector<uint64_t> all_columns(u128 all);

// A query as its caller asks it: the streams of the set (blocks, bloom and traits empty when
// absent; a line stream nullopt when absent), the projected columns (checked with
// projected_column; nullopt: every column in order), and where the blocks come from.
struct QueryAsk {
    std::string_view blocks, bloom, traits;
    std::optional<std::string_view> row_modes, verbatim;
    std::optional<std::vector<uint64_t>> projection;
    RangeSource src;
    long workers = 1;
    uint64_t ceiling = uint64_t(1) << 32;
    HeaderMode header = HeaderMode::no;
};

// run_query over what was asked: the ranges on columns the traits show without NaN marked so
// (mark_nan_free), and the line streams used only when the set holds both, so that records that
// span lines come back whole. `positions` has one entry per projected column.
QueryAnswer answer_query(const QueryLayout& layout, std::vector<Pred> preds, const QueryAsk& ask);

}  // namespace qh7::qcol
