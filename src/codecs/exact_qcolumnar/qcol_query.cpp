// Queryable columnar decoder and predicate pushdown query.
#include "exact_qcolumnar.hpp"
#include "common/grow_buffer.hpp"
#include "qcol_internal.hpp"
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/lines.hpp"
#include "common/stop.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"

namespace qh7::qcol {

// ===== decoder ====================================================================================

static std::string_view block_bytes(std::string_view blocks, const Entry& e) {
    if (e.off > u128(blocks.size()) || e.clen > u128(blocks.size()) - e.off) corrupt("EOFError");
    return blocks.substr(size_t(e.off), size_t(e.clen));
}

static size_t count_nl(std::string_view s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

namespace {
constexpr size_t EMIT_CHUNK = size_t(1) << 20;

// The row groups of a stream set, decoded in order a batch at a time: the blocks of a batch
// are decompressed on the decode workers while the groups of the batch before are read, so
// only two batches of blocks are held at once, never the whole decoded content. A failure
// keeps the order of the whole decode: the lowest failing block (or the block that takes
// the blocks' total past the ceiling) comes before any group's inconsistent cell counts, and
// both before a failure the reader meets in its rows (`drain`).
class GroupFeed {
public:
    GroupFeed(std::string_view blocks, const std::vector<Entry>& entries, size_t ncols, size_t ngroups,
              long workers, uint64_t ceiling, const char* over)
        : blocks_(blocks), entries_(entries), C_(ncols), G_(ngroups), workers_(workers), ceiling_(ceiling),
          over_(over) {
        // Enough blocks per batch to keep the workers busy, and a bounded share of the stored bytes.
        size_t want_blocks = workers_ >= 2 ? size_t(workers_) * 4 : 1;
        for (size_t g = 0; g < G_;) {
            size_t g1 = g, nblk = 0;
            u128 bytes = 0;
            while (g1 < G_ && (g1 == g || (nblk < want_blocks && bytes < (u128(4) << 20)))) {
                for (size_t c = 0; c < C_; ++c) bytes += entries_[g1 * C_ + c].clen;
                nblk += C_;
                ++g1;
            }
            bounds_.push_back(g1);
            g = g1;
        }
        slots_.resize(bounds_.size());
        if (workers_ >= 2 && bounds_.size() >= 2) {
            // Two feeders take the batches in turn, so that the next batch's blocks are decoded
            // while the last blocks of one batch still run (a batch waits for its largest block).
            const size_t feeders = std::min<size_t>(FEEDERS, bounds_.size());
            for (size_t f = 0; f < feeders; ++f) {
                try {
                    threads_.emplace_back([this, f, feeders] { feed(f, feeders); });
                } catch (...) {
                    break;  // fewer feeders; none: batches are decoded when they are reached
                }
            }
        }
    }
    ~GroupFeed() { stop(); }

    // Moves to the next structured row's group when the current one is used up; false when
    // no group is left. Throws a failure of the groups reached (see above).
    bool advance() {
        while (row >= rows_) {
            if (!next_group()) return false;
        }
        return true;
    }
    const std::string& block(size_t c) const { return cur_->content[(g_ - cur_->g0) * C_ + c]; }
    std::vector<size_t> cur;  // cursor in each column's block of the current group
    size_t row = 0;           // the next row of the current group to take

    // After the reader's own failure: the groups not reached yet are decoded for their
    // failures, which come first; returns when none fails.
    void drain() {
        if (failed_) return;  // the failure thrown is the feed's own
        failed_ = true;
        std::exception_ptr count_err;
        while (true) {
            std::unique_ptr<Batch> b = take();
            if (!b) break;
            if (b->block_err) {
                stop();
                std::rethrow_exception(b->block_err);
            }
            if (b->count_err && !count_err) count_err = b->count_err;
        }
        if (count_err) std::rethrow_exception(count_err);
    }

private:
    struct Batch {
        size_t g0 = 0, g1 = 0;
        std::vector<std::string> content;
        std::vector<size_t> rows;
        std::vector<std::exception_ptr> errs;  // per block, until settled
        bool failed = false;                   // some block failed
        std::exception_ptr block_err, count_err;
    };

    // Decodes batch k's blocks. Each block may take what the batches before left of the
    // ceiling when it started; the running total itself is counted in order when the batch is
    // taken (`settle`), so the failure that surfaces is the one of the whole decode.
    std::unique_ptr<Batch> decode_batch(size_t k) {
        auto b = std::make_unique<Batch>();
        b->g0 = k ? bounds_[k - 1] : 0;
        b->g1 = bounds_[k];
        try {
            const size_t first = b->g0 * C_, n = (b->g1 - b->g0) * C_;
            b->content.resize(n);
            b->errs.resize(n);
            run_indexed(n, n >= 2 ? workers_ : 1, [&](size_t i) {
                try {
                    const uint64_t used = decoded_.load(std::memory_order_relaxed);
                    const uint64_t room = used < ceiling_ ? ceiling_ - used : 0;
                    b->content[i] = block_decompress(block_bytes(blocks_, entries_[first + i]), room, over_);
                    decoded_.fetch_add(b->content[i].size(), std::memory_order_relaxed);
                } catch (...) {
                    b->errs[i] = std::current_exception();
                }
            });
            for (auto& e : b->errs)
                if (e) {
                    b->failed = true;
                    break;
                }
            if (!b->failed) {
                for (size_t g = 0; g < b->g1 - b->g0 && !b->count_err; ++g) {
                    size_t rows = count_nl(b->content[g * C_]) + 1;
                    for (size_t c = 1; c < C_; ++c)
                        if (count_nl(b->content[g * C_ + c]) + 1 != rows) {
                            b->count_err = std::make_exception_ptr(
                                ValueError("qcolumnar: inconsistent cell counts within a row group"));
                            break;
                        }
                    b->rows.push_back(rows);
                }
            }
        } catch (...) {
            b->block_err = std::current_exception();
        }
        return b;
    }

    // The batch's blocks in order against the blocks' running total: the lowest failing block,
    // or the block that takes the total past the ceiling, becomes the batch's failure.
    void settle(Batch& b) {
        if (b.block_err) return;
        for (size_t i = 0; i < b.content.size() && !b.block_err; ++i) {
            if (b.errs[i]) {
                b.block_err = b.errs[i];
                break;
            }
            uint64_t sz = b.content[i].size();
            if (sz > ceiling_ - in_total_) b.block_err = std::make_exception_ptr(ValueError(over_));
            else in_total_ += sz;
        }
        if (b.block_err) b.content.clear();
        b.errs.clear();
    }

    // Feeder f of `feeders`: batches f, f + feeders, ... in turn, while fewer than
    // feeders + 1 decoded batches wait to be read.
    void feed(size_t f, size_t feeders) {
        for (size_t k = f; k < bounds_.size(); k += feeders) {
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return stop_ || k < taken_ + feeders + 1; });
                if (stop_) return;
            }
            std::unique_ptr<Batch> b = decode_batch(k);
            bool last = b->block_err != nullptr || b->failed;
            {
                std::lock_guard<std::mutex> lk(mu_);
                slots_[k] = std::move(b);
                if (last) cut_ = std::min(cut_, k + 1);  // the decode fails there: nothing after it is read
            }
            cv_.notify_all();
            if (last) return;
        }
    }

