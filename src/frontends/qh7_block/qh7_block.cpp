// Block reader: the container head and stream directory of a qcolumnar archive, its meta and
// index through the queryable block core, and blocks read from the file on demand (pread), so
// the archive is never held whole. Nothing here throws; on WebAssembly it is built without
// exceptions, so every allocation from archive data is bounded first or made with malloc.
#include "qh7_block.h"
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>
#include "codecs/exact_qcolumnar/qcol_core.hpp"
#include "format/qh7_format.hpp"

namespace {
namespace qc = qh7::qcol;
using qh7::u128;

constexpr uint8_t BK_ZSTD = 1, BK_STORED = 2;
constexpr uint64_t MAX_STREAM_OUT = uint64_t(64) << 20;  // decoded meta or index stream
constexpr uint64_t MAX_BLOCK_OUT = uint64_t(128) << 20;  // one decoded block
constexpr uint64_t MAX_BLOCK_IN = uint64_t(256) << 20;   // one stored block
constexpr u128 MAX_ENTRIES = u128(1) << 20;              // row groups x columns
constexpr u128 MAX_GROUP_ROWS = u128(1) << 26;           // rows of one group (a caller sizes buffers by it)
constexpr int32_t MAX_HANDLES = 4096;

// A malloc'd buffer as the target of a block decode: no exception, nullptr when memory is out.
struct MallocSink : qc::BlockSink {
    char* p = nullptr;
    size_t cap = 0;
    char* grow(size_t n) override {
        if (n <= cap) return p;
        char* q = static_cast<char*>(std::realloc(p, n ? n : 1));
        if (!q) return nullptr;
        p = q;
        cap = n;
        return p;
    }
    void reset() {
        std::free(p);
        p = nullptr;
        cap = 0;
    }
    ~MallocSink() override { std::free(p); }
};

bool pread_all(int fd, uint64_t off, size_t n, char* out) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out + got, n - got, off_t(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        got += size_t(r);
    }
    return true;
}

struct Reader {
    int fd = -1;
    uint64_t file_size = 0, blocks_off = 0, blocks_len = 0;
    qc::Meta meta;
    std::vector<qc::Entry> entries;
    // The block decoded last (a page asks for its size first, then for its cells).
    int64_t cached = -1;
    MallocSink block;
    size_t block_len = 0, block_cells = 0;
    qc::core::Decoder zstd;
    // Rows read from the verbatim lines (records over several lines): their cells read, record i's
    // cell c at rec_bytes[rec_offs[i * ncols + c], rec_offs[i * ncols + c + 1]), after rec_before[i]
    // rows of the row groups in line order.
    std::string rec_bytes;
    std::vector<uint32_t> rec_offs{0};
    std::vector<uint64_t> rec_before;
    // The line streams (a restore of the original bytes reads them) and the integrity trailer's
    // SHA-256 of the original bytes, when the archive ends with one.
    std::string row_modes, verbatim;
    bool has_digest = false;
    uint8_t digest[32] = {};
    int32_t header = -1;  // whether the first row is the header: -1 not yet asked
    // The column traits the archive records (empty when it has none this reader can read).
    std::string traits;
    ~Reader() {
        if (fd >= 0) ::close(fd);
    }
};

// Why the last qh7q_open gave 0: 1 not an archive of this reader's kind, 2 damaged.
int32_t g_open_error = 0;

std::vector<Reader*>& table() {
    static std::vector<Reader*> t;
    return t;
}

Reader* get(int32_t h) {
    auto& t = table();
    if (h <= 0 || size_t(h) > t.size()) return nullptr;
    return t[size_t(h) - 1];
}

// The decoded bytes of a meta or index stream body; false for xz, damage or excess.
bool stream_bytes(uint8_t backend, const std::string& body, std::string& out) {
    if (backend == BK_STORED) {
        if (body.size() > MAX_STREAM_OUT) return false;
        out = body;
        return true;
    }
    if (backend != BK_ZSTD) {  // xz streams: not this reader's profile
        g_open_error = 1;
        return false;
    }
    MallocSink sk;
    size_t n;
    if (qc::core::zstd_into(body, sk, MAX_STREAM_OUT, n) != qc::core::Block::Ok || n > MAX_STREAM_OUT) return false;
    out.assign(sk.p ? sk.p : "", n);
    return true;
}

