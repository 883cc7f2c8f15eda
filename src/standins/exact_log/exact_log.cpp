#include "exact_log.hpp"
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include "common/decode_guard.hpp"
#include "common/pool.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"

namespace qh7::logc {
namespace {

using standin::Reader;
using standin::is_digit;

struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Index = std::unordered_map<std::string, uint32_t, SvHash, std::equal_to<>>;

inline bool is_sep(char c) { return c == ' ' || c == '\t' || c == '\n'; }

constexpr char DIGITS = 0x01, VAR = 0x02, ESC = 0x03;
constexpr uint64_t MAX_SHORT = 999999999999999999ull;  // 18 digits

// The word with its digit runs cut out (one 0x01 per run) and the code bytes escaped.
void mask(std::string_view w, std::string& out) {
    size_t i = 0, n = w.size();
    while (i < n) {
        char c = w[i];
        if (is_digit(c)) {
            out.push_back(DIGITS);
            while (i < n && is_digit(w[i])) ++i;
            continue;
        }
        if (c >= 0x01 && c <= 0x03) out.push_back(ESC);
        out.push_back(c);
        ++i;
    }
}

uint32_t intern(Index& idx, std::vector<std::string>& list, std::string_view key) {
    auto it = idx.find(key);
    if (it != idx.end()) return it->second;
    uint32_t id = uint32_t(list.size());
    list.emplace_back(key);
    idx.emplace(std::string(key), id);
    return id;
}

}  // namespace

void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, standin::Streams& out, Stats& st) {
    // Pass 1: the masked form of every word and how often it occurs.
    Index word_idx;
    std::vector<std::string> word_forms;
    std::vector<uint32_t> word_count, word_ids;
    std::string buf;
    for (std::string_view line : lines) {
        size_t i = 0, n = line.size();
        while (i < n) {
            if (is_sep(line[i])) { ++i; continue; }
            size_t j = i;
            while (j < n && !is_sep(line[j])) ++j;
            buf.clear();
            mask(line.substr(i, j - i), buf);
            uint32_t id = intern(word_idx, word_forms, buf);
            if (id == word_count.size()) word_count.push_back(0);
            ++word_count[id];
            word_ids.push_back(id);
            i = j;
        }
    }
    const uint64_t thr = std::max<uint64_t>(1, std::min<uint64_t>(lines.size() / 64, 256));

    // Pass 2: templates and the pieces cut out of them.
    Index tpl_idx;
    std::vector<std::string> tpls;
    std::vector<std::vector<uint64_t>> prev;  // last value per digit slot of each template
    std::vector<std::vector<uint8_t>> prev_form;  // last form per digit slot
    std::string tpl_ids, numfmt, nums, plain, bignums, vars;
    std::vector<std::string_view> runs;
    size_t wpos = 0;
    for (std::string_view line : lines) {
        buf.clear();
        runs.clear();
        size_t i = 0, n = line.size();
        while (i < n) {
            if (is_sep(line[i])) {
                buf.push_back(line[i]);
                ++i;
                continue;
            }
            size_t j = i;
            while (j < n && !is_sep(line[j])) ++j;
            uint32_t id = word_ids[wpos++];
            std::string_view w = line.substr(i, j - i);
            if (word_count[id] <= thr) {
                buf.push_back(VAR);
                vars.append(w);
                vars.push_back('\n');
                ++st.variables;
            } else {
                buf.append(word_forms[id]);
                for (size_t k = 0; k < w.size();) {
                    if (!is_digit(w[k])) { ++k; continue; }
                    size_t e = k;
                    while (e < w.size() && is_digit(w[e])) ++e;
                    runs.push_back(w.substr(k, e - k));
                    k = e;
                }
            }
            i = j;
        }
        uint32_t tid = intern(tpl_idx, tpls, buf);
        if (tid == prev.size()) {
            prev.emplace_back(runs.size(), 0);
            prev_form.emplace_back(runs.size(), 0);
        }
        put_varint(tpl_ids, tid);
        auto& pv = prev[tid];
        auto& pf = prev_form[tid];
        for (size_t s = 0; s < runs.size(); ++s) {
            std::string_view r = runs[s];
            // The run's form: 0 canonical, 1..18 zero-padded to that width, 19 longer than 18.
            uint8_t same_ok = pf[s] == 19 ? r.size() > 18 : pf[s] == 0 ? (r.size() <= 18 && !(r.size() > 1 && r[0] == '0'))
                                                                          : r.size() == pf[s];
            uint8_t form = r.size() > 18 ? 19 : (r.size() > 1 && r[0] == '0') ? uint8_t(r.size()) : 0;
            if (same_ok) {
                numfmt.push_back(0);
                form = pf[s];
            } else {
                numfmt.push_back(char(form + 1));
                pf[s] = form;
            }
            if (form == 19) {
                bignums.append(r);
                bignums.push_back('\n');
                continue;
            }
            uint64_t v = 0;
            for (char c : r) v = v * 10 + uint64_t(c - '0');
            put_svarint128(nums, i128(v) - i128(pv[s]));
            put_varint(plain, v);
            pv[s] = v;
        }
        st.digit_runs += runs.size();
    }
    st.lines = lines.size();
    st.templates = tpls.size();

    std::string meta, tstream;
    put_varint(meta, 1);
    put_varint(meta, lines.size());
    meta.push_back(trailing_nl ? 1 : 0);
    put_varint(meta, tpls.size());
    // Values as deltas (mode 0) or as themselves (mode 1), whichever compresses better.
    bool use_plain = false;
    if (plain.size() >= 256) use_plain = qh7::xz::compress(plain, 1).size() < qh7::xz::compress(nums, 1).size();
    meta.push_back(use_plain ? 1 : 0);
    if (use_plain) nums.swap(plain);
    for (auto& t : tpls) standin::put_bytes(tstream, t);
    out.clear();
    out.emplace_back("meta", std::move(meta));
    auto add = [&](const char* name, std::string& s) {
        if (!s.empty()) out.emplace_back(name, std::move(s));
    };
    add("templates", tstream);
    add("tpl_ids", tpl_ids);
    add("numfmt", numfmt);
    add("nums", nums);
    add("bignums", bignums);
    add("vars", vars);
}

