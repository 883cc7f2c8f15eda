/*
 * Turns line-oriented text into a queryable columnar archive and back. Each line is cut into fixed
 * segments and value spans; lines whose segments match the most common template become structured
 * rows, whose values go into per-column blocks grouped by row group, with each block's length and
 * zone map in the index. Every other line goes, whole, into the verbatim stream. The row_modes
 * stream records which kind each line was. Decoding rebuilds lines in row_modes order,
 * interleaving template segments with cell values under a size ceiling. A query reads only the
 * columns it needs and skips row groups whose zone maps exclude a predicate.
 */
#include "exact_qjson.hpp"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/stop.hpp"
#include "common/lines.hpp"

namespace qh7::qjson {

namespace qc = qh7::qcol;

namespace {
// Widens each byte to an unsigned value, so a byte of 0x80 or above never reads back negative; it
// does no bounds check, so callers pass the length separately.
struct Bytes {
    const unsigned char* p;
    uint32_t operator[](size_t i) const { return p[i]; }
};
inline Bytes bytes_of(std::string_view s) { return Bytes{reinterpret_cast<const unsigned char*>(s.data())}; }

// Raised when a block slice or a fetched block is shorter than its index entry says.
[[noreturn]] void corrupt_eof() { throw ValueError("corrupt qcolumnar block (EOFError)"); }
// What an index error of a damaged stream set says: the problem, never a bare position.
[[noreturn]] void index_error(const char* what) { throw IndexError(std::string("qjson: damaged archive (") + what + ")"); }
}  // namespace

// ===== line cut ===============================================================================

void split_line(std::string_view line, Cut& cut) {
    // Builds segments and values from the spans: segs always ends up one longer than vals. For
    // example, spans (3,5) and (9,12) on a 14-byte line give segs [0,3), [5,9), [12,14) and vals
    // [3,5), [9,12). A span end past the line is clamped to n.
    const size_t n = line.size();
    scan_value_spans(bytes_of(line), n, cut.spans);
    cut.segs.clear();
    cut.vals.clear();
    size_t prev = 0;
    for (auto [a, b] : cut.spans) {
        size_t bb = std::min(b, n);
        cut.segs.push_back(line.substr(prev, a - prev));
        cut.vals.push_back(line.substr(a, bb - a));
        prev = bb;
    }
    cut.segs.push_back(line.substr(prev));
}

// Each segment is prefixed with its varint length, so two lines whose segments join to the same
// text but split differently get different keys. Values are left out, so lines differing only in
// values share a key.
void template_key(std::string_view line, std::vector<Span>& spans, std::string& key) {
    const size_t n = line.size();
    scan_value_spans(bytes_of(line), n, spans);
    key.clear();
    size_t prev = 0;
    for (auto [a, b] : spans) {
        put_varint(key, a - prev);
        key.append(line.data() + prev, a - prev);
        prev = std::min(b, n);
    }
    put_varint(key, n - prev);
    key.append(line.data() + prev, n - prev);
}

// ===== column names ===========================================================================

// The match must end the segment with  "  \s*  :  \s*, which fixes where its closing quote
// lies; the leftmost opening quote whose escape-aware scan stops first at that quote wins.
std::optional<std::string_view> key_name(std::string_view seg) {
    // Trace for the segment `{"id": `: the trailing space and the colon are stripped, and the
    // closing quote q is at 4. The scan from 1 reaches 'i' and 'd', then stop[4]=4=q, so the
    // result is "id".
    size_t e = seg.size();
    while (e > 0 && qc::is_space(uint8_t(seg[e - 1]))) --e;
    if (e == 0 || seg[e - 1] != ':') return std::nullopt;
    --e;
    while (e > 0 && qc::is_space(uint8_t(seg[e - 1]))) --e;
    if (e == 0 || seg[e - 1] != '"') return std::nullopt;
    const size_t q = e - 1;  // the closing quote
    // stop[p]: the first unescaped quote that a scan starting at p reaches (npos: none).
    constexpr size_t NONE = std::string_view::npos;
    // Sized q+2 so that stop[p+1] and stop[p+2] lookups near q stay in range; every entry past q
    // stays NONE.
    std::vector<size_t> stop(q + 2, NONE);
    stop[q] = q;
    // Filled right to left, so each position reuses the answer of the position after it. A
    // backslash skips the next character, which is why it takes stop[p+2].
    for (size_t p = q; p-- > 0;) {
        char c = seg[p];
        if (c == '"') stop[p] = p;
        else if (c == '\\') stop[p] = p + 2 <= q ? stop[p + 2] : NONE;  // "\" then the quote: escaped
        else stop[p] = stop[p + 1];
    }
    // Checking opening quotes from the left returns the leftmost candidate whose scan ends exactly
    // at q.
    for (size_t i = 0; i < q; ++i)
        if (seg[i] == '"' && stop[i + 1] == q) return seg.substr(i + 1, q - i - 1);
    return std::nullopt;
}

// With no key the name is the column number in brackets: column 3 becomes "[3]".
std::string column_name(std::string_view seg, uint64_t c) {
    if (auto k = key_name(seg)) return std::string(*k);
    return "[" + std::to_string(c) + "]";
}

// ===== layout ===================================================================================

Meta parse_meta(std::string_view meta) {
    // Reads the fields in the order finish writes them: nlines, the trailing byte, ncols, rg,
    // n_struct, nrg, then one type byte per column.
    Meta m;
    size_t p = 0;
    m.nlines = get_varint(meta, p);
    if (p >= meta.size()) throw IndexError("qjson: damaged archive (meta ends before its trailing byte)");
    m.trailing = uint8_t(meta[p]);
    ++p;
    m.ncols = get_varint(meta, p);
    m.rg = get_varint(meta, p);
    m.n_struct = get_varint(meta, p);
    m.nrg = get_varint(meta, p);
    // Takes only the type bytes present, so a short meta yields fewer types; parse_index then
    // fails with "column types missing".
    size_t take = m.ncols < u128(meta.size() - p) ? size_t(m.ncols) : meta.size() - p;
    m.coltypes.assign(meta.begin() + long(p), meta.begin() + long(p + take));
    return m;
}

// The layout is a count, then that many varint-length-prefixed texts.
std::vector<std::string> parse_texts(std::string_view blob) {
    std::vector<std::string> out;
    size_t p = 0;
    u128 count = get_varint(blob, p);
    for (u128 k = 0; k < count; ++k) {
        // every text costs at least its length byte, so the count cannot run past the data
        u128 len = get_varint(blob, p);
        size_t take = len < u128(blob.size() - p) ? size_t(len) : blob.size() - p;
        out.emplace_back(blob.substr(p, take));
        // a length beyond the data moves past the end: the next read reports the truncation
        p = len < u128(blob.size() - p) ? p + take : blob.size();
        // An over-long length throws only when more texts are still expected; the last text is
        // kept as whatever bytes remain.
        if (len > u128(take) && k + 1 < count) throw ValueError("truncated varint");
    }
    return out;
}

// Assembles the 8 bytes little-endian whatever the host's byte order; callers check that p+8 is in
// range.
static double get_f64(std::string_view s, size_t p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= uint64_t(uint8_t(s[p + size_t(i)])) << (8 * i);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// Entries are row-major, at index g*ncols+c. off is the running sum of clen, so blocks must lie
// back to back in that same order. Integer columns carry a signed varint min and max, decimal
// columns two 8-byte doubles, and text columns nothing more.
std::vector<Entry> parse_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<int>& coltypes) {
    std::vector<Entry> out;
    if (ncols == 0 || nrg == 0) return out;
    // Every entry takes at least one byte: the loop below ends at the data's end whatever the counts.
    u128 want = nrg * ncols;
    // Saturates the product instead of wrapping; the reserve is capped by the index size anyway.
    if (nrg > (~u128(0)) / ncols) want = ~u128(0);
    out.reserve(size_t(std::min<u128>(want, u128(index.size()))));
    size_t p = 0;
    u128 off = 0;
    for (u128 g = 0; g < nrg; ++g) {
        for (u128 c = 0; c < ncols; ++c) {
            Entry e;
            e.off = off;
            e.clen = get_varint(index, p);
            if (c >= u128(coltypes.size())) index_error("column types missing");
            int t = coltypes[size_t(c)];
            if (t == qc::T_INT) {
                e.imin = get_svarint(index, p);
                e.imax = get_svarint(index, p);
                e.has_int = true;
            } else if (t == qc::T_DEC) {
                if (p + 16 > index.size()) throw ValueError("qjson index: decimal zone map truncated");
                e.dmin = get_f64(index, p);
                e.dmax = get_f64(index, p + 8);
                p += 16;
                e.has_dec = true;
            }
            off += e.clen;
            out.push_back(e);
        }
    }
    return out;
}

// ===== encoders ====================================================================================

namespace {

// Column typing from every cell: T_INT when each is a canonical integer the zone map can carry
// (-2^69 <= v < 2^69, the values whose zigzag form fits ten varint bytes), else T_DEC when
// each reads as a number, else T_TEXT.
struct Typer {
    // seen: whether any cell was added. int_ok and dec_ok only ever go from true to false.
    bool seen = false, int_ok = true, dec_ok = true;
    // Equal-length digit strings are compared as text, which orders them correctly because
    // canonical integers have no leading zeros. Only the negative form may equal the limit:
    // "590295810358705651712" fits only as "-590295810358705651712".
    static bool fits_zone(std::string_view v) {
        const bool neg = v[0] == '-';
        std::string_view d = neg ? v.substr(1) : v;
        static constexpr std::string_view lim = "590295810358705651712";  // 2^69
        return d.size() < lim.size() || (d.size() == lim.size() && (d < lim || (neg && d == lim)));
    }
    void add(std::string_view v) {
        seen = true;
        if (!int_ok && !dec_ok) return;
        bool ci = qc::is_canonical_int(v);
        if (int_ok && !(ci && fits_zone(v))) int_ok = false;
        // Canonical integers count as numbers without calling as_float.
        if (dec_ok && !ci && !qc::as_float(v)) dec_ok = false;
    }
    // A column with no cells is T_TEXT.
    int type() const { return !seen ? qc::T_TEXT : int_ok ? qc::T_INT : dec_ok ? qc::T_DEC : qc::T_TEXT; }
};

}  // namespace

// Ids are given in first-seen order. keys_ points at the keys stored in ids_, so segments can
// reread a template by id without keeping a second copy.
uint32_t TemplateCounter::add(std::string_view ln) {
    template_key(ln, spans_, key_);
    auto it = ids_.find(key_);
    uint32_t id;
    if (it == ids_.end()) {
        id = uint32_t(count_.size());
        keys_.push_back(&ids_.emplace(key_, id).first->first);
        count_.push_back(0);
    } else {
        id = it->second;
    }
    ++count_[id];
    ++lines_;
    return id;
}

// Strict > means a tie goes to the lowest id, i.e. the template seen first.
uint32_t TemplateCounter::modal() const {
    uint32_t best = 0;
    for (uint32_t i = 1; i < count_.size(); ++i)
        if (count_[i] > count_[best]) best = i;
    return best;
}

// Undoes template_key's length prefixes; a template with k columns gives k+1 segments.
std::vector<std::string> TemplateCounter::segments(uint32_t id) const {
    std::vector<std::string> segs;
    std::string_view key = *keys_[id];
    size_t p = 0;
    while (p < key.size()) {
        size_t len = size_t(get_varint64(key, p));
        segs.emplace_back(key.substr(p, len));
        p += len;
    }
    return segs;
}

namespace {

struct Layout {
    std::vector<std::string> segs;  // of the modal template
    uint64_t ncols = 0;
    std::vector<int> types;
};

// The modal template; no line gives the template of one empty segment.
Layout layout_of(const TemplateCounter& tp) {
    Layout L;
    if (tp.size() == 0) {
        L.segs.assign(1, std::string());
        return L;
    }
    L.segs = tp.segments(tp.modal());
    L.ncols = L.segs.size() - 1;
    return L;
}

// Segments must match exactly, byte for byte.
bool same_template(const Cut& cut, const Layout& L) {
    if (cut.segs.size() != L.segs.size()) return false;
    for (size_t i = 0; i < cut.segs.size(); ++i)
        if (cut.segs[i] != L.segs[i]) return false;
    return true;
}

// Writes the row groups: index entries and blocks of each group as it is handed over.
struct GroupWriter {
    const Settings& s;
    const std::vector<int>& types;
    Encoded& e;
    long workers;
    // Compresses one group's blocks together, then for each column appends its compressed length
    // and zone map to the index in column order, and joins the blocks into one part. That keeps
    // index order equal to block order, which parse_index's running offset relies on.
    void write(std::vector<std::string>& payloads, const std::vector<std::vector<std::string_view>>& cells) {
        std::vector<std::string_view> views(payloads.begin(), payloads.end());
        std::vector<std::string> blocks = qc::compress_many(views, s.preset, workers, s.zstd_only);
        std::string part;
        size_t total = 0;
        for (auto& b : blocks) total += b.size();
        part.reserve(total);
        for (size_t c = 0; c < blocks.size(); ++c) {
            put_varint(e.index, blocks[c].size());
            qc::encode_zonemap(types[c], cells[c], e.index);
            part += blocks[c];
        }
        e.block_parts.push_back(std::move(part));
    }
};

// Verbatim lines are joined by "\n" with no final separator, which is why the decoder counts
// newlines plus one.
void add_verbatim(Encoded& e, std::string_view ln) {
    e.row_modes.push_back(0);
    if (e.n_verbatim) e.verbatim.push_back('\n');
    e.verbatim += ln;
    ++e.n_verbatim;
}

void put_text(std::string& out, std::string_view t) {
    put_varint(out, t.size());
    out += t;
}

// Writes meta in the order parse_meta reads it; the template is a segment count followed by
// length-prefixed texts.
void finish(Encoded& e, const Layout& L, uint64_t R, bool trailing) {
    put_varint(e.meta, e.nlines);
    e.meta.push_back(trailing ? 1 : 0);
    put_varint(e.meta, e.ncols);
    put_varint(e.meta, R);
    put_varint(e.meta, e.n_struct);
    put_varint(e.meta, e.nrg);
    for (int t : L.types) e.meta.push_back(char(t));
    put_varint(e.tmpl, L.segs.size());
    for (auto& s : L.segs) put_text(e.tmpl, s);
    put_varint(e.paths, e.ncols);
    e.names = field_names(L.segs, size_t(e.ncols));
    for (auto& n : e.names) put_text(e.paths, n);
}

// A pool is used only for at least 32 blocks in total: 4 groups of 8 columns qualify, 3 groups of
// 10 do not.
long pool_workers(const Settings& s, uint64_t nrg, uint64_t ncols) {
    return (s.workers >= 2 && u128(nrg) * ncols >= 32) ? s.workers : 1;
}

}  // namespace

// Works on the text in memory in three steps: count templates, sort lines into structured and
// verbatim while typing the columns, then write the row groups. Every 16384 lines it calls
// stop::check.
Encoded encode(std::string_view text, std::optional<int64_t> max_lines, const Settings& s, std::string* limited_raw) {
    Encoded e;
    const uint64_t R = s.row_group;
    if (R == 0) throw ValueError("row group size must be positive");
    bool trailing = false;
    std::vector<std::string_view> lines = lines::split_lines(text, trailing);
    if (max_lines) {
        // Lines past the limit are dropped before anything else, and limited_raw receives the kept
        // lines rejoined.
        lines.resize(lines::kept(lines.size(), (long long)*max_lines));
        if (limited_raw) *limited_raw = lines::join(lines, trailing);
    }
    const uint64_t N = lines.size();
    TemplateCounter tp;
    std::vector<uint32_t> tid(N);
    for (uint64_t k = 0; k < N; ++k) {
        if ((k & 0x3FFF) == 0) qh7::stop::check();
        tid[k] = tp.add(lines[k]);
    }
    const uint32_t modal = N ? tp.modal() : 0;
    Layout L = layout_of(tp);
    const uint64_t C = L.ncols;
    std::vector<Typer> typers(C);
    std::vector<uint64_t> srows;
    e.row_modes.reserve(N);
    Cut cut;
    for (uint64_t k = 0; k < N; ++k) {
        if ((k & 0x3FFF) == 0) qh7::stop::check();
        // With zero columns, every line is verbatim, including lines of the modal template.
        if (C > 0 && tid[k] == modal) {
            split_line(lines[k], cut);
            e.row_modes.push_back(1);
            srows.push_back(k);
            for (uint64_t c = 0; c < C; ++c) typers[c].add(cut.vals[c]);
        } else {
            add_verbatim(e, lines[k]);
        }
    }
    // Frees the per-line ids before the blocks are built.
    std::vector<uint32_t>().swap(tid);
    for (auto& t : typers) L.types.push_back(t.type());
    e.nlines = N;
    e.ncols = C;
    e.n_struct = srows.size();
    // Rounds up: 2500 structured rows with R=1000 make 3 groups.
    e.nrg = e.n_struct ? (e.n_struct - 1) / R + 1 : 0;
    GroupWriter gw{s, L.types, e, pool_workers(s, e.nrg, C)};
    std::vector<std::string> payloads(C);
    std::vector<std::vector<std::string_view>> cells(C);
    for (uint64_t g = 0; g < e.nrg; ++g) {
        qh7::stop::check();
        // For g=2 and R=1000 with 2500 rows this gives lo=2000, hi=2500.
        uint64_t lo = g * R, hi = std::min<uint64_t>(e.n_struct, lo + std::min<uint64_t>(R, e.n_struct - lo));
        for (uint64_t c = 0; c < C; ++c) {
            payloads[c].clear();
            cells[c].clear();
        }
        for (uint64_t r = lo; r < hi; ++r) {
            split_line(lines[srows[r]], cut);
            for (uint64_t c = 0; c < C; ++c) {
                // A value comes from inside one line and so holds no "\n", which keeps the
                // separator unambiguous.
                if (r > lo) payloads[c].push_back('\n');
                payloads[c] += cut.vals[c];
                cells[c].push_back(cut.vals[c]);
            }
        }
        gw.write(payloads, cells);
    }
    finish(e, L, R, trailing);
    return e;
}

namespace {
// The lines of a file as the line model cuts them, read one piece at a time.
template <class F>
void for_each_line(const std::string& path, bool trailing, F&& fn) {
    // Keeps one piece ahead so it knows which is the last. That last piece is dropped only when it
    // is empty and `trailing` is set.
    qc::LineReader r(path, size_t(1) << 20);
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
}

// An empty file counts as not ending with a newline. The last byte is read by seeking, so the file
// is never read whole.
bool ends_with_newline(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw OSError(errno, path);
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, std::fclose);
    if (fseeko(f, 0, SEEK_END) != 0) throw OSError(errno, path);
    off_t size = ftello(f);
    if (size < 0) throw OSError(errno, path);
    if (size == 0) return false;
    if (fseeko(f, size - 1, SEEK_SET) != 0) throw OSError(errno, path);
    int c = std::fgetc(f);
    if (c == EOF && std::ferror(f)) throw OSError(errno ? errno : EIO, path);
    return c == '\n';
}
}  // namespace

