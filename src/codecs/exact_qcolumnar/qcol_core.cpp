#include "qcol_core.hpp"
#include <zstd.h>
#include <zstd_errors.h>
#include <algorithm>
#include <cstring>
#include "common/int_text.hpp"
#include "common/lines.hpp"
#include "common/utf8.hpp"

namespace qh7::qcol::core {

const char* read_varint(std::string_view buf, size_t& pos, u128& out) {
    u128 result = 0;
    unsigned shift = 0;
    size_t p = pos;
    const size_t n = buf.size();
    while (true) {
        if (p >= n) return "truncated varint";
        uint8_t b = uint8_t(buf[p++]);
        result |= u128(b & 127) << shift;
        if (!(b & 128)) {
            pos = p;
            out = result;
            return nullptr;
        }
        shift += 7;
        if (shift > 63) return "varint too long";
    }
}

static inline i128 unzigzag(u128 z) { return (z & 1) ? -i128(z >> 1) - 1 : i128(z >> 1); }

#define QH7_TRY(expr)                    \
    do {                                 \
        if (const char* e_ = (expr)) return e_; \
    } while (0)

const char* read_meta(std::string_view meta, Meta& m) {
    size_t p = 0;
    QH7_TRY(read_varint(meta, p, m.nlines));
    if (p >= meta.size()) return "qcolumnar meta truncated";
    m.trailing = uint8_t(meta[p]);
    p += 1;
    u128 L;
    QH7_TRY(read_varint(meta, p, L));
    if (L > u128(meta.size() - p)) return "qcolumnar meta delimiter truncated";
    m.delim.assign(meta.substr(p, size_t(L)));
    p += size_t(L);
    QH7_TRY(read_varint(meta, p, m.ncols));
    QH7_TRY(read_varint(meta, p, m.rg));
    QH7_TRY(read_varint(meta, p, m.n_struct));
    QH7_TRY(read_varint(meta, p, m.nrg));
    if (m.ncols > u128(meta.size() - p)) return "qcolumnar meta: column-type table truncated";
    m.coltypes.assign(meta.begin() + long(p), meta.begin() + long(p + size_t(m.ncols)));
    return nullptr;
}

static double get_f64(std::string_view s, size_t p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= uint64_t(uint8_t(s[p + size_t(i)])) << (8 * i);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

const char* read_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes,
                       std::vector<Entry>& out) {
    out.clear();
    // Every entry takes at least one byte, so the grid is bounded by the data present.
    if (ncols != 0 && nrg > u128(index.size()) / ncols) return "qcolumnar index: block grid exceeds index size";
    if (ncols == 0 || nrg == 0) return nullptr;
    out.reserve(size_t(nrg * ncols));
    size_t p = 0;
    u128 off = 0;
    for (u128 g = 0; g < nrg; ++g) {
        for (u128 c = 0; c < ncols; ++c) {
            Entry e;
            e.off = off;
            QH7_TRY(read_varint(index, p, e.clen));
            int t = c < coltypes.size() ? coltypes[size_t(c)] : -1;
            if (t == T_INT) {
                u128 z;
                QH7_TRY(read_varint(index, p, z));
                e.imin = unzigzag(z);
                QH7_TRY(read_varint(index, p, z));
                e.imax = unzigzag(z);
                e.has_int = true;
            } else if (t == T_DEC) {
                if (p + 16 > index.size()) return "qcolumnar index: decimal zone map truncated";
                e.dmin = get_f64(index, p);
                e.dmax = get_f64(index, p + 8);
                p += 16;
                e.has_dec = true;
            }
            off += e.clen;
            out.push_back(e);
        }
    }
    return nullptr;
}

bool Filler::more() {
    if (size >= cap) return false;
    size_t want = size_t(std::min<uint64_t>(uint64_t(size) + chunk, cap));
    char* b = sink.grow(want);
    if (!b) {
        nomem = true;
        return false;
    }
    buf = b;
    room = want;
    if (chunk < (size_t(64) << 20)) chunk *= 2;
    return true;
}

Decoder::~Decoder() { ZSTD_freeDCtx(d_); }

ZSTD_DCtx* Decoder::get() {
    if (d_) ZSTD_DCtx_reset(d_, ZSTD_reset_session_only);  // whatever the last frame left behind
    else d_ = ZSTD_createDCtx();
    return d_;
}

Block zstd_into(std::string_view body, BlockSink& sink, uint64_t limit, size_t& n, Decoder* dec) {
    n = 0;
    unsigned long long declared = ZSTD_getFrameContentSize(body.data(), body.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) return Block::Damaged;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit) {
        n = size_t(limit) + 1;
        return Block::Ok;
    }
    Decoder own;
    ZSTD_DCtx* dctx = (dec ? dec : &own)->get();
    if (!dctx) return Block::NoMemory;
    // Never trust the declared size for the allocation: start from a bound of the body.
    size_t first = std::max<size_t>(size_t(1) << 16, std::min<size_t>(body.size() * 8, size_t(16) << 20));
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared < first) first = size_t(declared) + 1;
    Filler f{sink, limit + 1, first};
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    size_t ret = 1;
    while (true) {
        if (f.size == f.room && !f.more()) {
            if (f.nomem) return Block::NoMemory;
            break;
        }
        ZSTD_outBuffer ob{f.buf, f.room, f.size};
        ret = ZSTD_decompressStream(dctx, &ob, &in);
        bool filled = ob.pos == f.room;
        f.size = ob.pos;
        if (ZSTD_isError(ret)) {
            if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation) return Block::NoMemory;
            return Block::Damaged;
        }
        if (in.pos == in.size && !filled) break;  // all input used and the decoder is idle
    }
    n = f.size;
    if (f.size > limit) return Block::Ok;
    if (ret != 0) return Block::Cut;  // the body stops before the end of its frame
    return Block::Ok;
}