namespace {

// What a stream set's meta and templates say: the line count, the flags, and each template
// split once into its pieces, a literal (escapes resolved) and the item that follows it, so a
// line is built from a few appends rather than byte by byte.
struct Piece {
    uint32_t off, len;
    char op;  // VAR, DIGITS, or 0 for the template's last literal
};
struct Tables {
    uint64_t nlines = 0;
    bool tnl = false, plain = false;
    std::vector<std::string> lits;
    std::vector<std::vector<Piece>> pieces;
    std::vector<uint32_t> slots, vars;  // digit runs and variable words per template
    std::vector<size_t> first;          // each template's first digit slot among all slots
    size_t total_slots = 0;
};

Tables parse_tables(const Views& v) {
    Tables t;
    Reader meta(v.meta, "log", "meta");
    if (meta.varint() != 1) meta.fail("unknown layout version");
    t.nlines = meta.varint();
    uint8_t tnl = meta.byte();
    if (tnl > 1) meta.fail("bad trailing-newline flag");
    uint64_t ntpl = meta.varint();
    uint8_t plain = meta.byte();
    if (plain > 1) meta.fail("bad number mode");
    if (!meta.done()) meta.fail("trailing bytes");
    t.tnl = tnl;
    t.plain = plain;
    Reader tr(v.templates, "log", "templates");
    for (uint64_t k = 0; k < ntpl; ++k) {
        std::string_view s = tr.take(tr.varint());
        std::string lit;
        std::vector<Piece> ps;
        uint32_t slots = 0, vars = 0;
        uint32_t from = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == ESC) {
                if (++i >= s.size()) tr.fail("dangling escape");
                lit.push_back(s[i]);
            } else if (s[i] == DIGITS || s[i] == VAR) {
                if (s[i] == DIGITS) ++slots;
                else ++vars;
                ps.push_back(Piece{from, uint32_t(lit.size() - from), s[i]});
                from = uint32_t(lit.size());
            } else {
                lit.push_back(s[i]);
            }
        }
        ps.push_back(Piece{from, uint32_t(lit.size() - from), 0});
        t.lits.push_back(std::move(lit));
        t.pieces.push_back(std::move(ps));
        t.slots.push_back(slots);
        t.vars.push_back(vars);
        t.first.push_back(t.total_slots);
        t.total_slots += slots;
    }
    if (!tr.done()) tr.fail("trailing bytes");
    return t;
}

