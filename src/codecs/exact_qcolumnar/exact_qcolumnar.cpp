#include "exact_qcolumnar.hpp"
#include <condition_variable>
#include <deque>
#include <mutex>
#include "qcol_internal.hpp"
#include <lzma.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <exception>
#include <limits>
#include <locale.h>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/lines.hpp"
#include "common/cancel.hpp"
#include "common/stop.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"
#include <zstd.h>

namespace qh7::qcol {

// ===== cell tests =========================================================================

std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

bool is_space(unsigned char c) { return core::is_space(c); }

using core::same_word;

static inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

static locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

static double double_of_clean(const std::string& clean, bool& ok) {
    double out = 0;
    ok = true;
    auto r = std::from_chars(clean.data(), clean.data() + clean.size(), out);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow to an infinity or underflow towards zero: the C library rounds both.
        out = strtod_l(clean.c_str(), nullptr, c_locale());
    } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
        ok = false;
    }
    return out;
}

std::optional<double> parse_float(std::string_view v) {
    std::string clean;
    char word;
    bool neg;
    if (!core::scan_number(v, clean, word, neg)) return std::nullopt;
    if (word == 'i')
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (word == 'n') {
        double n = std::numeric_limits<double>::quiet_NaN();
        return neg ? std::copysign(n, -1.0) : n;
    }
    bool ok;
    double out = double_of_clean(clean, ok);
    if (!ok) return std::nullopt;
    return out;
}

// ---- exact decimals -------------------------------------------------------------------------

double double_of(const Decimal& d) {
    if (d.kind == Decimal::NAN_) return std::numeric_limits<double>::quiet_NaN();
    if (d.kind == Decimal::INF) return d.neg ? -HUGE_VAL : HUGE_VAL;
    if (d.digits.empty()) return 0.0;
    int64_t top = d.exp + int64_t(d.digits.size());
    if (top > 400) return d.neg ? -HUGE_VAL : HUGE_VAL;
    if (top < -400) return d.neg ? -0.0 : 0.0;
    std::string t = (d.neg ? "-" : "") + d.digits + "e" + std::to_string(d.exp);
    bool ok;
    return double_of_clean(t, ok);
}

bool is_canonical_int(std::string_view v) { return core::canonical_int(v); }

std::optional<BigInt> parse_int(std::string_view v) {
    bool neg;
    std::string_view d;
    std::string scratch;
    if (!parse_int_text(v, neg, d, scratch)) return std::nullopt;
    BigInt b;
    b.neg = neg;
    b.digits = std::string(d);
    return b;
}

BigInt big_from_i128(i128 v) {
    BigInt b;
    b.neg = v < 0;
    u128 m = v < 0 ? u128(-(v + 1)) + 1 : u128(v);
    std::string d;
    do {
        d.push_back(char('0' + int(m % 10)));
        m /= 10;
    } while (m);
    std::reverse(d.begin(), d.end());
    b.digits = d;
    return b;
}

// Canonical integer text -> (neg, digits) with "-0" as zero.
static void canon_parts(std::string_view v, bool& neg, std::string_view& d) {
    neg = !v.empty() && v[0] == '-';
    d = neg ? v.substr(1) : v;
    if (d == "0") neg = false;
}

// -2^69 <= v < 2^69 for a canonical integer text: the values whose zigzag varint fits the
// ten bytes the index reader takes.
static bool fits_zone(std::string_view v) {
    bool neg;
    std::string_view d;
    canon_parts(v, neg, d);
    static const std::string_view lim = "590295810358705651712";  // 2^69
    int c = cmp_int(false, d, false, lim);
    return neg ? c <= 0 : c < 0;
}

// ===== splitting ============================================================================

void split_naive(std::string_view line, std::string_view delim, std::vector<std::string_view>& out) {
    out.clear();
    if (delim.empty()) throw ValueError("empty separator");
    size_t f = 0;
    if (delim.size() == 1) {
        const char d = delim[0];
        const char* base = line.data();
        const char* p = base;
        const char* end = base + line.size();
        while (true) {
            const char* q = static_cast<const char*>(std::memchr(p, d, size_t(end - p)));
            if (!q) break;
            out.emplace_back(p, size_t(q - p));
            p = q + 1;
        }
        out.emplace_back(p, size_t(end - p));
        return;
    }
    while (true) {
        size_t q = line.find(delim, f);
        if (q == std::string_view::npos) break;
        out.push_back(line.substr(f, q - f));
        f = q + delim.size();
    }
    out.push_back(line.substr(f));
}

void split_quote_aware(std::string_view line, std::string_view delim, std::vector<std::string_view>& out) {
    if (delim.empty()) throw ValueError("empty separator");
    core::split_fields(line, delim, out);
}

size_t count_fields(std::string_view line, std::string_view delim, bool quote_aware) {
    thread_local std::vector<std::string_view> tmp;
    if (quote_aware) split_quote_aware(line, delim, tmp);
    else split_naive(line, delim, tmp);
    return tmp.size();
}

bool opens_quote(std::string_view text, std::string_view delim, bool start) {
    const size_t L = delim.size();
    for (size_t p = 0; p < text.size();) {
        const void* q = std::memchr(text.data() + p, '"', text.size() - p);
        if (!q) return false;
        size_t at = size_t(static_cast<const char*>(q) - text.data());
        if (at == 0 ? start
                    : text[at - 1] == '\n' || (L && at >= L && text.compare(at - L, L, delim) == 0))
            return true;
        p = at + 1;
    }
    return false;
}

void split_line(std::string_view line, std::string_view delim, bool qa, std::vector<std::string_view>& out) {
    if (qa) split_quote_aware(line, delim, out);
    else split_naive(line, delim, out);
}