bool fits_i32(u128 v) { return v <= u128(INT32_MAX); }

// The rows of the verbatim lines, their cells read as qh7q_decode_text reads a block's.
struct RecordCells : qc::core::RecordSink {
    Reader& r;
    std::vector<std::string_view> f;
    explicit RecordCells(Reader& rd) : r(rd) {}
    void row(uint64_t before, std::string&& text) override {
        qc::core::split_fields(text, r.meta.delim, f);
        for (size_t c = 0; c < f.size(); ++c) {
            size_t at = r.rec_bytes.size();
            r.rec_bytes.resize(at + f[c].size());
            bool null;
            size_t n = qc::core::read_cell_into(f[c], c + 1 == f.size(), r.rec_bytes.data() + at, null);
            r.rec_bytes.resize(at + n);
            r.rec_offs.push_back(uint32_t(r.rec_bytes.size()));
        }
        r.rec_before.push_back(before);
    }
};

Reader* open_reader(const char* path) {
    if (!path) return nullptr;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    Reader* r = new (std::nothrow) Reader;
    if (!r) {
        ::close(fd);
        return nullptr;
    }
    r->fd = fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        delete r;
        return nullptr;
    }
    r->file_size = uint64_t(st.st_size);
    namespace fmt = qh7::format;
    fmt::FdSource hd{fd, r->file_size};
    std::string meta, index, body, verbatim, row_modes;
    bool have_meta = false, have_index = false, have_blocks = false, have_verbatim = false, have_modes = false;
    uint8_t id;
    if (fmt::read_magic(hd, id) != fmt::Fault::NONE || id != qh7::codecs::QCOLUMNAR.id) {
        delete r;
        return nullptr;
    }
    g_open_error = 2;  // a queryable table archive from here on: what does not fit is damage
    // The streams this reader needs, each read where it is stored or zstd; the others skipped.
    struct Hooks : fmt::Hooks {
        fmt::FdSource& hd;
        Reader* r;
        std::string &meta, &index, &body, &verbatim, &row_modes;
        bool &have_meta, &have_index, &have_blocks, &have_verbatim, &have_modes;
        fmt::Fault count(u128 n) { return n > u128(UINT64_MAX) ? fmt::Fault::STOP : fmt::Fault::NONE; }
        fmt::Fault name_length(u128 n) { return n > 4096 ? fmt::Fault::STOP : fmt::Fault::NONE; }
        fmt::Fault entry(fmt::Entry& e) {
            if (e.body_len > u128(UINT64_MAX)) return fmt::Fault::STOP;
            const std::string& name = e.name;
            uint64_t blen = uint64_t(e.body_len);
            uint8_t backend = e.backend;
            bool ok;
            // a stream named twice: the directory is damaged
            if ((name == "blocks" && have_blocks) || (name == "meta" && have_meta) || (name == "index" && have_index) ||
                (name == "verbatim" && have_verbatim) || (name == "row_modes" && have_modes))
                return fmt::Fault::STOP;
            if (name == "blocks") {
                r->blocks_off = hd.pos;
                r->blocks_len = blen;
                have_blocks = true;
                ok = hd.skip_exact(blen);
            } else if (name == "meta" || name == "index") {
                if (blen > MAX_BLOCK_IN) ok = false;
                else ok = hd.take(blen, body) && stream_bytes(backend, body, name == "meta" ? meta : index);
                (name == "meta" ? have_meta : have_index) = true;
            } else if (name == "verbatim" || name == "row_modes") {
                // the lines outside the row groups: records over several lines are read from them
                if (blen > MAX_BLOCK_IN) ok = false;
                else ok = hd.take(blen, body) && stream_bytes(backend, body, name == "verbatim" ? verbatim : row_modes);
                (name == "verbatim" ? have_verbatim : have_modes) = true;
            } else if (name == "traits" && r->traits.empty()) {
                // what the cells say of each column's type: read where it is stored or zstd
                ok = blen <= MAX_BLOCK_IN && hd.take(blen, body);
                if (ok && !stream_bytes(backend, body, r->traits)) r->traits.clear();
            } else {
                ok = hd.skip_exact(blen);  // streams this reader does not need
            }
            return ok ? fmt::Fault::NONE : fmt::Fault::STOP;
        }
    } hooks{{}, hd, r, meta, index, body, verbatim, row_modes, have_meta, have_index, have_blocks, have_verbatim, have_modes};
    if (fmt::read_directory(hd, hooks) != fmt::Fault::NONE) {
        delete r;
        return nullptr;
    }
    // An archive without a stream it needs (a damaged name) is not opened.
    const char* lost = qc::missing_stream(false, [&](std::string_view n) {
        return n == "meta" ? have_meta : n == "index" ? have_index : n == "blocks" ? have_blocks
             : n == "verbatim" ? have_verbatim : have_modes;
    });
    if (lost || qc::core::read_meta(meta, r->meta) || qc::core::check_line_streams(r->meta, row_modes, verbatim)) {
        delete r;
        return nullptr;
    }
    // The trailer: the SHA-256 of the original bytes and the trailer's tag, right after the
    // last stream.
    if (r->file_size - hd.pos == fmt::INTEG_LEN) {
        char t[fmt::INTEG_LEN];
        if (pread_all(fd, hd.pos, fmt::INTEG_LEN, t) && fmt::is_trailer(std::string_view(t, fmt::INTEG_LEN))) {
            std::memcpy(r->digest, t, fmt::DIGEST_LEN);
            r->has_digest = true;
        }
    }
    const qc::Meta& m = r->meta;
    // Counts the interface reports as 32-bit numbers, and a grid the index can really hold.
    bool sane = fits_i32(m.ncols) && fits_i32(m.nrg) && fits_i32(m.n_struct) && m.n_struct <= m.nlines &&
                (m.ncols == 0 || m.nrg <= MAX_ENTRIES / m.ncols);
    // Groups of rg rows, the last one holding the rest (the encoder's layout).
    if (sane && m.nrg > 0)
        sane = m.rg > 0 && (m.nrg == 1 ? m.n_struct : m.rg) <= MAX_GROUP_ROWS && (m.nrg - 1) * m.rg < m.n_struct &&
               m.nrg * m.rg >= m.n_struct;
    if (sane && m.nrg == 0) sane = m.n_struct == 0;
    if (!sane || qc::core::read_index(index, m.nrg, m.ncols, m.coltypes, r->entries)) {
        delete r;
        return nullptr;
    }
    RecordCells rc(*r);
    if (!qc::core::join_lines(m.delim, size_t(m.ncols), row_modes, verbatim, MAX_STREAM_OUT, rc) ||
        !fits_i32(r->rec_before.size())) {
        delete r;
        return nullptr;
    }
    r->row_modes = std::move(row_modes);
    r->verbatim = std::move(verbatim);
    return r;
}

