/*
 * Turns a list of text lines into ten named byte streams that rebuild the lines byte for byte, and
 * rebuilds text from those streams. encode_lines guesses a header from the first three lines,
 * splits each remaining line into fields (a plain split, or a quote-aware parse that must write
 * back to the same line), and keeps lines that fail as verbatim rows. It gathers fields into
 * columns and gives each column a type and payload, with xz size trials settling close choices, or
 * stores it as a function of an earlier column. decode_to first builds one DCol per column that
 * rows reach, then walks the rows, taking each column's next cell by its cursor and streaming the
 * output in chunks under a size ceiling. serialize_blob and read_blob_entry frame the named
 * streams, each compressed with xz, in one blob.
 */
#include "exact_columnar.hpp"
#include "common/grow_buffer.hpp"
#include "common/int_text.hpp"
#include <lzma.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/stop.hpp"
#include "common/lines.hpp"
#include "common/pool.hpp"
#include "common/xz.hpp"

namespace qh7::columnar {

// The i-th name labels the i-th buffer that encode_lines collects, so this order and the order of
// its buffer table must agree.
const char* const STREAM_NAMES[10] = {"meta",       "row_modes", "fieldcounts", "coltypes", "col_index",
                                      "values",     "quotemodes", "quotebits", "verbatim", "header"};
// The i-th key names e.stats[i] as encode_lines fills it: rows, rows parsed into fields, verbatim
// rows, then column counts by type.
const char* const STAT_KEYS[10] = {"rows",     "structured",   "verbatim",     "columns",   "int_cols",
                                   "dec_cols", "numexc_cols",  "derived_cols", "dict_cols", "text_cols"};

namespace {

// Largest magnitude the encoder stores as a number: any difference of two such values
// stays below 2^69, so every zigzag varint it writes stays below 2^70 (ten bytes), the
// reader's limit; larger numbers travel as text.
const u128 NUM_LIMIT = u128(1) << 68;
// put_delta refuses any zigzag value at or past this bound, so nothing it writes needs more than
// the ten bytes the reader accepts.
const u128 VARINT_LIMIT = u128(1) << 70;

inline bool isdig(char c) { return c >= '0' && c <= '9'; }

// The decoder's one error for reading past the end of a stream or payload.
[[noreturn]] void index_error() { throw IndexError("index out of range"); }

// Zigzag varint of a difference that the reader can take back (at most ten bytes).
void put_delta(std::string& out, i128 cur, i128 last) {
    i128 d;
    // The subtraction of two 128-bit values can itself overflow; that case is reported with the
    // same message as a value too wide for the varint.
    if (__builtin_sub_overflow(cur, last, &d)) throw ValueError("integer too large for a ten-byte varint");
    u128 z = zigzag(d);
    // A difference can fit in i128 and still be too wide for ten varint bytes, so the folded value
    // is checked again against VARINT_LIMIT.
    if (z >= VARINT_LIMIT) throw ValueError("integer too large for a ten-byte varint");
    put_varint128(out, z);
}

void put_byte(std::string& out, uint64_t v) {
    // Used for the header bytes D and subtype; a larger value throws instead of being cut to its
    // low byte.
    if (v > 255) throw ValueError("byte must be in range(0, 256)");
    out.push_back(char(uint8_t(v)));
}

// Unsigned value of a run of ASCII digits (leading zeros allowed); false when it is not
// below NUM_LIMIT.
bool small_magnitude(std::string_view a, std::string_view b, u128& out) {
    // The two parts are read as one run of digits, so "12" and "50" give 1250, the scaled value of
    // "12.50"; leading zeros count only until the first non-zero digit, so "0" and "05" give 5.
    u128 v = 0;
    size_t sig = 0;
    for (std::string_view part : {a, b}) {
        for (char c : part) {
            if (sig == 0 && c == '0') continue;
            // At most 21 significant digits are taken, which keeps v below 10^21 and far inside
            // u128, so the multiply below never wraps before the NUM_LIMIT test.
            if (++sig > 21) return false;
            v = v * 10 + unsigned(c - '0');
        }
    }
    if (v >= NUM_LIMIT) return false;
    out = v;
    return true;
}

// Numeric class of a cell for the column rules: -2 not numeric, -1 canonical integer,
// d >= 1 canonical decimal with d fraction digits. Signed zero decimals ("-0.0") are
// not numeric (the scaled form cannot keep the sign), nor are numbers too large for the
// varint reader or decimals with more than 255 fraction digits.
int num_class(std::string_view s, i128* val = nullptr) {
    // An empty cell is never a number.
    if (s.empty()) return -2;
    size_t p = 0;
    bool neg = false;
    if (s[0] == '-') {
        neg = true;
        p = 1;
    }
    // A digit must follow the optional minus sign, so "+1", ".5" and "-" are not numeric.
    if (p >= s.size() || !isdig(s[p])) return -2;
    size_t ib = p;
    // A leading zero takes a single digit, so "007" leaves p at the second '0', which is neither
    // the end nor a '.', and the cell is not numeric.
    if (s[p] == '0') {
        ++p;
    } else {
        while (p < s.size() && isdig(s[p])) ++p;
    }
    std::string_view ip = s.substr(ib, p - ib);
    if (p == s.size()) {
        if (!num::int_text(s, num::IntText::exact)) return -2;  // "-0" is no integer here
        u128 m;
        // Integers at or past 2^68 in magnitude are left as text, as NUM_LIMIT requires.
        if (!small_magnitude(ip, {}, m)) return -2;
        if (val) *val = neg ? -i128(m) : i128(m);
        return -1;
    }
    if (s[p] != '.') return -2;
    size_t fb = ++p;
    while (p < s.size() && isdig(s[p])) ++p;
    // At least one fraction digit and nothing after it: "1." and "1.5e3" are not numeric.
    if (p != s.size() || p == fb) return -2;
    std::string_view fp = s.substr(fb);
    // The fraction length is stored in one byte (put_byte) in the decimal payloads, so more than
    // 255 digits cannot be a decimal.
    if (fp.size() > 255) return -2;
    u128 m;
    if (!small_magnitude(ip, fp, m)) return -2;
    if (neg && m == 0) return -2;
    if (val) *val = neg ? -i128(m) : i128(m);
    // Example: "-3.25" sets *val to -325 and returns 2, the count of fraction digits.
    return int(fp.size());
}

// ---- dense codes: first-appearance numbering of a column's texts ----------------------
struct Codes {
    // code[i] is the first-appearance number of cell i's text; vocab lists each distinct text
    // once, in order of first appearance, as views of the column's cells.
    std::vector<uint32_t> code;
    Col vocab;
};

struct SvHash {
    size_t operator()(std::string_view s) const noexcept {
        // 64-bit FNV-1a over 8-byte words: quick and good enough for cell texts.
        uint64_t h = 1469598103934665603ull ^ s.size();
        const char* p = s.data();
        size_t n = s.size();
        while (n >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            h = (h ^ w) * 1099511628211ull;
            // Mixes high bits down after each word so that later words affect the low bits the
            // table uses.
            h ^= h >> 29;
            p += 8;
            n -= 8;
        }
        // The last 0 to 7 bytes go in as one zero-padded word; an empty text hashes only its seed.
        uint64_t w = 0;
        if (n) std::memcpy(&w, p, n);
        h = (h ^ w) * 1099511628211ull;
        h ^= h >> 32;
        return size_t(h);
    }
};
using TextMap = std::unordered_map<std::string_view, uint32_t, SvHash>;

// First-appearance numbering through an open-addressing table (linear probing, at most half
// full): a slot holds code + 1, 0 when empty; the hash of every vocabulary text is kept.
Codes make_codes(const Col& col) {
    Codes c;
    c.code.resize(col.size());
    std::vector<uint64_t> vh;
    // The table starts with 64 slots; mask is always a power of two minus one, so "& mask" wraps a
    // probe.
    size_t mask = 63;
    std::vector<uint32_t> slot(mask + 1, 0);
    // Multiplicative hashing: the product spreads the hash, and the bits from 20 upward choose the
    // slot.
    auto spot = [&](uint64_t h) { return size_t((h * 0x9E3779B97F4A7C15ull) >> 20) & mask; };
    for (size_t i = 0; i < col.size(); ++i) {
        std::string_view v = col[i];
        uint64_t h = SvHash{}(v);
        size_t k = spot(h);
        uint32_t code;
        while (true) {
            uint32_t sl = slot[k];
            // An empty slot ends the probe: the text is new and takes the next code, the
            // vocabulary's current size.
            if (sl == 0) {
                code = uint32_t(c.vocab.size());
                c.vocab.push_back(v);
                vh.push_back(h);
                slot[k] = code + 1;
                // With 64 slots the table grows when the 32nd text arrives (64 > 63), so it is
                // never more than half full; reinsertion uses the saved hashes and never rehashes
                // a text.
                if (2 * c.vocab.size() > mask) {  // grow and place every text again
                    mask = mask * 2 + 1;
                    slot.assign(mask + 1, 0);
                    for (size_t t = 0; t < vh.size(); ++t) {
                        size_t q = spot(vh[t]);
                        while (slot[q]) q = (q + 1) & mask;
                        slot[q] = uint32_t(t + 1);
                    }
                }
                break;
            }
            // The saved hash is compared first so that most collisions cost no text comparison.
            if (vh[sl - 1] == h && c.vocab[sl - 1] == v) {
                code = sl - 1;
                break;
            }
            k = (k + 1) & mask;
        }
        // Example: cells "a", "b", "a" give codes 0, 1, 0 and vocab "a", "b".
        c.code[i] = code;
    }
    return c;
}

std::string enc_dict_codes(const Codes& c) {
    std::string out;
    // Layout: cell count, vocabulary size, each text with its length, then each cell's code; the
    // T_DICT decoder reads these in the same order.
    put_varint(out, c.code.size());
    put_varint(out, c.vocab.size());
    size_t total = 0;
    // Two bytes per text is an estimate for its length prefix; reserve only sizes the buffer.
    for (auto v : c.vocab) total += v.size() + 2;
    out.reserve(total + c.code.size() + 16);
    for (auto v : c.vocab) {
        put_varint(out, v.size());
        out.append(v);
    }
    for (uint32_t k : c.code) put_varint(out, k);
    return out;
}

// Looks for columns whose every cell is fixed by the cell in the same row of an earlier column;
// such a column can be stored as a map from that column's codes to its own texts.
std::map<size_t, Derivation> detect_with_codes(const std::vector<Col>& cols, const std::vector<Codes>& codes) {
    std::map<size_t, Derivation> res;
    size_t ncols = cols.size();
    // Callers check derivation_applies first, so there are at least two columns of equal length.
    size_t nrows = cols[0].size();
    std::vector<size_t> card(ncols);
    for (size_t i = 0; i < ncols; ++i) card[i] = codes[i].vocab.size();
    // Candidate determinants have at most max(64, rows / 100) distinct texts, so 100000 rows allow
    // 1000; a determinant's map has one text per distinct value.
    size_t cap = std::max<size_t>(64, nrows / 100);
    std::vector<size_t> cand;
    for (size_t j = 0; j < ncols; ++j)
        if (card[j] <= cap && card[j] > 1) cand.push_back(j);
    std::vector<int64_t> m;
    for (size_t i = 0; i < ncols; ++i) {
        // A constant column is never made derived.
        if (card[i] <= 1) continue;
        for (size_t j : cand) {
            // Only earlier columns qualify, so the decoder has the determinant built before it
            // meets the derived column; cand ascends, so the first j at or past i ends the search.
            if (j >= i) break;
            // If j has fewer distinct texts than i, j's values cannot fix i's, since each j value
            // maps to a single i value.
            if (card[j] < card[i]) continue;
            // m[k] is the i-code seen with j-code k, -1 until first seen.
            m.assign(card[j], -1);
            const uint32_t* cj = codes[j].code.data();
            const uint32_t* ci = codes[i].code.data();
            bool ok = true;
            for (size_t r = 0; r < nrows; ++r) {
                int64_t& slot = m[cj[r]];
                if (slot < 0) slot = ci[r];
                else if (slot != int64_t(ci[r])) {
                    ok = false;
                    break;
                }
            }
            if (!ok) continue;
            Derivation d;
            d.det = j;
            d.mapvals.reserve(card[j]);
            // Every j-code occurs in some row, so each m[k] is set; mapvals is indexed by j's
            // first-appearance codes.
            for (size_t k = 0; k < card[j]; ++k) d.mapvals.push_back(codes[i].vocab[size_t(m[k])]);
            // Example: j = x, y, x and i = 1, 2, 1 give mapvals "1", "2"; the lowest-index
            // determinant found wins.
            res.emplace(i, std::move(d));
            break;
        }
    }
    return res;
}

bool derivation_applies(const std::vector<Col>& cols) {
    // Derivation is tried only for 2 to 256 columns and at least 8 rows.
    if (cols.size() < 2 || cols.size() > 256) return false;
    size_t nrows = cols[0].size();
    if (nrows < 8) return false;
    // Rows of differing field counts give columns of differing length, and then no derivation is
    // tried, since the search compares cells row by row.
    for (auto& c : cols)
        if (c.size() != nrows) return false;
    return true;
}

// The text payload: cells joined by newlines, which the decoder splits on '\n' again.
std::string join_text(const Col& col) { return lines::join(col, false); }

// Encoders for the size trials of one encode: an encoder is taken for one trial and put back,
// so its tables are allocated once for each trial that runs at the same time, and all of
// them are freed when the encode ends.
class TrialEncoders {
public:
    // Reuses an idle encoder when there is one; a new one is made only when every existing one is
    // in a trial.
    std::unique_ptr<xz::Compressor> take() {
        std::lock_guard<std::mutex> g(mu_);
        if (idle_.empty()) return std::make_unique<xz::Compressor>();
        auto e = std::move(idle_.back());
        idle_.pop_back();
        return e;
    }
    void give(std::unique_ptr<xz::Compressor> e) {
        // The lock guards only the idle list; an encoder that has been taken is used by one thread
        // at a time outside it.
        std::lock_guard<std::mutex> g(mu_);
        idle_.push_back(std::move(e));
    }
private:
    std::mutex mu_;
    std::vector<std::unique_ptr<xz::Compressor>> idle_;
};

// Length of xz::compress(data, 6), counted without keeping the output; the count stops once
// it reaches `stop` (read as it runs), since a trial that long has lost already.
size_t xz_size_upto(std::string_view data, const std::atomic<size_t>& stop, TrialEncoders& pool) {
    // The encoder goes back to the pool after the count so a later trial reuses its tables.
    std::unique_ptr<xz::Compressor> enc = pool.take();
    size_t total = enc->size_upto(data, 6, stop);
    pool.give(std::move(enc));
    return total;
}

// Whether `a` compresses smaller than `b` at xz preset 6 (exactly: as their full xz sizes
// compare). Each count stops once it can no longer change the answer: a's at b's size, b's
// past a's; large pairs are counted side by side.
bool xz_smaller(const std::string& a, const std::string& b, TrialEncoders& pool) {
    const size_t INF = SIZE_MAX;
    // Both caps start unbounded; each side's cap is lowered only once the other side has finished
    // with its full size.
    std::atomic<size_t> stop_a{INF}, stop_b{INF};
    std::atomic<bool> a_done{false}, b_done{false};
    size_t sa = 0, sb = 0;
    auto run_a = [&] {
        sa = xz_size_upto(a, stop_a, pool);
        // A size below its cap means the count ran to the end and sa is a's full xz size.
        if (sa < stop_a.load()) {
            a_done = true;
            // b is counted until it exceeds sa: a tie lets b finish, and then sa < sb is false, so
            // a is smaller only when strictly smaller.
            stop_b.store(sa + 1);  // b loses once it passes a
        }
    };
    auto run_b = [&] {
        sb = xz_size_upto(b, stop_b, pool);
        // Example: a counts 1000 in full, so stop_b is 1001; if b reaches 1001 it stops unfinished
        // and a wins; if b ends at 900, both are done and the sizes decide.
        if (sb < stop_b.load()) {
            b_done = true;
            stop_a.store(sb);  // a loses once it reaches b
        }
    };
    // Under 256 KiB of input in all, or with fewer than two encode workers, the two counts run one
    // after the other on this thread.
    if (a.size() + b.size() < (size_t(1) << 18) || encode_workers() < 2) {
        // the shorter input first: it is the likely winner, and the other stops early
        if (a.size() <= b.size()) run_a(), run_b();
        else run_b(), run_a();
    } else {
        std::exception_ptr err;
        // a runs on a new thread and b on this one; the lambdas hold references to these locals,
        // so the thread must be joined on every path.
        std::thread t([&] {
            try {
                run_a();
            } catch (...) {
                err = std::current_exception();
                // The failure is kept and rethrown after the join.
                stop_b.store(0);  // no answer without a: end b soon
            }
        });
        try {
            run_b();
        } catch (...) {
            // b's failure caps a at zero so its thread ends soon, and it is joined before the
            // rethrow so it cannot outlive the captured locals.
            stop_a.store(0);
            t.join();
            throw;
        }
        t.join();
        if (err) std::rethrow_exception(err);
    }
    // Both finished: the full sizes decide, ties going to b.
    if (a_done && b_done) return sa < sb;
    // Only a finished: b was stopped after passing a, so a is smaller.
    if (a_done) return true;   // b stopped past a
    // Only b finished: a was stopped on reaching b's size, so a is not smaller.
    return false;              // a stopped at b
}

}  // namespace

// ---- numeric texts ------------------------------------------------------------------

bool is_int_text(std::string_view s) { return num::int_text(s, num::IntText::exact); }

// Same shape as num_class's decimals but with no limits: "-0.0" and long fractions pass, "01.5"
// and "1." do not.
bool is_dec_text(std::string_view s) {
    size_t p = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (p >= s.size() || !isdig(s[p])) return false;
    // A leading zero takes one digit, so "00.5" is rejected.
    if (s[p] == '0') ++p;
    else
        while (p < s.size() && isdig(s[p])) ++p;
    if (p >= s.size() || s[p] != '.') return false;
    size_t fb = ++p;
    while (p < s.size() && isdig(s[p])) ++p;
    return p == s.size() && p > fb;
}

size_t dec_digits(std::string_view v) {
    // Counts the digits after the first '.': "3.140" gives 3; text with no '.' raises IndexError.
    size_t d = v.find('.');
    if (d == std::string_view::npos) throw IndexError("list index out of range");
    return v.size() - d - 1;
}

// Space, tab through carriage return, and the bytes 0x1c to 0x1f count as blanks and are trimmed
// from both ends of an integer text.
static bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

bool read_int(std::string_view s, i128& out, bool* too_big) {
    if (too_big) *too_big = false;
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    if (b == e) return false;
    bool neg = false;
    // At most one sign; "+5" is accepted here though num_class rejects it.
    if (s[b] == '-' || s[b] == '+') {
        neg = s[b] == '-';
        ++b;
    }
    // The first and last characters left must be digits, which also keeps the underscore check
    // below inside the text: s[p - 1] and s[p + 1] exist for every '_' met.
    if (b == e || !isdig(s[b]) || !isdig(s[e - 1])) return false;
    u128 v = 0;
    bool big = false;
    const u128 lim = u128(1) << 127;
    for (size_t p = b; p < e; ++p) {
        char c = s[p];
        // An underscore is allowed only between two digits, so "1_000" reads and "1__0" does not.
        if (c == '_') {
            if (!isdig(s[p + 1]) || !isdig(s[p - 1])) return false;
            continue;
        }
        if (!isdig(c)) return false;
        if (!big) {
            // Once the next digit would lift v past 2^127, accumulation stops but later characters
            // are still checked, so an invalid long text is still invalid rather than too big.
            if (v > (lim - unsigned(c - '0')) / 10) big = true;
            else v = v * 10 + unsigned(c - '0');
        }
    }
    // A magnitude of 2^127 is allowed only when negative, since i128 reaches -2^127 but not
    // +2^127.
    if (big || (!neg && v >= lim)) {
        if (too_big) *too_big = true;
        return false;
    }
    // Negation as -(v - 1) - 1 gives -2^127 without overflow; "-0" gives 0.
    out = neg ? i128(0) - i128(v - 1) - 1 : i128(v);
    return true;
}

static i128 int_of(std::string_view s) {
    i128 v;
    bool big;
    // A text too wide for i128 and a text that is no integer raise different ValueErrors.
    if (!read_int(s, v, &big)) {
        if (big) throw ValueError("integer too large for a ten-byte varint");
        throw ValueError("invalid literal for int() with base 10: '" + std::string(s) + "'");
    }
    return v;
}

i128 scale(std::string_view v) {
    // Empty text throws before v[0] is read.
    if (v.empty()) throw IndexError("string index out of range");
    std::string t;
    t.reserve(v.size());
    size_t b = 0;
    bool neg = false;
    if (v[0] == '-') {
        neg = true;
        b = 1;
    }
    // Every '.' is dropped, so "12.50" becomes "1250"; the caller's D says where the point was.
    for (size_t i = b; i < v.size(); ++i)
        if (v[i] != '.') t.push_back(v[i]);
    i128 x = int_of(t);
    // t carries no sign of its own, so x is at most 2^127 - 1 and negating it cannot overflow.
    return neg ? -x : x;
}

void append_dec(std::string& out, i128 v) {
    // Values in the int64 range use to_chars; zero always takes this path, so the loop below never
    // meets a zero that would write no digit.
    if (v >= INT64_MIN && v <= INT64_MAX) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, int64_t(v));
        out.append(buf, r.ptr);
        return;
    }
    bool neg = v < 0;
    // The magnitude is taken by unsigned negation, so -2^127 has a magnitude too.
    u128 u = neg ? u128(0) - u128(v) : u128(v);
    char buf[48];
    int p = 48;
    while (u) {
        buf[--p] = char('0' + int(u % 10));
        u /= 10;
    }
    if (neg) buf[--p] = '-';
    out.append(buf + p, size_t(48 - p));
}

