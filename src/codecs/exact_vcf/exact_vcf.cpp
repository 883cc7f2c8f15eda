/*
 * Encodes VCF-style text lines into thirteen streams and decodes them back byte for byte.
 * encode_lines makes two passes. The first marks each line as a structured row (FIXED fields plus
 * exactly as many samples as the first such row) or verbatim, and counts sample tokens in a
 * TokenTable. The second writes one flag byte per line, each fixed column as its own
 * line-feed-joined stream, POS as signed varint deltas when every row allows it, and each row's
 * samples as sparse pairs against the most frequent token. decode reads meta first, then replays
 * the flags, taking one piece per column or verbatim line and charging every output byte to a
 * DecodeGuard before appending it.
 */
#include "exact_vcf.hpp"
#include <algorithm>
#include <cstring>
#include <functional>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/stop.hpp"
#include "common/varint.hpp"

namespace qh7::vcf {

namespace {

// Token -> index in first-occurrence order, with its count.
class TokenTable {
public:
    // Open addressing with linear probing over a power-of-two slot array: a slot holds key index
    // plus one, so zero marks an empty slot. Keys are views into the caller's lines, which must
    // outlive the table.
    TokenTable() : slots_(1024, 0), mask_(1023) {}
    // Returns the key's index and counts one more occurrence; a new key takes the next index, so
    // indexes follow first occurrence. The table doubles once keys pass half the slots, so every
    // probe meets an empty slot.
    uint32_t add(std::string_view s) {
        size_t h = std::hash<std::string_view>{}(s) & mask_;
        while (true) {
            uint32_t v = slots_[h];
            if (v == 0) break;
            if (keys_[v - 1] == s) {
                ++counts_[v - 1];
                return v - 1;
            }
            h = (h + 1) & mask_;
        }
        if (keys_.size() >= UINT32_MAX - 1) throw ValueError("vcf: too many distinct sample values");
        keys_.push_back(s);
        counts_.push_back(1);
        slots_[h] = uint32_t(keys_.size());
        if (keys_.size() * 2 > slots_.size()) grow();
        return uint32_t(keys_.size() - 1);
    }
    // Counts another occurrence of a key already added, without hashing, for a run of equal
    // neighbours.
    void bump(uint32_t i) { ++counts_[i]; }
    // Index of `s`, or -1 when absent; the load bound guarantees an empty slot ends the probe.
    long find(std::string_view s) const {
        size_t h = std::hash<std::string_view>{}(s) & mask_;
        while (true) {
            uint32_t v = slots_[h];
            if (v == 0) return -1;
            if (keys_[v - 1] == s) return long(v - 1);
            h = (h + 1) & mask_;
        }
    }
    size_t size() const { return keys_.size(); }
    std::string_view key(size_t i) const { return keys_[i]; }
    uint64_t count(size_t i) const { return counts_[i]; }

private:
    // Rehashes every key into twice the slots; indexes and counts stay, only slot positions move.
    void grow() {
        std::vector<uint32_t> ns(slots_.size() * 2, 0);
        size_t nm = ns.size() - 1;
        for (size_t i = 0; i < keys_.size(); ++i) {
            size_t h = std::hash<std::string_view>{}(keys_[i]) & nm;
            while (ns[h]) h = (h + 1) & nm;
            ns[h] = uint32_t(i + 1);
        }
        slots_.swap(ns);
        mask_ = nm;
    }
    std::vector<uint32_t> slots_;
    size_t mask_;
    std::vector<std::string_view> keys_;
    std::vector<uint64_t> counts_;
};

// Splits off the nine fixed fields of `line`; returns false when it has fewer than ten
// fields (no sample column). `rest` is the text after the ninth TAB.
bool fixed_fields(std::string_view line, std::array<std::string_view, FIXED>& f, std::string_view& rest) {
    size_t p = 0;
    for (int i = 0; i < FIXED; ++i) {
        const void* hit = std::memchr(line.data() + p, '\t', line.size() - p);
        if (!hit) return false;
        size_t k = size_t(static_cast<const char*>(hit) - line.data());
        f[size_t(i)] = line.substr(p, k - p);
        p = k + 1;
    }
    // A line of exactly FIXED fields plus a trailing TAB gives an empty rest, which split_tabs
    // turns into one empty sample.
    rest = line.substr(p);
    return true;
}

// Cuts at every TAB and always yields at least one piece: n TABs give n + 1 pieces, an empty input
// one empty piece.
void split_tabs(std::string_view s, std::vector<std::string_view>& out) {
    out.clear();
    size_t p = 0;
    while (true) {
        const void* hit = std::memchr(s.data() + p, '\t', s.size() - p);
        if (!hit) break;
        size_t k = size_t(static_cast<const char*>(hit) - s.data());
        out.push_back(s.substr(p, k - p));
        p = k + 1;
    }
    out.push_back(s.substr(p));
}

// Canonical decimal (digits, no leading zero unless "0") that fits 127 bits.
bool canonical_pos(std::string_view s, i128& v) {
    // At most 38 digits: the largest, 10^38 - 1, stays below 2^127, so the loop cannot overflow.
    // Leading zeros and signs are refused because the delta form could not rebuild them.
    if (s.empty() || s.size() > 38) return false;
    if (s[0] == '0' && s.size() > 1) return false;
    i128 x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + (c - '0');
    }
    v = x;
    return true;
}

// Zigzag deltas the varint reader takes back: |d| < 2^69.
constexpr i128 DELTA_LIMIT = i128(1) << 69;

// The negative branch negates v + 1 before adding one, so the minimum i128 does not overflow; 48
// bytes hold 39 digits and a sign.
std::string i128_text(i128 v) {
    char buf[48];
    char* e = buf + sizeof buf;
    char* p = e;
    bool neg = v < 0;
    u128 u = neg ? u128(-(v + 1)) + 1 : u128(v);
    do {
        *--p = char('0' + int(u % 10));
        u /= 10;
    } while (u);
    if (neg) *--p = '-';
    return std::string(p, size_t(e - p));
}

// Length as a varint, then the bytes.
void put_bytes(std::string& out, std::string_view s) {
    put_varint(out, s.size());
    out.append(s);
}

}  // namespace

