// Queryable columnar encoders: in memory, and the bounded-memory streaming twin.
#include "exact_qcolumnar.hpp"
#include "qcol_internal.hpp"
#include <algorithm>
#include <atomic>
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

// ===== encoders ====================================================================================

namespace {

struct ModalCount {
    // field count -> (tally, first line)
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> cnt;
    void add(uint64_t nf, uint64_t line) {
        auto it = cnt.find(nf);
        if (it == cnt.end()) cnt.emplace(nf, std::make_pair(uint64_t(1), line));
        else ++it->second.first;
    }
    void merge(const ModalCount& o) {
        for (auto& [nf, tf] : o.cnt) {
            auto it = cnt.find(nf);
            if (it == cnt.end()) cnt.emplace(nf, tf);
            else {
                it->second.first += tf.first;
                it->second.second = std::min(it->second.second, tf.second);
            }
        }
    }
    uint64_t modal() const {
        uint64_t best = 0, bt = 0, bf = UINT64_MAX;
        for (auto& [nf, tf] : cnt) {
            if (tf.first > bt || (tf.first == bt && tf.second < bf)) {
                best = nf;
                bt = tf.first;
                bf = tf.second;
            }
        }
        return best;
    }
};

// Where the quote-aware split of a record stands, and whether a quoted field of it ends before
// the field does ("a"b): such a record is not one the readers take, so its lines are left as
// they are.
using RecordState = core::QuoteState;

// The first pass over the lines, in order: the field count of the table (the most common
// count among the lines outside records over several lines) and those records. A line that
// leaves a quoted field open starts such a record, which ends at the line that closes it; all
// of its lines are kept verbatim, so blocks hold only records of one line. A field still open
// at the end of the input, or a record with a quoted field that ends early, leaves its lines
// as they are (each counted and kept on its own). A table whose every line lies in such a
// record takes the field count of its records.
struct LineScan {
    std::string_view delim;
    ModalCount main, pending, records;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // first and last line of each record
    RecordState rs;
    bool open = false;
    uint64_t start = 0, line = 0;

    void add(std::string_view ln, uint64_t nf) {
        const uint64_t k = line++;
        if (!open) {
            if (std::memchr(ln.data(), '"', ln.size())) {
                RecordState st;
                st.feed(ln, delim);
                if (st.inq) {
                    open = true;
                    rs = st;
                    start = k;
                    pending.cnt.clear();
                    pending.add(nf, k);
                    return;
                }
            }
            main.add(nf, k);
            return;
        }
        rs.newline();
        rs.feed(ln, delim);
        pending.add(nf, k);
        if (!rs.inq) {
            if (rs.bad) {
                main.merge(pending);
            } else {
                spans.emplace_back(start, k);
                records.add(rs.delims + 1, start);
            }
            open = false;
        }
    }
    uint64_t finish() {
        if (open) main.merge(pending);
        open = false;
        if (line && main.cnt.empty()) return records.modal();
        return line ? main.modal() : 0;
    }
};

// Walks the record spans in line order: whether line k (asked in ascending order) lies in one.
struct SpanCursor {
    const std::vector<std::pair<uint64_t, uint64_t>>& spans;
    size_t i = 0;
    bool in(uint64_t k) {
        while (i < spans.size() && spans[i].second < k) ++i;
        return i < spans.size() && spans[i].first <= k;
    }
    // After in(k) held: whether k is the record's last line.
    bool ends(uint64_t k) const { return spans[i].second == k; }
};

// A record over several lines types the columns as a row does, when it has the table's count.
// Such a record with well-formed fields is a row of every answer, so its cells count for the
// column traits as well.
void type_record(std::string_view rec, std::string_view delim, std::vector<ColTyper>& typers,
                 std::vector<std::string_view>& f, CellTraits& traits) {
    split_quote_aware(rec, delim, f);
    if (f.size() == typers.size() && !f.empty()) {
        for (size_t c = 0; c < f.size(); ++c) typers[c].add(f[c], c + 1 == f.size());
        if (core::fields_well_formed(f)) traits.add_row(f, false);
    }
}

// The blocks of the row groups, in order: each group's blocks compressed, then its index
// entries, zone maps and blooms. With more than one worker the groups are gathered until they
// hold a few megabytes per worker; a smaller input is compressed on the pool at once, a larger
// one goes on through a block stream whose threads are kept busy from group to group, with a
// bounded number of bytes in flight. The output is the same either way.
struct GroupWriter {
    const EncodeSettings& s;
    const std::vector<int>& coltypes;
    Encoded& e;
    long workers;
    std::string bloom_body;
    uint64_t bloom_count = 0;
    std::vector<std::string_view> cells;
    std::vector<std::pair<uint64_t, std::vector<std::string>>> pending;
    size_t pending_bytes = 0, pending_blocks = 0;
    std::unique_ptr<BlockStream> stream;
    uint64_t next_out = 0;  // the group whose blocks the stream gives back next
    BlockLimit limit{};     // the blocks made, against the settings' bound when there is one