// Writes n / 10^d with exactly d fraction digits.
void append_fixed(std::string& out, i128 n, unsigned d) {
    char buf[48];
    bool neg = n < 0;
    u128 u = neg ? u128(0) - u128(n) : u128(n);
    int p = 48;
    // do-while so that n = 0 still writes the digit '0'.
    do {
        buf[--p] = char('0' + int(u % 10));
        u /= 10;
    } while (u);
    size_t len = size_t(48 - p);
    if (neg) out.push_back('-');
    // Example: n = 5, d = 3 writes "0.005"; n = -1250, d = 2 writes "-12.50".
    if (len <= d) {
        out.push_back('0');
        out.push_back('.');
        out.append(d - len, '0');
        out.append(buf + p, len);
    } else {
        out.append(buf + p, len - d);
        out.push_back('.');
        out.append(buf + p + (len - d), d);
    }
}

std::string fmt_fixed(i128 n, unsigned d) {
    std::string s;
    append_fixed(s, n, d);
    return s;
}

std::string fmt_fixed_digits(std::string digits, bool neg, size_t d) {
    // Pads so at least one digit stays left of the point: digits "5" with d = 3 become "0005",
    // giving "0.005".
    if (digits.size() <= d) digits.insert(0, d - digits.size() + 1, '0');
    std::string res = digits.substr(0, digits.size() - d) + "." + digits.substr(digits.size() - d);
    return neg ? "-" + res : res;
}