// The readers of the item streams and the state carried from line to line (the last form and
// value of every digit slot), for lines [from, to) of a stream set; `out` takes the lines.
// The serial decoder runs it over all lines; the parallel one over one stretch each.
struct Cursor {
    Reader ids, fmt, nums, big, vars;
    std::vector<uint8_t> form;   // per digit slot (Tables::first)
    std::vector<uint64_t> prev;  // per digit slot
};

template <class Grow>
void decode_lines(const Tables& t, Cursor& c, uint64_t from, uint64_t to, std::string& out, Grow&& grow) {
    char digits[24];
    for (uint64_t ln = from; ln < to; ++ln) {
        size_t start = out.size();
        if (ln) out.push_back('\n');
        uint64_t tid = c.ids.varint();
        if (tid >= t.pieces.size()) c.ids.fail("template index out of range");
        const char* lit = t.lits[tid].data();
        uint8_t* pfs = c.form.data() + t.first[tid];
        uint64_t* pvs = c.prev.data() + t.first[tid];
        size_t slot = 0;
        for (const Piece& p : t.pieces[tid]) {
            out.append(lit + p.off, p.len);
            if (p.op == VAR) {
                out.append(c.vars.until('\n'));
            } else if (p.op == DIGITS) {
                uint8_t code = c.fmt.byte();
                if (code > 20) c.fmt.fail("bad digit-run form");
                uint8_t& pf = pfs[slot];
                if (code) pf = uint8_t(code - 1);
                uint8_t f = pf;
                if (f == 19) {
                    std::string_view r = c.big.until('\n');
                    if (r.size() <= 18) c.big.fail("short digit run");
                    for (char d : r)
                        if (!is_digit(d)) c.big.fail("not a digit run");
                    out.append(r);
                    ++slot;
                    continue;
                }
                i128 val = t.plain ? i128(c.nums.varint()) : i128(pvs[slot]) + c.nums.svarint();
                if (val < 0 || val > i128(MAX_SHORT)) c.nums.fail("value out of range");
                uint64_t u = uint64_t(val);
                pvs[slot++] = u;
                int nd = 0;
                do {
                    digits[nd++] = char('0' + u % 10);
                    u /= 10;
                } while (u);
                if (f) {
                    if (size_t(nd) > f) c.fmt.fail("padded width too small");
                    out.append(size_t(f) - size_t(nd), '0');
                }
                std::reverse(digits, digits + nd);
                out.append(digits, size_t(nd));
            }
        }
        grow(out.size() - start);
    }
}

Cursor cursor_at(const Views& v, const Tables& t) {
    return Cursor{Reader(v.tpl_ids, "log", "tpl_ids"), Reader(v.numfmt, "log", "numfmt"),
                  Reader(v.nums, "log", "nums"),       Reader(v.bignums, "log", "bignums"),
                  Reader(v.vars, "log", "vars"),       std::vector<uint8_t>(t.total_slots, 0),
                  std::vector<uint64_t>(t.total_slots, 0)};
}

}  // namespace