    // The next batch, the current one released; nullptr when none is left.
    std::unique_ptr<Batch> take() {
        cur_.reset();
        if (taken_ >= bounds_.size()) return nullptr;
        std::unique_ptr<Batch> b;
        if (threads_.empty()) {
            b = decode_batch(taken_++);
        } else {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return slots_[taken_] != nullptr || taken_ >= cut_; });
            if (taken_ >= cut_) return nullptr;  // after a failure: never reached
            b = std::move(slots_[taken_]);
            ++taken_;
            lk.unlock();
            cv_.notify_all();
        }
        settle(*b);
        return b;
    }

    bool next_group() {
        if (cur_ && g_ + 1 < cur_->g1) {
            ++g_;
        } else {
            std::unique_ptr<Batch> b = take();
            if (!b) return false;
            if (b->block_err) {
                failed_ = true;
                stop();
                std::rethrow_exception(b->block_err);
            }
            if (b->count_err) {
                std::exception_ptr e = b->count_err;
                b.reset();
                drain();
                std::rethrow_exception(e);
            }
            cur_ = std::move(b);
            g_ = cur_->g0;
        }
        rows_ = cur_->rows[g_ - cur_->g0];
        row = 0;
        cur.assign(C_, 0);
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
        slots_.clear();
    }

    std::string_view blocks_;
    const std::vector<Entry>& entries_;
    const size_t C_, G_;
    const long workers_;
    const uint64_t ceiling_;
    const char* const over_;
    uint64_t in_total_ = 0;        // decoded block bytes so far (the feeding thread's)
    std::vector<size_t> bounds_;   // end group of each batch
    std::unique_ptr<Batch> cur_;
    size_t g_ = 0, rows_ = 0, taken_ = 0;
    static constexpr size_t FEEDERS = 2;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Batch>> slots_;  // decoded batches not yet taken, by number
    size_t cut_ = SIZE_MAX;                      // the first batch no feeder will decode
    std::atomic<uint64_t> decoded_{0};           // block bytes decoded by the feeders so far
    bool stop_ = false, failed_ = false;
};

// The decoder's output in pieces of about EMIT_CHUNK bytes; every byte is counted against
// the decoded-size ceiling before it is added.
struct ChunkOut {
    const Emit& emit;
    DecodeGuard& guard;
    std::string buf;
    uint64_t flushed = 0;
    void put(char c) {
        guard.add(1);
        buf.push_back(c);
        if (buf.size() >= EMIT_CHUNK) flush();
    }
    void put(std::string_view v) {
        guard.add(v.size());
        buf.append(v);
        if (buf.size() >= EMIT_CHUNK) flush();
    }
    void flush() {
        if (buf.empty()) return;
        emit(buf);
        flushed += buf.size();
        buf.clear();
    }
};
}  // namespace