// ===== typing and zone maps ===================================================================

void ColTyper::add(std::string_view cell, bool last) {
    if (n_ == 0) {
        bool ci = is_canonical_int(cell);
        first_intfit_ = ci && fits_zone(cell);
        first_fl_ = ci || as_float(cell).has_value();
        // A first cell that may stand as a header label must still not make the zone maps
        // disagree with the integer row test: an integer that the zone map cannot hold, or
        // one that reads as an integer without being canonical, rules out T_INT.
        bool neg;
        std::string_view d;
        std::string scratch;
        if (ci) first_blocks_int_ = !first_intfit_;
        else first_blocks_int_ = parse_int_text(cell, neg, d, scratch);
        // The cell as a query reads it (quotes and a line's "\r" off): when that is a number (a
        // row of a table read without its header, a table's batch appended without one), the
        // type must compare it and its zone map count it. An integer column compares and counts
        // canonical integers only, a decimal one what as_float reads (one layer of quotes off,
        // blanks around).
        if (!first_intfit_) {
            std::string held;
            CellText r = read_cell(cell, last, held);
            Decimal v;
            if (!r.null && csv_number_form(r.text) && parse_decimal(r.text, v) && v.kind == Decimal::FINITE) {
                first_blocks_int_ = true;
                if (!first_fl_) first_blocks_dec_ = true;
            }
        }
    } else if (rest_intfit_ || rest_fl_) {
        bool ci = is_canonical_int(cell);
        if (rest_intfit_ && !(ci && fits_zone(cell))) rest_intfit_ = false;
        if (rest_fl_ && !ci && !as_float(cell).has_value()) rest_fl_ = false;
    }
    ++n_;
}

int ColTyper::type() const {
    if (n_ == 0) return T_TEXT;
    if (n_ == 1) return first_intfit_ ? T_INT : (first_fl_ && !first_blocks_dec_ ? T_DEC : T_TEXT);
    if (rest_intfit_ && !first_blocks_int_) return T_INT;
    if (rest_fl_ && !first_blocks_dec_) return T_DEC;
    return T_TEXT;
}

int col_type(const std::vector<std::string_view>& vals) {
    ColTyper t;
    for (auto v : vals) t.add(v);
    return t.type();
}

// Zigzag varint of a decimal integer of any size.
static void put_big_zigzag(std::string& out, bool neg, std::string_view d) {
    if (d.size() <= 38) {
        u128 m = 0;
        for (char c : d) m = m * 10 + u128(c - '0');
        u128 z = neg ? m * 2 - 1 : m * 2;
        put_varint128(out, z);
        return;
    }
    std::vector<uint32_t> limbs;  // little-endian base 2^32
    for (char c : d) {
        uint64_t carry = uint64_t(c - '0');
        for (auto& l : limbs) {
            uint64_t x = uint64_t(l) * 10 + carry;
            l = uint32_t(x);
            carry = x >> 32;
        }
        if (carry) limbs.push_back(uint32_t(carry));
    }
    // times two
    uint32_t carry = 0;
    for (auto& l : limbs) {
        uint32_t nc = l >> 31;
        l = (l << 1) | carry;
        carry = nc;
    }
    if (carry) limbs.push_back(carry);
    if (neg) {  // minus one (the value is at least 2, no borrow out)
        for (auto& l : limbs) {
            if (l) {
                --l;
                break;
            }
            l = 0xFFFFFFFFu;
        }
    }
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    // emit seven bits at a time
    size_t bits = limbs.size() * 32;
    auto bit = [&](size_t i) -> unsigned { return (limbs[i / 32] >> (i % 32)) & 1u; };
    size_t top = bits;
    while (top > 0 && !bit(top - 1)) --top;
    size_t pos = 0;
    while (true) {
        unsigned b = 0;
        for (unsigned k = 0; k < 7; ++k)
            if (pos + k < top && bit(pos + k)) b |= 1u << k;
        pos += 7;
        if (pos < top) out.push_back(char(b | 0x80));
        else {
            out.push_back(char(b));
            break;
        }
    }
}

static void put_f64(std::string& out, double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    for (int i = 0; i < 8; ++i) out.push_back(char((u >> (8 * i)) & 0xFF));
}

void encode_zonemap(int coltype, const std::vector<std::string_view>& vals, std::string& out) {
    if (coltype == T_INT) {
        bool any = false, mnn = false, mxn = false;
        std::string_view mnd, mxd;
        for (auto v : vals) {
            if (!is_canonical_int(v)) continue;
            bool n;
            std::string_view d;
            canon_parts(v, n, d);
            if (!any) {
                mnn = mxn = n;
                mnd = mxd = d;
                any = true;
                continue;
            }
            if (cmp_int(n, d, mnn, mnd) < 0) mnn = n, mnd = d;
            if (cmp_int(n, d, mxn, mxd) > 0) mxn = n, mxd = d;
        }
        if (!any) {
            out.push_back(0);
            out.push_back(0);
            return;
        }
        put_big_zigzag(out, mnn, mnd);
        put_big_zigzag(out, mxn, mxd);
    } else if (coltype == T_DEC) {
        bool any = false;
        double mn = 0.0, mx = 0.0;
        for (auto v : vals) {
            auto f = as_float(v);
            if (!f) continue;
            if (!any) {
                mn = mx = *f;
                any = true;
                continue;
            }
            if (*f < mn) mn = *f;
            if (*f > mx) mx = *f;
        }
        put_f64(out, mn);
        put_f64(out, mx);
    }
}


// ===== bloom filters ============================================================================

uint64_t fnv1a(std::string_view data, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char b : data) h = (h ^ b) * FNV_PRIME;
    return h;
}