    // Takes the group's payloads (the vector is left empty-valued for the caller to refill).
    void write(uint64_t g, std::vector<std::string>& payloads) {
        if (stream) {
            stream->add(std::move(payloads));
            payloads = std::vector<std::string>(coltypes.size());
            drain(false);
            // the bytes in flight stay within two batches
            while (stream->pending_bytes() > 2 * s.batch * size_t(workers)) drain(true);
            return;
        }
        size_t bytes = 0;
        for (auto& p : payloads) bytes += p.size();
        auto& slot = pending.emplace_back(g, std::vector<std::string>(payloads.size()));
        for (size_t c = 0; c < payloads.size(); ++c) slot.second[c].swap(payloads[c]);
        pending_bytes += bytes;
        pending_blocks += payloads.size();
        if (workers <= 1) flush();
        else if (pending_bytes >= s.batch * size_t(workers) && !s.zstd_only && !s.blocks_above) start_stream();
        else if (pending_bytes >= s.batch * size_t(workers)) flush();
    }
    void start_stream() {
        stream = std::make_unique<BlockStream>(s.preset, workers);
        next_out = pending.front().first;
        for (auto& [g, ps] : pending) stream->add(std::move(ps));
        pending.clear();
        pending_bytes = pending_blocks = 0;
    }
    // Emits the groups the stream has done, in order (with `wait`, at least one).
    void drain(bool wait) {
        std::vector<std::string> ps, comp;
        while (stream->next(ps, comp, wait)) {
            emit(next_out++, ps, comp, 0);
            wait = false;
        }
    }
    void flush() {
        if (pending.empty()) return;
        std::vector<std::string_view> views;
        views.reserve(pending_blocks);
        for (auto& [g, ps] : pending)
            for (auto& p : ps) views.emplace_back(p);
        long w = encode_pool_size(workers, views.size(), pending_bytes);
        if (w > 1 && views.size() >= size_t(2 * workers)) w = workers;
        limit.bound = s.blocks_above;
        std::vector<std::string> comp = compress_many(views, s.preset, w, s.zstd_only, s.blocks_above ? &limit : nullptr);
        size_t at = 0;
        for (auto& [g, ps] : pending) {
            emit(g, ps, comp, at);
            at += ps.size();
        }
        pending.clear();
        pending_bytes = pending_blocks = 0;
    }
    void emit(uint64_t g, const std::vector<std::string>& payloads, const std::vector<std::string>& comp, size_t at) {
        size_t total = 0;
        for (size_t c = 0; c < payloads.size(); ++c) total += comp[at + c].size();
        std::string& part = e.block_parts.emplace_back();
        part.reserve(total);
        for (size_t c = 0; c < payloads.size(); ++c) {
            const std::string& blk = comp[at + c];
            put_varint(e.index, blk.size());
            payload_cells(payloads[c], cells);
            encode_zonemap(coltypes[c], cells, e.index);
            part += blk;
            if (s.bloom && coltypes[c] == T_TEXT) {
                u128 m;
                std::string bits;
                if (block_bloom(cells, m, bits)) {
                    put_varint(bloom_body, g);
                    put_varint(bloom_body, c);
                    put_varint128(bloom_body, m);
                    bloom_body += bits;
                    ++bloom_count;
                }
            }
        }
    }
    void finish() {
        if (stream) {
            stream->close();
            while (stream->pending()) drain(true);
            stream.reset();
        }
        flush();
        if (bloom_count) {
            put_varint(e.bloom, bloom_count);
            e.bloom += bloom_body;
        }
    }
};

void build_meta(Encoded& e, const EncodeSettings& s, uint64_t R, bool trailing, const std::vector<int>& types) {
    put_varint(e.meta, e.nlines);
    e.meta.push_back(trailing ? 1 : 0);
    put_varint(e.meta, s.delim.size());
    e.meta += s.delim;
    put_varint(e.meta, e.ncols);
    put_varint(e.meta, R);
    put_varint(e.meta, e.n_struct);
    put_varint(e.meta, e.nrg);
    for (int t : types) e.meta.push_back(char(t));
}

}  // namespace