Block block_into(std::string_view blk, BlockSink& sink, uint64_t limit, size_t& n, unsigned& tag, Decoder* dec) {
    n = 0;
    tag = 0;
    if (blk.empty()) return Block::Empty;
    tag = uint8_t(blk[0]);
    if (tag == B_BLK_XZ) return Block::Xz;
    if (tag != B_BLK_ZSTD) return Block::Unknown;
    return zstd_into(blk.substr(1), sink, limit, n, dec);
}

void payload_cells(std::string_view p, std::vector<std::string_view>& out) {
    out.clear();
    lines::split(p, '\n', out);
}

namespace {

// The text of a cell before its doubled quotes are undone: one `\r` off the last column, and a
// well-formed quoted field without its outer quotes (`unescape` set); any other cell as it is.
std::string_view cell_body(std::string_view raw, bool last, bool& unescape) {
    unescape = false;
    if (last && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return raw;
    std::string_view in = raw.substr(1, raw.size() - 2);
    // every inner quote must be one of a doubled pair, else the cell is not a quoted field
    for (size_t i = 0; i < in.size(); ++i)
        if (in[i] == '"') {
            if (i + 1 >= in.size() || in[i + 1] != '"') return raw;
            ++i;
        }
    unescape = true;
    return in;
}

// Copies `t` to `dst` with each doubled quote written once when `unescape`; the copy runs
// forward and never writes past what it has read, so `dst` may be the start of `t`.
size_t copy_cell(std::string_view t, bool unescape, char* dst) {
    size_t w = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        dst[w++] = t[i];
        if (unescape && t[i] == '"') ++i;
    }
    return w;
}

}  // namespace

CellText read_cell(std::string_view raw, bool last, std::string& scratch) {
    CellText c;
    bool unescape;
    std::string_view t = cell_body(raw, last, unescape);
    c.null = t.empty() && !unescape;
    if (c.null) return c;
    c.text = t;
    if (!unescape || t.find('"') == std::string_view::npos) return c;
    scratch.resize(t.size());
    scratch.resize(copy_cell(t, true, scratch.data()));
    c.text = scratch;
    return c;
}