void bloom_hashes(std::string_view value, u128 m, uint64_t out[BLOOM_K]) {
    if (m == 0) throw ZeroDivisionError("integer modulo by zero");
    uint64_t h1 = fnv1a(value, FNV_OFFSET);
    uint64_t h2 = fnv1a(value, FNV_PRIME) | 1;
    for (int i = 0; i < BLOOM_K; ++i) out[i] = uint64_t(u128(uint64_t(h1 + uint64_t(i) * h2)) % m);
}

u128 bloom_m(u128 n) {
    u128 x = n * 12;
    if (x < 64) x = 64;
    return (x + 7) / 8 * 8;
}

std::string bloom_build(const std::vector<std::string_view>& distinct, u128 m) {
    if (m / 8 > u128(std::numeric_limits<uint32_t>::max()) * 8) throw OverflowError("bloom filter too large");
    std::string bits(size_t(m / 8), '\0');
    uint64_t pos[BLOOM_K];
    for (auto t : distinct) {
        bloom_hashes(t, m, pos);
        for (uint64_t p : pos) {
            if (p / 8 >= bits.size()) throw IndexError("bytearray index out of range");
            bits[p / 8] = char(uint8_t(bits[p / 8]) | (1u << (p % 8)));
        }
    }
    return bits;
}

bool bloom_maybe(std::string_view bits, u128 m, std::string_view value) {
    uint64_t pos[BLOOM_K];
    bloom_hashes(value, m, pos);
    for (uint64_t p : pos) {
        if (p / 8 >= bits.size()) throw IndexError("index out of range");
        if (!(uint8_t(bits[p / 8]) & (1u << (p % 8)))) return false;
    }
    return true;
}

bool block_bloom(const std::vector<std::string_view>& cells, u128& m, std::string& bits) {
    if (cells.empty()) return false;
    std::unordered_set<std::string_view> seen;
    seen.reserve(cells.size() * 2);
    std::vector<std::string_view> distinct;
    for (auto c : cells)
        if (seen.insert(c).second) distinct.push_back(c);
    size_t d = distinct.size();
    if (d < 32 || 0.4 * double(cells.size()) > double(d)) return false;
    m = bloom_m(d);
    bits = bloom_build(distinct, m);
    return true;
}

std::vector<BloomFilter> parse_bloom_stream(std::string_view blob) {
    std::vector<BloomFilter> out;
    if (blob.empty()) return out;
    size_t p = 0;
    u128 count = get_varint(blob, p);
    for (u128 k = 0; k < count; ++k) {
        BloomFilter f;
        f.g = get_varint(blob, p);
        f.c = get_varint(blob, p);
        f.m = get_varint(blob, p);
        u128 want = f.m / 8;
        size_t have = blob.size() - p;
        size_t take = want < u128(have) ? size_t(want) : have;
        f.bits.assign(blob.substr(p, take));
        p += take;
        out.push_back(std::move(f));
    }
    return out;
}

// ===== blocks ==================================================================================