// ---- line parsing -------------------------------------------------------------------

bool parse_csv_line(std::string_view line, std::string_view delim, std::vector<Field>& out,
                    std::deque<std::string>& arena) {
    // Fields are views into line, or into arena when a quoted field holds doubled quotes; the
    // views stay valid as long as line and arena do.
    out.clear();
    const size_t n = line.size();
    // Only a one-character delimiter is ever met when the line is read character by character.
    const int dc = delim.size() == 1 ? (unsigned char)delim[0] : -1;
    size_t i = 0;
    while (true) {
        if (i < n && line[i] == '"') {
            size_t j = i + 1;
            size_t start = j;
            // arena is a deque, so adding a string keeps earlier ones in place and the views
            // already made still point at them.
            std::string* buf = nullptr;  // used only once a doubled quote is met
            while (true) {
                // A quote never closed fails the line.
                if (j >= n) return false;
                if (line[j] == '"') {
                    // A doubled quote inside a quoted field stands for one quote; from then on the
                    // content is copied into the arena buffer.
                    if (j + 1 < n && line[j + 1] == '"') {
                        if (!buf) {
                            arena.emplace_back(line.substr(start, j - start));
                            buf = &arena.back();
                        }
                        buf->push_back('"');
                        j += 2;
                        continue;
                    }
                    break;
                }
                if (buf) buf->push_back(line[j]);
                ++j;
            }
            out.push_back({buf ? std::string_view(*buf) : line.substr(start, j - start), true});
            ++j;  // past the closing quote
            if (j >= n) return true;
            // After a closing quote only the delimiter or the end of line may follow; with a
            // longer delimiter dc is -1 and nothing matches, so a quoted field must end the line.
            if ((unsigned char)line[j] != dc) return false;
            i = j + 1;
            // A delimiter at the very end leaves one more, empty, unquoted field.
            if (i >= n) {
                out.push_back({std::string_view(), false});
                return true;
            }
            continue;
        }
        size_t j = i;
        while (j < n && (unsigned char)line[j] != dc) {
            // A quote inside an unquoted field fails the line, which then travels verbatim.
            if (line[j] == '"') return false;
            ++j;
        }
        // Example: a,"b""c", gives a, then b"c quoted, then an empty field.
        out.push_back({line.substr(i, j - i), false});
        if (j >= n) return true;
        i = j + 1;
        if (i >= n) {
            out.push_back({std::string_view(), false});
            return true;
        }
    }
}

// Each quote in the content is copied and followed by a second one: a"b is written as "a""b".
static void append_quoted(std::string& out, std::string_view c) {
    out.push_back('"');
    while (true) {
        const void* q = std::memchr(c.data(), '"', c.size());
        if (!q) {
            out.append(c);
            break;
        }
        size_t k = size_t(static_cast<const char*>(q) - c.data()) + 1;
        out.append(c.substr(0, k));
        out.push_back('"');
        c.remove_prefix(k);
    }
    out.push_back('"');
}

void serialize_row(std::string& out, std::span<const std::string_view> contents, const std::vector<uint8_t>& flags,
                   std::string_view delim) {
    for (size_t i = 0; i < contents.size(); ++i) {
        if (i) out.append(delim);
        // Fields past the end of flags are written unquoted.
        if (i < flags.size() && flags[i]) append_quoted(out, contents[i]);
        else out.append(contents[i]);
    }
}

// Whether writing the fields back gives exactly `line`, compared in place.
static bool writes_back(std::string_view line, const std::vector<Field>& f, std::string_view delim) {
    // Compares the fields' written form against the line as it goes, building no string.
    size_t p = 0;
    auto take = [&](std::string_view s) {
        if (line.size() - p < s.size() || line.compare(p, s.size(), s) != 0) return false;
        p += s.size();
        return true;
    };
    for (size_t i = 0; i < f.size(); ++i) {
        if (i && !take(delim)) return false;
        if (!f[i].quoted) {
            if (!take(f[i].content)) return false;
            continue;
        }
        if (!take("\"")) return false;
        for (char c : f[i].content) {
            // Inside a quoted field every content quote must appear doubled in the line.
            if (p >= line.size() || line[p] != c) return false;
            ++p;
            if (c == '"') {
                if (p >= line.size() || line[p] != '"') return false;
                ++p;
            }
        }
        if (!take("\"")) return false;
    }
    // The whole line must be used, not only a prefix of it.
    return p == line.size();
}