// Reads the file three times: pass 1 finds the modal template, pass 2 types the columns, and pass
// 3 writes the blocks. Memory holds at most one row group of lines at a time.
Encoded encode_streaming(const std::string& path, const Settings& s) {
    Encoded e;
    const uint64_t R = s.row_group;
    if (R == 0) throw ValueError("row group size must be positive");
    const bool trailing = ends_with_newline(path);
    // pass 1: the modal template
    TemplateCounter tp;
    for_each_line(path, trailing, [&](std::string_view ln) { tp.add(ln); });
    Layout L = layout_of(tp);
    // Releases the template counts before the later passes.
    tp = TemplateCounter();
    const uint64_t C = L.ncols;
    // pass 2: counts and column types
    std::vector<Typer> typers(C);
    uint64_t nlines = 0, n_struct = 0;
    Cut cut;
    for_each_line(path, trailing, [&](std::string_view ln) {
        if ((nlines++ & 0x3FFF) == 0) qh7::stop::check();
        if (C == 0) return;
        split_line(ln, cut);
        if (same_template(cut, L)) {
            ++n_struct;
            for (uint64_t c = 0; c < C; ++c) typers[c].add(cut.vals[c]);
        }
    });
    for (auto& t : typers) L.types.push_back(t.type());
    e.nlines = nlines;
    e.ncols = C;
    e.n_struct = n_struct;
    e.nrg = n_struct ? (n_struct - 1) / R + 1 : 0;
    // pass 3: build, one row group of cells at a time
    GroupWriter gw{s, L.types, e, 1};
    std::vector<std::string> payloads(C);
    // The strings are reused across groups, so their buffers need not be reallocated for each
    // group.
    std::vector<std::string> held;  // the group's lines, which the cell views point into
    uint64_t bufn = 0;
    // Re-splits each held line because the cut made while reading pointed into a line that no
    // longer exists.
    auto flush = [&] {
        std::vector<std::vector<std::string_view>> cells(C);
        for (uint64_t c = 0; c < C; ++c) {
            payloads[c].clear();
            cells[c].reserve(bufn);
        }
        Cut gc;
        for (uint64_t r = 0; r < bufn; ++r) {
            split_line(held[r], gc);
            for (uint64_t c = 0; c < C; ++c) {
                if (r) payloads[c].push_back('\n');
                payloads[c] += gc.vals[c];
                cells[c].push_back(gc.vals[c]);
            }
        }
        gw.write(payloads, cells);
        bufn = 0;
    };
    for_each_line(path, trailing, [&](std::string_view ln) {
        if (C > 0) {
            split_line(ln, cut);
            if (same_template(cut, L)) {
                e.row_modes.push_back(1);
                if (held.size() <= bufn) held.emplace_back();
                held[bufn].assign(ln);
                if (++bufn == R) flush();
                return;
            }
        }
        add_verbatim(e, ln);
    });
    if (bufn) flush();
    // The counts of what was written: equal to pass 2's for a file that did not change
    // meanwhile, and consistent with the streams even when it did.
    e.nlines = e.row_modes.size();
    e.n_struct = e.nlines - e.n_verbatim;
    e.nrg = e.block_parts.size();
    finish(e, L, R, trailing);
    return e;
}