Encoded encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
    Encoded e;
    const size_t n = lines.size();
    // Set in the first pass, so the second pass writes streams without classifying lines again.
    std::vector<uint8_t> row(n, 0);
    TokenTable tokens;
    bool have_nsamp = false;
    size_t nsamp = 0;
    std::array<std::string_view, FIXED> f;
    std::string_view rest;
    std::vector<std::string_view> toks;

    // Classification: a row by its shape alone; the first row fixes the sample count.
    for (size_t i = 0; i < n; ++i) {
        // Polls for a stop request every 16384 lines.
        if ((i & 0x3FFF) == 0) qh7::stop::check();
        std::string_view line = lines[i];
        // Empty and '#' lines stay verbatim, as do lines without a sample column and rows whose
        // sample count differs from the first structured row's.
        if (line.empty() || line[0] == '#') continue;
        if (!fixed_fields(line, f, rest)) continue;
        split_tabs(rest, toks);
        if (!have_nsamp) {
            nsamp = toks.size();
            have_nsamp = true;
        }
        if (toks.size() != nsamp) continue;
        row[i] = 1;
        std::string_view prev;
        uint32_t prev_id = 0;
        bool has_prev = false;
        // Equal adjacent tokens reuse the previous index through bump, so a long run of one
        // genotype costs no hashing.
        for (auto t : toks) {
            if (has_prev && t == prev) {
                tokens.bump(prev_id);
            } else {
                prev_id = tokens.add(t);
                prev = t;
                has_prev = true;
            }
        }
    }

    // Reference token: highest count, first occurrence on a tie; the rest ranked likewise.
    const size_t nt = tokens.size();
    // This default stands only when no row is structured: every structured row adds at least one
    // token.
    std::string_view ref_tok = "0|0";
    size_t ref_i = SIZE_MAX;
    for (size_t i = 0; i < nt; ++i)
        if (ref_i == SIZE_MAX || tokens.count(i) > tokens.count(ref_i)) ref_i = i;
    if (ref_i != SIZE_MAX) ref_tok = tokens.key(ref_i);
    std::vector<uint32_t> order;
    order.reserve(nt);
    for (size_t i = 0; i < nt; ++i)
        if (i != ref_i) order.push_back(uint32_t(i));
    // The stable sort keeps first-occurrence order among equal counts; vid maps token index to
    // rank, the id written to the genotype stream, so frequent tokens get small varints.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return tokens.count(a) > tokens.count(b); });
    std::vector<uint32_t> vid(nt, 0);
    for (size_t k = 0; k < order.size(); ++k) vid[order[k]] = uint32_t(k);

    // Second pass: flags, fixed columns, POS in both forms while deltas are possible, genotypes.
    std::string& flags = e.streams[S_FLAGS];
    std::string& gt = e.streams[S_GT];
    std::string& verb = e.streams[S_VERBATIM];
    std::string pos_delta_stream;
    bool pos_delta = true;
    i128 last = 0;
    uint64_t rows = 0, verbs = 0;
    // One flag byte per input line: 0 verbatim, 1 structured.
    flags.resize(n);
    std::vector<std::pair<size_t, uint32_t>> diffs;
    for (size_t i = 0; i < n; ++i) {
        if ((i & 0x3FFF) == 0) qh7::stop::check();
        std::string_view line = lines[i];
        if (!row[i]) {
            flags[i] = 0;
            // The post-increment puts a line feed before every verbatim line but the first.
            if (verbs++) verb.push_back('\n');
            verb.append(line);
            continue;
        }
        flags[i] = 1;
        fixed_fields(line, f, rest);
        for (int c = 0; c < FIXED; ++c) {
            std::string& col = e.streams[size_t(S_COL0 + c)];
            if (rows) col.push_back('\n');
            col.append(f[size_t(c)]);
        }
        ++rows;
        // A non-canonical POS or a delta of size 2^69 or more clears pos_delta for good, and the
        // column keeps its text form, written above in every case. Example: POS 100 then 250 gives
        // deltas 100 and 150.
        if (pos_delta) {
            i128 v;
            if (!canonical_pos(f[POS_COL], v)) {
                pos_delta = false;
            } else {
                i128 d = v - last;
                if (d >= DELTA_LIMIT || d <= -DELTA_LIMIT) pos_delta = false;
                else put_svarint128(pos_delta_stream, d);
                last = v;
            }
        }
        // Every sample unequal to the reference becomes (index, rank). Example: samples
        // 0|0,0|1,0|0,1|1 with reference 0|0, ranks 0|1->0 and 1|1->1, give (1,0) and (3,1).
        diffs.clear();
        size_t p = 0, idx = 0;
        std::string_view prev;
        uint32_t prev_id = 0;
        bool has_prev = false;
        while (true) {
            const void* hit = std::memchr(rest.data() + p, '\t', rest.size() - p);
            size_t k = hit ? size_t(static_cast<const char*>(hit) - rest.data()) : rest.size();
            std::string_view t = rest.substr(p, k - p);
            if (t != ref_tok) {
                if (!(has_prev && t == prev)) {
                    prev = t;
                    // find cannot return -1 here: the first pass added every token of every
                    // structured row.
                    prev_id = vid[size_t(tokens.find(t))];
                    has_prev = true;
                }
                diffs.emplace_back(idx, prev_id);
            }
            ++idx;
            if (!hit) break;
            p = k + 1;
        }
        // Count, then each index as a gap from the previous one; the example above writes 2, 1 0,
        // 2 1.
        put_varint(gt, diffs.size());
        size_t lastidx = 0;
        for (auto [ix, id] : diffs) {
            put_varint(gt, ix - lastidx);
            put_varint(gt, id);
            lastidx = ix;
        }
    }
    // Only when every row gave a delta does the delta stream replace the text column.
    if (pos_delta) e.streams[S_COL0 + POS_COL] = std::move(pos_delta_stream);

    // Meta layout: line count, trailing-newline byte, sample count, pos_delta byte, reference
    // token, vocabulary size, then each non-reference token in rank order, length-prefixed.
    std::string& meta = e.streams[S_META];
    put_varint(meta, n);
    meta.push_back(trailing_nl ? 1 : 0);
    put_varint(meta, nsamp);
    meta.push_back(pos_delta ? 1 : 0);
    put_bytes(meta, ref_tok);
    put_varint(meta, order.size());
    for (uint32_t t : order) put_bytes(meta, tokens.key(t));

    e.stats.lines = n;
    e.stats.structured = rows;
    e.stats.verbatim = verbs;
    e.stats.samples = nsamp;
    e.stats.vocab = order.size();
    return e;
}