std::string decode(const Views& v, uint64_t ceiling) {
    DecodeGuard guard("log", ceiling);
    Tables t = parse_tables(v);
    Cursor c = cursor_at(v, t);
    std::string out;
    // At least the bytes the streams hold come out (never past the ceiling).
    out.reserve(size_t(std::min<uint64_t>(ceiling, v.vars.size() + v.numfmt.size() + v.tpl_ids.size())));
    decode_lines(t, c, 0, t.nlines, out, [&](size_t n) { guard.add(n); });
    if (t.tnl) {
        guard.add(1);
        out.push_back('\n');
    }
    if (!c.ids.done()) c.ids.fail("trailing bytes");
    if (!c.fmt.done()) c.fmt.fail("trailing bytes");
    if (!c.nums.done()) c.nums.fail("trailing bytes");
    if (!c.big.done()) c.big.fail("trailing bytes");
    if (!c.vars.done()) c.vars.fail("trailing bytes");
    return out;
}

namespace {

// Raised inside the parallel decoder wherever the stream set is not as a sound one would be;
// the serial decoder then decodes it and reports the damage in its own way.
struct NotSound {};

// Item ends in a stream: the bytes below 0x80 of a varint stream, or the line feeds of a stream
// of items each ended by one. For each count in `want` (ascending), `at` gets the position just
// after the want[i]-th end (0 for a count of 0).
struct Ends {
    std::string_view s;
    bool varints;
    std::vector<uint64_t> want;
    std::vector<size_t> at;
    bool is_end(uint8_t b) const { return varints ? b < 0x80 : b == '\n'; }
};

// The ends of every stream given, their counts taken part by part (64 KiB each) side by side,
// then each position found within its part. NotSound when a stream has fewer ends than wanted.
void find_ends(std::vector<Ends*> streams, unsigned workers) {
    constexpr size_t STEP = size_t(1) << 16;
    struct Part {
        Ends* e;
        size_t from;
        uint64_t count;
    };
    std::vector<Part> parts;
    std::vector<size_t> first;  // each stream's first part
    for (Ends* e : streams) {
        first.push_back(parts.size());
        for (size_t a = 0; a < e->s.size(); a += STEP) parts.push_back(Part{e, a, 0});
    }
    first.push_back(parts.size());
    parallel_for(parts.size(), workers, [&](size_t k) {
        Part& p = parts[k];
        const size_t b = std::min(p.e->s.size(), p.from + STEP);
        const auto* d = reinterpret_cast<const uint8_t*>(p.e->s.data());
        uint64_t n = 0;
        if (p.e->varints)
            for (size_t i = p.from; i < b; ++i) n += d[i] < 0x80;
        else
            for (size_t i = p.from; i < b; ++i) n += d[i] == '\n';
        p.count = n;
    });
    for (size_t x = 0; x < streams.size(); ++x) {
        Ends& e = *streams[x];
        e.at.assign(e.want.size(), 0);
        size_t k = first[x];
        uint64_t seen = 0;  // ends before part k
        for (size_t w = 0; w < e.want.size(); ++w) {
            const uint64_t n = e.want[w];
            if (n == 0) continue;
            while (k < first[x + 1] && seen + parts[k].count < n) seen += parts[k++].count;
            if (k == first[x + 1]) throw NotSound{};
            uint64_t c = seen;
            for (size_t i = parts[k].from;; ++i)
                if (e.is_end(uint8_t(e.s[i])) && ++c == n) {
                    e.at[w] = i + 1;
                    break;
                }
        }
    }
}

// Where one stretch of lines starts in every stream, and the digit slots' forms there.
struct Cut {
    uint64_t line = 0;
    size_t ids = 0, fmt = 0;
    uint64_t nums = 0, big = 0, vars = 0;  // items before the stretch
    uint64_t guess = 0;                    // a lower bound of the stretch's output
    std::vector<uint8_t> form;
};

uint64_t decode_apart(const Views& v, uint64_t ceiling, unsigned workers, const Sink& sink, uint64_t& emitted) {
    Tables t;
    try {
        t = parse_tables(v);
    } catch (const ValueError&) {
        throw NotSound{};
    }
    // Every line takes at least one byte of tpl_ids: a larger count is damage.
    if (t.nlines > v.tpl_ids.size() || t.total_slots > (size_t(1) << 20)) throw NotSound{};
    // Every stretch keeps the state of all digit slots where it starts: fewer stretches where
    // the slots are many, so that state stays bounded.
    const uint64_t stretches = std::min<uint64_t>({uint64_t(workers) * 4, t.nlines / 4096,
                                                   (uint64_t(1) << 22) / std::max<uint64_t>(1, t.total_slots)});
    if (stretches < 2) throw NotSound{};
    const uint64_t per = (t.nlines + stretches - 1) / stretches;

    // One pass over the template indexes and the digit-run forms (one byte per digit slot):
    // where each stretch starts in them, and how many digit runs, long runs and variable words
    // come before it.
    std::vector<Cut> cuts;
    std::vector<uint8_t> form(t.total_slots, 0);
    std::vector<uint64_t> lit_len(t.lits.size());
    for (size_t k = 0; k < t.lits.size(); ++k) lit_len[k] = t.lits[k].size();
    const std::string_view ids = v.tpl_ids, fmt = v.numfmt;
    size_t ip = 0, fp = 0;
    uint64_t nnum = 0, nbig = 0, nvar = 0, guess = 0;
    for (uint64_t ln = 0; ln < t.nlines; ++ln) {
        if (ln % per == 0) {
            if (!cuts.empty()) cuts.back().guess = guess;
            guess = 0;
            cuts.push_back(Cut{ln, ip, fp, nnum, nbig, nvar, 0, form});
        }
        uint64_t tid;
        try {
            tid = get_varint64(ids, ip);
        } catch (const ValueError&) {
            throw NotSound{};
        }
        if (tid >= t.lits.size()) throw NotSound{};
        const uint32_t sl = t.slots[tid];
        if (sl > fmt.size() - fp) throw NotSound{};
        uint8_t* pf = form.data() + t.first[tid];
        for (uint32_t k = 0; k < sl; ++k) {
            uint8_t code = uint8_t(fmt[fp++]);
            if (code > 20) throw NotSound{};
            if (code) pf[k] = uint8_t(code - 1);
            if (pf[k] == 19) ++nbig;
            else ++nnum;
        }
        nvar += t.vars[tid];
        guess += lit_len[tid] + 1 + sl;
    }
    cuts.back().guess = guess;
    if (ip != ids.size() || fp != fmt.size()) throw NotSound{};
    const size_t n = cuts.size();
    Ends en{v.nums, true, {}, {}}, eb{v.bignums, false, {}, {}}, ev{v.vars, false, {}, {}};
    for (size_t k = 0; k < n; ++k) {
        en.want.push_back(cuts[k].nums);
        eb.want.push_back(cuts[k].big);
        ev.want.push_back(cuts[k].vars);
    }
    find_ends({&en, &eb, &ev}, workers);
    const std::vector<size_t>&num_at = en.at, &big_at = eb.at, &var_at = ev.at;

    // About what each stretch produces (its literals, line feeds, a digit per run and its
    // variable words with their ends): room made for it at once, all within the ceiling.
    uint64_t sure = 0;
    for (size_t k = 0; k < n; ++k) {
        cuts[k].guess += (k + 1 < n ? var_at[k + 1] : v.vars.size()) - var_at[k];
        sure += cuts[k].guess;
    }
    if (sure > ceiling) throw NotSound{};

    auto cursor = [&](size_t k) {
        return Cursor{Reader(ids.substr(cuts[k].ids), "log", "tpl_ids"),
                      Reader(fmt.substr(cuts[k].fmt), "log", "numfmt"),
                      Reader(v.nums.substr(num_at[k]), "log", "nums"),
                      Reader(v.bignums.substr(big_at[k]), "log", "bignums"),
                      Reader(v.vars.substr(var_at[k]), "log", "vars"),
                      cuts[k].form,
                      std::vector<uint64_t>(t.total_slots, 0)};
    };
    auto line_end = [&](size_t k) { return k + 1 < n ? cuts[k + 1].line : t.nlines; };

    // Values held as differences: each stretch first sums its differences per digit slot, so
    // every stretch knows the values it starts from.
    std::vector<std::vector<uint64_t>> base(n);
    if (!t.plain) {
        std::vector<std::vector<i128>> sum(n);
        parallel_for(n - 1, workers, [&](size_t k) {
            Cursor c = cursor(k);
            std::vector<i128>& s = sum[k];
            s.assign(t.total_slots, 0);
            try {
                for (uint64_t ln = cuts[k].line; ln < cuts[k + 1].line; ++ln) {
                    uint64_t tid = c.ids.varint();
                    uint8_t* pf = c.form.data() + t.first[tid];
                    i128* ps = s.data() + t.first[tid];
                    for (uint32_t j = 0; j < t.slots[tid]; ++j) {
                        uint8_t code = c.fmt.byte();
                        if (code) pf[j] = uint8_t(code - 1);
                        if (pf[j] == 19) continue;
                        i128 d = c.nums.svarint();
                        if (d > i128(MAX_SHORT) || d < -i128(MAX_SHORT)) throw NotSound{};
                        ps[j] += d;
                    }
                }
            } catch (const ValueError&) {
                throw NotSound{};
            }
        });
        base[0].assign(t.total_slots, 0);
        for (size_t k = 1; k < n; ++k) {
            base[k].resize(t.total_slots);
            for (size_t j = 0; j < t.total_slots; ++j) {
                i128 b = i128(base[k - 1][j]) + sum[k - 1][j];
                if (b < 0 || b > i128(MAX_SHORT)) throw NotSound{};
                base[k][j] = uint64_t(b);
            }
        }
    }

    // The stretches decoded on the pool, at most two per worker ahead of the one handed on, and
    // handed to the sink in order by the calling thread.
    std::atomic<uint64_t> total{t.tnl ? 1u : 0u};
    if (total > ceiling) throw NotSound{};
    std::vector<std::string> out(n);
    std::vector<uint8_t> state(n, 0);  // 0 under way, 1 decoded, 2 not sound
    std::mutex mu;
    std::condition_variable cv;
    size_t next = 0, handed = 0;
    bool stop = false;
    const size_t ahead = size_t(workers) * 2;
    auto stretch = [&](size_t k) {
        Cursor c = cursor(k);
        if (!t.plain) c.prev = std::move(base[k]);
        // (Built apart from `out`, whose strings share cache lines, and moved in when done.)
        std::string o;
        o.reserve(size_t(cuts[k].guess));
        try {
            // The shared total is told in steps of a megabyte, each stretch's own bytes beside it.
            uint64_t mine = 0;
            decode_lines(t, c, cuts[k].line, line_end(k), o, [&](size_t m) {
                if ((mine += m) < (uint64_t(1) << 20)) return;
                if (total.fetch_add(mine, std::memory_order_relaxed) + mine > ceiling) throw NotSound{};
                mine = 0;
            });
            if (total.fetch_add(mine, std::memory_order_relaxed) + mine > ceiling) throw NotSound{};
        } catch (const ValueError&) {
            throw NotSound{};
        }
        // Each stretch ends exactly where the next one starts, the last at the streams' ends.
        const bool last = k + 1 == n;
        const bool fits = last ? c.ids.done() && c.fmt.done() && c.nums.done() && c.big.done() && c.vars.done()
                               : c.ids.pos() == cuts[k + 1].ids - cuts[k].ids &&
                                     c.fmt.pos() == cuts[k + 1].fmt - cuts[k].fmt &&
                                     c.nums.pos() == num_at[k + 1] - num_at[k] &&
                                     c.big.pos() == big_at[k + 1] - big_at[k] &&
                                     c.vars.pos() == var_at[k + 1] - var_at[k];
        if (!fits) throw NotSound{};
        if (last && t.tnl) o.push_back('\n');
        out[k] = std::move(o);
    };
    auto work = [&] {
        std::unique_lock<std::mutex> lk(mu);
        while (true) {
            cv.wait(lk, [&] { return stop || next >= n || next < handed + ahead; });
            if (stop || next >= n) return;
            const size_t k = next++;
            lk.unlock();
            uint8_t st = 1;
            try {
                stretch(k);
            } catch (...) {
                st = 2;  // not sound, or no memory: the serial decoder decides
                std::string().swap(out[k]);
            }
            lk.lock();
            state[k] = st;
            cv.notify_all();
        }
    };
    std::vector<std::thread> ts;
    qh7::StopJoin<> joiner{ts, mu, cv, stop};
    for (unsigned w = 0; w < workers && w < n; ++w) {
        try {
            ts.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (ts.empty()) throw NotSound{};
    for (size_t k = 0; k < n; ++k) {
        {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [&] { return state[k] != 0; });
            if (state[k] == 2) throw NotSound{};
        }
        emitted += out[k].size();
        sink(std::move(out[k]));
        std::string().swap(out[k]);
        std::lock_guard<std::mutex> lk(mu);
        handed = k + 1;
        cv.notify_all();
    }
    return emitted;
}

}  // namespace

uint64_t decode_to(const Views& v, uint64_t ceiling, unsigned workers, const Sink& sink) {
    uint64_t emitted = 0;
    // (Every line takes a byte of tpl_ids at least: stretches of 4096 lines need two of them.)
    if (workers >= 2 && v.tpl_ids.size() >= 8192) {
        try {
            return decode_apart(v, ceiling, workers, sink, emitted);
        } catch (const NotSound&) {
            // decoded below, where the damage is reported as such
        }
    }
    std::string out = decode(v, ceiling);
    // Only what the stretches did not hand on yet (none, where the stream set is sound).
    out.erase(0, std::min<size_t>(out.size(), size_t(emitted)));
    emitted += out.size();
    sink(std::move(out));
    return emitted;
}

std::vector<std::string> decode_pieces(const Views& v, uint64_t ceiling, unsigned workers) {
    std::vector<std::string> pieces;
    decode_to(v, ceiling, workers, [&](std::string&& piece) { pieces.push_back(std::move(piece)); });
    return pieces;
}

std::vector<size_t> piece_offsets(const std::vector<std::string>& pieces) {
    std::vector<size_t> at(pieces.size() + 1, 0);
    for (size_t k = 0; k < pieces.size(); ++k) at[k + 1] = at[k] + pieces[k].size();
    return at;
}

void copy_pieces(std::vector<std::string>& pieces, const std::vector<size_t>& at, char* dst, unsigned workers) {
    qh7::parallel_for(pieces.size(), workers, [&](size_t k) {
        std::memcpy(dst + at[k], pieces[k].data(), pieces[k].size());
        std::string().swap(pieces[k]);
    });
}

int decode_frame(const std::string_view* streams, uint64_t ceiling, unsigned workers, void* ctx,
                 void (*sink)(void* ctx, std::string&& piece), std::string& error) {
    try {
        decode_to(views_of(streams), ceiling, workers, [&](std::string&& piece) { sink(ctx, std::move(piece)); });
        return 0;
    } catch (const ValueError& e) {
        error = e.what();
        return 1;
    } catch (const std::bad_alloc&) {
        error.clear();
        return 2;
    } catch (const std::exception& e) {
        error = e.what();
        return 3;
    }
}

}  // namespace qh7::logc
