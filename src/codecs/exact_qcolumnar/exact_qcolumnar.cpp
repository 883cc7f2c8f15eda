#include "exact_qcolumnar.hpp"
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>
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
#include "common/xz.hpp"
#include "common/zstd.hpp"

namespace qh7::qcol {

// ===== cell tests =========================================================================

bool is_space(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
}

std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

static std::string_view trim(std::string_view v) {
    size_t a = 0, b = v.size();
    while (a < b && is_space(uint8_t(v[a]))) ++a;
    while (b > a && is_space(uint8_t(v[b - 1]))) --b;
    return v.substr(a, b - a);
}

static bool ieq(std::string_view a, const char* lower) {
    size_t n = std::strlen(lower);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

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

static locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

std::optional<double> parse_float(std::string_view v) {
    std::string_view s = trim(v);
    if (s.empty()) return std::nullopt;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    std::string_view rest = s.substr(i);
    if (ieq(rest, "inf") || ieq(rest, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (ieq(rest, "nan")) {
        double n = std::numeric_limits<double>::quiet_NaN();
        return neg ? std::copysign(n, -1.0) : n;
    }
    std::string clean;
    clean.reserve(s.size() + 1);
    if (neg) clean.push_back('-');
    bool bad = false;
    size_t ip = digit_run(s, i, clean, bad);
    if (bad) return std::nullopt;
    i += ip;
    size_t fp = 0;
    if (i < s.size() && s[i] == '.') {
        clean.push_back('.');
        ++i;
        fp = digit_run(s, i, clean, bad);
        if (bad) return std::nullopt;
        i += fp;
    }
    if (ip == 0 && fp == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean.push_back('e');
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
        size_t ep = digit_run(s, i, clean, bad);
        if (bad || ep == 0) return std::nullopt;
        i += ep;
    }
    if (i != s.size()) return std::nullopt;
    double out = 0;
    auto r = std::from_chars(clean.data(), clean.data() + clean.size(), out);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow to an infinity or underflow towards zero: the C library rounds both.
        out = strtod_l(clean.c_str(), nullptr, c_locale());
    } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
        return std::nullopt;
    }
    return out;
}

bool is_canonical_int(std::string_view v) {
    size_t i = 0;
    if (!v.empty() && v[0] == '-') i = 1;
    if (i >= v.size()) return false;
    if (v[i] == '0') return v.size() == i + 1;
    for (; i < v.size(); ++i)
        if (!is_digit(v[i])) return false;
    return true;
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
    std::string_view s = trim(v);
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
        size_t used = digit_run(s, i, scratch, bad);
        if (bad || i + used != s.size()) return false;
        digits = scratch;
    }
    size_t z = 0;
    while (z + 1 < digits.size() && digits[z] == '0') ++z;
    digits = digits.substr(z);
    if (digits == "0") neg = false;
    return true;
}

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
    out.clear();
    if (delim.empty()) throw ValueError("empty separator");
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

size_t count_fields(std::string_view line, std::string_view delim, bool quote_aware) {
    thread_local std::vector<std::string_view> tmp;
    if (quote_aware) split_quote_aware(line, delim, tmp);
    else split_naive(line, delim, tmp);
    return tmp.size();
}

static inline void split_line(std::string_view line, std::string_view delim, bool qa,
                              std::vector<std::string_view>& out) {
    if (qa) split_quote_aware(line, delim, out);
    else split_naive(line, delim, out);
}

// ===== typing and zone maps ===================================================================

void ColTyper::add(std::string_view cell) {
    if (n_ == 0) {
        bool ci = is_canonical_int(cell);
        first_intfit_ = ci && fits_zone(cell);
        first_fl_ = ci || as_float(cell).has_value();
        // A first cell that may stand as a header label must still not make the zone maps
        // disagree with the integer row test: an integer that the zone map cannot hold, or
        // one that reads as an integer without being canonical, rules out T_INT.
        if (ci) first_blocks_int_ = !first_intfit_;
        else {
            bool neg;
            std::string_view d;
            std::string scratch;
            first_blocks_int_ = parse_int_text(cell, neg, d, scratch);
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
    if (n_ == 1) return first_intfit_ ? T_INT : (first_fl_ ? T_DEC : T_TEXT);
    if (rest_intfit_ && !first_blocks_int_) return T_INT;
    if (rest_fl_) return T_DEC;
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

// Cells of a block payload (the cells joined by "\n").
static void payload_cells(std::string_view p, std::vector<std::string_view>& out) {
    out.clear();
    lines::split(p, '\n', out);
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

std::string block_compress(std::string_view raw, uint32_t xz_preset, bool zstd_only) {
    if (zstd_only) {
        std::string out(1, char(B_BLK_ZSTD));
        out += zstd::compress(raw, 19);
        return out;
    }
    std::string best(1, char(B_BLK_XZ));
    best += xz::compress(raw, xz_preset);
    try {
        std::string z = zstd::compress(raw, 19);
        if (z.size() + 1 < best.size()) {
            best.assign(1, char(B_BLK_ZSTD));
            best += z;
        }
    } catch (const std::exception&) {
        // best-of mode keeps the xz form when zstd cannot help
    }
    return best;
}

[[noreturn]] static void corrupt(const char* kind) {
    throw ValueError(std::string("corrupt qcolumnar block (") + kind + ")");
}

namespace {
struct LzmaStream {
    lzma_stream s = LZMA_STREAM_INIT;
    ~LzmaStream() { lzma_end(&s); }
};
struct DCtx {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ~DCtx() { ZSTD_freeDCtx(d); }
};
}  // namespace

namespace {
// Decoded bytes written straight into the sink's buffer, which grows in steps (never
// from a size the block declares) up to `cap` bytes.
struct Filler {
    BlockSink& sink;
    uint64_t cap;
    size_t chunk;
    char* buf = nullptr;
    size_t size = 0, room = 0;
    // Room for more output after `size`; false once the cap is reached.
    bool more() {
        if (size >= cap) return false;
        size_t want = size_t(std::min<uint64_t>(uint64_t(size) + chunk, cap));
        buf = sink.grow(want);
        room = want;
        if (chunk < (size_t(64) << 20)) chunk *= 2;
        return true;
    }
};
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
        if (f.size == f.room && !f.more()) break;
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
    unsigned long long declared = ZSTD_getFrameContentSize(body.data(), body.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) throw ValueError("corrupt zstd block");
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit) return size_t(limit) + 1;
    DCtx dc;
    if (!dc.d) corrupt("MemoryError");
    // Never trust the declared size for the allocation: start from a bound of the body.
    size_t first = std::max<size_t>(size_t(1) << 16, std::min<size_t>(body.size() * 8, size_t(16) << 20));
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared < first) first = size_t(declared) + 1;
    Filler f{sink, limit + 1, first};
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    size_t ret = 1;
    while (true) {
        if (f.size == f.room && !f.more()) break;
        ZSTD_outBuffer ob{f.buf, f.room, f.size};
        ret = ZSTD_decompressStream(dc.d, &ob, &in);
        bool filled = ob.pos == f.room;
        f.size = ob.pos;
        if (ZSTD_isError(ret)) {
            if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation) corrupt("MemoryError");
            throw ValueError("corrupt zstd block");
        }
        if (in.pos == in.size && !filled) break;  // all input used and the decoder is idle
    }
    if (f.size > limit) return f.size;
    if (ret != 0) corrupt("EOFError");  // the body stops before the end of its frame
    return f.size;
}

size_t block_decompress_into(std::string_view blk, BlockSink& sink, uint64_t limit, const char* over) {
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

namespace {
struct StringSink : BlockSink {
    std::string s;
    char* grow(size_t n) override {
        s.resize(n);
        return s.data();
    }
};
}  // namespace

std::string block_decompress(std::string_view blk, uint64_t limit, const char* over) {
    StringSink sk;
    size_t n = block_decompress_into(blk, sk, limit, over);
    sk.s.resize(n);
    return std::move(sk.s);
}

void run_indexed(size_t n, long workers, const std::function<void(size_t)>& f) {
    if (workers <= 1 || n <= 1) {
        for (size_t i = 0; i < n; ++i) f(i);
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
                f(i);
            } catch (...) {
                errs[i] = std::current_exception();
                size_t cur = fail_at.load();
                while (i < cur && !fail_at.compare_exchange_weak(cur, i)) {
                }
            }
        }
    };
    std::vector<std::thread> ts;
    ts.reserve(nt - 1);
    try {
        for (size_t w = 1; w < nt; ++w) ts.emplace_back(body);
    } catch (...) {
        // fewer threads than asked for: the ones that started and this one finish the work
    }
    body();
    for (auto& t : ts) t.join();
    size_t fa = fail_at.load();
    if (fa != SIZE_MAX) std::rethrow_exception(errs[fa]);
}

std::vector<std::string> compress_many(const std::vector<std::string_view>& payloads, uint32_t preset,
                                       long workers, bool zstd_only) {
    const size_t n = payloads.size();
    std::vector<std::string> out(n);
    if (workers <= 1 || zstd_only) {
        run_indexed(n, workers, [&](size_t i) { out[i] = block_compress(payloads[i], preset, zstd_only); });
        return out;
    }
    // Best-of mode on a pool: the xz and zstd forms of every block are separate tasks, put
    // together exactly as block_compress does.
    std::vector<std::string> zs(n);
    std::vector<char> zs_ok(n, 0);
    run_indexed(2 * n, workers, [&](size_t t) {
        size_t i = t / 2;
        if (t % 2 == 0) {
            out[i].assign(1, char(B_BLK_XZ));
            out[i] += xz::compress(payloads[i], preset);
        } else {
            try {
                zs[i] = zstd::compress(payloads[i], 19);
                zs_ok[i] = 1;
            } catch (const std::exception&) {
            }
        }
    });
    for (size_t i = 0; i < n; ++i)
        if (zs_ok[i] && zs[i].size() + 1 < out[i].size()) {
            out[i].assign(1, char(B_BLK_ZSTD));
            out[i] += zs[i];
        }
    return out;
}

// ===== layout ====================================================================================

Meta parse_meta(std::string_view meta) {
    Meta m;
    size_t p = 0;
    m.nlines = get_varint(meta, p);
    if (p >= meta.size()) throw ValueError("qcolumnar meta truncated");
    m.trailing = uint8_t(meta[p]);
    p += 1;
    u128 L = get_varint(meta, p);
    if (L > u128(meta.size() - p)) throw ValueError("qcolumnar meta delimiter truncated");
    m.delim.assign(meta.substr(p, size_t(L)));
    p += size_t(L);
    m.ncols = get_varint(meta, p);
    m.rg = get_varint(meta, p);
    m.n_struct = get_varint(meta, p);
    m.nrg = get_varint(meta, p);
    if (m.ncols > u128(meta.size() - p)) throw ValueError("qcolumnar meta: column-type table truncated");
    m.coltypes.assign(meta.begin() + long(p), meta.begin() + long(p + size_t(m.ncols)));
    return m;
}

static double get_f64(std::string_view s, size_t p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= uint64_t(uint8_t(s[p + size_t(i)])) << (8 * i);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

std::vector<Entry> parse_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes) {
    if (ncols != 0 && nrg > u128(index.size()) / ncols)
        throw ValueError("qcolumnar index: block grid exceeds index size");
    std::vector<Entry> out;
    if (ncols == 0 || nrg == 0) return out;
    out.reserve(size_t(nrg * ncols));
    size_t p = 0;
    u128 off = 0;
    for (u128 g = 0; g < nrg; ++g) {
        for (u128 c = 0; c < ncols; ++c) {
            Entry e;
            e.off = off;
            e.clen = get_varint(index, p);
            int t = c < coltypes.size() ? coltypes[size_t(c)] : -1;
            if (t == T_INT) {
                e.imin = get_svarint(index, p);
                e.imax = get_svarint(index, p);
                e.has_int = true;
            } else if (t == T_DEC) {
                if (p + 16 > index.size()) throw ValueError("qcolumnar index: decimal zone map truncated");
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

struct ModalCount {
    // field count -> (tally, first line)
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> cnt;
    uint64_t line = 0;
    void add(uint64_t nf) {
        auto it = cnt.find(nf);
        if (it == cnt.end()) cnt.emplace(nf, std::make_pair(uint64_t(1), line));
        else ++it->second.first;
        ++line;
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

// The blocks of one row group: compress, then index entries, zone maps and blooms in order.
struct GroupWriter {
    const EncodeSettings& s;
    const std::vector<int>& coltypes;
    Encoded& e;
    long workers;
    std::string bloom_body;
    uint64_t bloom_count = 0;
    std::vector<std::string_view> cells;

    void write(uint64_t g, std::vector<std::string>& payloads) {
        std::vector<std::string_view> views(payloads.begin(), payloads.end());
        std::vector<std::string> comp = compress_many(views, s.preset, workers, s.zstd_only);
        size_t total = 0;
        for (auto& b : comp) total += b.size();
        std::string& part = e.block_parts.emplace_back();
        part.reserve(total);
        for (size_t c = 0; c < payloads.size(); ++c) {
            put_varint(e.index, comp[c].size());
            payload_cells(payloads[c], cells);
            encode_zonemap(coltypes[c], cells, e.index);
            part += comp[c];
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
    std::vector<std::string_view> f;
    ModalCount mc;
    for (uint64_t k = 0; k < N; ++k) {
        split_line(line(k), d, s.quote_aware, f);
        mc.add(f.size());
    }
    const uint64_t C = N ? mc.modal() : 0;
    std::vector<ColTyper> typers(C);
    std::vector<uint64_t> srows;
    e.row_modes.reserve(N);
    for (uint64_t k = 0; k < N; ++k) {
        std::string_view ln = line(k);
        split_line(ln, d, s.quote_aware, f);
        if (C > 0 && f.size() == C) {
            e.row_modes.push_back(1);
            srows.push_back(k);
            for (uint64_t c = 0; c < C; ++c) typers[c].add(f[c]);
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
    long workers = (s.workers >= 2 && u128(e.nrg) * C >= 32) ? s.workers : 1;
    GroupWriter gw{s, types, e, workers, {}, 0, {}};
    std::vector<std::string> payloads(C);
    for (uint64_t g = 0; g < e.nrg; ++g) {
        uint64_t lo = g * R, hi = std::min<uint64_t>(lo + R, e.n_struct);
        for (auto& p : payloads) p.clear();
        for (uint64_t r = lo; r < hi; ++r) {
            split_line(line(srows[r]), d, s.quote_aware, f);
            for (uint64_t c = 0; c < C; ++c) {
                if (r > lo) payloads[c].push_back('\n');
                payloads[c] += f[c];
            }
        }
        gw.write(g, payloads);
    }
    gw.finish();
    build_meta(e, s, R, trailing, types);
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
    std::vector<std::string_view> f;
    ModalCount mc;
    real_lines([&](std::string_view ln) {
        split_line(ln, d, s.quote_aware, f);
        mc.add(f.size());
    });
    const uint64_t C = mc.line ? mc.modal() : 0;
    std::vector<ColTyper> typers(C);
    uint64_t nlines = 0, n_struct = 0;
    real_lines([&](std::string_view ln) {
        ++nlines;
        split_line(ln, d, s.quote_aware, f);
        if (C > 0 && f.size() == C) {
            ++n_struct;
            for (uint64_t c = 0; c < C; ++c) typers[c].add(f[c]);
        }
    });
    std::vector<int> types(C);
    for (uint64_t c = 0; c < C; ++c) types[c] = typers[c].type();
    e.nlines = nlines;
    e.ncols = C;
    e.n_struct = n_struct;
    e.nrg = n_struct ? (n_struct - 1) / R + 1 : 0;
    EncodeSettings one = s;
    one.bloom = false;
    GroupWriter gw{one, types, e, 1, {}, 0, {}};
    std::vector<std::string> buf(C);
    uint64_t bufn = 0, g = 0;
    real_lines([&](std::string_view ln) {
        split_line(ln, d, s.quote_aware, f);
        if (C > 0 && f.size() == C) {
            e.row_modes.push_back(1);
            for (uint64_t c = 0; c < C; ++c) {
                if (bufn) buf[c].push_back('\n');
                buf[c] += f[c];
            }
            if (++bufn == R) {
                gw.write(g++, buf);
                for (auto& b : buf) b.clear();
                bufn = 0;
            }
        } else {
            e.add_verbatim(ln);
        }
    });
    if (bufn) gw.write(g++, buf);
    build_meta(e, s, R, trailing, types);
    return e;
}

// ===== decoder ====================================================================================

static std::string_view block_bytes(std::string_view blocks, const Entry& e) {
    if (e.off > u128(blocks.size()) || e.clen > u128(blocks.size()) - e.off) corrupt("EOFError");
    return blocks.substr(size_t(e.off), size_t(e.clen));
}

static size_t count_nl(std::string_view s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

namespace {
// The decoder's output, written into a sink that grows geometrically; every byte is counted
// against the decoded-size ceiling before it is written.
struct OutWriter {
    BlockSink& sink;
    DecodeGuard& guard;
    char* buf = nullptr;
    size_t size = 0, cap = 0;
    void need(size_t n) {
        guard.add(n);
        if (size + n <= cap) return;
        uint64_t want = std::max<uint64_t>({uint64_t(size) + n, uint64_t(cap) + cap / 2, uint64_t(1) << 16});
        want = std::max<uint64_t>(std::min<uint64_t>(want, guard.ceiling()), uint64_t(size) + n);
        buf = sink.grow(size_t(want));
        cap = size_t(want);
    }
    void put(char c) {
        need(1);
        buf[size++] = c;
    }
    void put(std::string_view v) {
        need(v.size());
        if (!v.empty()) std::memcpy(buf + size, v.data(), v.size());
        size += v.size();
    }
};
}  // namespace

size_t decode_into(const StreamViews& s, long workers, uint64_t ceiling, BlockSink& sink) {
    Meta m = parse_meta(s.meta);
    std::vector<Entry> entries = parse_index(s.index, m.nrg, m.ncols, m.coltypes);
    const size_t nb = entries.size();
    DecodeGuard guard("qcolumnar", ceiling);
    const char* over = "qcolumnar: decoded size exceeds ceiling";
    // The block contents together stay under the ceiling too (for a well-formed set they
    // are never longer than the output).
    std::atomic<uint64_t> in_total{0};
    std::vector<std::string> content(nb);
    run_indexed(nb, (workers >= 2 && nb >= 2) ? workers : 1, [&](size_t i) {
        content[i] = block_decompress(block_bytes(s.blocks, entries[i]), ceiling, over);
        uint64_t t = in_total.fetch_add(content[i].size()) + content[i].size();
        if (t > ceiling) throw ValueError(over);
    });
    const size_t C = size_t(m.ncols);
    const size_t G = C ? size_t(m.nrg) : 0;
    std::vector<size_t> rows(G);
    size_t total_struct = 0;
    for (size_t g = 0; g < G; ++g) {
        size_t n = count_nl(content[g * C]) + 1;
        for (size_t c = 1; c < C; ++c)
            if (count_nl(content[g * C + c]) + 1 != n)
                throw ValueError("qcolumnar: inconsistent cell counts within a row group");
        rows[g] = n;
        total_struct += n;
    }
    std::string_view verb = s.verbatim;
    size_t nverb = count_nl(verb) + 1;
    size_t est = verb.size() + s.row_modes.size() + 1;
    for (auto& c : content) est += c.size() + m.delim.size();
    OutWriter out{sink, guard};
    {
        uint64_t first = std::min<uint64_t>(est, ceiling);
        out.buf = sink.grow(size_t(first));
        out.cap = size_t(first);
    }
    size_t si = 0, vi = 0, vpos = 0;
    size_t g = 0, j = 0;
    std::vector<size_t> cur(C, 0);
    bool first = true;
    for (char mode : s.row_modes) {
        if (!first) out.put('\n');
        first = false;
        if (mode == 1) {
            if (si >= total_struct) throw IndexError("list index out of range");
            while (j >= rows[g]) {
                for (size_t c = 0; c < C; ++c) std::string().swap(content[g * C + c]);  // used up
                ++g;
                j = 0;
                std::fill(cur.begin(), cur.end(), 0);
            }
            for (size_t c = 0; c < C; ++c) {
                const std::string& b = content[g * C + c];
                size_t at = b.find('\n', cur[c]);
                if (at == std::string::npos) at = b.size();
                if (c) out.put(m.delim);
                out.put(std::string_view(b).substr(cur[c], at - cur[c]));
                cur[c] = at + 1;
            }
            ++j;
            ++si;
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
    return out.size;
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

void query(const Meta& m, const std::vector<Entry>& entries, std::string_view blocks, std::string_view bloom,
           const std::vector<Pred>& preds, const std::vector<uint64_t>& projection, const BlockReader* reader,
           long workers, QueryOut& out) {
    const u128 C = m.ncols;
    const u128 G = m.nrg;
    out.total_groups = uint64_t(std::min<u128>(G, UINT64_MAX));
    std::vector<uint64_t> needed(projection.begin(), projection.end());
    for (auto& p : preds) needed.push_back(p.col);
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    out.needed = needed;
    for (uint64_t c : needed)
        if (u128(c) >= C) throw IndexError("column index out of range");
    std::map<std::pair<u128, u128>, const BloomFilter*> bmap;
    std::vector<BloomFilter> filters = parse_bloom_stream(bloom);
    for (auto& f : filters) bmap[{f.g, f.c}] = &f;

    // Pruning
    std::vector<uint64_t> kept;
    if (preds.empty()) {
        out.groups_scanned = out.total_groups;
        if (!needed.empty())
            for (uint64_t g = 0; g < uint64_t(G); ++g) kept.push_back(g);
    } else {
        // predicates name real columns, so entries hold nrg * ncols items
        for (uint64_t g = 0; g < uint64_t(G); ++g) {
            bool skip = false;
            for (auto& p : preds) {
                const Entry& e = entries[size_t(u128(g) * C + p.col)];
                if (p.kind == Pred::RANGE) {
                    if (e.has_int) {
                        BigInt zmin = big_from_i128(e.imin), zmax = big_from_i128(e.imax);
                        skip = int_below(zmax.neg, zmax.digits, p.lo) || int_above(zmin.neg, zmin.digits, p.hi);
                    }
                } else if (p.kind == Pred::FRANGE) {
                    if (std::isnan(p.flo) || std::isnan(p.fhi)) skip = true;  // a NaN bound admits no row
                    else if (e.has_dec) skip = e.dmax < p.flo || e.dmin > p.fhi;
                } else {
                    auto it = bmap.find({u128(g), u128(p.col)});
                    if (it != bmap.end()) {
                        const BloomFilter& f = *it->second;
                        std::string q = "\"" + p.probe + "\"";
                        skip = !bloom_maybe(f.bits, f.m, p.probe) && !bloom_maybe(f.bits, f.m, q);
                    }
                }
                if (skip) break;
            }
            if (!skip) kept.push_back(g);
        }
        out.groups_scanned = kept.size();
    }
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

    // Every job's stored bytes, fetched once, in job order. The block reader is always called
    // on this thread; without one the bytes are slices of the blocks stream.
    std::vector<std::string> raws(reader ? njobs : 0);
    if (reader) {
        for (size_t i = 0; i < njobs; ++i) {
            std::string raw = (*reader)(jobs[i]->off, jobs[i]->clen);
            if (u128(raw.size()) < jobs[i]->clen) corrupt("EOFError");
            raw.resize(size_t(jobs[i]->clen));
            raws[i] = std::move(raw);
        }
    }
    std::vector<char> decoded(njobs, 0);
    auto decode_job = [&](size_t i) {
        out.content[i] = block_decompress(reader ? std::string_view(raws[i]) : block_bytes(blocks, *jobs[i]));
        if (reader) std::string().swap(raws[i]);
        decoded[i] = 1;
    };
    auto run_jobs = [&](const std::vector<size_t>& list) {
        run_indexed(list.size(), (!reader && workers >= 2 && list.size() >= 2) ? workers : 1,
                    [&](size_t k) { decode_job(list[k]); });
    };
    auto cells_of = [&](size_t i) -> const std::vector<std::string_view>& {
        if (out.cells[i].empty()) payload_cells(out.content[i], out.cells[i]);
        return out.cells[i];
    };
    auto count_of = [&](size_t i) { return size_t(std::count(out.content[i].begin(), out.content[i].end(), '\n')) + 1; };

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
    // Rows of each kept group that pass every predicate.
    std::vector<std::vector<uint64_t>> passing(kept.size());
    std::string scratch;
    for (size_t k = 0; k < kept.size() && !preds.empty(); ++k) {
        const size_t base = k * nn;
        size_t n = SIZE_MAX;  // rows every predicate column has (the counts are checked below)
        for (size_t i = 0; i < nn; ++i)
            if (is_pred[i]) n = std::min(n, count_of(base + i));
        std::vector<uint64_t> cand;
        bool started = false;
        for (size_t pi = 0; pi < preds.size(); ++pi) {
            const Pred& p = preds[pi];
            const size_t job = base + ppos[pi];
            if (!started && p.kind == Pred::EQ_TEXT && !p.text.empty()) {
                // Whole cells equal to the text, or to the text in one pair of double quotes,
                // found by a substring search over the block instead of a test of every cell.
                started = true;
                if (!p.text_ok) break;
                std::string_view hay = out.content[job];
                const size_t L = p.text.size();
                size_t pos = 0, row = 0, counted = 0;
                while (pos + L <= hay.size()) {
                    const void* hit = memmem(hay.data() + pos, hay.size() - pos, p.text.data(), L);
                    if (!hit) break;
                    size_t at = size_t(static_cast<const char*>(hit) - hay.data());
                    pos = at + 1;
                    bool ends = at + L == hay.size() || hay[at + L] == '\n';
                    bool plain = (at == 0 || hay[at - 1] == '\n') && ends;
                    bool quoted = !plain && at >= 1 && hay[at - 1] == '"' && at + L < hay.size() &&
                                  hay[at + L] == '"' && (at == 1 || hay[at - 2] == '\n') &&
                                  (at + L + 1 == hay.size() || hay[at + L + 1] == '\n');
                    if (!plain && !quoted) continue;
                    row += size_t(std::count(hay.begin() + counted, hay.begin() + at, '\n'));
                    counted = at;
                    if (row < n) cand.push_back(row);
                    pos = at + L;
                }
                continue;
            }
            const std::vector<std::string_view>& cells = cells_of(job);
            // Integer bounds within 64 bits let plain decimal cells of up to 18 digits be
            // compared as machine integers; every other cell takes the exact path.
            int64_t lo64 = INT64_MIN, hi64 = INT64_MAX;
            bool fast = p.kind == Pred::RANGE && bound64(p.lo, lo64) && bound64(p.hi, hi64);
            auto test = [&](uint64_t j) {
                std::string_view v = cells[size_t(j)];
                if (p.kind == Pred::RANGE) {
                    int64_t x;
                    if (fast && small_int(v, x)) return x >= lo64 && x <= hi64;
                    bool neg;
                    std::string_view dg;
                    if (!parse_int_text(v, neg, dg, scratch)) return false;
                    return !int_below(neg, dg, p.lo) && !int_above(neg, dg, p.hi);
                }
                if (p.kind == Pred::FRANGE) {
                    auto x = as_float(v);
                    return x && *x >= p.flo && *x <= p.fhi;  // false for a NaN cell or bound
                }
                return p.text_ok && (v == p.text || unquote(v) == p.text);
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
    }
    {
        std::vector<size_t> rest;
        for (size_t k = 0; k < kept.size(); ++k)
            if (preds.empty() || !passing[k].empty())
                for (size_t i = 0; i < nn; ++i)
                    if (!is_pred[i]) rest.push_back(k * nn + i);
        run_jobs(rest);
    }
    // Scan the kept groups in order: the decoded columns of a group agree on their cell count.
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
        if (preds.empty()) {
            for (uint64_t j = 0; j < n; ++j) out.matches.emplace_back(base, j);
        } else {
            for (uint64_t j : passing[k]) out.matches.emplace_back(base, j);
        }
        if (out.matches.empty() || out.matches.back().first != base) continue;
        for (size_t i = 0; i < nn; ++i) cells_of(base + i);
    }
}

}  // namespace qh7::qcol
