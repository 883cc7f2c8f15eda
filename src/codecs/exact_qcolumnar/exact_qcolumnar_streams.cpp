// The codec's steps around the block core: stored streams, settings, the input read, pool
// sizes, size-trial forms, the bloom stream and a query's whole run.
#include "exact_qcolumnar_streams.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/cancel.hpp"
#include "common/envvar.hpp"
#include "common/errors.hpp"
#include "common/trial_bound.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"

namespace qh7::qcol {

std::vector<std::string> stored_streams(const Encoded& e) {
    if (e.traits.size() <= TRAITS_STORED_MAX) return {"blocks", "traits"};
    return {"blocks"};
}

StatFields encode_stats(const Encoded& e, uint64_t row_group) {
    return {{"rows", e.nlines},          {"structured", e.n_struct}, {"verbatim", e.n_verbatim},
            {"columns", e.ncols},        {"row_groups", e.nrg},      {"row_group", row_group}};
}

StatFields stat_fields(const QueryStats& q) {
    return {{"groups_scanned", q.groups_scanned}, {"total_groups", q.total_groups},
            {"groups_skipped", q.groups_skipped}, {"blocks_read", q.blocks_read},
            {"bytes_read", q.bytes_read},         {"total_block_bytes", q.total_block_bytes},
            {"matched", q.matched},               {"verbatim_lines", q.verbatim_lines}};
}

// Streams are bound by name to the five view members of StreamViews.
StreamViews decode_views(const codec::StreamSource& src) {
    StreamViews v;
    src.get_into(v, {{"meta", &StreamViews::meta},
                     {"index", &StreamViews::index},
                     {"blocks", &StreamViews::blocks},
                     {"verbatim", &StreamViews::verbatim},
                     {"row_modes", &StreamViews::row_modes}});
    return v;
}

codec::Fields meta_fields(const Meta& m) {
    // trailing is widened to u128 so that it fits the numeric field type.
    return {{"nlines", m.nlines}, {"trailing", u128(m.trailing)}, {"delim", m.delim},
            {"ncols", m.ncols},   {"rg", m.rg},                   {"n_struct", m.n_struct},
            {"nrg", m.nrg},       {"coltypes", codec::numbers(m.coltypes)}};
}

BlockReader native_block_reader(NativeRead read, void* ctx) {
    // read and ctx are copied into the closure, so ctx must outlive the returned reader.
    return [read, ctx](u128 off, u128 clen) -> std::string {
        std::string raw;
        int err = 0;
        // A non-null result from read is a failure reason: a non-zero err becomes OSError with
        // that errno, otherwise ValueError with the reason.
        if (const char* why = read(ctx, off, clen, raw, err)) {
            if (err) throw OSError(err, "");
            throw ValueError(why);
        }
        return raw;
    };
}

uint64_t row_group_of(const std::optional<i128>& r) {
    // A missing value, or one past 64 bits, raises OverflowError; 0 or less raises ValueError, for
    // example 16384 passes and 0 does not.
    if (!r || *r > i128(UINT64_MAX)) throw OverflowError("row group size too large");
    if (*r <= 0) throw ValueError("row group size must be positive");
    return uint64_t(*r);
}

InputFile::InputFile(const std::string& path) : path_(path) {
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) throw OSError(errno, path);
    struct stat st{};
    // Only a regular file sets size_ from fstat; for pipes and other files size_ keeps its initial
    // value.
    if (fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode)) size_ = size_t(st.st_size);
}

InputFile::~InputFile() {
    if (f_) std::fclose(f_);
}