namespace {
// Every .xz stream holds at least 32 bytes (header, empty index, footer), and one of data that
// is not empty at least 60 (a block header, the smallest LZMA2 chunk, the check and an index
// record besides): a zstd frame shorter than that wins the best-of choice without the xz form.
bool zstd_surely_smaller(size_t zs, size_t raw_size) { return zs < (raw_size ? 60u : 32u); }

// Whether a block made as two forms is stored as its zstd frame (`ok`: it was made, `zs` bytes)
// rather than its xz block (`xz_block` bytes, tag included): strictly shorter with its tag, as
// best_of chooses; on a tie the xz form stays.
bool zstd_form_wins(bool ok, size_t zs, size_t raw_size, size_t xz_block) {
    return ok && (zstd_surely_smaller(zs, raw_size) || zs + 1 < xz_block);
}

// The encoder contexts of one call, kept from one block to the next: a block takes one and puts
// it back, so their tables are allocated once for each block that runs at the same time. (The
// xz encoder writes its whole hash table up front for all but the smallest blocks anyway, so
// keeping it spares the page faults of a fresh one; a small block still gets a fresh table,
// of which it only touches the part it reaches.)
struct Coders {
    zstd::Compressor zs;
    xz::Compressor xz;
};
class CoderPool {
public:
    std::unique_ptr<Coders> take() {
        std::lock_guard<std::mutex> g(mu_);
        if (idle_.empty()) return std::make_unique<Coders>();
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
    }
    void give(std::unique_ptr<Coders> c) {
        std::lock_guard<std::mutex> g(mu_);
        idle_.push_back(std::move(c));
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<Coders>> idle_;
};

std::string best_of(std::string_view raw, uint32_t xz_preset, Coders& c) {
    std::string z;
    bool z_ok = false;
    try {
        z = c.zs.compress_checked(raw, 19);
        z_ok = true;
    } catch (const std::exception&) {
        // best-of mode keeps the xz form when zstd cannot help
    }
    std::string best;
    if (z_ok && zstd_surely_smaller(z.size(), raw.size())) {
        best.assign(1, char(B_BLK_ZSTD));
        best += z;
        return best;
    }
    best.assign(1, char(B_BLK_XZ));
    best += c.xz.compress(raw, xz_preset);
    if (z_ok && z.size() + 1 < best.size()) {
        best.assign(1, char(B_BLK_ZSTD));
        best += z;
    }
    return best;
}
}  // namespace

std::string block_compress(std::string_view raw, uint32_t xz_preset, bool zstd_only) {
    if (zstd_only) {
        std::string out(1, char(B_BLK_ZSTD));
        out += zstd::Compressor().compress_checked(raw, 19);
        return out;
    }
    Coders c;
    return best_of(raw, xz_preset, c);
}

[[noreturn]] void corrupt(const char* kind) {
    throw ValueError(std::string("corrupt qcolumnar block (") + kind + ")");
}

namespace {
struct LzmaStream {
    lzma_stream s = LZMA_STREAM_INIT;
    ~LzmaStream() { lzma_end(&s); }
};
using core::Filler;
}  // namespace

// First xz (or legacy .lzma) stream of the body; bytes after its end are ignored.
static size_t xz_block(std::string_view body, BlockSink& sink, uint64_t limit) {
    LzmaStream st;
    lzma_ret r = lzma_auto_decoder(&st.s, UINT64_MAX, 0);
    if (r == LZMA_MEM_ERROR) corrupt("MemoryError");
    if (r != LZMA_OK) corrupt("LZMAError");
    st.s.next_in = reinterpret_cast<const uint8_t*>(body.data());
    st.s.avail_in = body.size();
    Filler f{sink, limit + 1, std::max<size_t>(size_t(1) << 16, std::min<size_t>(body.size() * 4, size_t(64) << 20))};
    while (true) {
        if (f.size == f.room && !f.more()) {
            if (f.nomem) corrupt("MemoryError");
            break;
        }
        st.s.next_out = reinterpret_cast<uint8_t*>(f.buf + f.size);
        st.s.avail_out = f.room - f.size;
        r = lzma_code(&st.s, LZMA_FINISH);
        f.size = f.room - st.s.avail_out;
        if (r == LZMA_STREAM_END) break;
        if (r == LZMA_OK) continue;
        if (r == LZMA_BUF_ERROR) {
            if (st.s.avail_out == 0) continue;  // room ran out exactly: go on
            corrupt("EOFError");                // the body stops before the end of its stream
        }
        if (r == LZMA_MEM_ERROR) corrupt("MemoryError");
        corrupt("LZMAError");
    }
    return f.size;
}

static size_t zstd_block(std::string_view body, BlockSink& sink, uint64_t limit) {
    size_t n;
    switch (core::zstd_into(body, sink, limit, n)) {
        case core::Block::Ok: return n;
        case core::Block::NoMemory: corrupt("MemoryError");
        case core::Block::Cut: corrupt("EOFError");
        default: throw ValueError("corrupt zstd block");
    }
}

size_t block_decompress_into(std::string_view blk, BlockSink& sink, uint64_t limit, const char* over) {
    qh7::stop::check();
    if (blk.empty()) throw ValueError("empty qcolumnar block");
    unsigned tag = uint8_t(blk[0]);
    std::string_view body = blk.substr(1);
    limit = std::min(limit, MAX_BLOCK_OUT);
    const char* what = tag == B_BLK_XZ ? "xz block exceeds decode ceiling" : "zstd block exceeds decode ceiling";
    size_t n;
    try {
        if (tag == B_BLK_XZ) n = xz_block(body, sink, limit);
        else if (tag == B_BLK_ZSTD) n = zstd_block(body, sink, limit);
        else throw ValueError("unknown qcolumnar block codec " + std::to_string(tag));
    } catch (const std::bad_alloc&) {
        corrupt("MemoryError");
    }
    if (n > limit) throw ValueError(limit < MAX_BLOCK_OUT && over ? over : what);
    return n;
}

bool block_first_line(std::string_view prefix, std::string& line, uint64_t limit) {
    if (prefix.empty()) return false;
    const unsigned tag = uint8_t(prefix[0]);
    std::string_view body = prefix.substr(1);
    std::string out;
    char buf[16384];
    // true once the line is settled: at its "\n", or at the end of the payload
    auto settle = [&](size_t from, bool end) {
        size_t nl = out.find('\n', from);
        if (nl == std::string::npos && !end) return false;
        line.assign(out, 0, nl == std::string::npos ? out.size() : nl);
        return true;
    };
    if (tag == B_BLK_XZ) {
        LzmaStream st;
        if (lzma_auto_decoder(&st.s, UINT64_MAX, 0) != LZMA_OK) return false;
        st.s.next_in = reinterpret_cast<const uint8_t*>(body.data());
        st.s.avail_in = body.size();
        while (true) {
            st.s.next_out = reinterpret_cast<uint8_t*>(buf);
            st.s.avail_out = sizeof buf;
            lzma_ret r = lzma_code(&st.s, LZMA_RUN);
            const size_t from = out.size();
            out.append(buf, sizeof buf - st.s.avail_out);
            if (r != LZMA_OK && r != LZMA_STREAM_END) return false;  // more bytes, or the whole block's errors
            if (settle(from, r == LZMA_STREAM_END)) return true;
            if (out.size() > limit) return false;
            if (st.s.avail_in == 0 && st.s.avail_out != 0) return false;  // the prefix is used up
        }
    }
    if (tag != B_BLK_ZSTD) return false;
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (!d) return false;
    struct Free {
        ZSTD_DCtx* d;
        ~Free() { ZSTD_freeDCtx(d); }
    } own{d};
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    while (true) {
        ZSTD_outBuffer ob{buf, sizeof buf, 0};
        size_t ret = ZSTD_decompressStream(d, &ob, &in);
        if (ZSTD_isError(ret)) return false;
        const size_t from = out.size();
        out.append(buf, ob.pos);
        if (settle(from, ret == 0)) return true;
        if (out.size() > limit) return false;
        if (in.pos == in.size && ob.pos < ob.size) return false;
    }
}

std::string block_decompress(std::string_view blk, uint64_t limit, const char* over) {
    StringSink sk;
    size_t n = block_decompress_into(blk, sk, limit, over);
    sk.s.resize(n);
    return std::move(sk.s);
}

long encode_pool_size(long workers, u128 nblocks, size_t bytes) {
    if (workers < 2 || nblocks < 2) return 1;
    // About 32 KiB of input for each thread: below that a block's encode is shorter than
    // starting a thread for it. (An encoder's tables follow its block's size, so a thread costs
    // memory in proportion to the blocks it holds, whatever their number.)
    const size_t PER_THREAD = size_t(32) << 10;
    size_t by_bytes = bytes / PER_THREAD;
    if (nblocks < 32 && by_bytes < 2) return 1;
    long w = workers;
    if (nblocks < 32) w = std::min<long>(w, long(std::min<size_t>(by_bytes, size_t(workers))));
    return std::max<long>(w, 2);
}

// `body` on `nt` threads, this one among them, until every one has returned (on fewer when no
// more can be started: the ones that started and this one finish the work).
template <class Body>
void on_threads(size_t nt, Body& body) {
    std::vector<std::thread> ts;
    ts.reserve(nt > 0 ? nt - 1 : 0);
    try {
        for (size_t w = 1; w < nt; ++w) ts.emplace_back(body);
    } catch (...) {
    }
    body();
    for (auto& t : ts) t.join();
}

void run_indexed(size_t n, long workers, const std::function<void(size_t)>& f) {
    if (workers <= 1 || n <= 1) {
        for (size_t i = 0; i < n; ++i) {
            qh7::stop::check();
            f(i);
        }
        return;
    }
    size_t nt = std::min<size_t>(size_t(workers), n);
    std::atomic<size_t> next{0};
    std::atomic<size_t> fail_at{SIZE_MAX};
    std::vector<std::exception_ptr> errs(n);
    auto body = [&] {
        while (true) {
            size_t i = next.fetch_add(1);
            if (i >= n) return;
            if (i > fail_at.load()) continue;  // a lower index failed already
            try {
                qh7::stop::check();
                f(i);
            } catch (...) {
                errs[i] = std::current_exception();
                size_t cur = fail_at.load();
                while (i < cur && !fail_at.compare_exchange_weak(cur, i)) {
                }
            }
        }
    };
    on_threads(nt, body);
    size_t fa = fail_at.load();
    if (fa != SIZE_MAX) std::rethrow_exception(errs[fa]);
}

namespace {
// compress_many of an encode that is wanted only below a size (`limit.bound`): the same blocks,
// made in an order that leaves the most work undone when the bound is passed. A block's xz
// form is a few times cheaper than its zstd form and bounds what the block adds (the best of
// the two is never longer), so all xz forms come first. Then the zstd forms, of the blocks that
// add the most bytes for their work first, each started only while the blocks made and the xz
// forms of those under way stay within the bound (else once one of them ends); once the blocks
// made pass it, what is under way is given up. Until the bound is known no zstd form starts,
// but for one block longer than all the rest of the work shared among the threads; while xz
// forms are under way, zstd forms start beside them only where the blocks look like staying
// within the bound. None of this changes a block: an encode that stays within the bound makes
// every block exactly as block_compress makes it.
std::vector<std::string> compress_bounded(const std::vector<std::string_view>& payloads, uint32_t preset,
                                          long workers, BlockLimit& limit) {
    const size_t n = payloads.size();
    const TrialBound& tb = *limit.bound;
    std::vector<std::string> out(n), zs(n);
    std::vector<char> zs_ok(n, 0);
    std::vector<std::exception_ptr> errs(n);  // by payload: the lowest one reaches the caller
    std::exception_ptr loose;                 // a stop seen while no block was under way
    CoderPool pool;
    // raised once the blocks passed the bound (or a stop came): the forms under way are given up
    std::atomic<bool> quit{limit.over()};
    bool over = quit.load();

    std::mutex mu;
    std::condition_variable cv;
    // all below under `mu`
    std::vector<size_t> by_size(n);  // the largest payloads first: the last of them sets the time
    for (size_t i = 0; i < n; ++i) by_size[i] = i;
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](size_t a, size_t b) { return payloads[a].size() > payloads[b].size(); });
    size_t xz_next = 0;                    // in by_size
    std::vector<char> xz_done(n, 0), zs_started(n, 0), zs_done(n, 0);
    size_t xz_missing = n;                 // blocks whose xz form is not made yet
    size_t upper = 0;                      // the xz forms of the blocks not counted as made yet
    // What the zstd forms under way are guessed to add: their xz forms (a block adds no more),
    // or, for one whose xz form is not made yet, its input at the ratio of the xz forms made.
    double guess = 0;
    std::vector<double> guessed(n, 0.0);
    size_t zs_left = n;                    // blocks whose zstd form is not started yet
    bool unbounded = false;                // the bound cannot be passed any more: no more waiting
    bool early = false;                    // a zstd form started before the bound was known is under way
    const size_t nt = std::max<size_t>(1, std::min<size_t>(size_t(std::max<long>(workers, 1)), 2 * n));