namespace {

[[noreturn]] void index_error() { throw IndexError("list index out of range"); }

// The pieces of a stream cut at every line feed, taken one at a time (an empty stream is
// one empty piece).
class Pieces {
public:
    explicit Pieces(std::string_view s) : s_(s) {}
    // Returns the text up to the next line feed; a call after the final piece throws IndexError,
    // so a stream with fewer pieces than rows fails.
    std::string_view next() {
        if (done_) index_error();
        const void* hit = std::memchr(s_.data() + p_, '\n', s_.size() - p_);
        if (!hit) {
            done_ = true;
            return s_.substr(p_);
        }
        size_t k = size_t(static_cast<const char*>(hit) - s_.data());
        std::string_view r = s_.substr(p_, k - p_);
        p_ = k + 1;
        return r;
    }

private:
    std::string_view s_;
    size_t p_ = 0;
    bool done_ = false;
};

// A length past the end is cut to the bytes that remain instead of failing.
std::string_view take(std::string_view buf, size_t& pos, u128 len) {
    size_t room = buf.size() - pos;
    size_t k = len > room ? room : size_t(len);
    std::string_view r = buf.substr(pos, k);
    pos += k;
    return r;
}

// Reads one byte; IndexError at the end of the buffer.
uint8_t byte_at(std::string_view buf, size_t& pos) {
    if (pos >= buf.size()) throw IndexError("index out of range");
    return uint8_t(buf[pos++]);
}

}  // namespace