bool parse_row(std::string_view line, std::string_view delim, bool quote_aware, std::vector<Field>& out,
               std::deque<std::string>& arena) {
    // Without quote awareness the split never fails and no field is quoted: "a,,b" gives a, empty,
    // b, and an empty line gives one empty field.
    if (!quote_aware) {
        if (delim.empty()) throw ValueError("empty separator");
        out.clear();
        size_t i = 0;
        // A one-byte delimiter is found with memchr; longer ones with find.
        if (delim.size() == 1) {
            const char d = delim[0];
            while (true) {
                const void* q = std::memchr(line.data() + i, d, line.size() - i);
                if (!q) break;
                size_t k = size_t(static_cast<const char*>(q) - line.data());
                out.push_back({line.substr(i, k - i), false});
                i = k + 1;
            }
        } else {
            while (true) {
                size_t k = line.find(delim, i);
                if (k == std::string_view::npos) break;
                out.push_back({line.substr(i, k - i), false});
                i = k + delim.size();
            }
        }
        out.push_back({line.substr(i), false});
        return true;
    }
    if (!parse_csv_line(line, delim, out, arena)) return false;
    // A parsed line is kept as a row only if writing its fields back gives the same bytes;
    // otherwise the caller stores it verbatim.
    return writes_back(line, out, delim);
}

void emit_quotemode(const std::vector<uint8_t>& flags, std::string& quotemodes, std::string& quotebits) {
    size_t t = 0;
    for (uint8_t f : flags) t += f ? 1 : 0;
    // Mode 0: no cell quoted, which also covers a column with no flags.
    if (t == 0) {
        quotemodes.push_back(0);
        return;
    }
    // Mode 1: every cell quoted; no bits are stored.
    if (t == flags.size()) {
        quotemodes.push_back(1);
        return;
    }
    // Mode 2: one bit per cell, cell i in bit i % 8 of byte i / 8 of this column's bytes; the
    // decoder takes ceil(n / 8) bytes per mode-2 column in column order.
    quotemodes.push_back(2);
    size_t base = quotebits.size();
    quotebits.append((flags.size() + 7) / 8, '\0');
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) quotebits[base + (i >> 3)] = char(uint8_t(quotebits[base + (i >> 3)]) | (1u << (i & 7)));
}

// ---- payload encoders ----------------------------------------------------------------

std::string enc_int(const Col& col) {
    std::string out;
    // Each cell is stored as its difference from the one before, starting from 0: 100, 103, 101
    // give 100, 3, -2.
    out.reserve(col.size() * 2);
    i128 last = 0;
    for (auto c : col) {
        i128 v = int_of(c);
        put_delta(out, v, last);
        last = v;
    }
    return out;
}

std::string enc_shuf(const Col& col) {
    // At least one cell is needed for the minimum.
    if (col.empty()) throw ValueError("min() iterable argument is empty");
    std::vector<i128> ints;
    ints.reserve(col.size());
    for (auto c : col) ints.push_back(int_of(c));
    i128 mn = ints[0], mx = ints[0];
    for (i128 v : ints) {
        mn = std::min(mn, v);
        mx = std::max(mx, v);
    }
    // Computed in unsigned arithmetic, so the range is exact even when max - min does not fit in
    // i128.
    u128 rng = u128(mx) - u128(mn);
    unsigned bits = 0;
    for (u128 r = rng; r; r >>= 1) ++bits;
    // W is the bytes needed for the range, at least 1: 1000, 1003, 1255 have range 255 and W = 1,
    // storing 0, 3 and 255.
    unsigned W = std::max(1u, (bits + 7) / 8);
    size_t n = ints.size();
    std::string out;
    put_varint(out, n);
    // Layout: count, minimum, width, then W planes of n bytes; plane p holds byte p of every
    // value's offset from the minimum.
    put_delta(out, mn, 0);
    out.push_back(char(W));
    size_t base = out.size();
    out.resize(base + size_t(W) * n, '\0');
    for (size_t i = 0; i < n; ++i) {
        u128 x = u128(ints[i]) - u128(mn);
        for (unsigned p = 0; p < W; ++p) out[base + p * n + i] = char(uint8_t(x >> (8 * p)));
    }
    return out;
}

std::string enc_dec(const Col& col, unsigned D) {
    std::string out;
    // Layout: the fraction-digit count D, then deltas of the scaled values; every cell is expected
    // to have exactly D fraction digits, which scale does not check.
    put_byte(out, D);
    i128 last = 0;
    for (auto c : col) {
        i128 v = scale(c);
        put_delta(out, v, last);
        last = v;
    }
    return out;
}

std::string enc_numexc(const Col& col, unsigned subtype, unsigned D) {
    std::string out;
    // Layout: subtype, D for decimals, count, a bitmap with bit i set when cell i is a number, the
    // other cells as texts with lengths, then deltas of the numbers only.
    put_byte(out, subtype);
    if (subtype == 1) put_byte(out, D);
    const size_t cnt = col.size();
    put_varint(out, cnt);
    size_t bm = out.size();
    out.append((cnt + 7) / 8, '\0');
    auto is_num = [&](std::string_view v, i128* val) {
        int k = num_class(v, val);
        // Subtype 0 counts canonical integers as numbers; subtype 1 counts only decimals with
        // exactly D fraction digits, so other decimals and integers become exception texts.
        return subtype == 0 ? k == -1 : (k >= 1 && unsigned(k) == D);
    };
    std::vector<size_t> excs;
    for (size_t i = 0; i < cnt; ++i) {
        if (is_num(col[i], nullptr)) out[bm + (i >> 3)] = char(uint8_t(out[bm + (i >> 3)]) | (1u << (i & 7)));
        else excs.push_back(i);
    }
    put_varint(out, excs.size());
    for (size_t i : excs) {
        put_varint(out, col[i].size());
        out.append(col[i]);
    }
    i128 last = 0;
    for (size_t i = 0; i < cnt; ++i) {
        i128 v;
        if (!is_num(col[i], &v)) continue;
        put_delta(out, v, last);
        last = v;
    }
    return out;
}

std::string enc_dict(const Col& col) { return enc_dict_codes(make_codes(col)); }

std::string enc_derived(uint64_t a, const Col& mapvals) {
    std::string out;
    // Layout: the determinant's index, then the texts for its codes, with lengths.
    put_varint(out, a);
    put_varint(out, mapvals.size());
    for (auto v : mapvals) {
        put_varint(out, v.size());
        out.append(v);
    }
    return out;
}

std::map<size_t, Derivation> detect_derivations(const std::vector<Col>& columns) {
    // No derivation is tried unless derivation_applies holds.
    if (!derivation_applies(columns)) return {};
    std::vector<Codes> codes(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) codes[i] = make_codes(columns[i]);
    return detect_with_codes(columns, codes);
}

// ---- encoder ------------------------------------------------------------------------

unsigned encode_workers() { return qh7::encode_workers(); }

namespace {

struct ColOut {
    // The type byte and payload of one encoded column; a default ColOut is text with no payload.
    uint8_t type = T_TEXT;
    std::string payload;
};

// Type and payload of one column by the column rules; the size trials run here.
ColOut choose(const Col& col, size_t C, const Codes* pre, TrialEncoders& pool) {
    const size_t n = col.size();
    size_t n_int = 0;
    // dcount[d] counts cells with d fraction digits and dfirst[d] is the first row with that
    // count.
    uint32_t dcount[256] = {0};
    uint32_t dfirst[256];
    for (size_t i = 0; i < n; ++i) {
        int k = num_class(col[i]);
        if (k == -1) ++n_int;
        else if (k >= 1) {
            if (dcount[k]++ == 0) dfirst[k] = uint32_t(std::min<size_t>(i, UINT32_MAX));
        }
    }
    unsigned D = 0;
    size_t n_dec = 0;
    for (unsigned d = 1; d < 256; ++d) {
        if (!dcount[d]) continue;
        // D is the most common fraction-digit count, ties going to the count seen first; the first
        // match always wins on dcount, so dfirst[0] is never read.
        if (dcount[d] > n_dec || (dcount[d] == n_dec && dfirst[d] < dfirst[D])) {
            D = d;
            n_dec = dcount[d];
        }
    }
    ColOut r;
    // All cells canonical integers, an empty column included: delta integers, tried against byte
    // planes when there are at least 16 cells and at most 512 columns.
    if (n_int == n) {
        r.type = T_INT;
        r.payload = enc_int(col);
        if (n >= 16 && C <= 512) {
            std::string sh = enc_shuf(col);
            if (xz_smaller(sh, r.payload, pool)) {
                r.type = T_SHUF;
                r.payload = std::move(sh);
            }
        }
        return r;
    }
    // All cells are decimals sharing one fraction-digit count.
    if (n_dec == n && n > 0) {
        r.type = T_DEC;
        r.payload = enc_dec(col, D);
        return r;
    }
    // Decimals of count D at least match the integers and make up at least half the column: 10
    // cells with 6 two-digit decimals, 3 integers and 1 word store the integers and word as
    // exceptions.
    if (n_dec >= n_int && 2 * n_dec >= n && n_dec > 0) {
        r.type = T_NUMEXC;
        r.payload = enc_numexc(col, 1, D);
        return r;
    }
    // Otherwise integers making up at least half the column become numbers with exceptions.
    if (2 * n_int >= n && n_int > 0) {
        r.type = T_NUMEXC;
        r.payload = enc_numexc(col, 0, 0);
        return r;
    }
    r.type = T_TEXT;
    r.payload = join_text(col);
    // Text columns of tables up to 512 columns try a dictionary when there are 2 or more distinct
    // texts but fewer than half as many as cells.
    if (C <= 512) {
        Codes own;
        // Codes made for the derivation search are reused; otherwise they are built here.
        const Codes* c = pre;
        if (!c) {
            own = make_codes(col);
            c = &own;
        }
        size_t card = c->vocab.size();
        if (1 < card && 2 * card < n) {
            std::string dict = enc_dict_codes(*c);
            if (xz_smaller(dict, r.payload, pool)) {
                r.type = T_DICT;
                r.payload = std::move(dict);
            }
        }
    }
    return r;
}

// A cell counts as numeric for the header vote if it is an integer or decimal text.
bool numish(std::string_view s) { return is_int_text(s) || is_dec_text(s); }

}  // namespace