// Line feeds in p[0, n): eight bytes at a time (cells are short, so a memchr per cell costs more).
typedef uint64_t __attribute__((may_alias, aligned(1))) u64_any;  // unaligned 8-byte access (no memcpy call at -Oz)
constexpr uint64_t LF8 = 0x0A0A0A0A0A0A0A0Aull, LOW7 = 0x7F7F7F7F7F7F7F7Full;
// The high bit of every byte of x that is a line feed, exactly.
inline uint64_t lf_bits(uint64_t x) {
    uint64_t t = x ^ LF8;                    // zero bytes where x holds a line feed
    return ~(((t & LOW7) + LOW7) | t) & ~LOW7;
}
inline bool has_lf(uint64_t x) { return lf_bits(x) != 0; }
size_t count_lf(const char* p, size_t n) {
    size_t count = 0, i = 0;
    for (; i + 8 <= n; i += 8) count += size_t(__builtin_popcountll(lf_bits(*reinterpret_cast<const u64_any*>(p + i))));
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

uint64_t group_rows(const Reader& r, uint64_t g) {
    u128 lo = u128(g) * r.meta.rg;
    if (lo >= r.meta.n_struct) return 0;
    u128 left = r.meta.n_struct - lo;
    return uint64_t(left < r.meta.rg ? left : r.meta.rg);
}

// Block (g, c) decoded into `sink` (`got` bytes, `cells` cells) and checked against what the
// archive records: its zstd frame's checksum (by the decoder), its group's row count and, for
// an integer column, its zone map. 0 or a negative result.
int32_t decode_checked(Reader& r, uint64_t g, uint64_t c, MallocSink& sink, size_t& got, size_t& cells) {
    const qc::Entry& e = r.entries[size_t(g * uint64_t(r.meta.ncols) + c)];
    if (e.off > r.blocks_len || e.clen > r.blocks_len - e.off || e.clen > MAX_BLOCK_IN) return QH7Q_EBLOCK;
    uint64_t at = r.blocks_off + uint64_t(e.off);
    size_t n = size_t(e.clen);
    char* raw = static_cast<char*>(std::malloc(n ? n : 1));
    if (!raw) return QH7Q_ENOMEM;
    if (at > r.file_size || n > r.file_size - at || !pread_all(r.fd, at, n, raw)) {
        std::free(raw);
        return QH7Q_EBLOCK;
    }
    unsigned tag;
    qc::core::Block st = qc::core::block_into(std::string_view(raw, n), sink, MAX_BLOCK_OUT, got, tag, &r.zstd);
    std::free(raw);
    switch (st) {
        case qc::core::Block::Ok:
            if (got > MAX_BLOCK_OUT) return QH7Q_EBLOCK;
            break;
        case qc::core::Block::Xz: return QH7Q_EXZ;
        case qc::core::Block::NoMemory: sink.reset(); return QH7Q_ENOMEM;
        default: return QH7Q_EBLOCK;
    }
    cells = 1 + count_lf(sink.p, got);
    if (cells != group_rows(r, g)) return QH7Q_EDAMAGED;
    if (r.meta.coltypes[size_t(c)] == qc::T_INT && !qc::core::int_zone_holds(std::string_view(sink.p ? sink.p : "", got), e))
        return QH7Q_EDAMAGED;
    return 0;
}

// The decoded payload of block (g, c), cached; 0 or a negative result.
int32_t load_block(Reader& r, int32_t g, int32_t c) {
    if (g < 0 || c < 0 || u128(g) >= r.meta.nrg || u128(c) >= r.meta.ncols) return QH7Q_EINVAL;
    int64_t key = int64_t(g) * int64_t(r.meta.ncols) + c;
    if (r.cached == key) return 0;
    r.cached = -1;
    size_t got = 0, cells = 0;
    if (int32_t err = decode_checked(r, uint64_t(g), uint64_t(c), r.block, got, cells)) return err;
    r.block_len = got;
    r.block_cells = cells;
    r.cached = key;
    return 0;
}

// 1 when the first row is the header, 0 when it is a row, or a negative result of a block read.
int32_t header_of(Reader& r) {
    if (r.header >= 0) return r.header;
    int32_t h = qc::core::header_rule(r.meta, r.traits, [&](uint64_t c, std::string_view& cell) -> int32_t {
        if (int32_t e = load_block(r, 0, int32_t(c))) return e;
        std::string_view p(r.block.p ? r.block.p : "", r.block_len);
        cell = p.substr(0, p.find('\n'));
        return 0;
    });
    if (h < 0) return h;
    return r.header = h;
}

// How a column compares, the rule of every reader: 1 for an integer column; else 2 when every cell
// but the empty ones is a number as DuckDB's read_csv reads one (the traits say so), 0 when one is
// not ("007", a word); the stored type when the archive records no traits this reader can read.
int32_t compare_type(Reader& r, size_t c) {
    const int stored = r.meta.coltypes[c];
    if (stored == qc::T_INT) return stored;
    const std::string& t = r.traits;
    size_t pos = 0;
    u128 n = 0;
    if (t.empty() || qc::core::read_varint(t, pos, n) || n != r.meta.ncols ||
        (u128(t.size() - pos) != 2 * n && u128(t.size() - pos) != 4 * n))
        return stored;
    const uint8_t first = uint8_t(t[pos + 2 * c]), rest = uint8_t(t[pos + 2 * c + 1]);
    bool any = rest & 1, numbers = rest & 16;
    if (first & 1) {  // the first row counts unless it is the header
        int32_t hd = header_of(r);
        if (hd < 0) return stored;
        if (hd == 0) any = true, numbers = numbers && (first & 16);
    }
    return any && numbers ? qc::T_DEC : qc::T_TEXT;
}

// Appends to a malloc'd buffer that doubles as it grows; false when memory is out.
struct Out {
    MallocSink buf;
    size_t n = 0;
    bool put(const char* p, size_t k) {
        if (k > buf.cap - n) {
            size_t want = buf.cap ? buf.cap : 1 << 16;
            while (want - n < k) {
                if (want > SIZE_MAX / 2) return false;
                want *= 2;
            }
            if (!buf.grow(want)) return false;
        }
        if (k) std::memcpy(buf.p + n, p, k);
        n += k;
        return true;
    }
};

// ---- number filters ----

// The bounds of a number filter: an open side is an infinity. False when a bound is no number.
struct NumberRange {
    qc::Decimal lo, hi;
};
bool read_bound(const uint8_t* s, int32_t n, bool low, qc::Decimal& out) {
    if (n < 0) {
        out = qc::Decimal{};
        out.kind = qc::Decimal::INF;
        out.neg = low;
        return true;
    }
    return (s || n == 0) && qc::parse_decimal(std::string_view(reinterpret_cast<const char*>(s), size_t(n)), out);
}
bool read_range(const uint8_t* lo, int32_t lolen, const uint8_t* hi, int32_t hilen, NumberRange& r) {
    return read_bound(lo, lolen, true, r.lo) && read_bound(hi, hilen, false, r.hi);
}
// NaN equals itself and sorts above every number, as DuckDB orders doubles; an open upper side
// (plus infinity) admits it.
int order(const qc::Decimal& a, const qc::Decimal& b) {
    const bool an = a.kind == qc::Decimal::NAN_, bn = b.kind == qc::Decimal::NAN_;
    if (an || bn) return an == bn ? 0 : an ? 1 : -1;
    return qc::cmp_decimal(a, b);
}
bool within(const qc::Decimal& v, const NumberRange& r) {
    if (order(v, r.lo) < 0) return false;
    if (v.kind == qc::Decimal::NAN_ && r.hi.kind == qc::Decimal::INF && !r.hi.neg) return true;
    return order(v, r.hi) <= 0;
}
// A cell (quotes already removed) of an integer (1) or decimal (2) column within the range.
bool cell_within(int coltype, std::string_view cell, const NumberRange& r, std::string& scratch) {
    qc::Decimal v;
    if (coltype == qc::T_INT) {
        bool neg;
        std::string_view d;
        if (!qc::parse_int_text(cell, neg, d, scratch)) return false;
        v = qc::decimal_of_int(neg, d);
    } else if (!qc::parse_decimal(cell, v)) {
        return false;
    }
    return within(v, r);
}
qc::Decimal decimal_of_i128(qh7::i128 v) {
    u128 m = v < 0 ? u128(-(v + 1)) + 1 : u128(v);
    char buf[48];
    size_t n = 0;
    do {
        buf[n++] = char('0' + int(m % 10));
        m /= 10;
    } while (m);
    std::string d(buf, n);
    std::reverse(d.begin(), d.end());
    return qc::decimal_of_int(v < 0, d);
}

#if defined(__cpp_exceptions)
#define QH7Q_GUARD_BEGIN try {
#define QH7Q_GUARD_END(fail) \
    }                        \
    catch (...) {            \
        return fail;         \
    }