std::string decode(const std::array<std::string_view, 13>& s, uint64_t ceiling) {
    std::string_view meta = s[S_META];
    size_t mp = 0;
    u128 n_lines = get_varint(meta, mp);
    bool trailing = byte_at(meta, mp) == 1;
    u128 nsamp = get_varint(meta, mp);
    bool pos_delta = byte_at(meta, mp) == 1;
    std::string_view ref = take(meta, mp, get_varint(meta, mp));
    u128 nvoc = get_varint(meta, mp);
    std::vector<std::string_view> vocab;
    for (u128 i = 0; i < nvoc; ++i) vocab.push_back(take(meta, mp, get_varint(meta, mp)));

    std::string_view flags = s[S_FLAGS];
    std::vector<Pieces> cols;
    cols.reserve(FIXED);
    for (int c = 0; c < FIXED; ++c) cols.emplace_back(s[size_t(S_COL0 + c)]);
    std::string_view posbuf = s[S_COL0 + POS_COL];
    if (pos_delta) {
        // Every varint of the stream is read, as the rows take them one by one below.
        size_t p = 0;
        while (p < posbuf.size()) get_varint(posbuf, p);
    }
    Pieces verb(s[S_VERBATIM]);
    std::string_view gt = s[S_GT];

    DecodeGuard guard("vcf", ceiling);
    std::string out;
    size_t gp = 0, pp = 0;
    i128 last = 0;
    std::string pos_text;
    std::array<std::string_view, FIXED> fx;
    std::vector<std::pair<u128, uint64_t>> pairs;
    // All-reference run of samples, "\t" + ref each, built once when small.
    std::string ref_run;
    bool ref_run_built = false;
    for (u128 line = 0; line < n_lines; ++line) {
        if ((line & 0x3FFF) == 0) qh7::stop::check();
        // A line count above the number of flag bytes fails at the first line without a flag.
        if (line >= flags.size()) index_error();
        // Line feeds go between lines only; the final one comes from the trailing flag.
        if (line) {
            guard.add(1);
            out.push_back('\n');
        }
        if (flags[size_t(line)] == 0) {
            std::string_view v = verb.next();
            guard.add(v.size());
            out.append(v);
            continue;
        }
        for (int c = 0; c < FIXED; ++c) {
            // POS adds the next signed delta to the running value; an i128 overflow is refused
            // instead of wrapping.
            if (c == POS_COL && pos_delta) {
                if (pp >= posbuf.size()) index_error();
                i128 d = get_svarint(posbuf, pp);
                if (__builtin_add_overflow(last, d, &last)) throw ValueError("vcf: position out of range");
                pos_text = i128_text(last);
                fx[size_t(c)] = pos_text;
                continue;
            }
            fx[size_t(c)] = cols[size_t(c)].next();
        }
        // Checked before the pairs are read, so an oversized sample count from meta fails at once.
        if (nsamp > guard.room()) guard.fail();  // each sample adds at least its TAB
        const uint64_t ns = uint64_t(nsamp);
        // Non-reference samples; indices only grow, so a repeated index keeps its last token.
        pairs.clear();
        u128 cnt = get_varint(gt, gp);
        u128 idx = 0;
        for (u128 k = 0; k < cnt; ++k) {
            idx += get_varint(gt, gp);
            u128 tid = get_varint(gt, gp);
            if (idx >= nsamp) throw IndexError("list assignment index out of range");
            if (tid >= vocab.size()) index_error();
            // A zero gap repeats the index: the later token replaces the earlier, so each sample
            // gets one token.
            if (!pairs.empty() && pairs.back().first == idx) pairs.back().second = uint64_t(tid);
            else pairs.emplace_back(idx, uint64_t(tid));
        }
        // The whole row is charged before any byte is appended: FIXED - 1 inner TABs plus the
        // fields, one TAB per sample, the reference for each sample without a pair, and each
        // pair's token.
        uint64_t fixed_len = FIXED - 1;
        for (auto f : fx) fixed_len += f.size();
        guard.add(fixed_len);
        guard.add(ns);
        guard.add(ns - pairs.size(), ref.size());
        for (auto& pr : pairs) guard.add(vocab[pr.second].size());
        for (int c = 0; c < FIXED; ++c) {
            if (c) out.push_back('\t');
            out.append(fx[size_t(c)]);
        }
        // ns copies of TAB plus reference, built at the first structured row and only within 1
        // MiB; later runs are prefixes of it. Example: ns 3 and reference 0|0 give 12 bytes.
        if (!ref_run_built) {
            ref_run_built = true;
            if (ns * (ref.size() + 1) <= (uint64_t(1) << 20)) {
                ref_run.reserve(size_t(ns * (ref.size() + 1)));
                for (uint64_t i = 0; i < ns; ++i) {
                    ref_run.push_back('\t');
                    ref_run.append(ref);
                }
            }
        }
        auto refs = [&](uint64_t count) {
            // With ns zero every count is zero, so appending from the empty run adds nothing;
            // otherwise an empty run means the cap was passed and copies go one by one.
            if (!ref_run.empty() || ns == 0) {
                out.append(ref_run.data(), size_t(count * (ref.size() + 1)));
            } else {
                for (uint64_t i = 0; i < count; ++i) {
                    out.push_back('\t');
                    out.append(ref);
                }
            }
        };
        // Pairs are in index order, so references fill the gap before each pair and the tail after
        // the last.
        uint64_t at = 0;
        for (auto& pr : pairs) {
            uint64_t ix = uint64_t(pr.first);
            refs(ix - at);
            out.push_back('\t');
            out.append(vocab[pr.second]);
            at = ix + 1;
        }
        refs(ns - at);
    }
    if (trailing) {
        guard.add(1);
        out.push_back('\n');
    }
    return out;
}