// ===== decoder =======================================================================================

std::string_view block_slice(std::string_view blocks, const Entry& e) {
    // A zero-length block is empty without any offset check. Otherwise the subtraction form keeps
    // the bounds test free of overflow.
    if (e.clen == 0) return {};
    if (e.off >= u128(blocks.size()) || e.clen > u128(blocks.size()) - e.off) corrupt_eof();
    return blocks.substr(size_t(e.off), size_t(e.clen));
}

namespace {
size_t count_nl(std::string_view s) { return size_t(std::count(s.begin(), s.end(), '\n')); }
std::vector<int> types_of(const Meta& m) { return std::vector<int>(m.coltypes.begin(), m.coltypes.end()); }

const char* const OVER = "qjson: decoded size exceeds ceiling";
// Output is handed over in pieces of about 1 MiB.
constexpr size_t EMIT_CHUNK = size_t(1) << 20;
}  // namespace

// Decodes the needed columns of group g, in `needed` order, into content and cells. Blocks come
// from the reader when one is given, otherwise from the in-memory blocks. Each decompression is
// bounded by what the shared guard still allows. Cell views point into content and stay valid only
// until the next call.
void read_group_blocks(const std::vector<Entry>& entries, size_t g, size_t C, const std::vector<uint64_t>& needed,
                       std::string_view blocks, const BlockReader* reader, qh7::DecodeGuard& decoded,
                       std::string& fetched, std::vector<std::string>& content,
                       std::vector<std::vector<std::string_view>>& cells, u128& bytes_read, uint64_t& blocks_read) {
    for (size_t i = 0; i < needed.size(); ++i) {
        const Entry& e = entries[g * C + needed[i]];
        bytes_read += e.clen;
        ++blocks_read;
        std::string_view blk;
        if (reader) {
            fetched = (*reader)(e.off, e.clen);
            // A fetch shorter than clen fails; a longer one is trimmed to clen.
            if (e.clen && u128(fetched.size()) < e.clen) corrupt_eof();
            blk = std::string_view(fetched).substr(0, size_t(std::min<u128>(e.clen, fetched.size())));
        } else {
            blk = block_slice(blocks, e);
        }
        // Frees the previous block's memory before the next decompression, so two blocks are never
        // held at once.
        std::string().swap(content[i]);
        content[i] = qc::block_decompress(blk, decoded.room(), OVER);
        decoded.add(content[i].size());
        cells[i].clear();
        lines::split(content[i], '\n', cells[i]);
    }
}