Encoded encode(std::string_view text, std::optional<int64_t> max_lines, const EncodeSettings& s,
               std::string* limited_raw) {
    Encoded e;
    const uint64_t R = s.row_group;
    if (R == 0) throw ValueError("row group size must be positive");
    // line starts: piece k runs from starts[k] to the "\n" before starts[k + 1]
    std::vector<uint64_t> starts;
    starts.push_back(0);
    for (const char* p = text.data(); p < text.data() + text.size();) {
        const void* q = std::memchr(p, '\n', size_t(text.data() + text.size() - p));
        if (!q) break;
        p = static_cast<const char*>(q) + 1;
        starts.push_back(uint64_t(p - text.data()));
    }
    const bool trailing = !text.empty() && text.back() == '\n';
    uint64_t N = starts.size() - (trailing ? 1 : 0);
    auto line_end = [&](uint64_t k) -> uint64_t { return k + 1 < starts.size() ? starts[k + 1] - 1 : text.size(); };
    auto line = [&](uint64_t k) { return text.substr(starts[k], line_end(k) - starts[k]); };
    if (max_lines) {
        int64_t x = *max_lines;
        if (x >= 0) N = std::min<uint64_t>(N, uint64_t(x));
        else N = uint64_t(-(x + 1)) + 1 >= N ? 0 : N - (uint64_t(-(x + 1)) + 1);
        if (limited_raw) {
            limited_raw->clear();
            if (N > 0) limited_raw->assign(text.substr(0, line_end(N - 1)));
            if (trailing) limited_raw->push_back('\n');
        }
    }
    const std::string_view d = s.delim;
    const bool qa = s.quote_aware || opens_quote(text.substr(0, N ? line_end(N - 1) : 0), d);
    std::vector<std::string_view> f;
    LineScan scan;
    scan.delim = d;
    for (uint64_t k = 0; k < N; ++k) {
        if ((k & 0x3FFF) == 0) qh7::stop::check();
        split_line(line(k), d, qa, f);
        scan.add(line(k), f.size());
    }
    const uint64_t C = scan.finish();
    SpanCursor spans{scan.spans};
    std::vector<ColTyper> typers(C);
    CellTraits traits(C);
    std::vector<uint64_t> srows;
    e.row_modes.reserve(N);
    for (uint64_t k = 0; k < N; ++k) {
        if ((k & 0x3FFF) == 0) qh7::stop::check();
        std::string_view ln = line(k);
        if (spans.in(k)) {
            e.add_verbatim(ln);
            if (spans.ends(k)) {
                uint64_t first = scan.spans[spans.i].first;
                type_record(text.substr(starts[first], line_end(k) - starts[first]), d, typers, f, traits);
            }
            continue;
        }
        split_line(ln, d, qa, f);
        if (C > 0 && f.size() == C) {
            e.row_modes.push_back(1);
            srows.push_back(k);
            for (uint64_t c = 0; c < C; ++c) typers[c].add(f[c], c + 1 == C);
            traits.add_row(f, srows.size() == 1);
        } else {
            e.add_verbatim(ln);
        }
    }
    std::vector<int> types(C);
    for (uint64_t c = 0; c < C; ++c) types[c] = typers[c].type();
    e.nlines = N;
    e.ncols = C;
    e.n_struct = srows.size();
    e.nrg = e.n_struct ? (e.n_struct - 1) / R + 1 : 0;
    GroupWriter gw{s, types, e, s.workers, {}, 0, {}, {}, 0, 0, nullptr, 0};
    std::vector<std::string> payloads(C);
    for (uint64_t g = 0; g < e.nrg; ++g) {
        qh7::stop::check();
        uint64_t lo = g * R, hi = std::min<uint64_t>(lo + R, e.n_struct);
        for (auto& p : payloads) p.clear();
        for (uint64_t r = lo; r < hi; ++r) {
            split_line(line(srows[r]), d, qa, f);
            for (uint64_t c = 0; c < C; ++c) {
                if (r > lo) payloads[c].push_back('\n');
                payloads[c] += f[c];
            }
        }
        gw.write(g, payloads);
    }
    gw.finish();
    build_meta(e, s, R, trailing, types);
    e.traits = traits.stream();
    return e;
}