    // The most the blocks may add before the bound is passed, and whether it is known yet.
    auto bound_now = [&](size_t& b) {
        if (tb.settled.load(std::memory_order_acquire)) {
            b = tb.above.load(std::memory_order_acquire);
            return true;
        }
        if (!tb.held.load(std::memory_order_acquire)) return false;
        b = tb.hold.load(std::memory_order_acquire);  // what `above` becomes, if it changes
        return true;
    };
    auto xz_may_start = [&] {
        if (tb.settled.load(std::memory_order_acquire)) return true;
        return tb.held.load(std::memory_order_acquire) ? limit.made.load() <= tb.hold.load()
                                                       : !tb.wait_first.load(std::memory_order_relaxed);
    };
    // The block whose zstd form starts next, or n for none now; `g` what it is guessed to add.
    auto next_zstd = [&](double& g, bool& spec) -> size_t {
        size_t b = SIZE_MAX;
        g = 0;
        spec = false;
        const size_t made = limit.made.load();
        if (!unbounded) {
            if (!bound_now(b)) {
                // The bound is still to come. One block alone may take longer than all the rest
                // of the work shared among the threads: its zstd form starts now (only it), so
                // that the encode, should it be wanted, does not wait for it at the end.
                if (early) return n;
                size_t left = 0, top = n;
                for (size_t i : by_size)
                    if (!zs_started[i]) {
                        if (top == n) top = i;
                        left += payloads[i].size();
                    }
                if (top == n || payloads[top].size() * nt <= left) return n;
                spec = true;
                return top;
            }
            if (b == SIZE_MAX || (xz_missing == 0 && made + upper <= b)) unbounded = true;
            else if (!tb.settled.load(std::memory_order_acquire) && made > b) return n;  // wait for the answer
        }
        auto longest = [&] {
            for (size_t i : by_size)
                if (!zs_started[i]) return i;
            return n;
        };
        // nothing is given up any more: the longest work first, as the unbounded encode does
        if (unbounded) return longest();
        if (xz_missing > 0) {
            // Some xz forms are still under way, and nothing else is left to start: a zstd form
            // starts beside them only where the blocks look like staying within the bound (the
            // forms not made yet guessed at the ratio of those made), the longest first.
            size_t xz_bytes = 0, xz_in = 0, in_left = 0;
            for (size_t i = 0; i < n; ++i) {
                if (xz_done[i]) xz_bytes += out[i].size(), xz_in += payloads[i].size();
                else in_left += payloads[i].size();
            }
            if (xz_in == 0) return n;
            const double ratio = double(xz_bytes) / double(xz_in);
            if (double(made) + double(upper) + double(in_left) * ratio > double(b)) return n;
            const size_t i = longest();
            if (i < n) g = xz_done[i] ? double(out[i].size()) : double(payloads[i].size()) * ratio;
            return i;
        }
        // The bytes a block adds for its work: the most first, so that the fewest zstd forms
        // are made before the bound is passed.
        size_t best = n;
        auto denser = [&](size_t x, size_t y) {  // x adds more bytes for the work than y
            const double dx = double(out[x].size()) * double(std::max<size_t>(payloads[y].size(), 1));
            const double dy = double(out[y].size()) * double(std::max<size_t>(payloads[x].size(), 1));
            return dx != dy ? dx > dy : out[x].size() > out[y].size();
        };
        for (size_t i = 0; i < n; ++i)
            if (!zs_started[i] && (best == n || denser(i, best))) best = i;
        if (best == n) return n;
        if (double(made) + guess > double(b)) return n;  // those under way likely pass it
        g = double(out[best].size());
        return best;
    };
    auto zstd_wins = [&](size_t i) {
        return zstd_form_wins(zs_ok[i], zs[i].size(), payloads[i].size(), out[i].size());
    };