void check_single_lines(std::span<const std::string_view> lines) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find('\n') != std::string_view::npos)
            throw ValueError("line " + std::to_string(i) + " holds a newline");
}

Encoded encode_lines(std::span<const std::string_view> lines, bool trailing_nl, std::string_view delim,
                     bool quote_aware, unsigned workers) {
    // Zero workers means the default count.
    if (workers == 0) workers = encode_workers();
    std::deque<std::string> arena;
    std::vector<Field> fields;
    size_t first_body = 0;
    if (lines.size() >= 3) {
        std::vector<Field> h[3];
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) ok = parse_row(lines[k], delim, quote_aware, h[k], arena);
        if (ok) {
            size_t m = std::min({h[0].size(), h[1].size(), h[2].size()});
            size_t votes = 0;
            for (size_t i = 0; i < m; ++i)
                if (!numish(h[0][i].content) && numish(h[1][i].content) && numish(h[2][i].content)) ++votes;
            if (votes >= 1) first_body = 1;
        }
    }
    const bool has_header = first_body == 1;
    const size_t B = lines.size() - first_body;

    std::string row_modes, fieldcounts;
    row_modes.reserve(B);
    std::vector<std::string_view> verbatim;
    std::vector<Col> columns;
    std::vector<std::vector<uint8_t>> colflags;
    for (size_t r = first_body; r < lines.size(); ++r) {
        // A stop request is checked every 16384 rows.
        if (((r - first_body) & 0x3FFF) == 0) qh7::stop::check();
        // Mode 0 is a verbatim row; mode 1 rows record their field count and add one cell to each
        // of their columns.
        if (!parse_row(lines[r], delim, quote_aware, fields, arena)) {
            row_modes.push_back(0);
            verbatim.push_back(lines[r]);
            continue;
        }
        row_modes.push_back(1);
        put_varint(fieldcounts, fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            // Columns appear as wider rows arrive, so column i holds cells only from rows with
            // more than i fields and columns can differ in length.
            if (i == columns.size()) {
                columns.emplace_back();
                colflags.emplace_back();
            }
            columns[i].push_back(fields[i].content);
            if (quote_aware) colflags[i].push_back(fields[i].quoted ? 1 : 0);
        }
    }
    const size_t C = columns.size();

    std::string meta;
    // Layout: rows, trailing-newline byte, header byte, delimiter length and bytes, column count;
    // parse_meta reads them in this order.
    put_varint(meta, B);
    meta.push_back(trailing_nl ? 1 : 0);
    meta.push_back(has_header ? 1 : 0);
    put_varint(meta, delim.size());
    meta.append(delim);
    put_varint(meta, C);

    // Dense codes serve the derivation search and, later, the dictionary trials.
    std::vector<Codes> codes;
    std::map<size_t, Derivation> derived;
    // Codes are built in parallel only when derivation may apply; choose then reuses them for the
    // dictionary trial.
    if (derivation_applies(columns)) {
        codes.resize(C);
        parallel_for(C, workers, [&](size_t i) { codes[i] = make_codes(columns[i]); });
        derived = detect_with_codes(columns, codes);
    }

    // The largest columns start first, so that one long trial does not begin last; each
    // result has its own slot, so the order changes nothing in the output.
    std::vector<size_t> order(C);
    std::vector<size_t> weight(C, 0);
    for (size_t b = 0; b < C; ++b) {
        order[b] = b;
        for (auto v : columns[b]) weight[b] += v.size() + 1;
    }
    // Sorted by text size, largest first; stable_sort keeps equal sizes in column order.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return weight[x] > weight[y]; });
    std::vector<ColOut> outs(C);
    TrialEncoders trial_encoders;
    // Each trial thread holds xz encoders of its own (their tables some 17 MiB each), so the
    // trials get a thread for about every 128 KiB of column text, and at most four: the largest
    // column's trial sets the time, and more threads only add tables.
    size_t text_bytes = 0;
    for (size_t w : weight) text_bytes += w;
    const size_t MAX_TRIAL_THREADS = 4;
    // Example: 1 MiB of column text with 8 workers gives 8, clamped to 4; 200 KiB gives 1.
    const unsigned trial_workers = unsigned(std::clamp<size_t>(
        text_bytes / (size_t(128) << 10), 1, std::max<size_t>(std::min<size_t>(workers, MAX_TRIAL_THREADS), 1)));
    parallel_for(C, trial_workers, [&](size_t k) {
        const size_t b = order[k];
        auto it = derived.find(b);
        // A derived column skips the type rules entirely.
        if (it != derived.end()) {
            outs[b].type = T_DERIVED;
            outs[b].payload = enc_derived(it->second.det, it->second.mapvals);
            return;
        }
        outs[b] = choose(columns[b], C, codes.empty() ? nullptr : &codes[b], trial_encoders);
        // The cell codes are freed once the column is encoded; vocab stays.
        if (!codes.empty()) Codes().code.swap(codes[b].code);  // no longer needed
    });

    std::string coltypes, col_index, values, quotemodes, quotebits;
    size_t total = 0;
    for (auto& o : outs) total += o.payload.size();
    values.reserve(total);
    int64_t counts[7] = {0};
    static const std::vector<uint8_t> no_flags;
    for (size_t b = 0; b < C; ++b) {
        coltypes.push_back(char(outs[b].type));
        put_varint(col_index, outs[b].payload.size());
        values.append(outs[b].payload);
        // Each payload is freed as soon as it is copied into values.
        std::string().swap(outs[b].payload);
        ++counts[outs[b].type];
        // Quote modes come in column order, matching the decoder's reading of quotebits.
        if (quote_aware) emit_quotemode(colflags[b], quotemodes, quotebits);
        else quotemodes.push_back(0);
    }

    std::string verb;
    // Verbatim lines joined by newlines; the decoder splits them again in order.
    for (size_t i = 0; i < verbatim.size(); ++i) {
        if (i) verb.push_back('\n');
        verb.append(verbatim[i]);
    }
    // The header line is stored raw, not as a row of fields.
    std::string header = has_header ? std::string(lines[0]) : std::string();

    Encoded e;
    e.streams.reserve(10);
    std::string* bufs[10] = {&meta, &row_modes, &fieldcounts, &coltypes, &col_index,
                             &values, &quotemodes, &quotebits, &verb, &header};
    for (int i = 0; i < 10; ++i) e.streams.emplace_back(STREAM_NAMES[i], std::move(*bufs[i]));
    // Integer columns include byte-plane columns; text columns are whatever the other counts
    // leave.
    int64_t nint = counts[T_INT] + counts[T_SHUF];
    e.stats[0] = int64_t(B);
    e.stats[1] = int64_t(B - verbatim.size());
    e.stats[2] = int64_t(verbatim.size());
    e.stats[3] = int64_t(C);
    e.stats[4] = nint;
    e.stats[5] = counts[T_DEC];
    e.stats[6] = counts[T_NUMEXC];
    e.stats[7] = counts[T_DERIVED];
    e.stats[8] = counts[T_DICT];
    e.stats[9] = int64_t(C) - nint - counts[T_DEC] - counts[T_NUMEXC] - counts[T_DERIVED] - counts[T_DICT];
    return e;
}

// ---- decoder ------------------------------------------------------------------------

Meta parse_meta(std::string_view meta) {
    Meta m;
    size_t p = 0;
    m.lines = get_varint64(meta, p);
    // A missing trailing or header byte raises IndexError.
    if (p >= meta.size()) index_error();
    m.trailing = uint8_t(meta[p++]);
    if (p >= meta.size()) index_error();
    m.header_present = uint8_t(meta[p++]);
    uint64_t L = get_varint64(meta, p);
    // The delimiter is cut to the bytes present, and p moves to the end when its length runs past
    // it.
    size_t take = size_t(std::min<uint64_t>(L, meta.size() - p));
    m.delim.assign(meta.substr(p, take));
    p = L > meta.size() - p ? meta.size() : p + size_t(L);
    m.columns = get_varint64(meta, p);
    return m;
}