LineReader::LineReader(const std::string& path, size_t chunk) : path_(path), chunk_(chunk ? chunk : 1) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw OSError(errno, path);
    f_ = f;
}

LineReader::~LineReader() { close(); }

void LineReader::close() {
    if (f_) std::fclose(static_cast<FILE*>(f_));
    f_ = nullptr;
}

bool LineReader::next(std::string& line) {
    if (done_) return false;
    while (true) {
        if (pos_ < buf_.size()) {
            const void* q = std::memchr(buf_.data() + pos_, '\n', buf_.size() - pos_);
            if (q) {
                size_t at = size_t(static_cast<const char*>(q) - buf_.data());
                if (carry_.empty()) line.assign(buf_, pos_, at - pos_);
                else {
                    line.swap(carry_);
                    line.append(buf_, pos_, at - pos_);
                    carry_.clear();
                }
                pos_ = at + 1;
                return true;
            }
            carry_.append(buf_, pos_, std::string::npos);
        }
        buf_.clear();
        pos_ = 0;
        if (!eof_ && f_) {
            buf_.resize(chunk_);
            size_t got = std::fread(buf_.data(), 1, chunk_, static_cast<FILE*>(f_));
            buf_.resize(got);
            if (got == 0) {
                if (std::ferror(static_cast<FILE*>(f_))) throw OSError(errno ? errno : EIO, path_);
                eof_ = true;
            }
        } else {
            eof_ = true;
        }
        if (eof_) {
            line.swap(carry_);
            carry_.clear();
            done_ = true;
            close();
            return true;
        }
    }
}

bool file_opens_quote(const std::string& path, std::string_view delim) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw OSError(errno, path);
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, std::fclose);
    // Each chunk is read after the last bytes of the one before, so a delimiter that ends one
    // chunk is seen before the quote that starts the next.
    const size_t keep = std::max<size_t>(delim.size(), 1), chunk = size_t(1) << 20;
    std::string buf;
    bool first = true;
    while (true) {
        size_t have = buf.size();
        buf.resize(have + chunk);
        size_t got = std::fread(buf.data() + have, 1, chunk, f);
        buf.resize(have + got);
        if (got == 0) {
            if (std::ferror(f)) throw OSError(errno ? errno : EIO, path);
            return false;
        }
        if (opens_quote(buf, delim, first)) return true;
        first = false;
        buf.erase(0, buf.size() - std::min(buf.size(), keep));
    }
}