// The row groups of a stream set, decoded in order one at a time: only the cells of the
// current group are held. Each group's blocks together stay within what the output may still
// grow by, and within what a shared budget leaves, so a crafted block never expands past the
// ceiling.
struct LineDecoder::Groups {
    std::string_view blocks;
    const std::vector<Entry>& entries;
    const DecodeGuard& guard;
    Budget* budget;
    size_t C = 0, G = 0;
    size_t next = 0;  // groups loaded so far
    std::vector<std::string> content;
    std::vector<size_t> cur;
    uint64_t held = 0;         // bytes of the current group's cells
    size_t rows = 0, row = 0;  // rows of the current group; the next row to take

    // G is the whole number of groups in the entries, and 0 when there are no columns.
    Groups(std::string_view b, const std::vector<Entry>& e, size_t ncols, const DecodeGuard& g, Budget* bu)
        : blocks(b), entries(e), guard(g), budget(bu), C(ncols), G(ncols ? e.size() / ncols : 0), content(ncols),
          cur(ncols) {}
    ~Groups() { release(); }

    // Returns this group's bytes to the shared budget, so the budget counts only the group
    // currently held.
    void release() {
        for (auto& c : content) std::string().swap(c);
        if (budget) budget->used -= held;
        held = 0;
    }
    void load() {
        const size_t g = next++;
        release();
        for (size_t c = 0; c < C; ++c) {
            // Subtracts what this group already holds, so all of its blocks together fit in the
            // room left; the shared budget can narrow that further.
            uint64_t room = guard.room() - held;
            if (budget) room = std::min(room, budget->cap - budget->used);
            content[c] = qc::block_decompress(block_slice(blocks, entries[g * C + c]), room, OVER);
            held += content[c].size();
            if (budget) budget->used += content[c].size();
        }
        // load runs only while next < G, and G is 0 without columns, so content[0] exists here.
        size_t n = count_nl(content[0]) + 1;
        for (size_t c = 1; c < C; ++c)
            if (count_nl(content[c]) + 1 != n) throw ValueError("qjson: inconsistent cell counts within a row group");
        rows = n;
        row = 0;
        std::fill(cur.begin(), cur.end(), 0);
    }
    // Moves to the next structured row; false when every group is used up.
    bool advance() {
        while (row >= rows) {
            if (next >= G) return false;
            load();
        }
        return true;
    }
    // Decodes the groups not reached yet, for their errors only.
    void drain() {
        while (next < G) load();
        release();
    }
};