namespace {

// Bytes [pos, pos + len) of `s`, ending where `s` ends; pos moves by len (clamped).
std::string_view take_range(std::string_view s, size_t& pos, uint64_t len) {
    // Never throws: a range past the end is shortened; with s of 10 bytes, pos 8 and len 5, it
    // returns 2 bytes and sets pos to 10.
    size_t start = std::min(pos, s.size());
    size_t avail = s.size() - start;
    size_t n = len > avail ? avail : size_t(len);
    pos = start + n;
    return s.substr(start, n);
}

inline uint8_t byte_at(std::string_view s, size_t p) {
    if (p >= s.size()) index_error();
    return uint8_t(s[p]);
}

inline i128 add_checked(i128 a, i128 b) {
    i128 r;
    // Running sums of decoded deltas must stay inside i128.
    if (__builtin_add_overflow(a, b, &r)) throw OverflowError("running sum out of range");
    return r;
}

// Cells of one decoded column. A column that another one is derived from holds a view of
// each cell (into the streams or into an arena of number texts); any other column is read
// in row order from what it already is: a text column from its payload (TXT), a dictionary
// column from its codes (DICT, checked once when the column is built), a number column from
// its arena of texts and where each ends (NUM). Constant and derived columns hold no cells
// at all, so a small stream set cannot grow into a large table in memory. The vectors live
// apart and only for the columns that have cells, so a column costs a few dozen bytes
// unless its own data gives it cells.
struct DCells {
    // The fields used depend on DCol::kind; each comment names the kinds that fill it.
    std::vector<std::string_view> cells;  // MAT
    std::vector<std::string_view> map;    // DER: text for each code of the base column
    std::vector<uint32_t> codes;          // MAT used as a base: first-appearance codes
    std::vector<std::string_view> vocab;  // DICT
    std::vector<size_t> ends;             // NUM: where each cell's text ends in the arena
    std::vector<std::pair<size_t, std::string_view>> exc;  // NUM: cells given as texts, by index
    size_t next_exc = 0;
    std::string_view text;  // TXT: the payload; DICT: the codes; NUM: the arena
    size_t pos = 0;         // TXT, DICT: where the next cell starts
};
struct DCol {
    // MAT holds one view per cell; CONST one text for all cells; DER maps a base column's codes;
    // TXT, DICT and NUM are read in row order from their payload or arena.
    enum Kind : uint8_t { MAT, CONST, DER, TXT, DICT, NUM } kind = MAT;
    // 0 none quoted, 1 all quoted, 2 or more a bit per cell at qbits.
    uint8_t qmode = 0;
    bool has_codes = false;
    // n is the number of cells; cursor is the index of the next one the row phase takes.
    uint64_t n = 0;
    uint64_t cursor = 0;
    std::string_view ctext;  // CONST
    size_t base = 0;         // DER: the materialised or constant column below
    size_t ncodes = 0;
    const uint8_t* qbits = nullptr;
    std::unique_ptr<DCells> d;
    // The cell data is allocated on first use, so a column that never needs it stays small.
    DCells& data() {
        if (!d) d = std::make_unique<DCells>();
        return *d;
    }
    std::vector<std::string_view>& cells() { return data().cells; }
    std::vector<std::string_view>& map() { return data().map; }
    std::vector<uint32_t>& codes() { return data().codes; }
};

// Number texts written one after another into an arena, views made once it is complete.
// The arena stops growing past `room` bytes (the decoded-size ceiling).
struct TextCol {
    std::string& arena;
    DecodeGuard& guard;
    std::vector<size_t> ends;
    TextCol(std::string& a, DecodeGuard& g) : arena(a), guard(g) {}
    void end_cell() {
        // Checks the arena against the guard's room after each cell, so a payload cannot build
        // texts past the ceiling.
        if (arena.size() > guard.room()) guard.fail();
        ends.push_back(arena.size());
    }
    // The texts as a column read in row order (no view of each cell).
    void finish(DCol& c) {
        // The arena is charged to the guard once, when complete.
        guard.add(arena.size());
        c.kind = DCol::NUM;
        c.n = ends.size();
        // The view points into a string held in the caller's deque, which stays put while later
        // arenas are added.
        c.data().text = arena;
        c.data().ends = std::move(ends);
    }
    void finish(std::vector<std::string_view>& cells) {
        guard.add(arena.size());
        cells.reserve(ends.size());
        size_t b = 0;
        for (size_t e : ends) {
            // Cell k spans from the previous end to ends[k].
            cells.emplace_back(arena.data() + b, e - b);
            b = e;
        }
    }
};

// Numbers the base column's texts by first appearance, as make_codes did when encoding, so code k
// here picks the same map text as the encoder's code k.
void ensure_codes(DCol& c) {
    if (c.has_codes) return;
    TextMap m;
    auto& cells = c.cells();
    auto& codes = c.codes();
    codes.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        auto [it, fresh] = m.try_emplace(cells[i], uint32_t(m.size()));
        codes[i] = it->second;
    }
    c.ncodes = m.size();
    c.has_codes = true;
}

// mn + offset, where offset is the little-endian W-byte number at `bytes` (stride apart).
void append_big_sum(std::string& out, i128 mn, const uint8_t* p, size_t stride, unsigned W) {
    // Limbs of 32 bits, little-endian.
    std::vector<uint32_t> L((W + 3) / 4 + 5, 0);
    // Byte x of this value sits x planes on, stride bytes apart.
    for (unsigned x = 0; x < W; ++x) L[x / 4] |= uint32_t(p[size_t(x) * stride]) << (8 * (x % 4));
    u128 m = mn < 0 ? u128(0) - u128(mn) : u128(mn);
    if (mn >= 0) {
        uint64_t carry = 0;
        for (size_t k = 0; k < L.size(); ++k) {
            // Adds |mn| 32 bits at a time, carrying into the next limb.
            uint64_t s = uint64_t(L[k]) + uint32_t(m) + carry;
            m >>= 32;
            L[k] = uint32_t(s);
            carry = s >> 32;
        }
    } else {
        int64_t borrow = 0;
        for (size_t k = 0; k < L.size(); ++k) {
            int64_t s = int64_t(L[k]) - int64_t(uint32_t(m)) - borrow;
            m >>= 32;
            borrow = s < 0 ? 1 : 0;
            // A borrow adds 2^32 back so the limb stays in range.
            L[k] = uint32_t(s + (borrow << 32));
        }
    }
    // The offset has a non-zero byte beyond 2^104, so the sum is positive.
    std::string digits;
    while (true) {
        while (!L.empty() && L.back() == 0) L.pop_back();
        if (L.empty()) break;
        // Each pass divides the number by 10^9, the remainder giving its next nine decimal digits,
        // lowest first.
        uint64_t rem = 0;
        for (size_t k = L.size(); k-- > 0;) {
            uint64_t cur = (rem << 32) | L[k];
            L[k] = uint32_t(cur / 1000000000u);
            rem = cur % 1000000000u;
        }
        bool last = true;
        for (uint32_t v : L) last = last && v == 0;
        // Passes before the last write all nine digits, zeros included; the last pass stops when
        // the remainder is used up, leaving no leading zeros.
        for (int d = 0; d < 9 && (!last || rem); ++d) {
            digits.push_back(char('0' + rem % 10));
            rem /= 10;
        }
    }
    if (digits.empty()) digits = "0";
    // Digits were gathered lowest first, so they are appended reversed.
    out.append(digits.rbegin(), digits.rend());
}

// A varint count, then that many length-prefixed texts (views into the payload).
static std::vector<std::string_view> read_texts(std::string_view pl, size_t& p) {
    uint64_t n = get_varint64(pl, p);
    std::vector<std::string_view> out;
    for (uint64_t e = 0; e < n; ++e) {
        uint64_t len = get_varint64(pl, p);
        // take_range shortens a text cut off by the payload's end rather than throwing.
        out.push_back(take_range(pl, p, len));
    }
    return out;
}

}  // namespace

// The number of columns that rows reach: the largest field count of the structured rows
// (read ahead over "fieldcounts", stopping where the row phase would fail), at most the
// meta's column count. Columns past it are never read by any row, so they are not decoded.
static uint64_t reached_columns(const Meta& meta, const StreamViews& s) {
    // Example: field counts 2, 5 and 3 with a meta column count of 4 give 4.
    uint64_t cap = meta.columns;
    uint64_t most = 0;
    size_t fc = 0;
    uint64_t nrows = std::min<uint64_t>(meta.lines, s.row_modes.size());
    for (uint64_t r = 0; r < nrows && most < cap; ++r) {
        // Verbatim rows have no field count.
        if (s.row_modes[size_t(r)] == 0) continue;
        uint64_t f;
        try {
            f = get_varint64(s.fieldcounts, fc);
        } catch (const Error&) {
            break;  // the row phase reports it
        }
        most = std::max(most, f);
    }
    return std::min(most, cap);
}

// The columns that a derived column reads the codes of (read ahead over the payloads; a
// fault there is left for the column phase to report).
static std::vector<char> derivation_bases(const StreamViews& s, uint64_t C) {
    // One flag per column, at most one per byte of "col_index", since each column's length takes
    // at least one byte there.
    std::vector<char> base(size_t(std::min<uint64_t>(C, s.col_index.size())), 0);
    try {
        size_t ci = 0, voff = 0;
        for (size_t k = 0; k < base.size(); ++k) {
            uint64_t plen = get_varint64(s.col_index, ci);
            std::string_view pl = take_range(s.values, voff, plen);
            if (k < s.coltypes.size() && uint8_t(s.coltypes[k]) == T_DERIVED) {
                size_t p = 0;
                uint64_t a = get_varint64(pl, p);
                // Only an earlier column can be a base, as decode_to also requires.
                if (a < k) base[size_t(a)] = 1;
            }
        }
    } catch (const Error&) {
    }
    return base;
}