    auto body = [&] {
        std::unique_lock<std::mutex> lk(mu);
        while (true) {
            if (!over && limit.over()) over = true;
            if (over || stop::requested()) {
                quit.store(true, std::memory_order_relaxed);
                cv.notify_all();
                if (over) return;
                try {
                    stop::check();
                } catch (...) {
                    if (!loose) loose = std::current_exception();
                }
                return;
            }
            size_t i = n;
            bool xz = false;
            double g = 0;
            bool spec = false;
            if (xz_next < n && (unbounded || xz_may_start())) {
                const size_t z = unbounded ? next_zstd(g, spec) : n;
                if (z < n && payloads[z].size() >= payloads[by_size[xz_next]].size()) i = z;
                else {
                    i = by_size[xz_next++];
                    xz = true;
                }
            } else {
                i = next_zstd(g, spec);
            }
            if (i == n) {
                if (xz_next == n && zs_left == 0) return;  // every form is made or under way elsewhere
                // woken by each block that ends, and now and then for a change of the bound or a stop
                cv.wait_for(lk, std::chrono::milliseconds(5));
                continue;
            }
            if (xz) g = 0;
            else {
                zs_started[i] = 1;
                --zs_left;
                guess += g;
                guessed[i] = g;
                if (spec) early = true;
            }
            lk.unlock();
            std::exception_ptr err;
            bool given_up = false;
            std::string form;
            bool ok = false;
            try {
                stop::check();
                std::unique_ptr<Coders> c = pool.take();
                if (xz) {
                    form.assign(1, char(B_BLK_XZ));
                    form += c->xz.compress(payloads[i], preset, &quit);
                } else {
                    try {
                        form = c->zs.compress_checked(payloads[i], 19, &quit);
                        ok = true;
                    } catch (const std::exception&) {
                        // best-of mode keeps the xz form when zstd cannot help
                    }
                }
                pool.give(std::move(c));
            } catch (const GivenUp&) {
                given_up = true;
            } catch (...) {
                err = std::current_exception();
            }
            lk.lock();
            if (!xz) guess -= guessed[i];
            if (spec) early = false;
            if (err) {
                if (!errs[i]) errs[i] = err;
                if (!zs_started[i]) {  // the call fails: its zstd form is not wanted
                    zs_started[i] = 1;
                    --zs_left;
                }
            } else if (!given_up) {
                bool both;
                if (xz) {
                    out[i].swap(form);
                    xz_done[i] = 1;
                    --xz_missing;
                    both = zs_done[i];
                    if (!both) upper += out[i].size();
                    if (zs_started[i] && !both) {  // the guess for its zstd form under way, now known
                        guess += double(out[i].size()) - guessed[i];
                        guessed[i] = double(out[i].size());
                    }
                } else {
                    zs[i].swap(form);
                    zs_ok[i] = ok;
                    zs_done[i] = 1;
                    both = xz_done[i];
                    if (both) upper -= out[i].size();
                }
                if (both && limit.add(zstd_wins(i) ? 1 + zs[i].size() : out[i].size())) over = true;
            }
            cv.notify_all();
        }
    };
    on_threads(nt, body);
    for (auto& e : errs)
        if (e) std::rethrow_exception(e);
    if (loose) std::rethrow_exception(loose);
    if (over) throw BlocksOver();
    for (size_t i = 0; i < n; ++i)
        if (zstd_wins(i)) {
            out[i].assign(1, char(B_BLK_ZSTD));
            out[i] += zs[i];
        }
    return out;
}
}  // namespace