#else
#define QH7Q_GUARD_BEGIN
#define QH7Q_GUARD_END(fail)
#endif

}  // namespace

extern "C" {

int32_t qh7q_open(const char* path) {
    QH7Q_GUARD_BEGIN
    auto& t = table();
    size_t slot = 0;
    while (slot < t.size() && t[slot]) ++slot;
    if (slot >= size_t(MAX_HANDLES)) return 0;
    g_open_error = 1;
    Reader* r = open_reader(path);
    if (!r) return 0;
    g_open_error = 0;
    if (slot == t.size()) t.push_back(r);
    else t[slot] = r;
    return int32_t(slot + 1);
    QH7Q_GUARD_END(0)
}

int32_t qh7q_open_error(void) { return g_open_error; }

void qh7q_close(int32_t h) {
    if (Reader* r = get(h)) {
        table()[size_t(h) - 1] = nullptr;
        delete r;
    }
}

int32_t qh7q_ncols(int32_t h) {
    Reader* r = get(h);
    return r ? int32_t(r->meta.ncols) : 0;
}

int32_t qh7q_nrowgroups(int32_t h) {
    Reader* r = get(h);
    return r ? int32_t(r->meta.nrg) : 0;
}

int32_t qh7q_total_rows(int32_t h) {
    Reader* r = get(h);
    return r ? int32_t(r->meta.n_struct) : 0;
}

int32_t qh7q_coltype(int32_t h, int32_t col) {
    Reader* r = get(h);
    if (!r || col < 0 || u128(col) >= r->meta.ncols) return QH7Q_EINVAL;
    return int32_t(r->meta.coltypes[size_t(col)]);
}

int32_t qh7q_compare_type(int32_t h, int32_t col) {
    Reader* r = get(h);
    if (!r || col < 0 || u128(col) >= r->meta.ncols) return QH7Q_EINVAL;
    return compare_type(*r, size_t(col));
}

int32_t qh7q_rows_in_group(int32_t h, int32_t g) {
    Reader* r = get(h);
    if (!r || g < 0 || u128(g) >= r->meta.nrg) return 0;
    u128 lo = u128(g) * r->meta.rg;
    u128 left = r->meta.n_struct - lo;
    return int32_t(left < r->meta.rg ? left : r->meta.rg);
}

int32_t qh7q_decode_text(int32_t h, int32_t g, int32_t c, uint32_t* offs, int32_t noffs, uint8_t* bytes,
                         int32_t cap, int32_t* need) {
    Reader* r = get(h);
    if (!r || !offs || noffs < 2 || cap < 0) return QH7Q_EINVAL;
    if (int32_t e = load_block(*r, g, c)) return e;
    const char* p = r->block.p;
    const size_t L = r->block_len, cells = r->block_cells;
    // Nothing is written unless every cell fits.
    if (cells + 1 > size_t(noffs)) return QH7Q_ECOUNT;
    size_t want = L - (cells - 1);
    if (want > size_t(INT32_MAX)) return QH7Q_EBLOCK;
    if (want > size_t(cap) || (want && !bytes)) {
        if (need) *need = int32_t(want);
        return QH7Q_ENEED;
    }
    size_t k = 1, w = 0, i = 0;
    offs[0] = 0;
    // Words without a line feed move whole; the others byte by byte.
    for (; i + 8 <= L; i += 8) {
        uint64_t x = *reinterpret_cast<const u64_any*>(p + i);
        if (!has_lf(x)) {
            *reinterpret_cast<u64_any*>(bytes + w) = x;
            w += 8;
            continue;
        }
        for (size_t j = i; j < i + 8; ++j) {
            char ch = p[j];
            if (ch == '\n') offs[k++] = uint32_t(w);
            else bytes[w++] = uint8_t(ch);
        }
    }
    for (; i < L; ++i) {
        char ch = p[i];
        if (ch == '\n') offs[k++] = uint32_t(w);
        else bytes[w++] = uint8_t(ch);
    }
    offs[k] = uint32_t(w);
    // Cells read as the other readers give them: quotes of a quoted field removed, the "\r" of a
    // CRLF line end dropped from the last column (moved left in place; nothing grows).
    const bool last = u128(c) + 1 == r->meta.ncols;
    if (std::memchr(p, '"', L) || (last && std::memchr(p, '\r', L))) {
        size_t a = offs[0], out = 0;
        for (size_t i = 0; i < cells; ++i) {
            size_t b = offs[i + 1];
            bool null;
            size_t n = qc::core::read_cell_into(std::string_view(reinterpret_cast<char*>(bytes) + a, b - a), last,
                                                reinterpret_cast<char*>(bytes) + out, null);
            offs[i] = uint32_t(out);
            out += n;
            a = b;
        }
        offs[cells] = uint32_t(out);
    }
    return int32_t(cells);
}

int32_t qh7q_header(int32_t h) {
    Reader* r = get(h);
    return r ? header_of(*r) : QH7Q_EINVAL;
}

int32_t qh7q_nrecords(int32_t h) {
    Reader* r = get(h);
    return r ? int32_t(r->rec_before.size()) : 0;
}

int32_t qh7q_record_before(int32_t h, int32_t i) {
    Reader* r = get(h);
    if (!r || i < 0 || size_t(i) >= r->rec_before.size()) return QH7Q_EINVAL;
    return int32_t(r->rec_before[size_t(i)]);
}

int32_t qh7q_record_text(int32_t h, int32_t i, int32_t c, uint8_t* bytes, int32_t cap, int32_t* need) {
    Reader* r = get(h);
    if (!r || i < 0 || size_t(i) >= r->rec_before.size() || c < 0 || u128(c) >= r->meta.ncols || cap < 0)
        return QH7Q_EINVAL;
    size_t k = size_t(i) * size_t(r->meta.ncols) + size_t(c);
    size_t a = r->rec_offs[k], n = r->rec_offs[k + 1] - a;
    if (n > size_t(cap) || (n && !bytes)) {
        if (need) *need = int32_t(n);
        return QH7Q_ENEED;
    }
    if (n) std::memcpy(bytes, r->rec_bytes.data() + a, n);
    return int32_t(n);
}

int32_t qh7q_decode_int(int32_t h, int32_t g, int32_t c, int64_t* buf, int32_t rows) {
    Reader* r = get(h);
    if (!r || !buf || rows < 1) return QH7Q_EINVAL;
    if (int32_t e = load_block(*r, g, c)) return e;
    std::string_view p(r->block.p ? r->block.p : "", r->block_len);
    size_t k = 0, start = 0;
    while (true) {
        size_t nl = p.find('\n', start);
        std::string_view cell = p.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        int64_t v;
        if (!qc::core::int64_of(cell, v)) return QH7Q_ENOTINT;
        if (k >= size_t(rows)) return QH7Q_ECOUNT;
        std::memcpy(buf + k, &v, sizeof v);
        ++k;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return int32_t(k);
}

int32_t qh7q_restore(int32_t h, uint8_t** out, uint32_t* len) {
    QH7Q_GUARD_BEGIN
    Reader* r = get(h);
    if (!r || !out || !len) return QH7Q_EINVAL;
    const qc::Meta& m = r->meta;
    const size_t C = size_t(m.ncols);
    r->cached = -1;  // the blocks are decoded here, not into the cache
    std::vector<MallocSink> blocks(C);
    std::vector<size_t> lens(C), at(C);
    Out o;
    uint64_t g = 0, row = 0, rows = 0;  // the group whose blocks are held, the row within it
    bool held = false;
    size_t vpos = 0;
    const std::string_view verb = r->verbatim;
    for (size_t i = 0; i < r->row_modes.size(); ++i) {
        if (i && !o.put("\n", 1)) return QH7Q_ENOMEM;
        if (r->row_modes[i] != 1) {
            size_t nl = verb.find('\n', vpos);
            if (nl == std::string_view::npos) nl = verb.size();
            if (vpos > verb.size() || !o.put(verb.data() + vpos, nl - vpos)) return vpos > verb.size() ? QH7Q_EDAMAGED : QH7Q_ENOMEM;
            vpos = nl + 1;
            continue;
        }
        if (!held || row == rows) {
            if (held) ++g;
            if (u128(g) >= m.nrg) return QH7Q_EDAMAGED;
            for (size_t c = 0; c < C; ++c) {
                size_t cells;
                if (int32_t e = decode_checked(*r, g, c, blocks[c], lens[c], cells)) return e;
                at[c] = 0;
            }
            held = true;
            row = 0;
            rows = group_rows(*r, g);
        }
        for (size_t c = 0; c < C; ++c) {
            const char* p = blocks[c].p ? blocks[c].p : "";
            const char* q = static_cast<const char*>(std::memchr(p + at[c], '\n', lens[c] - at[c]));
            size_t end = q ? size_t(q - p) : lens[c];
            if ((c && !o.put(m.delim.data(), m.delim.size())) || !o.put(p + at[c], end - at[c])) return QH7Q_ENOMEM;
            at[c] = end + 1;
        }
        ++row;
    }
    if (m.trailing && !o.put("\n", 1)) return QH7Q_ENOMEM;
    if (o.n > size_t(UINT32_MAX)) return QH7Q_ENOMEM;
    if (!o.buf.grow(o.n ? o.n : 1)) return QH7Q_ENOMEM;
    *out = reinterpret_cast<uint8_t*>(o.buf.p);
    *len = uint32_t(o.n);
    o.buf.p = nullptr;  // the caller frees it
    o.buf.cap = 0;
    return 0;
    QH7Q_GUARD_END(QH7Q_ENOMEM)
}

int32_t qh7q_digest(int32_t h, uint8_t* out) {
    Reader* r = get(h);
    if (!r || !out || !r->has_digest) return 0;
    std::memcpy(out, r->digest, 32);
    return 1;
}

int32_t qh7q_zonemap_int(int32_t h, int32_t g, int32_t c, int64_t* mn, int64_t* mx) {
    Reader* r = get(h);
    if (!r || !mn || !mx || g < 0 || c < 0 || u128(g) >= r->meta.nrg || u128(c) >= r->meta.ncols) return 0;
    const qc::Entry& e = r->entries[size_t(g) * size_t(r->meta.ncols) + size_t(c)];
    if (!e.has_int || e.imin < INT64_MIN || e.imin > INT64_MAX || e.imax < INT64_MIN || e.imax > INT64_MAX) return 0;
    int64_t a = int64_t(e.imin), b = int64_t(e.imax);
    std::memcpy(mn, &a, sizeof a);
    std::memcpy(mx, &b, sizeof b);
    return 1;
}

int32_t qh7q_is_number(const uint8_t* s, int32_t n) {
    QH7Q_GUARD_BEGIN
    qc::Decimal d;
    return n >= 0 && read_bound(s, n, true, d) ? 1 : 0;
    QH7Q_GUARD_END(0)
}

int32_t qh7q_number_in(int32_t coltype, const uint8_t* cell, int32_t cn, const uint8_t* lo, int32_t lolen,
                       const uint8_t* hi, int32_t hilen) {
    QH7Q_GUARD_BEGIN
    NumberRange r;
    if ((coltype != qc::T_INT && coltype != qc::T_DEC) || !read_range(lo, lolen, hi, hilen, r)) return QH7Q_EINVAL;
    if (cn < 0 || (cn && !cell)) return 0;
    std::string scratch;
    return cell_within(coltype, std::string_view(reinterpret_cast<const char*>(cell), size_t(cn)), r, scratch) ? 1 : 0;
    QH7Q_GUARD_END(QH7Q_ENOMEM)
}

int32_t qh7q_zone_excludes(int32_t h, int32_t g, int32_t c, const uint8_t* lo, int32_t lolen, const uint8_t* hi,
                           int32_t hilen) {
    QH7Q_GUARD_BEGIN
    Reader* r = get(h);
    NumberRange nr;
    if (!r || g < 0 || c < 0 || u128(g) >= r->meta.nrg || u128(c) >= r->meta.ncols || !read_range(lo, lolen, hi, hilen, nr))
        return QH7Q_EINVAL;
    // a range that holds no value excludes every block
    if (nr.lo.kind == qc::Decimal::NAN_ || nr.hi.kind == qc::Decimal::NAN_) return 0;  // NaN cells are in no zone map
    int span = qc::cmp_decimal(nr.lo, nr.hi);
    if (span > 0) return 1;
    const qc::Entry& e = r->entries[size_t(g) * size_t(r->meta.ncols) + size_t(c)];
    if (!e.has_int || r->meta.coltypes[size_t(c)] != qc::T_INT) return 0;
    return qc::cmp_decimal(decimal_of_i128(e.imax), nr.lo) < 0 || qc::cmp_decimal(decimal_of_i128(e.imin), nr.hi) > 0;
    QH7Q_GUARD_END(QH7Q_ENOMEM)
}

int32_t qh7q_filter_number(int32_t h, int32_t g, int32_t c, const uint8_t* lo, int32_t lolen, const uint8_t* hi,
                           int32_t hilen, uint8_t* keep, int32_t rows) {
    QH7Q_GUARD_BEGIN
    Reader* r = get(h);
    NumberRange nr;
    if (!r || !keep || rows < 0 || c < 0 || u128(c) >= r->meta.ncols || !read_range(lo, lolen, hi, hilen, nr))
        return QH7Q_EINVAL;
    const int type = compare_type(*r, size_t(c));
    if (type != qc::T_INT && type != qc::T_DEC) return QH7Q_EINVAL;
    if (int32_t err = load_block(*r, g, c)) return err;
    const size_t cells = r->block_cells;
    if (cells > size_t(rows)) return QH7Q_ECOUNT;
    std::string_view p(r->block.p ? r->block.p : "", r->block_len);
    const bool last = u128(c) + 1 == r->meta.ncols;
    std::string scratch, digits;
    size_t start = 0;
    for (size_t i = 0; i < cells; ++i) {
        size_t nl = p.find('\n', start);
        std::string_view raw = p.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? p.size() : nl + 1;
        qc::core::CellText cell = qc::core::read_cell(raw, last, scratch);
        keep[i] = !cell.null && cell_within(type, cell.text, nr, digits) ? 1 : 0;
    }
    return int32_t(cells);
    QH7Q_GUARD_END(QH7Q_ENOMEM)
}

}  // extern "C"