namespace {
// Output is handed on about every mebibyte.
constexpr size_t EMIT_CHUNK = size_t(1) << 20;

// The decoded bytes in pieces of about EMIT_CHUNK bytes, handed to `emit` as they fill.
struct ChunkOut {
    const Emit& emit;
    std::string buf;
    uint64_t flushed = 0;
    // Room for a quarter chunk more, since a piece can pass EMIT_CHUNK before flush is called.
    explicit ChunkOut(const Emit& e) : emit(e) { buf.reserve(EMIT_CHUNK + (EMIT_CHUNK >> 2)); }
    // Bytes emitted so far plus bytes waiting.
    uint64_t size() const { return flushed + buf.size(); }
    void push_back(char c) {
        buf.push_back(c);
        if (buf.size() >= EMIT_CHUNK) flush();
    }
    void append(std::string_view v) {
        buf.append(v);
        if (buf.size() >= EMIT_CHUNK) flush();
    }
    // The cell in double quotes, its quotes doubled.
    void append_quoted(std::string_view c) {
        buf.push_back('"');
        while (true) {
            const void* q = std::memchr(c.data(), '"', c.size());
            if (!q) {
                buf.append(c);
                break;
            }
            size_t k = size_t(static_cast<const char*>(q) - c.data()) + 1;
            buf.append(c.substr(0, k));
            buf.push_back('"');
            c.remove_prefix(k);
        }
        buf.push_back('"');  // flushed by the next piece, after the caller's ceiling check
    }
    void flush() {
        if (buf.empty()) return;
        emit(buf);
        flushed += buf.size();
        buf.clear();
    }
};
struct StringOut : OutSink {
    std::string s;
    // The sink's buffer is resized to n bytes and its storage handed to the appender.
    char* grow(size_t n) override {
        s.resize(n);
        return s.data();
    }
};
}  // namespace

std::string decode_body(const Meta& meta, const StreamViews& s, uint64_t ceiling) {
    StringOut sk;
    size_t n = decode_into(meta, s, ceiling, sk);
    // The string is cut to the byte count decode_into reports.
    sk.s.resize(n);
    return std::move(sk.s);
}

size_t decode_into(const Meta& meta, const StreamViews& s, uint64_t ceiling, OutSink& sink) {
    GrowAppender<OutSink> out(sink, ceiling);
    decode_to(meta, s, ceiling, [&](std::string_view piece) { out(piece); });
    return out.size();
}