// Parses meta, template and index first. C_ is 0 when there are no entries, so the decoder then
// emits only verbatim lines.
LineDecoder::LineDecoder(const StreamViews& s, uint64_t ceiling, Budget* budget)
    : s_(s), guard_("qjson", ceiling) {
    meta_ = parse_meta(s.meta);
    segs_ = parse_texts(s.tmpl);
    entries_ = parse_index(s.index, meta_.nrg, meta_.ncols, types_of(meta_));
    // entries hold nrg x ncols items (or none when either is 0), all backed by index bytes
    C_ = entries_.empty() ? 0 : size_t(meta_.ncols);
    groups_ = std::make_unique<Groups>(s.blocks, entries_, C_, guard_, budget);
    // Every block is decoded (and can fail) before the other streams are looked at.
    if (!s.has_verbatim) groups_->drain(), throw KeyError("verbatim");
    if (!s.has_row_modes) groups_->drain(), throw KeyError("row_modes");
    // A template needs C_+1 segments: one before each value and one after the last.
    if (groups_->G && segs_.size() < C_ + 1) groups_->drain(), index_error("template does not fit the columns");
    // The bytes the segments add to each structured line, charged to the guard once per line.
    for (size_t c = 0; c <= C_ && c < segs_.size(); ++c) seg_total_ += segs_[c].size();
    // An empty verbatim stream counts as one empty line.
    nverb_ = count_nl(s.verbatim) + 1;
}