size_t read_cell_into(std::string_view raw, bool last, char* dst, bool& null) {
    bool unescape;
    std::string_view t = cell_body(raw, last, unescape);
    null = t.empty() && !unescape;
    return copy_cell(t, unescape, dst);
}

bool utf8_valid(std::string_view s) { return qh7::utf8::valid(s); }

// The scan of the quote-aware split, resumable across pieces of a record.
void QuoteState::feed(std::string_view s, std::string_view delim) {
    size_t i = 0, n = s.size();
    while (i < n) {
        char c = s[i];
        if (inq) {
            if (c == '"') {
                if (i + 1 < n && s[i + 1] == '"') {
                    i += 2;
                    continue;
                }
                inq = false;
                closed = true;
            }
            ++i;
            continue;
        }
        if (c == '"' && at_start) {
            inq = true;
            at_start = false;
            ++i;
        } else if (!delim.empty() && s.compare(i, delim.size(), delim) == 0) {
            i += delim.size();
            ++delims;
            at_start = true;
            closed = false;
        } else {
            if (closed && !(c == '\r' && i + 1 == n)) bad = true;  // a CRLF line end may follow
            at_start = false;
            ++i;
        }
    }
}

void split_fields(std::string_view line, std::string_view delim, std::vector<std::string_view>& out) {
    out.clear();
    size_t i = 0, f = 0, n = line.size();
    bool inq = false;
    while (i < n) {
        char c = line[i];
        if (inq) {
            if (c == '"') {
                if (i + 1 < n && line[i + 1] == '"') i += 2;
                else {
                    inq = false;
                    ++i;
                }
            } else {
                ++i;
            }
        } else if (c == '"' && i == f) {
            inq = true;
            ++i;
        } else if (line.compare(i, delim.size(), delim) == 0) {
            out.push_back(line.substr(f, i - f));
            i += delim.size();
            f = i;
        } else {
            ++i;
        }
    }
    out.push_back(line.substr(f));
}

bool fields_well_formed(const std::vector<std::string_view>& f) {
    for (size_t i = 0; i < f.size(); ++i) {
        std::string_view v = f[i];
        if (i + 1 == f.size() && !v.empty() && v.back() == '\r') v.remove_suffix(1);
        if (v.empty() || v.front() != '"') continue;
        if (v.size() < 2 || v.back() != '"') return false;
        for (size_t k = 1; k + 1 < v.size(); ++k)
            if (v[k] == '"' && (k + 2 >= v.size() || v[++k] != '"')) return false;
    }
    return true;
}

bool join_lines(std::string_view delim, size_t ncols, std::string_view row_modes, std::string_view verbatim,
                uint64_t limit, RecordSink& sink) {
    if (delim.empty() || ncols == 0 || verbatim.find('"') == std::string_view::npos) return true;
    std::vector<std::string_view> f;
    auto add_row = [&](std::string&& text, uint64_t key) {
        split_fields(text, delim, f);
        if (f.size() == ncols && fields_well_formed(f)) sink.row(key, std::move(text));
    };
    uint64_t si = 0;
    size_t vpos = 0;
    bool vdone = false, in_rec = false;
    uint64_t rec_key = 0;
    std::string rec;
    QuoteState qs;
    for (char mode : row_modes) {
        if (mode == 1) {
            // The encoder keeps a record that closes in verbatim lines only: one still open at a
            // row of the blocks is not a record, and its lines stand as they are.
            if (in_rec) {
                in_rec = false;
                rec = std::string();
            }
            ++si;
            continue;
        }
        if (vdone) return true;  // streams that disagree: no more records
        size_t at = verbatim.find('\n', vpos);
        if (at == std::string_view::npos) {
            at = verbatim.size();
            vdone = true;
        }
        std::string_view ln = verbatim.substr(vpos, at - vpos);
        vpos = at + 1;
        if (!in_rec) {
            if (ln.find('"') == std::string_view::npos) continue;
            QuoteState st;
            st.feed(ln, delim);
            if (st.inq) {
                in_rec = true;
                qs = st;
                rec.assign(ln);
                rec_key = si;
            } else {
                add_row(std::string(ln), si);
            }
            continue;
        }
        rec.push_back('\n');
        rec += ln;
        qs.newline();
        qs.feed(ln, delim);
        if (!qs.inq) {
            in_rec = false;
            add_row(std::move(rec), rec_key);
            rec = std::string();
        } else if (rec.size() > limit) {
            return false;
        }
    }
    return true;
}