uint64_t decode_to(const Meta& meta, const StreamViews& s, uint64_t ceiling, const Emit& emit) {
    // Two separate budgets: one for the number and cell texts built while decoding columns, one
    // for the output bytes.
    DecodeGuard guard("columnar", ceiling);  // texts built for the cells
    DecodeGuard out_guard("columnar", ceiling);
    const uint64_t C = reached_columns(meta, s);
    const std::vector<char> is_base = derivation_bases(s, C);
    // Every column takes at least one byte of "col_index", so this never reallocates.
    std::vector<DCol> cols;
    cols.reserve(size_t(std::min<uint64_t>(C, s.col_index.size())));
    std::deque<std::string> arenas;
    size_t ci = 0, voff = 0, qoff = 0;
    for (size_t k = 0; k < C; ++k) {
        qh7::stop::check();
        // Each column's payload length comes from "col_index" and its bytes from the next part of
        // "values".
        uint64_t plen = get_varint64(s.col_index, ci);
        std::string_view pl = take_range(s.values, voff, plen);
        uint8_t type = byte_at(s.coltypes, k);
        DCol& c = cols.emplace_back();
        size_t p = 0;
        switch (type) {
            case T_INT:
            case T_DEC: {
                unsigned D = 0;
                if (type == T_DEC) D = byte_at(pl, p++);
                // A payload holding no deltas gives a column with no cells: n stays 0, so any row
                // reaching it fails.
                if (p >= pl.size()) {  // no cells
                    c.kind = DCol::CONST;
                    break;
                }
                arenas.emplace_back();
                TextCol tc(arenas.back(), guard);
                // Four output bytes per payload byte is an estimate, capped by the guard's room.
                tc.arena.reserve(std::min<size_t>(pl.size() * 4, guard.room()));
                i128 last = 0;
                while (p < pl.size()) {
                    // Each delta adds to the running sum to give the next value.
                    last = add_checked(last, get_svarint(pl, p));
                    if (type == T_INT) append_dec(tc.arena, last);
                    else append_fixed(tc.arena, last, D);
                    tc.end_cell();
                }
                // A base column keeps a view per cell, since its codes must be numbered; any other
                // reads its arena in row order.
                if (is_base[k]) tc.finish(c.cells());
                else tc.finish(c);
                break;
            }
            case T_NUMEXC: {
                uint8_t sub = byte_at(pl, p++);
                unsigned D = 0;
                if (sub == 1) D = byte_at(pl, p++);
                uint64_t cnt = get_varint64(pl, p);
                // The bitmap takes ceil(cnt / 8) bytes.
                uint64_t nbm = cnt / 8 + (cnt % 8 ? 1 : 0);
                std::string_view bm = take_range(pl, p, nbm);
                uint64_t nexc = get_varint64(pl, p);
                std::vector<std::string_view> excs;
                for (uint64_t e = 0; e < nexc; ++e) {
                    uint64_t len = get_varint64(pl, p);
                    excs.push_back(take_range(pl, p, len));
                }
                arenas.emplace_back();
                TextCol tc(arenas.back(), guard);
                std::vector<std::pair<size_t, std::string_view>> exc_at;  // cell index -> text
                size_t next_exc = 0;
                i128 last = 0;
                for (uint64_t i = 0; i < cnt; ++i) {
                    // byte_at throws when the bitmap is shorter than cnt bits.
                    uint8_t byte = byte_at(bm, size_t(i >> 3));
                    if ((byte >> (i & 7)) & 1) {
                        last = add_checked(last, get_svarint(pl, p));
                        if (sub == 1) append_fixed(tc.arena, last, D);
                        else append_dec(tc.arena, last);
                    } else {
                        // More clear bits than exception texts raise IndexError.
                        if (next_exc >= excs.size()) throw IndexError("list index out of range");
                        exc_at.emplace_back(size_t(i), excs[next_exc++]);
                    }
                    // An exception cell adds no arena bytes, so its range is empty and the ends
                    // keep one entry per cell.
                    tc.end_cell();
                }
                if (is_base[k]) {
                    auto& cells = c.cells();
                    tc.finish(cells);
                    // In a base column each exception's view is replaced by its text.
                    for (auto& [i, t] : exc_at) cells[i] = t;
                } else {
                    tc.finish(c);
                    // The exceptions are in ascending cell order, so the row phase takes them in
                    // turn.
                    c.data().exc = std::move(exc_at);
                }
                break;
            }
            case T_SHUF: {
                uint64_t cnt = get_varint64(pl, p);
                i128 mn = get_svarint(pl, p);
                unsigned W = byte_at(pl, p++);
                arenas.emplace_back();
                std::string& a = arenas.back();
                // With width 0 or no cells, every cell, if any, is the minimum, kept as one text.
                if (W == 0 || cnt == 0) {
                    append_dec(a, mn);
                    c.kind = DCol::CONST;
                    c.ctext = a;
                    c.n = cnt;
                    break;
                }
                size_t avail = pl.size() - p;
                // Checked by division so cnt * W cannot overflow.
                if (cnt > avail / W) index_error();  // a plane byte past the payload
                const uint8_t* base = reinterpret_cast<const uint8_t*>(pl.data() + p);
                TextCol tc(a, guard);
                tc.arena.reserve(std::min<size_t>(size_t(cnt) * 4, guard.room()));
                for (size_t i = 0; i < cnt; ++i) {
                    bool wide = false;
                    // A non-zero byte at plane 13 or higher means the offset reaches past 2^104
                    // and is added in limbs.
                    for (unsigned x = 13; x < W && !wide; ++x) wide = base[size_t(x) * cnt + i] != 0;
                    if (!wide) {
                        u128 off = 0;
                        // Up to 13 planes read from the highest down, building the little-endian
                        // offset.
                        for (unsigned x = std::min(W, 13u); x-- > 0;) off = (off << 8) | base[size_t(x) * cnt + i];
                        append_dec(tc.arena, mn + i128(off));
                    } else {
                        append_big_sum(tc.arena, mn, base + i, size_t(cnt), W);
                    }
                    tc.end_cell();
                }
                if (is_base[k]) tc.finish(c.cells());
                else tc.finish(c);
                break;
            }
            case T_DICT: {
                uint64_t nvals = get_varint64(pl, p);
                std::vector<std::string_view> vocab = read_texts(pl, p);
                // A dictionary with no cells is a constant column with n 0.
                if (nvals == 0) {
                    c.kind = DCol::CONST;
                    break;
                }
                // Every code is checked against the vocabulary once here; the row phase then reads
                // them with no check.
                if (!is_base[k]) {  // the codes checked now, read again row by row
                    size_t start = p;
                    for (uint64_t i = 0; i < nvals; ++i)
                        if (get_varint64(pl, p) >= vocab.size()) throw IndexError("list index out of range");
                    c.kind = DCol::DICT;
                    c.n = nvals;
                    c.data().vocab = std::move(vocab);
                    c.data().text = pl;
                    c.data().pos = start;
                    break;
                }
                auto& cells = c.cells();
                // The reserve is capped by the payload bytes left, since each code takes at least
                // one byte, so a large count alone cannot force a large allocation.
                cells.reserve(size_t(std::min<uint64_t>(nvals, pl.size() - p)));
                for (uint64_t i = 0; i < nvals; ++i) {
                    uint64_t code = get_varint64(pl, p);
                    if (code >= vocab.size()) throw IndexError("list index out of range");
                    cells.push_back(vocab[size_t(code)]);
                }
                break;
            }
            case T_DERIVED: {
                uint64_t a = get_varint64(pl, p);
                std::vector<std::string_view> mapvals = read_texts(pl, p);
                // The determinant must come earlier.
                if (a >= k) throw IndexError("list index out of range");
                DCol& det = cols[size_t(a)];
                // (a column read in row order holds no codes; the read-ahead marks every base)
                if (det.kind == DCol::TXT || det.kind == DCol::DICT || det.kind == DCol::NUM)
                    throw IndexError("list index out of range");
                c.kind = DCol::DER;
                c.n = det.n;
                // Example: base codes 0, 1, 2 with det.map x, y, x number x as 0 and y as 1, so
                // this map becomes mapvals[0], mapvals[1], mapvals[0].
                if (det.kind == DCol::DER) {
                    // Texts of the determinant in first-appearance order follow from the
                    // base column's codes, which appear in ascending order.
                    c.base = det.base;
                    TextMap seen;
                    auto& dmap = det.map();
                    auto& cmap = c.map();
                    cmap.reserve(dmap.size());
                    for (auto t : dmap) {
                        auto [it, fresh] = seen.try_emplace(t, uint32_t(seen.size()));
                        if (it->second >= mapvals.size()) throw IndexError("list index out of range");
                        cmap.push_back(mapvals[it->second]);
                    }
                } else {
                    c.base = size_t(a);
                    size_t K;
                    // A constant base has one code, 0, if it has any cells.
                    if (det.kind == DCol::CONST) K = det.n ? 1 : 0;
                    else {
                        ensure_codes(det);
                        K = det.ncodes;
                    }
                    // There must be a map text for every code of the base; extra map texts are
                    // ignored.
                    if (K > mapvals.size()) throw IndexError("list index out of range");
                    c.map().assign(mapvals.begin(), mapvals.begin() + K);
                }
                break;
            }
            default: {
                // A text payload with no newline is one cell, an empty payload included.
                if (std::memchr(pl.data(), '\n', pl.size()) == nullptr) {  // one cell
                    c.kind = DCol::CONST;
                    c.ctext = pl;
                    c.n = 1;
                    break;
                }
                if (!is_base[k]) {
                    c.kind = DCol::TXT;
                    // Cells are newline-separated, so there is one more cell than newlines.
                    c.n = uint64_t(std::count(pl.begin(), pl.end(), '\n')) + 1;
                    c.data().text = pl;
                    break;
                }
                auto& cells = c.cells();
                size_t b = 0;
                while (true) {
                    const void* q = std::memchr(pl.data() + b, '\n', pl.size() - b);
                    if (!q) break;
                    size_t e = size_t(static_cast<const char*>(q) - pl.data());
                    cells.push_back(pl.substr(b, e - b));
                    b = e + 1;
                }
                cells.push_back(pl.substr(b));
                break;
            }
        }
        // A materialised column's count is the number of its views.
        if (c.kind == DCol::MAT) c.n = c.cells().size();
        // A column with no quote-mode byte is unquoted.
        c.qmode = k < s.quotemodes.size() ? uint8_t(s.quotemodes[k]) : 0;
        if (c.qmode >= 2) {
            // Mode 2 bitmaps follow one another in "quotebits" in column order, ceil(n / 8) bytes
            // each.
            uint64_t need = c.n / 8 + (c.n % 8 ? 1 : 0);
            if (need > s.quotebits.size() - qoff) index_error();
            c.qbits = reinterpret_cast<const uint8_t*>(s.quotebits.data() + qoff);
            qoff += size_t(need);
        }
    }

    // Row phase.
    std::vector<std::string_view> vlines;
    lines::split(s.verbatim, '\n', vlines);
    // A header flagged in meta with no header stream raises KeyError.
    if (meta.header_present && !s.has_header) throw KeyError("header");

    ChunkOut out(emit);
    bool first = true;
    if (meta.header_present) {
        out_guard.add(s.header.size());
        out.append(s.header);
        first = false;
    }
    // Output grows only after its size is checked against the ceiling.
    auto room_for = [&](size_t n) {
        // Comparing against ceiling - n keeps the test free of overflow.
        if (n > ceiling || out.size() > ceiling - n) out_guard.fail();
    };
    size_t fc = 0, vnext = 0;
    const std::string_view delim = meta.delim;
    for (uint64_t r = 0; r < meta.lines; ++r) {
        if ((r & 0x3FFF) == 0) qh7::stop::check();
        uint8_t mode = byte_at(s.row_modes, size_t(r));
        // A newline goes before each row but the first, and after the header.
        if (!first) {
            room_for(1);
            out.push_back('\n');
        }
        first = false;
        if (mode == 0) {
            if (vnext >= vlines.size()) throw IndexError("list index out of range");
            room_for(vlines[vnext].size());
            out.append(vlines[vnext++]);
            continue;
        }
        // f can exceed the columns reached only when it also exceeds the meta's column count.
        uint64_t f = get_varint64(s.fieldcounts, fc);
        if (f > C) throw IndexError("list index out of range");
        for (size_t j = 0; j < f; ++j) {
            DCol& c = cols[j];
            // Each column hands out its cells in order; a row asking for more than n raises
            // IndexError.
            if (c.cursor >= c.n) throw IndexError("list index out of range");
            uint64_t i = c.cursor++;
            std::string_view t;
            switch (c.kind) {
                case DCol::MAT: t = c.d->cells[size_t(i)]; break;
                case DCol::CONST: t = c.ctext; break;
                case DCol::TXT: {
                    DCells& d = *c.d;
                    // TXT reads the next newline-ended segment and moves past the newline.
                    const void* q = std::memchr(d.text.data() + d.pos, '\n', d.text.size() - d.pos);
                    size_t e = q ? size_t(static_cast<const char*>(q) - d.text.data()) : d.text.size();
                    t = d.text.substr(d.pos, e - d.pos);
                    d.pos = e + 1;
                    break;
                }
                case DCol::DICT: {
                    DCells& d = *c.d;
                    t = d.vocab[size_t(get_varint64(d.text, d.pos))];
                    break;
                }
                case DCol::NUM: {
                    DCells& d = *c.d;
                    if (d.next_exc < d.exc.size() && d.exc[d.next_exc].first == i) {
                        t = d.exc[d.next_exc++].second;
                    } else {
                        // Cell i spans from the previous end to ends[i].
                        size_t b = i ? d.ends[size_t(i) - 1] : 0;
                        t = d.text.substr(b, d.ends[size_t(i)] - b);
                    }
                    break;
                }
                case DCol::DER: {
                    DCol& b = cols[c.base];
                    // A derived column's cell i uses the base's cell i, whatever the base's own
                    // cursor; a constant base always has code 0.
                    t = c.d->map[b.kind == DCol::CONST ? 0 : b.d->codes[size_t(i)]];
                    break;
                }
            }
            bool q = c.qmode == 1 || (c.qmode >= 2 && ((c.qbits[i >> 3] >> (i & 7)) & 1));
            // The check counts the two enclosing quotes but not doubled inner ones, hence the
            // second check once a quoted cell is written.
            room_for((j ? delim.size() : 0) + t.size() + (q ? 2 : 0));
            if (j) out.append(delim);
            if (q) {
                out.append_quoted(t);
                if (out.size() > ceiling) out_guard.fail();
            } else {
                out.append(t);
            }
        }
    }
    if (meta.trailing) {
        // A trailing newline ends the text when meta says the input had one.
        room_for(1);
        out.push_back('\n');
    }
    // The last partial chunk goes out before the total is returned.
    out.flush();
    return out.flushed;
}

// ---- stream blob ----------------------------------------------------------------------

std::string serialize_blob(const std::vector<std::pair<std::string, std::string>>& streams, uint32_t preset,
                           std::vector<std::pair<uint64_t, uint64_t>>* sizes) {
    std::vector<std::string> bodies(streams.size());
    // Each stream is compressed at the preset, in parallel; bodies keep the input order.
    parallel_for(streams.size(), hardware_workers(),
                 [&](size_t i) { bodies[i] = xz::compress(streams[i].second, preset); });
    std::string out;
    // Layout: stream count, then for each stream its name and compressed body, both with lengths.
    put_varint(out, streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        put_varint(out, streams[i].first.size());
        out.append(streams[i].first);
        put_varint(out, bodies[i].size());
        out.append(bodies[i]);
        // sizes, when given, gets raw and compressed length per stream.
        if (sizes) sizes->emplace_back(streams[i].second.size(), bodies[i].size());
    }
    return out;
}

uint64_t read_blob_count(std::string_view blob, size_t& p) { return get_varint64(blob, p); }

BlobEntry read_blob_entry(std::string_view blob, size_t& p) {
    BlobEntry e;
    uint64_t nl = get_varint64(blob, p);
    // A blob cut short gives shorter views rather than an error.
    e.name = take_range(blob, p, nl);
    uint64_t bl = get_varint64(blob, p);
    e.body = take_range(blob, p, bl);
    return e;
}

std::string inflate_body(std::string_view body, DecodeGuard& guard) {
    bool over = false;
    // Decompression is limited to the guard's room; passing it fails the guard, and otherwise the
    // output is charged to it.
    std::string out = xz::decompress(body, guard.room(), &over);
    if (over) guard.fail();
    guard.add(out.size());
    return out;
}

}  // namespace qh7::columnar