LineDecoder::~LineDecoder() = default;

// Appends one line to out, with a separator before every line except the first. After the last row
// mode it drains the unused groups so their blocks are still checked, then adds a final newline
// only when the trailing flag is set. That step returns true even though it adds nothing but the
// newline.
bool LineDecoder::next(std::string& out) {
    if (done_) return false;
    if (mi_ == s_.row_modes.size()) {
        groups_->drain();
        done_ = true;
        if (!meta_.trailing) return false;
        guard_.add(1);
        out.push_back('\n');
        return true;
    }
    if (mi_) {
        guard_.add(1);
        out.push_back('\n');
    }
    if (s_.row_modes[mi_++] == 1) {
        if (!groups_->advance()) index_error("more structured lines than rows");
        guard_.add(seg_total_);
        for (size_t c = 0; c < C_; ++c) {
            const std::string& b = groups_->content[c];
            size_t& at0 = groups_->cur[c];
            // cur[c] is where the next cell of column c starts in its block.
            size_t at = b.find('\n', at0);
            if (at == std::string::npos) at = b.size();
            guard_.add(at - at0);
            out += segs_[c];
            out.append(b, at0, at - at0);
            // Steps past the newline; at the block's last cell this points one beyond the end.
            at0 = at + 1;
        }
        out += segs_[C_];
        ++groups_->row;
    } else {
        if (vi_ >= nverb_) groups_->drain(), index_error("fewer verbatim lines than the row modes ask for");
        size_t at = s_.verbatim.find('\n', vpos_);
        if (at == std::string_view::npos) at = s_.verbatim.size();
        guard_.add(at - vpos_);
        out.append(s_.verbatim.substr(vpos_, at - vpos_));
        vpos_ = at + 1;
        ++vi_;
    }
    return true;
}