const char* check_line_streams(const Meta& m, std::string_view row_modes, std::string_view v) {
    if (m.n_struct > m.nlines || u128(row_modes.size()) != m.nlines ||
        u128(size_t(std::count(row_modes.begin(), row_modes.end(), char(1)))) != m.n_struct)
        return "row modes disagree with the row count";
    const u128 nv = m.nlines - m.n_struct;
    const u128 pieces = v.empty() ? 0 : u128(size_t(std::count(v.begin(), v.end(), '\n'))) + 1;
    // one verbatim line that is empty leaves the stream empty as well
    if (!(pieces == nv || (nv == 1 && pieces == 0))) return "verbatim lines disagree with the row count";
    return nullptr;
}

bool int_zone_holds(std::string_view p, const Entry& e) {
    bool any = false;
    i128 mn = 0, mx = 0;
    size_t s = 0;
    while (true) {
        size_t nl = p.find('\n', s);
        std::string_view v = p.substr(s, nl == std::string_view::npos ? std::string_view::npos : nl - s);
        if (canonical_int(v)) {
            size_t i = v[0] == '-' ? 1 : 0;
            if (v.size() - i > 38) return false;  // past what a zone map holds
            u128 mag = 0;
            for (size_t k = i; k < v.size(); ++k) mag = mag * 10 + u128(v[k] - '0');
            i128 x = i ? -i128(mag) : i128(mag);
            if (!any) mn = mx = x, any = true;
            else if (x < mn) mn = x;
            else if (x > mx) mx = x;
        }
        if (nl == std::string_view::npos) break;
        s = nl + 1;
    }
    return e.has_int && mn == e.imin && mx == e.imax;
}

bool int64_of(std::string_view v, int64_t& out) {
    size_t i = !v.empty() && v[0] == '-' ? 1 : 0;
    size_t n = v.size() - i;
    if (n == 0 || n > 19) return false;
    if (v[i] == '0' && n > 1) return false;
    uint64_t m = 0;
    for (size_t k = i; k < v.size(); ++k) {
        unsigned d = unsigned(uint8_t(v[k])) - '0';
        if (d > 9) return false;
        if (m > (UINT64_MAX - d) / 10) return false;
        m = m * 10 + d;
    }
    if (i) {
        if (m > uint64_t(INT64_MAX) + 1) return false;
        out = m == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(m);
    } else {
        if (m > uint64_t(INT64_MAX)) return false;
        out = int64_t(m);
    }
    return true;
}

// ---- the cell tests of the header rule ---------------------------------------------------
bool canonical_int(std::string_view v) { return num::int_text(v, num::IntText::signed_zero); }

bool is_space(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
}

std::string_view trim_space(std::string_view v) {
    size_t a = 0, b = v.size();
    while (a < b && is_space(uint8_t(v[a]))) ++a;
    while (b > a && is_space(uint8_t(v[b - 1]))) --b;
    return v.substr(a, b - a);
}