size_t InputFile::read(char* dst, std::string& rest) {
    size_t got = 0;
    // dst must hold size_ bytes; short reads are retried until size_ bytes arrive or the file
    // ends.
    while (got < size_) {
        size_t n = std::fread(dst + got, 1, size_ - got, f_);
        if (n == 0) break;
        got += n;
    }
    char buf[1 << 16];
    // Any bytes past size_, from a file that grew or one that is not regular, go to rest in 64 KiB
    // pieces.
    while (!std::ferror(f_)) {
        size_t n = std::fread(buf, 1, sizeof buf, f_);
        if (n == 0) break;
        rest.append(buf, n);
    }
    // An errno of 0 is reported as EIO, so the OSError always carries a code.
    if (std::ferror(f_)) throw OSError(errno ? errno : EIO, path_);
    return got;
}

std::optional<LineCursor::Pull> LineCursor::begin() {
    if (finished) return std::nullopt;
    Pull p;
    // Only the first pull opens the file; every later one reuses the published reader.
    p.start = !started;
    started = true;
    p.path = path;
    p.chunk = chunk;
    // The mutex and reader are shared pointers copied into the Pull, so run can work without
    // touching the cursor while the GIL is released.
    p.mu = mu;
    p.reader = reader;
    return p;
}

bool LineCursor::run(Pull& p, std::string& line) {
    std::lock_guard<std::mutex> g(*p.mu);
    if (p.start) {
        try {
            p.reader = std::make_shared<LineReader>(p.path, p.chunk);
        } catch (...) {
            // The failure is recorded on the pull before the exception continues, so the cursor
            // can tell an open failure from a read failure.
            p.open_failed = true;
            throw;
        }
    }
    // With no reader there is no line.
    return p.reader && p.reader->next(line);
}

bool LineCursor::end(const Pull& p, bool got) {
    // The reader opened on the first pull is kept only if the cursor was not finished in the
    // meantime.
    if (p.start && !finished) reader = p.reader;
    if (!got) close();
    return got;
}

std::vector<Entry> parse_index_typed(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes) {
    // IndexError is raised when groups exist, ncols exceeds the type list, and the index is long
    // enough: nrg 2, ncols 3, two types and a 10-byte index raise (10/3 = 3 is not below 2), while
    // a 4-byte index (4/3 = 1) goes on to parse_index.
    if (nrg && ncols > coltypes.size() && !(ncols && nrg > u128(index.size()) / ncols))
        throw IndexError("list index out of range");
    return parse_index(index, nrg, ncols, coltypes);
}

long long worker_count(const char* var) {
    // A whole number in the environment is used as given; callers such as module_workers clamp it.
    if (std::optional<long long> v = env::whole_number(var)) return *v;
    unsigned h = std::thread::hardware_concurrency();
    // When the hardware count is unknown, 2 is used, and the result is at most 8.
    if (h == 0) h = 2;
    return std::min(h, 8u);
}

std::optional<std::vector<std::string>> compress_within(const std::vector<std::string_view>& payloads,
                                                        uint32_t preset, long workers, uint64_t above) {
    TrialBound tb;
    // The bound is local to this call; compress_many checks the blocks against it through lim.
    tb.above.store(size_t(above));
    BlockLimit lim;
    lim.bound = &tb;
    try {
        return compress_many(payloads, preset, workers, false, &lim);
    } catch (const BlocksOver&) {
        return std::nullopt;
    }
}

std::optional<std::pair<std::string, std::string>> block_forms(std::string_view payload, uint32_t preset,
                                                               const std::atomic<bool>* cancel) {
    try {
        // xz uses the given preset and zstd uses level 19; both watch the same cancel flag.
        std::string x = xz::Compressor().compress(payload, preset, cancel);
        std::string z = zstd::Compressor().compress_checked(payload, 19, cancel);
        return std::make_pair(std::move(x), std::move(z));
    } catch (const GivenUp&) {
        return std::nullopt;
    }
}