Encoded encode_streaming(const std::string& path, const EncodeSettings& s) {
    Encoded e;
    const uint64_t R = s.row_group;
    if (R == 0) throw ValueError("row group size must be positive");
    bool trailing = false;
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) throw OSError(errno, path);
        std::unique_ptr<FILE, int (*)(FILE*)> guard(f, std::fclose);
        if (fseeko(f, 0, SEEK_END) != 0) throw OSError(errno, path);
        off_t size = ftello(f);
        if (size < 0) throw OSError(errno, path);
        if (size > 0) {
            if (fseeko(f, size - 1, SEEK_SET) != 0) throw OSError(errno, path);
            int c = std::fgetc(f);
            if (c == EOF && std::ferror(f)) throw OSError(errno ? errno : EIO, path);
            trailing = c == '\n';
        }
    }
    auto real_lines = [&](auto&& fn) {
        LineReader r(path, size_t(1) << 20);
        std::string cur, nxt;
        r.next(cur);
        while (true) {
            if (!r.next(nxt)) {
                if (!(trailing && cur.empty())) fn(std::string_view(cur));
                break;
            }
            fn(std::string_view(cur));
            cur.swap(nxt);
        }
    };
    const std::string_view d = s.delim;
    const bool qa = s.quote_aware || file_opens_quote(path, d);
    std::vector<std::string_view> f;
    LineScan scan;
    scan.delim = d;
    real_lines([&](std::string_view ln) {
        split_line(ln, d, qa, f);
        scan.add(ln, f.size());
    });
    const uint64_t C = scan.finish();
    std::vector<ColTyper> typers(C);
    CellTraits traits(C);
    uint64_t nlines = 0, n_struct = 0;
    {
        SpanCursor spans{scan.spans};
        std::string rec;  // the lines of a record over several lines, so far
        real_lines([&](std::string_view ln) {
            const uint64_t k = nlines++;
            if ((k & 0x3FFF) == 0) qh7::stop::check();
            if (spans.in(k)) {
                if (!rec.empty() || scan.spans[spans.i].first != k) rec.push_back('\n');
                rec += ln;
                if (spans.ends(k)) {
                    type_record(rec, d, typers, f, traits);
                    std::string().swap(rec);
                }
                return;
            }
            split_line(ln, d, qa, f);
            if (C > 0 && f.size() == C) {
                ++n_struct;
                for (uint64_t c = 0; c < C; ++c) typers[c].add(f[c], c + 1 == C);
                traits.add_row(f, n_struct == 1);
            }
        });
    }
    std::vector<int> types(C);
    for (uint64_t c = 0; c < C; ++c) types[c] = typers[c].type();
    e.nlines = nlines;
    e.ncols = C;
    e.n_struct = n_struct;
    e.nrg = n_struct ? (n_struct - 1) / R + 1 : 0;
    EncodeSettings one = s;
    one.bloom = false;
    GroupWriter gw{one, types, e, s.workers, {}, 0, {}, {}, 0, 0, nullptr, 0};
    std::vector<std::string> buf(C);
    uint64_t bufn = 0, g = 0, k = 0;
    SpanCursor spans{scan.spans};
    real_lines([&](std::string_view ln) {
        const uint64_t at = k++;
        split_line(ln, d, qa, f);
        if (C > 0 && f.size() == C && !spans.in(at)) {
            e.row_modes.push_back(1);
            for (uint64_t c = 0; c < C; ++c) {
                if (bufn) buf[c].push_back('\n');
                buf[c] += f[c];
            }
            if (++bufn == R) {
                gw.write(g++, buf);
                bufn = 0;
            }
        } else {
            e.add_verbatim(ln);
        }
    });
    if (bufn) gw.write(g++, buf);
    gw.finish();
    build_meta(e, s, R, trailing, types);
    e.traits = traits.stream();
    return e;
}

}  // namespace qh7::qcol