bool same_word(std::string_view a, const char* lower) {
    size_t n = std::strlen(lower);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Digits with single underscores between digits from s[i]: how many characters; `bad` when an
// underscore is not followed by a digit.
static size_t digits_at(std::string_view s, size_t i, bool& bad) {
    size_t start = i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
    while (i < s.size()) {
        if (s[i] >= '0' && s[i] <= '9') ++i;
        else if (s[i] == '_') {
            if (i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') {
                bad = true;
                return i - start;
            }
            ++i;
        } else break;
    }
    return i - start;
}

// A decimal literal (white space around, a sign, digits with underscores, a point, an exponent;
// inf, infinity, nan), after one layer of surrounding double quotes is removed.
bool decimal_syntax(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::string_view s = trim_space(v);
    if (s.empty()) return false;
    size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
    std::string_view rest = s.substr(i);
    if (same_word(rest, "inf") || same_word(rest, "infinity") || same_word(rest, "nan")) return true;
    bool bad = false;
    size_t ip = digits_at(s, i, bad);
    if (bad) return false;
    i += ip;
    size_t fp = 0;
    if (i < s.size() && s[i] == '.') {
        fp = digits_at(s, ++i, bad);
        if (bad) return false;
        i += fp;
    }
    if (ip == 0 && fp == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t ep = digits_at(s, i, bad);
        if (bad || ep == 0) return false;
        i += ep;
    }
    return i == s.size();
}

bool cell_fits(int coltype, std::string_view cell) {
    if (coltype == T_INT) return canonical_int(cell);
    if (coltype == T_DEC) return canonical_int(cell) || decimal_syntax(cell);
    return true;
}

int traits_first_text(std::string_view t, u128 ncols, size_t c) {
    size_t pos = 0;
    u128 n = 0;
    if (t.empty() || read_varint(t, pos, n) || n != ncols || u128(c) >= n || u128(t.size() - pos) < 2 * n) return -1;
    return (uint8_t(t[pos + 2 * c]) & TR_ANY) ? 1 : 0;
}

int traits_header(std::string_view t, u128 ncols) {
    size_t pos = 0;
    u128 n = 0;
    if (t.empty() || read_varint(t, pos, n) || n != ncols || n == 0 || u128(t.size() - pos) != 4 * n) return -1;
    const size_t C = size_t(n);
    auto at = [&](size_t i) { return uint8_t(t[pos + i]); };
    bool more_rows = false;
    for (size_t c = 0; c < C; ++c) more_rows = more_rows || (at(2 * c + 1) & (TR_ANY | TR_NULLS));
    bool typed = false, first_nulls = false, all_null = false, first_all_null = true;
    for (size_t c = 0; c < C; ++c) first_all_null = first_all_null && !(at(2 * c) & TR_ANY);
    // a first line of NULL cells above rows names no column: it is the header
    if (more_rows && first_all_null) return 1;
    // the order a column's dates read in, the first that fits all of them; 0 where the stream
    // does not record one (a date of any order fits then)
    auto order_of = [](uint8_t bits, uint8_t kinds) {
        const uint8_t o = uint8_t(((bits & TR_YMD) ? O_YMD : 0) | ((kinds & K_DMY) ? O_DMY : 0) |
                                  ((kinds & K_MDY) ? O_MDY : 0));
        return uint8_t(o & O_YMD ? O_YMD : o & O_DMY ? O_DMY : o & O_MDY ? O_MDY : 0);
    };
    auto in_order = [](uint8_t want, uint8_t bits, uint8_t kinds) {
        return !want || (want == O_YMD ? (bits & TR_YMD) : want == O_DMY ? (kinds & K_DMY) : (kinds & K_MDY));
    };
    for (size_t c = 0; c < C; ++c) {
        const uint8_t f = at(2 * c), fk = at(2 * C + 2 * c);
        // a table of one row: its row types the columns, so it is the header only when all is text
        // and it has no NULL cell
        const uint8_t r = more_rows ? at(2 * c + 1) : f, rk = more_rows ? at(2 * C + 2 * c + 1) : fk;
        const bool first_null = !(f & TR_ANY);
        first_nulls = first_nulls || first_null;
        // a column of NULL cells after the first row: a first cell that is not NULL names it
        if (!(r & TR_ANY)) {
            if (more_rows && !first_null) return 1;
            all_null = all_null || more_rows;  // NULL in every row: a table of text then has no header
            continue;
        }
        bool fits;
        if ((r & TR_NUMBERS) && (r & TR_INTS)) fits = (f & TR_NUMBERS) && (f & TR_INTS);
        else if ((r & TR_NUMBERS) && (r & TR_WHOLE)) fits = (f & TR_NUMBERS) && (f & (TR_INTS | TR_WHOLE));
        else if (r & (TR_NUMBERS | TR_NUM_INF)) fits = (f & (TR_NUMBERS | TR_NUM_INF)) || (fk & K_INF);
        else if (rk & K_BOOL) fits = fk & K_BOOL;
        else if (rk & K_TIME) fits = fk & K_TIME;
        else if (rk & K_DATE) fits = (fk & K_DATE) && in_order(order_of(r, rk), f, fk);
        else if (rk & K_STAMP) fits = (fk & K_STAMP) && in_order(order_of(r, rk), f, fk);
        else continue;
        typed = true;
        if (!first_null && !fits) return 1;
    }
    return typed || all_null || (!more_rows && first_nulls) ? 0 : 1;
}

}  // namespace qh7::qcol::core