std::vector<std::string> compress_many(const std::vector<std::string_view>& payloads, uint32_t preset,
                                       long workers, bool zstd_only, BlockLimit* limit) {
    const size_t n = payloads.size();
    std::vector<std::string> out(n);
    CoderPool pool;
    // Past the limit no block is started any more, and the whole call fails.
    std::atomic<bool> over{limit && limit->over()};
    auto finished = [&](size_t bytes) {
        if (limit && limit->add(bytes)) over.store(true, std::memory_order_relaxed);
    };
    if (limit && limit->bound && !zstd_only) return compress_bounded(payloads, preset, workers, *limit);
    if (workers <= 1 || zstd_only) {
        run_indexed(n, workers, [&](size_t i) {
            if (over.load(std::memory_order_relaxed)) return;
            if (limit && !limit->admit()) {
                over.store(true, std::memory_order_relaxed);
                return;
            }
            std::unique_ptr<Coders> c = pool.take();
            if (zstd_only) {
                out[i].assign(1, char(B_BLK_ZSTD));
                out[i] += c->zs.compress_checked(payloads[i], 19);
            } else {
                out[i] = best_of(payloads[i], preset, *c);
            }
            pool.give(std::move(c));
            finished(out[i].size());
        });
        if (over.load()) throw BlocksOver();
        return out;
    }
    // Best-of mode on a pool: a small block is one task (its zstd form often wins before its
    // xz form is needed); the xz and zstd forms of a larger block are separate tasks, put
    // together exactly as block_compress does.
    // The largest blocks start first: the last of them sets the time.
    const size_t SMALL = 16u << 10;
    std::vector<size_t> big;
    for (size_t i = 0; i < n; ++i)
        if (payloads[i].size() >= SMALL) big.push_back(i);
    std::stable_sort(big.begin(), big.end(), [&](size_t a, size_t b) { return payloads[a].size() > payloads[b].size(); });
    std::vector<size_t> small;
    for (size_t i = 0; i < n; ++i)
        if (payloads[i].size() < SMALL) small.push_back(i);
    std::vector<std::string> zs(n);
    std::vector<char> zs_ok(n, 0);
    // A failure is kept by its payload, so the one that reaches the caller is the lowest
    // failing payload's whatever order the tasks ran in.
    std::vector<std::exception_ptr> errs(n);
    std::mutex err_mu;
    // the two forms of a larger block: the one that ends second counts the block as made
    std::unique_ptr<std::atomic<int>[]> forms(new std::atomic<int>[n]);
    for (size_t i = 0; i < n; ++i) forms[i].store(0, std::memory_order_relaxed);
    auto zstd_wins = [&](size_t i) {
        return zstd_form_wins(zs_ok[i], zs[i].size(), payloads[i].size(), out[i].size());
    };
    run_indexed(2 * big.size() + small.size(), workers, [&](size_t t) {
        if (over.load(std::memory_order_relaxed)) return;
        if (limit && !limit->admit()) {
            over.store(true, std::memory_order_relaxed);
            return;
        }
        const size_t i = t >= 2 * big.size() ? small[t - 2 * big.size()] : big[t / 2];
        try {
            std::unique_ptr<Coders> c = pool.take();
            if (t >= 2 * big.size()) {
                out[i] = best_of(payloads[i], preset, *c);
            } else if (t % 2 == 0) {
                out[i].assign(1, char(B_BLK_XZ));
                out[i] += c->xz.compress(payloads[i], preset);
            } else {
                try {
                    zs[i] = c->zs.compress_checked(payloads[i], 19);
                    zs_ok[i] = 1;
                } catch (const std::exception&) {
                }
            }
            pool.give(std::move(c));
            if (limit) {
                if (t >= 2 * big.size()) finished(out[i].size());
                else if (forms[i].fetch_add(1, std::memory_order_acq_rel) == 1)
                    finished(zstd_wins(i) ? 1 + zs[i].size() : out[i].size());
            }
        } catch (...) {
            std::lock_guard<std::mutex> g(err_mu);
            if (!errs[i]) errs[i] = std::current_exception();
        }
    });
    for (auto& e : errs)
        if (e) std::rethrow_exception(e);
    if (over.load()) throw BlocksOver();
    for (size_t i : big)
        if (zstd_wins(i)) {
            out[i].assign(1, char(B_BLK_ZSTD));
            out[i] += zs[i];
        }
    return out;
}

struct BlockStream::Impl {
    struct Group {
        std::vector<std::string> payloads, out, zs;
        std::vector<char> zs_ok;
        std::vector<size_t> big;  // columns whose xz and zstd forms are made apart
        size_t left = 0, bytes = 0;
        // the failure of the lowest task (numbered as compress_many numbers them)
        size_t fail_at = SIZE_MAX;
        std::exception_ptr err;
    };
    struct Task {
        Group* g;
        size_t col;
        int kind;      // 0 xz form, 1 zstd form, 2 best of both (a small block)
        size_t order;  // its number in compress_many
    };
    uint32_t preset;
    mutable std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<Task> queue;
    std::deque<std::unique_ptr<Group>> groups;
    size_t bytes = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
    std::unique_ptr<Coders> helper;  // the tables of the caller's thread, while it helps