void LineDecoder::drain() {
    groups_->drain();
    done_ = true;
}

// Emits whenever at least EMIT_CHUNK bytes have built up, and calls stop::check every 65536 lines.
void decode_to(const StreamViews& s, uint64_t ceiling, const Emit& emit) {
    LineDecoder d(s, ceiling);
    std::string out;
    out.reserve(size_t(std::min<uint64_t>(ceiling, EMIT_CHUNK * 2)));
    for (uint64_t n = 1; d.next(out); ++n) {
        if ((n & 0xFFFF) == 0) qh7::stop::check();
        if (out.size() >= EMIT_CHUNK) {
            emit(out);
            out.clear();
        }
    }
    if (!out.empty()) emit(out);
}

std::string decode(const StreamViews& s, uint64_t ceiling) {
    std::string whole;
    decode_to(s, ceiling, [&](std::string_view piece) {
        // Reserves on the first piece, doubling it when the piece is full size because more pieces
        // will likely follow.
        if (whole.empty()) whole.reserve(piece.size() < EMIT_CHUNK ? piece.size() : piece.size() * 2);
        whole += piece;
    });
    return whole;
}

// ===== query ===========================================================================================

namespace {
// A bound with inf > 0 stands for +infinity, so every value is below it; a bound with inf < 0 has
// nothing below it.
bool int_below(bool n, std::string_view d, const qc::IntBound& b) {  // value < bound
    if (b.inf) return b.inf > 0;
    return qc::cmp_int(n, d, b.v.neg, b.v.digits) < 0;
}
bool int_above(bool n, std::string_view d, const qc::IntBound& b) {  // value > bound
    if (b.inf) return b.inf < 0;
    return qc::cmp_int(n, d, b.v.neg, b.v.digits) > 0;
}
}  // namespace