std::string build_bloom_stream(const std::vector<size_t>& text_cols, uint64_t nrg, uint64_t rg, uint64_t n_struct,
                               const ColumnCells& cols) {
    // No text columns, no groups, or no filter kept all give an empty stream.
    if (text_cols.empty() || nrg == 0) return {};
    std::string body;
    uint64_t count = 0;
    for (uint64_t g = 0; g < nrg; ++g) {
        for (size_t c : text_cols) {
            // Rows of group g run from g*rg up to the smallest of (g+1)*rg, n_struct and the
            // column length; with rg 100 and n_struct 250, group 2 covers rows 200 to 250.
            u128 lo = u128(g) * rg, hi = std::min<u128>(u128(g + 1) * rg, n_struct);
            hi = std::min<u128>(hi, cols.length(c));
            if (lo >= hi) continue;
            std::vector<std::string> cells = cols.cells(c, uint64_t(lo), uint64_t(hi));
            std::vector<std::string_view> views(cells.begin(), cells.end());
            u128 m;
            std::string bits;
            // Cells for which block_bloom yields no filter leave no record.
            if (block_bloom(views, m, bits)) {
                // Each record is group, column and filter size as varints, followed by the bits.
                put_varint(body, g);
                put_varint(body, c);
                put_varint128(body, m);
                body += bits;
                ++count;
            }
        }
    }
    if (!count) return {};
    std::string out;
    // The record count is written first, followed by the records.
    put_varint(out, count);
    out += body;
    return out;
}

QueryLayout open_query(std::string_view meta, std::string_view index) {
    QueryLayout l;
    l.m = parse_meta(meta);
    l.entries = parse_index(index, l.m.nrg, l.m.ncols, l.m.coltypes);
    return l;
}

void mark_nan_free(std::vector<Pred>& preds, const Meta& m, std::string_view traits) {
    CellTraits recorded;
    if (!traits.empty() && CellTraits::parse(traits, m.ncols, recorded) && recorded.kinds)
        for (Pred& p : preds)
            if (p.col < recorded.rest.size()) p.nan_free = !recorded.first[p.col].nan && !recorded.rest[p.col].nan;
}

namespace {

// The first line of block `c` of group 0, from the blocks the query decoded or read and
// checked here.
std::string group0_first_line(const QueryLayout& l, const QueryStreams& s, const QueryOut& out,
                              const RangeSource& src, uint64_t ceiling, uint64_t c) {
    // needed must be sorted for this binary search; a block the query already decoded is reused.
    auto it = std::lower_bound(out.needed.begin(), out.needed.end(), c);
    std::string payload;
    if (it != out.needed.end() && *it == c) {
        payload = out.content[size_t(it - out.needed.begin())];
    } else {
        const Entry& e = l.entries.at(size_t(c));
        std::string raw;
        if (src.reader) {
            raw = (*src.reader)(e.off, e.clen);
        } else {
            // Without a reader, the offset and length are checked against the in-memory blocks
            // stream before slicing.
            if (e.off > u128(s.blocks.size()) || e.clen > u128(s.blocks.size()) - e.off)
                throw ValueError("corrupt qcolumnar block (EOFError)");
            raw = std::string(s.blocks.substr(size_t(e.off), size_t(e.clen)));
        }
        // A short read is corrupt; a longer one is cut to clen.
        if (u128(raw.size()) < e.clen) throw ValueError("corrupt qcolumnar block (EOFError)");
        raw.resize(size_t(e.clen));
        const uint64_t bc = std::min(ceiling, src.block_ceiling);
        // The stricter of the two ceilings applies, and the over-limit message is passed only when
        // the source's ceiling is the one that binds.
        payload = block_decompress(raw, bc, src.block_ceiling < ceiling ? src.over : nullptr);
        check_block(l.m, e, 0, c, payload, nullptr);
    }
    // Without a newline the whole payload is the first line.
    return payload.substr(0, payload.find('\n'));
}

}  // namespace