uint64_t decode_to(const StreamViews& s, long workers, uint64_t ceiling, const Emit& emit) {
    Meta m = parse_meta(s.meta);
    std::vector<Entry> entries = parse_index(s.index, m.nrg, m.ncols, m.coltypes);
    DecodeGuard guard("qcolumnar", ceiling);
    const size_t C = size_t(m.ncols);
    const size_t G = C ? size_t(m.nrg) : 0;
    // The block contents together stay under the ceiling too (for a well-formed set they
    // are never longer than the output).
    GroupFeed feed(s.blocks, entries, C, G, workers, ceiling, "qcolumnar: decoded size exceeds ceiling");
    ChunkOut out{emit, guard, {}, 0};
    out.buf.reserve(EMIT_CHUNK + (EMIT_CHUNK >> 2));
    try {
        std::string_view verb = s.verbatim;
        size_t nverb = count_nl(verb) + 1;
        size_t vi = 0, vpos = 0;
        bool first = true;
        uint64_t line = 0;
        for (char mode : s.row_modes) {
            if ((++line & 0xFFFF) == 0) qh7::stop::check();
            if (!first) out.put('\n');
            first = false;
            if (mode == 1) {
                if (!feed.advance()) throw IndexError("list index out of range");
                for (size_t c = 0; c < C; ++c) {
                    const std::string& b = feed.block(c);
                    size_t& at0 = feed.cur[c];
                    size_t at = b.find('\n', at0);
                    if (at == std::string::npos) at = b.size();
                    if (c) out.put(m.delim);
                    out.put(std::string_view(b).substr(at0, at - at0));
                    at0 = at + 1;
                }
                ++feed.row;
            } else {
                if (vi >= nverb) throw IndexError("list index out of range");
                size_t at = verb.find('\n', vpos);
                if (at == std::string_view::npos) at = verb.size();
                out.put(verb.substr(vpos, at - vpos));
                vpos = at + 1;
                ++vi;
            }
        }
        if (m.trailing) out.put('\n');
        feed.drain();  // every block is decoded, and can fail, as in a whole decode
    } catch (const ValueError&) {
        feed.drain();
        throw;
    } catch (const IndexError&) {
        feed.drain();
        throw;
    }
    out.flush();
    return out.flushed;
}

size_t decode_into(const StreamViews& s, long workers, uint64_t ceiling, BlockSink& sink) {
    GrowAppender<BlockSink> out(sink, ceiling);
    decode_to(s, workers, ceiling, [&](std::string_view piece) { out(piece); });
    return out.size();
}

std::string decode(const StreamViews& s, long workers, uint64_t ceiling) {
    StringSink sk;
    size_t n = decode_into(s, workers, ceiling, sk);
    sk.s.resize(n);
    return std::move(sk.s);
}

// ===== query ===================================================================================

static bool int_below(bool n, std::string_view d, const IntBound& b) {  // value < bound
    if (b.inf) return b.inf > 0;
    return cmp_int(n, d, b.v.neg, b.v.digits) < 0;
}
static bool int_above(bool n, std::string_view d, const IntBound& b) {  // value > bound
    if (b.inf) return b.inf < 0;
    return cmp_int(n, d, b.v.neg, b.v.digits) > 0;
}

// A finite bound within 64 bits (an open side as the extreme value).
static bool bound64(const IntBound& b, int64_t& out) {
    if (b.inf) {
        out = b.inf < 0 ? INT64_MIN : INT64_MAX;
        return true;
    }
    if (b.v.digits.size() > 18) return false;
    int64_t m = 0;
    for (char c : b.v.digits) m = m * 10 + (c - '0');
    out = b.v.neg ? -m : m;
    return true;
}

// A cell that is only an optional "-" and 1 to 18 digits, as a machine integer.
static inline bool small_int(std::string_view v, int64_t& out) {
    size_t i = !v.empty() && v[0] == '-' ? 1 : 0;
    size_t n = v.size() - i;
    if (n == 0 || n > 18) return false;
    int64_t m = 0;
    for (size_t k = i; k < v.size(); ++k) {
        unsigned d = unsigned(v[k]) - '0';
        if (d > 9) return false;
        m = m * 10 + int64_t(d);
    }
    out = i ? -m : m;
    return true;
}

void add_probes(std::string_view text, bool last, std::vector<std::string>& out) {
    std::string q = "\"";
    for (char c : text) {
        q.push_back(c);
        if (c == '"') q.push_back('"');
    }
    q.push_back('"');
    for (std::string f : {std::string(text), q}) {
        if (last) out.push_back(f + "\r");
        out.push_back(std::move(f));
    }
}