    void run(Task t, Coders& c) {
        Group& g = *t.g;
        std::exception_ptr err;
        try {
            qh7::stop::check();
            std::string_view p = g.payloads[t.col];
            if (t.kind == 0) {
                std::string o(1, char(B_BLK_XZ));
                o += c.xz.compress(p, preset);
                g.out[t.col].swap(o);
            } else if (t.kind == 1) {
                try {
                    g.zs[t.col] = c.zs.compress_checked(p, 19);
                    g.zs_ok[t.col] = 1;
                } catch (const std::exception&) {
                }
            } else {
                g.out[t.col] = best_of(p, preset, c);
            }
        } catch (...) {
            err = std::current_exception();
        }
        std::lock_guard<std::mutex> lk(mu);
        if (err && t.order < g.fail_at) {
            g.fail_at = t.order;
            g.err = err;
        }
        if (--g.left == 0) done_cv.notify_all();
    }
    void worker() {
        Coders c;
        std::unique_lock<std::mutex> lk(mu);
        while (true) {
            work_cv.wait(lk, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            Task t = queue.front();
            queue.pop_front();
            lk.unlock();
            run(t, c);
            lk.lock();
        }
    }
};

BlockStream::BlockStream(uint32_t preset, long workers) : impl_(std::make_unique<Impl>()) {
    impl_->preset = preset;
    // the caller's thread is the last worker: it compresses whenever it waits for a group
    for (long i = 1; i < workers; ++i) {
        try {
            impl_->threads.emplace_back([this] { impl_->worker(); });
        } catch (const std::system_error&) {
            break;  // fewer threads: the caller's thread works through the rest while it waits
        }
    }
}

BlockStream::~BlockStream() {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->stopping = true;
        impl_->queue.clear();
    }
    impl_->work_cv.notify_all();
    for (auto& t : impl_->threads) t.join();
}

void BlockStream::add(std::vector<std::string>&& payloads) {
    // Small blocks are one task each (their zstd form often wins before the xz form is
    // needed); a larger one is two, its xz and its zstd form, as compress_many makes them.
    const size_t SMALL = 16u << 10;
    auto g = std::make_unique<Impl::Group>();
    const size_t n = payloads.size();
    g->payloads = std::move(payloads);
    g->out.resize(n);
    g->zs.resize(n);
    g->zs_ok.assign(n, 0);
    std::vector<size_t> small;
    for (size_t i = 0; i < n; ++i) {
        g->bytes += g->payloads[i].size();
        (g->payloads[i].size() >= SMALL ? g->big : small).push_back(i);
    }
    std::vector<Impl::Task> tasks;
    tasks.reserve(2 * g->big.size() + small.size());
    for (size_t k = 0; k < g->big.size(); ++k) {
        tasks.push_back({g.get(), g->big[k], 0, 2 * k});
        tasks.push_back({g.get(), g->big[k], 1, 2 * k + 1});
    }
    for (size_t k = 0; k < small.size(); ++k) tasks.push_back({g.get(), small[k], 2, 2 * g->big.size() + k});
    std::stable_sort(tasks.begin(), tasks.end(), [&](const Impl::Task& a, const Impl::Task& b) {
        return g->payloads[a.col].size() > g->payloads[b.col].size();
    });
    g->left = tasks.size();
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->bytes += g->bytes;
    for (auto& t : tasks) impl_->queue.push_back(t);
    impl_->groups.push_back(std::move(g));
    impl_->work_cv.notify_all();
}

bool BlockStream::next(std::vector<std::string>& payloads, std::vector<std::string>& blocks, bool wait) {
    std::unique_ptr<Impl::Group> g;
    {
        std::unique_lock<std::mutex> lk(impl_->mu);
        while (true) {
            if (impl_->groups.empty()) return false;
            if (impl_->groups.front()->left == 0) break;
            if (!wait) return false;
            if (!impl_->queue.empty()) {
                Impl::Task t = impl_->queue.front();
                impl_->queue.pop_front();
                lk.unlock();
                if (!impl_->helper) impl_->helper = std::make_unique<Coders>();
                impl_->run(t, *impl_->helper);
                lk.lock();
                continue;
            }
            impl_->done_cv.wait(lk);
        }
        g = std::move(impl_->groups.front());
        impl_->groups.pop_front();
        impl_->bytes -= g->bytes;
    }
    if (g->err) std::rethrow_exception(g->err);
    for (size_t i : g->big)
        if (zstd_form_wins(g->zs_ok[i], g->zs[i].size(), g->payloads[i].size(), g->out[i].size())) {
            g->out[i].assign(1, char(B_BLK_ZSTD));
            g->out[i] += g->zs[i];
        }
    payloads = std::move(g->payloads);
    blocks = std::move(g->out);
    return true;
}

void BlockStream::close() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::stable_sort(impl_->queue.begin(), impl_->queue.end(), [](const Impl::Task& a, const Impl::Task& b) {
        return a.g->payloads[a.col].size() > b.g->payloads[b.col].size();
    });
}

size_t BlockStream::pending_bytes() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->bytes;
}

size_t BlockStream::pending() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->groups.size();
}

// ===== layout ====================================================================================

Meta parse_meta(std::string_view meta) {
    Meta m;
    if (const char* e = core::read_meta(meta, m)) throw ValueError(e);
    return m;
}

std::vector<Entry> parse_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes) {
    std::vector<Entry> out;
    if (const char* e = core::read_index(index, nrg, ncols, coltypes, out)) throw ValueError(e);
    return out;
}

}  // namespace qh7::qcol