// ===== exact numbers ==========================================================================
// One reading and one order of numbers for cells and bounds, in every reader (the WebAssembly
// block reader included): exact decimals, never binary64.

namespace qh7::qcol::core {

static inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies a run of digits with single underscores between digits into `out`; returns the
// number of input characters used (0 when the run does not start with a digit).
static size_t digit_run(std::string_view s, size_t i, std::string& out, bool& bad) {
    size_t start = i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            out.push_back(s[i]);
            ++i;
        } else if (s[i] == '_') {
            if (i + 1 >= s.size() || !is_digit(s[i + 1])) {
                bad = true;
                return i - start;
            }
            ++i;
        } else {
            break;
        }
    }
    return i - start;
}

// The decimal syntax of parse_float: `clean` gets the sign, digits, point and exponent without
// white space or underscores ("-12.5e3"); `word` is 'i' for an infinity, 'n' for NaN, else 0.
bool scan_number(std::string_view v, std::string& clean, char& word, bool& neg) {
    std::string_view s = trim_space(v);
    word = 0;
    neg = false;
    clean.clear();
    if (s.empty()) return false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    std::string_view rest = s.substr(i);
    if (same_word(rest, "inf") || same_word(rest, "infinity")) {
        word = 'i';
        return true;
    }
    if (same_word(rest, "nan")) {
        word = 'n';
        return true;
    }
    clean.reserve(s.size() + 1);
    if (neg) clean.push_back('-');
    bool bad = false;
    size_t ip = digit_run(s, i, clean, bad);
    if (bad) return false;
    i += ip;
    size_t fp = 0;
    if (i < s.size() && s[i] == '.') {
        clean.push_back('.');
        ++i;
        fp = digit_run(s, i, clean, bad);
        if (bad) return false;
        i += fp;
    }
    if (ip == 0 && fp == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean.push_back('e');
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
        size_t ep = digit_run(s, i, clean, bad);
        if (bad || ep == 0) return false;
        i += ep;
    }
    return i == s.size();
}

}  // namespace qh7::qcol::core