void set_frange(Pred& p, const Decimal& lo, const Decimal& hi, bool lo_strict, bool hi_strict) {
    p.kind = Pred::FRANGE;
    p.dlo = lo;
    p.dhi = hi;
    p.flo = double_of(lo);
    p.fhi = double_of(hi);
    p.lo_strict = lo_strict;
    p.hi_strict = hi_strict;
}

void set_text_range(Pred& p, const std::string* lo, const std::string* hi, bool lo_strict, bool hi_strict) {
    p.kind = Pred::TEXT_RANGE;
    p.has_tlo = lo != nullptr;
    p.has_thi = hi != nullptr;
    p.tlo = lo ? *lo : std::string();
    p.thi = hi ? *hi : std::string();
    p.lo_strict = lo_strict && lo;
    p.hi_strict = hi_strict && hi;
}

// The order of a cell's code points against a bound's (UTF-8 bytes compare in code-point order).
static int text_order(std::string_view cell, const std::string& bound) {
    if (utf8_valid(cell)) return cell.compare(bound) < 0 ? -1 : cell.compare(bound) > 0 ? 1 : 0;
    std::string u;  // one code point per byte
    u.reserve(cell.size() * 2);
    for (char ch : cell) {
        const unsigned char b = uint8_t(ch);
        if (b < 0x80) {
            u.push_back(char(b));
        } else {
            u.push_back(char(0xC0 | (b >> 6)));
            u.push_back(char(0x80 | (b & 0x3F)));
        }
    }
    int c = u.compare(bound);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

static bool text_in_range(const Pred& p, std::string_view cell) {
    if (p.has_tlo) {
        int c = text_order(cell, p.tlo);
        if (c < 0 || (c == 0 && p.lo_strict)) return false;
    }
    if (p.has_thi) {
        int c = text_order(cell, p.thi);
        if (c > 0 || (c == 0 && p.hi_strict)) return false;
    }
    return true;
}

bool admits_nothing(const Pred& p) {
    if (p.kind == Pred::TEXT_RANGE) {
        if (!p.has_tlo || !p.has_thi) return false;
        int c = p.tlo.compare(p.thi);
        return c > 0 || (c == 0 && (p.lo_strict || p.hi_strict));
    }
    if (p.kind == Pred::RANGE)
        return p.lo.inf > 0 || p.hi.inf < 0 || (!p.lo.inf && !p.hi.inf && cmp_int(p.lo.v, p.hi.v) > 0);
    if (p.kind != Pred::FRANGE) return false;
    const bool lon = p.dlo.kind == Decimal::NAN_, hin = p.dhi.kind == Decimal::NAN_;
    if (hin) return lon && (p.lo_strict || p.hi_strict);
    if (lon) return p.lo_strict || !admits_nan(p);
    int c = cmp_decimal(p.dlo, p.dhi);
    return c > 0 || (c == 0 && (p.lo_strict || p.hi_strict));
}

bool admits_nan(const Pred& p) {
    if (p.kind != Pred::FRANGE) return false;
    if (p.dlo.kind == Decimal::NAN_ && p.lo_strict) return false;
    if (p.dhi.kind == Decimal::NAN_) return !p.hi_strict;
    return p.dhi.kind == Decimal::INF && !p.dhi.neg;
}

// NaN (cell or bound) against the bounds: it equals itself and sorts above every number, an
// open upper side (plus infinity) admitting it.
static bool nan_passes(const Pred& p, std::string_view text) {
    thread_local Decimal cell;
    if (!parse_decimal(text, cell)) return false;
    auto order = [](const Decimal& a, const Decimal& b) {
        const bool an = a.kind == Decimal::NAN_, bn = b.kind == Decimal::NAN_;
        return an || bn ? (an == bn ? 0 : an ? 1 : -1) : cmp_decimal(a, b);
    };
    int r = order(cell, p.dlo);
    if (r < 0 || (r == 0 && p.lo_strict)) return false;
    if (cell.kind == Decimal::NAN_) return admits_nan(p);
    r = order(cell, p.dhi);
    return !(r > 0 || (r == 0 && p.hi_strict));
}

bool dec_passes(const Pred& p, std::string_view text, const double* dp, bool nan_order) {
    double x;
    if (dp) {
        x = *dp;
    } else {
        auto f = parse_float(text);
        if (!f) return false;
        x = *f;
    }
    if (std::isnan(x) || std::isnan(p.flo) || std::isnan(p.fhi)) return nan_order && nan_passes(p, text);
    // Rounding keeps order: a cell whose double lies strictly beyond a bound's double lies
    // beyond the bound; only equal doubles need the exact comparison.
    if (x < p.flo || x > p.fhi) return false;
    const bool lo_eq = !(x > p.flo), hi_eq = !(x < p.fhi);  // also true for a NaN bound
    if (!lo_eq && !hi_eq) return true;
    thread_local Decimal cell;
    if (!parse_decimal(text, cell)) return false;
    if (lo_eq) {
        int r = cmp_decimal(cell, p.dlo);
        if (r == 2 || r < 0 || (r == 0 && p.lo_strict)) return false;
    }
    if (hi_eq) {
        int r = cmp_decimal(cell, p.dhi);
        if (r == 2 || r > 0 || (r == 0 && p.hi_strict)) return false;
    }
    return true;
}

bool cell_passes(const Pred& p, const CellText& c, std::string& work) {
    if (c.null) return false;
    // a number bound compares the cells that read as numbers, in the grammar of the typing rule
    if ((p.kind == Pred::RANGE || p.kind == Pred::FRANGE) && !csv_number_form(c.text)) return false;
    if (p.kind == Pred::RANGE) {
        bool neg;
        std::string_view dg;
        if (!parse_int_text(c.text, neg, dg, work)) return false;
        return !int_below(neg, dg, p.lo) && !int_above(neg, dg, p.hi);
    }
    if (p.kind == Pred::FRANGE) return dec_passes(p, c.text, nullptr, true);
    if (p.kind == Pred::TEXT_RANGE) return text_in_range(p, c.text);
    if (p.text_ok && c.text == p.text) return true;
    return p.l1_ok && c.text == p.text_l1 && !utf8_valid(c.text);
}

bool cell_fits(int coltype, std::string_view cell) { return core::cell_fits(coltype, cell); }

bool first_row_is_header(const Meta& m, std::string_view traits,
                         const std::function<std::string(uint64_t)>& first_cell) {
    std::string held;
    return core::header_rule(m, traits, [&](uint64_t c, std::string_view& cell) {
               held = first_cell(c);
               cell = held;
               return 0;
           }) == 1;
}

// The verbatim lines of the archive: what its meta records (the row modes agree, once checked).
static uint64_t verbatim_count(const Meta& m) {
    return m.nlines > m.n_struct ? uint64_t(std::min<u128>(m.nlines - m.n_struct, UINT64_MAX)) : 0;
}

// Lines of a row read from verbatim lines: one, or those of a record over several.
static uint64_t lines_of(std::string_view text) { return uint64_t(std::count(text.begin(), text.end(), '\n')) + 1; }

uint64_t lines_outside_rows(const Meta& m, const LineStreams* lines, uint64_t ceiling) {
    const uint64_t n = verbatim_count(m);
    if (!lines || n == 0 || m.delim.empty() || m.ncols == 0) return n;
    struct Count : core::RecordSink {
        uint64_t in_rows = 0;
        void row(uint64_t, std::string&& text) override { in_rows += lines_of(text); }
    } count;
    if (!core::join_lines(m.delim, size_t(m.ncols), lines->row_modes, lines->verbatim, ceiling, count))
        throw ValueError("qcolumnar: decoded size exceeds ceiling");
    return n - std::min(n, count.in_rows);
}

// The rows the verbatim lines hold (core::join_lines), with the cells of the needed columns;
// `add(key, idx)` gets each: the structured rows before it and its index into out.joined.
// Returns the verbatim lines those rows are read from.
static uint64_t join_records(const Meta& m, const LineStreams& lines, const std::vector<uint64_t>& needed,
                             QueryOut& out, uint64_t ceiling, const std::function<void(uint64_t, size_t)>& add) {
    struct Sink : core::RecordSink {
        const Meta& m;
        const std::vector<uint64_t>& needed;
        QueryOut& out;
        const std::function<void(uint64_t, size_t)>& add;
        std::vector<std::string_view> f;
        uint64_t in_rows = 0;
        Sink(const Meta& m_, const std::vector<uint64_t>& n_, QueryOut& o_, const std::function<void(uint64_t, size_t)>& a_)
            : m(m_), needed(n_), out(o_), add(a_) {}
        void row(uint64_t before, std::string&& text) override {
            in_rows += lines_of(text);
            out.joined_text.push_back(std::move(text));
            core::split_fields(out.joined_text.back(), m.delim, f);
            std::vector<std::string_view> row(needed.size());
            for (size_t i = 0; i < needed.size(); ++i) row[i] = f[size_t(needed[i])];
            add(before, out.joined.size());
            out.joined.push_back(std::move(row));
        }
    } sink(m, needed, out, add);
    if (!core::join_lines(m.delim, size_t(m.ncols), lines.row_modes, lines.verbatim, ceiling, sink))
        throw ValueError("qcolumnar: decoded size exceeds ceiling");
    return sink.in_rows;
}

void query(const Meta& m, const std::vector<Entry>& entries, std::string_view blocks, std::string_view bloom,
           const std::vector<Pred>& preds, const std::vector<uint64_t>& projection, const BlockReader* reader,
           long workers, QueryOut& out, uint64_t ceiling, const LineStreams* lines, bool header,
           uint64_t block_ceiling, const char* block_over, bool split) {
    const u128 C = m.ncols;
    const u128 G = m.nrg;
    out.ncols = uint64_t(std::min<u128>(C, UINT64_MAX));
    out.total_groups = uint64_t(std::min<u128>(G, UINT64_MAX));
    std::vector<uint64_t> needed(projection.begin(), projection.end());
    for (auto& p : preds) needed.push_back(p.col);
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    out.needed = needed;
    for (uint64_t c : needed)
        if (u128(c) >= C) throw IndexError("column index out of range");
    check_layout(m);
    check_line_streams(m, lines);
    std::map<std::pair<u128, u128>, const BloomFilter*> bmap;
    std::vector<BloomFilter> filters = parse_bloom_stream(bloom);
    for (auto& f : filters) bmap[{f.g, f.c}] = &f;
    // The stored forms that read as each text equality's text.
    std::vector<std::vector<std::string>> probes(preds.size());
    for (size_t i = 0; i < preds.size(); ++i) {
        const Pred& p = preds[i];
        if (p.kind != Pred::EQ_TEXT) continue;
        bool last = u128(p.col) + 1 == C;
        if (p.text_ok) add_probes(p.text, last, probes[i]);
        if (p.l1_ok && !(p.text_ok && p.text_l1 == p.text)) add_probes(p.text_l1, last, probes[i]);
    }

    // Pruning: a predicate that admits no value leaves out every group, whatever the zone maps say
    const bool none = std::any_of(preds.begin(), preds.end(), admits_nothing);
    std::vector<uint64_t> kept;
    if (none) {
    } else if (preds.empty()) {
        if (!needed.empty())
            for (uint64_t g = 0; g < uint64_t(G); ++g) kept.push_back(g);
    } else {
        // predicates name real columns, so entries hold nrg * ncols items
        for (uint64_t g = 0; g < uint64_t(G); ++g) {
            bool skip = false;
            for (size_t pi = 0; pi < preds.size() && !skip; ++pi) {
                const Pred& p = preds[pi];
                const Entry& e = entries[size_t(u128(g) * C + p.col)];
                if (p.kind == Pred::RANGE) {
                    if (e.has_int) {
                        BigInt zmin = big_from_i128(e.imin), zmax = big_from_i128(e.imax);
                        skip = int_below(zmax.neg, zmax.digits, p.lo) || int_above(zmin.neg, zmin.digits, p.hi);
                    }
                } else if (p.kind == Pred::FRANGE) {
                    // NaN cells are in no zone map: a range that admits them keeps every group
                    // unless the column holds none
                    const bool nan = admits_nan(p) && !p.nan_free;
                    if (e.has_dec && !std::isnan(p.fhi)) skip = e.dmin > p.fhi || (!nan && !std::isnan(p.flo) && e.dmax < p.flo);
                } else if (p.kind == Pred::EQ_TEXT) {
                    auto it = bmap.find({u128(g), u128(p.col)});
                    if (it != bmap.end()) {
                        const BloomFilter& f = *it->second;
                        skip = true;
                        for (auto& pr : probes[pi])
                            if (bloom_maybe(f.bits, f.m, pr)) {
                                skip = false;
                                break;
                            }
                    }
                }
            }
            if (!skip) kept.push_back(g);
        }
    }
    out.kept = kept;
    out.groups_scanned = kept.size();  // a group is scanned when its needed blocks are read
    out.groups_skipped = out.total_groups - out.groups_scanned;
    const size_t nn = needed.size();
    const size_t njobs = kept.size() * nn;
    out.blocks_read = njobs;
    std::vector<const Entry*> jobs(njobs);
    for (size_t k = 0; k < kept.size(); ++k)
        for (size_t i = 0; i < nn; ++i) {
            jobs[k * nn + i] = &entries[size_t(u128(kept[k]) * C + needed[i])];
            out.bytes_read += jobs[k * nn + i]->clen;
        }
    out.content.assign(njobs, std::string());
    out.cells.assign(njobs, {});

    const char* over = "qcolumnar: decoded size exceeds ceiling";
    std::atomic<uint64_t> in_total{0};
    auto account = [&](size_t n) {
        uint64_t t = in_total.fetch_add(n) + n;
        if (t > ceiling) throw ValueError(over);
    };
    // Every decoded block is checked against its entry before any of its cells is used.
    auto verify = [&](const Entry& e, std::string_view content) {
        const uint64_t key = uint64_t(&e - entries.data());
        const uint64_t g = key / uint64_t(C), c = key % uint64_t(C);
        auto it = bmap.find({u128(g), u128(c)});
        check_block(m, e, g, c, content, it == bmap.end() ? nullptr : it->second);
    };
    auto stored = [&](const Entry& e) -> std::string {
        std::string raw = (*reader)(e.off, e.clen);
        if (u128(raw.size()) < e.clen) corrupt("EOFError");
        raw.resize(size_t(e.clen));
        return raw;
    };
    // Every job's stored bytes, fetched once, in ascending (group, column) order on this thread;
    // without a block reader the bytes are slices of the blocks stream.
    std::vector<std::string> raws(reader ? njobs : 0);
    for (size_t i = 0; i < njobs; ++i) {
        if (reader) raws[i] = stored(*jobs[i]);
        else block_bytes(blocks, *jobs[i]);  // every slice within the stream
    }
    std::vector<char> decoded(njobs, 0);
    auto decode_job = [&](size_t i) {
        if (decoded[i]) return;
        out.content[i] = block_decompress(reader ? std::string_view(raws[i]) : block_bytes(blocks, *jobs[i]),
                                          std::min(ceiling, block_ceiling),
                                          block_ceiling < ceiling && block_over ? block_over : over);
        account(out.content[i].size());
        verify(*jobs[i], out.content[i]);
        if (reader) std::string().swap(raws[i]);
        decoded[i] = 1;
    };
    auto run_jobs = [&](const std::vector<size_t>& list) {
        // (the stored bytes are all read already, so a block reader is never called from the pool)
        run_indexed(list.size(), (workers >= 2 && list.size() >= 2) ? workers : 1,
                    [&](size_t k) { decode_job(list[k]); });
    };
    auto cells_of = [&](size_t i) -> const std::vector<std::string_view>& {
        if (out.cells[i].empty()) payload_cells(out.content[i], out.cells[i]);
        return out.cells[i];
    };
    // A decoded job holds its group's rows: verify() has seen to it.
    auto count_of = [&](size_t i) { return size_t(group_rows(m, kept[i / nn])); };

    struct Joined {
        uint64_t key;  // structured rows before its first line
        size_t idx;    // index into out.joined
    };
    std::vector<Joined> joined_rows;
    if (lines && nn && C >= 1 && lines->verbatim.find('"') != std::string_view::npos) {
        uint64_t in_rows = join_records(m, *lines, needed, out, ceiling,
                                        [&](uint64_t key, size_t idx) { joined_rows.push_back({key, idx}); });
        out.verbatim_lines = verbatim_count(m) - std::min(verbatim_count(m), in_rows);
    } else {
        out.verbatim_lines = lines_outside_rows(m, lines, ceiling);
    }

    // The columns that predicates test are decoded first, for every kept group; the other
    // needed columns only in the groups where some row passes (their cells are only ever
    // returned), so a selective query decodes little more than its predicate columns.
    std::vector<char> is_pred(nn, 0);
    std::vector<size_t> ppos(preds.size());
    for (size_t i = 0; i < preds.size(); ++i) {
        ppos[i] = size_t(std::lower_bound(needed.begin(), needed.end(), preds[i].col) - needed.begin());
        is_pred[ppos[i]] = 1;
    }
    {
        std::vector<size_t> first;
        for (size_t k = 0; k < kept.size(); ++k)
            for (size_t i = 0; i < nn; ++i)
                if (is_pred[i]) first.push_back(k * nn + i);
        run_jobs(first);
    }
    // Rows of each kept group that pass every predicate. A text equality that the substring
    // search can answer goes first (it needs no split of its block); the others follow in order.
    auto searchable = [](const Pred& p) {
        return p.kind == Pred::EQ_TEXT && p.text_ok && !p.text.empty() &&
               p.text.find_first_of("\"\n\r") == std::string::npos && (!p.l1_ok || p.text_l1 == p.text);
    };
    std::vector<size_t> porder(preds.size());
    for (size_t i = 0; i < preds.size(); ++i) porder[i] = i;
    std::stable_partition(porder.begin(), porder.end(), [&](size_t i) { return searchable(preds[i]); });
    std::vector<std::vector<uint64_t>> passing(kept.size());
    std::string scratch, work;
    // Each kept group is tested on its own (on the decode pool): it touches only its own blocks.
    auto test_group = [&](size_t k) {
        std::string scratch, work;
        const size_t base = k * nn;
        size_t n = SIZE_MAX;  // rows every predicate column has (the counts are checked below)
        for (size_t i = 0; i < nn; ++i)
            if (is_pred[i]) n = std::min(n, count_of(base + i));
        std::vector<uint64_t> cand;
        bool started = false;
        for (size_t pi : porder) {
            const Pred& p = preds[pi];
            const size_t job = base + ppos[pi];
            const bool last = u128(p.col) + 1 == C;
            if (!started && searchable(p)) {
                // Every stored form of a cell that reads as the text holds the text, so a
                // substring search over the block finds the candidates without splitting it.
                started = true;
                std::string_view hay = out.content[job];
                const size_t L = p.text.size();
                size_t pos = 0, row = 0, counted = 0;
                while (pos + L <= hay.size()) {
                    const void* hit = memmem(hay.data() + pos, hay.size() - pos, p.text.data(), L);
                    if (!hit) break;
                    size_t at = size_t(static_cast<const char*>(hit) - hay.data());
                    size_t cs = at;
                    while (cs > pos && hay[cs - 1] != '\n') --cs;
                    size_t ce = hay.find('\n', at);
                    if (ce == std::string_view::npos) ce = hay.size();
                    row += size_t(std::count(hay.begin() + long(counted), hay.begin() + long(cs), '\n'));
                    counted = cs;
                    if (row < n && cell_passes(p, read_cell(hay.substr(cs, ce - cs), last, scratch), work))
                        cand.push_back(row);
                    pos = ce + 1;
                }
                if (cand.empty()) break;
                continue;
            }
            const std::vector<std::string_view>& cells = cells_of(job);
            // Integer bounds within 64 bits let plain decimal cells of up to 18 digits be
            // compared as machine integers; every other cell takes the exact path.
            int64_t lo64 = INT64_MIN, hi64 = INT64_MAX;
            bool fast = p.kind == Pred::RANGE && bound64(p.lo, lo64) && bound64(p.hi, hi64);
            const bool frange = p.kind == Pred::FRANGE;
            auto test = [&](uint64_t j) {
                std::string_view v = cells[size_t(j)];
                // a leading zero before a digit ("007") is no number; the full test refuses it
                const size_t s0 = !v.empty() && v[0] == '-' ? 1 : 0;
                const bool zero_led = v.size() > s0 + 1 && v[s0] == '0' && v[s0 + 1] >= '0' && v[s0 + 1] <= '9';
                int64_t x;
                if (fast && !zero_led && small_int(v, x)) return x >= lo64 && x <= hi64;
                double d;
                if (frange && !zero_led && plain_decimal(v, d)) return dec_passes(p, v, &d, true);
                return cell_passes(p, read_cell(v, last, scratch), work);
            };
            if (!started) {
                started = true;
                for (uint64_t j = 0; j < n; ++j)
                    if (test(j)) cand.push_back(j);
            } else {
                size_t w = 0;
                for (uint64_t j : cand)
                    if (test(j)) cand[w++] = j;
                cand.resize(w);
            }
            if (cand.empty()) break;
        }
        passing[k] = std::move(cand);
    };
    if (!preds.empty()) run_indexed(kept.size(), (workers >= 2 && kept.size() >= 2) ? workers : 1, test_group);
    {
        std::vector<size_t> rest;
        for (size_t k = 0; k < kept.size(); ++k)
            if (preds.empty() || !passing[k].empty())
                for (size_t i = 0; i < nn; ++i)
                    if (!is_pred[i]) rest.push_back(k * nn + i);
        run_jobs(rest);
    }
    // Joined rows that pass every predicate, in line order.
    std::vector<Joined> jpass;
    for (const Joined& jr : joined_rows) {
        bool ok = true;
        for (size_t pi = 0; pi < preds.size() && ok; ++pi)
            ok = cell_passes(preds[pi], read_cell(out.joined[jr.idx][ppos[pi]], u128(preds[pi].col) + 1 == C, scratch),
                             work);
        if (ok) jpass.push_back(jr);
    }
    size_t jn = 0;
    const uint64_t R = uint64_t(std::min<u128>(m.rg, UINT64_MAX));
    auto emit_joined_before = [&](uint64_t key) {
        for (; jn < jpass.size() && jpass[jn].key <= key; ++jn)
            out.matches.push_back({QueryOut::JOINED, uint64_t(jpass[jn].idx)});
    };
    // Scan the kept groups in order: the decoded columns of a group agree on their cell count.
    std::vector<size_t> to_split;
    for (size_t k = 0; k < kept.size(); ++k) {
        const size_t base = k * nn;
        size_t n = 0;
        bool have = false;
        for (size_t i = 0; i < nn; ++i) {
            if (!decoded[base + i]) continue;
            size_t c = count_of(base + i);
            if (!have) n = c, have = true;
            else if (c != n) throw ValueError("qcolumnar: inconsistent cell counts within a row group");
        }
        if (!have) continue;
        const size_t before = out.matches.size();
        auto add = [&](uint64_t j) {
            uint64_t key = kept[k] * R + j;
            if (header && key == 0) return;  // the column names
            emit_joined_before(key);
            out.matches.push_back({base, j});
        };
        if (preds.empty()) {
            for (uint64_t j = 0; j < n; ++j) add(j);
        } else {
            for (uint64_t j : passing[k]) add(j);
        }
        if (out.matches.size() == before) continue;
        for (size_t i = 0; i < nn; ++i) to_split.push_back(base + i);
    }
    // The cells of the groups that give rows, split on the pool (each job is its own).
    if (!split) to_split.clear();
    run_indexed(to_split.size(), (workers >= 2 && to_split.size() >= 2) ? workers : 1,
                [&](size_t t) { cells_of(to_split[t]); });
    emit_joined_before(UINT64_MAX);
}

}  // namespace qh7::qcol