// Asks for each stream by name in a fixed order (indexes below S_GT, then verbatim, then
// genotypes), so the first missing one is the one reported.
std::array<std::string_view, 13> fetch_streams(const std::function<std::string_view(const std::string& name)>& stream) {
    std::array<std::string_view, 13> views{};
    for (int i = 0; i < S_GT; ++i) views[size_t(i)] = stream(NAMES[size_t(i)]);
    views[S_VERBATIM] = stream(NAMES[S_VERBATIM]);
    views[S_GT] = stream(NAMES[S_GT]);
    return views;
}

// A line holding a line feed would come back as two lines, so the first such index is refused.
void check_single_lines(const std::vector<std::string_view>& lines) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find('\n') != std::string_view::npos)
            throw ValueError("line " + std::to_string(i) + " holds a newline");
}

// With a limit, only the first kept lines are encoded and `source` is those lines rejoined;
// without one, `source` takes the whole file.
Encoded encode_file(const std::string& path, std::optional<long long> limit, std::string& source) {
    std::string data = qh7::io::read_file(path);
    bool tnl;
    auto lines = qh7::lines::split_lines(data, tnl);
    if (limit) {
        lines.resize(qh7::lines::kept(lines.size(), *limit));
        source = qh7::lines::join(lines, tnl);
    }
    Encoded e = encode_lines(lines, tnl);
    // Moved only after encoding, because the line views point into data.
    if (!limit) source = std::move(data);
    return e;
}

}  // namespace qh7::vcf