QueryAnswer run_query(const QueryLayout& l, const QueryStreams& s, const std::vector<Pred>& preds,
                      const std::vector<uint64_t>& projection, const RangeSource& src, long workers,
                      uint64_t ceiling, HeaderMode header) {
    QueryAnswer a;
    QueryOut& out = a.out;
    const Meta& m = l.m;
    try {
        query(m, l.entries, s.blocks, s.bloom, preds, projection, src.reader, workers, out, ceiling,
              s.lines ? &*s.lines : nullptr, header == HeaderMode::yes, src.block_ceiling, src.over);
        // The header is judged only in tell mode, when group 0 is the first kept group.
        if (header == HeaderMode::tell && !out.kept.empty() && out.kept[0] == 0) {
            // group 0 is the first kept group: its rows' needed blocks are the first jobs
            auto first = std::find_if(out.matches.begin(), out.matches.end(),
                                      [](const QueryOut::Match& mt) { return mt.base == 0 && mt.row == 0; });
            if (first != out.matches.end()) {
                bool is_header = first_row_is_header(
                    m, s.traits, [&](uint64_t c) { return group0_first_line(l, s, out, src, ceiling, c); });
                // The header row is dropped from the matches; header_told stays unset whenever no
                // judgement was made.
                if (is_header) out.matches.erase(first);  // the column names
                a.header_told = is_header;
            }
        }
    } catch (const QH7Error&) {
        throw;
    } catch (const ValueError& e) {
        // A ValueError carrying the source's over-limit message is raised again as QH7Error.
        if (src.over && e.message() == src.over) throw QH7Error(src.over);
        throw;
    }
    a.positions.resize(projection.size());
    for (size_t i = 0; i < projection.size(); ++i)
        a.positions[i] =
            size_t(std::lower_bound(out.needed.begin(), out.needed.end(), projection[i]) - out.needed.begin());
    QueryStats& st = a.stats;
    st.groups_scanned = out.groups_scanned;
    st.total_groups = m.nrg;
    // Skipped groups are counted as all groups minus the scanned ones.
    st.groups_skipped = m.nrg - out.groups_scanned;
    st.blocks_read = out.blocks_read;
    st.bytes_read = out.bytes_read;
    st.total_block_bytes = s.blocks.size();
    st.matched = out.matches.size();
    st.verbatim_lines = out.verbatim_lines;
    return a;
}

uint64_t projected_column(const std::optional<i128>& c, u128 ncols) {
    // A missing, negative, or too-large index raises IndexError.
    if (!c || *c < 0 || u128(*c) >= ncols) throw IndexError("column index out of range");
    return uint64_t(*c);
}

std::vector<uint64_t> all_columns(u128 all) {
    std::vector<uint64_t> proj;
    for (u128 c = 0; c < all; ++c) proj.push_back(uint64_t(c));
    return proj;
}

QueryAnswer answer_query(const QueryLayout& l, std::vector<Pred> preds, const QueryAsk& ask) {
    // NaN facts are marked on the predicates before the query runs.
    mark_nan_free(preds, l.m, ask.traits);
    QueryStreams qs{ask.blocks, ask.bloom, ask.traits, std::nullopt};
    // The line streams are used only when row_modes and verbatim are both present.
    if (ask.row_modes && ask.verbatim) qs.lines = LineStreams{*ask.row_modes, *ask.verbatim};
    std::vector<uint64_t> every;
    // The full column list is built only when no projection was given.
    if (!ask.projection)
        for (u128 c = 0; c < l.m.ncols; ++c) every.push_back(uint64_t(c));
    return run_query(l, qs, preds, ask.projection ? *ask.projection : every, ask.src, ask.workers, ask.ceiling,
                     ask.header);
}

std::vector<std::string_view> split_fields(std::string_view line, std::string_view delim, bool quote_aware) {
    std::vector<std::string_view> f;
    if (quote_aware) split_quote_aware(line, delim, f);
    else split_naive(line, delim, f);
    return f;
}

size_t line_chunk(uint64_t asked) {
    // A chunk of 0 raises ValueError, and larger chunks are capped at 2**40 bytes.
    if (asked == 0) throw ValueError("chunk must be positive");
    return size_t(std::min<uint64_t>(asked, uint64_t(1) << 40));
}

}  // namespace qh7::qcol