namespace qh7::qcol {

static inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exponents far past any a cell can reach in digits are held at this size, which keeps every
// sum of an exponent and a digit count within 64 bits.
static constexpr int64_t EXP_CAP = int64_t(1) << 60;

bool parse_decimal(std::string_view v, Decimal& out) {
    thread_local std::string clean;
    char word;
    bool neg;
    if (!core::scan_number(v, clean, word, neg)) return false;
    out.neg = neg;
    out.digits.clear();
    out.exp = 0;
    if (word) {
        out.kind = word == 'i' ? Decimal::INF : Decimal::NAN_;
        return true;
    }
    out.kind = Decimal::FINITE;
    size_t i = neg ? 1 : 0;
    int64_t frac = 0;
    bool dot = false;
    for (; i < clean.size() && clean[i] != 'e'; ++i) {
        char c = clean[i];
        if (c == '.') {
            dot = true;
            continue;
        }
        if (dot) ++frac;
        if (c == '0' && out.digits.empty()) continue;  // a leading zero
        out.digits.push_back(c);
    }
    int64_t e = 0;
    if (i < clean.size()) {
        ++i;
        bool eneg = false;
        if (clean[i] == '+' || clean[i] == '-') eneg = clean[i++] == '-';
        // an exponent of any length: once past the cap it stays there (never wrapping)
        for (; i < clean.size(); ++i)
            e = e > EXP_CAP / 10 ? EXP_CAP : std::min<int64_t>(e * 10 + (clean[i] - '0'), EXP_CAP);
        if (eneg) e = -e;
    }
    size_t z = out.digits.size();
    while (z > 0 && out.digits[z - 1] == '0') --z;
    out.exp = e - frac + int64_t(out.digits.size() - z);
    out.digits.resize(z);
    if (z == 0) out.exp = 0, out.neg = false;  // zero has no sign
    return true;
}

Decimal decimal_of_int(bool neg, std::string_view digits) {
    Decimal d;
    size_t a = 0;
    while (a < digits.size() && digits[a] == '0') ++a;
    size_t b = digits.size();
    while (b > a && digits[b - 1] == '0') --b;
    d.digits = std::string(digits.substr(a, b - a));
    d.exp = int64_t(digits.size() - b);
    d.neg = neg && !d.digits.empty();
    if (d.digits.empty()) d.exp = 0;
    return d;
}

int cmp_decimal(const Decimal& a, const Decimal& b) {
    if (a.kind == Decimal::NAN_ || b.kind == Decimal::NAN_) return 2;
    // the sign of each: -1, 0 or 1
    auto sign = [](const Decimal& d) { return d.kind == Decimal::INF || !d.digits.empty() ? (d.neg ? -1 : 1) : 0; };
    int sa = sign(a), sb = sign(b);
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    int mag;  // of |a| against |b|
    if (a.kind == Decimal::INF || b.kind == Decimal::INF) {
        mag = (a.kind == Decimal::INF) - (b.kind == Decimal::INF);
    } else {
        // the power of ten just above the leading digit decides, then the digits in order
        int64_t ta = a.exp + int64_t(a.digits.size()), tb = b.exp + int64_t(b.digits.size());
        if (ta != tb) {
            mag = ta < tb ? -1 : 1;
        } else {
            size_t n = std::min(a.digits.size(), b.digits.size());
            int c = std::memcmp(a.digits.data(), b.digits.data(), n);
            if (c != 0) mag = c < 0 ? -1 : 1;
            else mag = a.digits.size() == b.digits.size() ? 0 : (a.digits.size() < b.digits.size() ? -1 : 1);
        }
    }
    return sa < 0 ? -mag : mag;
}

int cmp_int(bool an, std::string_view ad, bool bn, std::string_view bd) {
    if (an != bn) return an ? -1 : 1;
    int mag;
    if (ad.size() != bd.size()) mag = ad.size() < bd.size() ? -1 : 1;
    else {
        int c = std::memcmp(ad.data(), bd.data(), ad.size());
        mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return an ? -mag : mag;
}

bool parse_int_text(std::string_view v, bool& neg, std::string_view& digits, std::string& scratch) {
    std::string_view s = core::trim_space(v);
    size_t i = 0;
    neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        i = 1;
    }
    if (i >= s.size() || !is_digit(s[i])) return false;
    std::string_view body = s.substr(i);
    if (body.find('_') == std::string_view::npos) {
        for (char c : body)
            if (!is_digit(c)) return false;
        digits = body;
    } else {
        scratch.clear();
        bool bad = false;
        size_t used = core::digit_run(s, i, scratch, bad);
        if (bad || i + used != s.size()) return false;
        digits = scratch;
    }
    size_t z = 0;
    while (z + 1 < digits.size() && digits[z] == '0') ++z;
    digits = digits.substr(z);
    if (digits == "0") neg = false;
    return true;
}

}  // namespace qh7::qcol