// needed is the sorted, de-duplicated union of projected and predicate columns; ppos and jpos map
// each predicate and projection to its slot in it. A group is skipped when a zone map excludes a
// predicate. For example, with a zone of [10,20] and lo=25, int_below(20, 25) holds and the group
// is skipped.
void query(const Meta& m, const std::vector<Entry>& entries, std::string_view blocks,
           const std::vector<qc::Pred>& preds, const std::vector<uint64_t>& projection, const BlockReader* reader,
           uint64_t ceiling, QueryOut& out) {
    std::vector<uint64_t> needed(projection.begin(), projection.end());
    for (auto& p : preds) needed.push_back(p.col);
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    for (uint64_t c : needed)
        if (u128(c) >= m.ncols) throw IndexError("column index out of range");
    // With nothing to read, groups_scanned reports every group while matched stays 0.
    if (needed.empty()) {  // nothing to read: every group is scanned and yields no row
        out.groups_scanned = m.nrg;
        return;
    }
    if (entries.empty()) return;  // no row group (a needed column means ncols > 0)
    // entries hold nrg x ncols items, all backed by index bytes, so the counts fit
    const size_t C = size_t(m.ncols);
    const size_t G = entries.size() / C;
    const size_t nn = needed.size();
    std::vector<size_t> ppos(preds.size()), jpos(projection.size());
    for (size_t i = 0; i < preds.size(); ++i)
        ppos[i] = size_t(std::lower_bound(needed.begin(), needed.end(), preds[i].col) - needed.begin());
    for (size_t i = 0; i < projection.size(); ++i)
        jpos[i] = size_t(std::lower_bound(needed.begin(), needed.end(), projection[i]) - needed.begin());
    std::vector<std::string> content(nn);
    std::vector<std::vector<std::string_view>> cells(nn);
    std::string scratch, fetched;
    // All the blocks a query decodes stay under the ceiling together, as a decode's output does.
    DecodeGuard decoded("qjson", ceiling);
    // A predicate that admits nothing makes the group loop run zero times.
    const bool none = std::any_of(preds.begin(), preds.end(), qc::admits_nothing);
    for (size_t g = 0; g < G && !none; ++g) {
        bool skip = false;
        for (auto& p : preds) {
            const Entry& e = entries[g * C + p.col];
            if (p.kind == qc::Pred::RANGE && e.has_int) {
                qc::BigInt zmin = qc::big_from_i128(e.imin), zmax = qc::big_from_i128(e.imax);
                skip = int_below(zmax.neg, zmax.digits, p.lo) || int_above(zmin.neg, zmin.digits, p.hi);
            } else if (p.kind == qc::Pred::FRANGE && e.has_dec) {
                skip = e.dmax < p.flo || e.dmin > p.fhi;
            }
            if (skip) break;
        }
        if (skip) continue;
        ++out.groups_scanned;
        read_group_blocks(entries, g, C, needed, blocks, reader, decoded, fetched, content, cells, out.bytes_read,
                          out.blocks_read);
        // Every needed block of a group must hold the same number of cells.
        const size_t n = cells[0].size();
        for (size_t i = 1; i < nn; ++i)
            if (cells[i].size() != n) throw ValueError("qjson: inconsistent cell counts within a row group");
        for (size_t r = 0; r < n; ++r) {
            bool ok = true;
            for (size_t pi = 0; pi < preds.size() && ok; ++pi) {
                const qc::Pred& p = preds[pi];
                std::string_view v = cells[ppos[pi]][r];
                if (p.kind == qc::Pred::RANGE) {
                    bool neg;
                    std::string_view dg;
                    // A RANGE predicate requires an integer cell: any other text raises CellError
                    // rather than just failing to match.
                    if (!qc::parse_int_text(v, neg, dg, scratch)) throw CellError(false, std::string(v));
                    ok = !int_below(neg, dg, p.lo) && !int_above(neg, dg, p.hi);
                } else if (p.kind == qc::Pred::FRANGE) {
                    auto x = qc::as_float(v);
                    if (!x) throw CellError(true, std::string(qc::unquote(v)));
                    ok = qc::dec_passes(p, qc::unquote(v), &*x);  // false for a NaN cell or bound
                } else {
                    // A text predicate matches either the raw cell or its unquoted form.
                    ok = p.l1_ok && (v == p.text_l1 || qc::unquote(v) == p.text_l1);
                }
            }
            if (!ok) continue;
            ++out.matched;
            // Cells are appended row by row, in projection order, so each matched row takes
            // projection.size() entries.
            for (size_t i = 0; i < projection.size(); ++i) out.cells.emplace_back(cells[jpos[i]][r]);
        }
    }
}

}  // namespace qh7::qjson
