#include "exact_log.hpp"
#include <algorithm>
#include <string>
#include <unordered_map>
#include "common/decode_guard.hpp"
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

std::string decode(const Views& v, uint64_t ceiling) {
    DecodeGuard guard("log", ceiling);
    Reader meta(v.meta, "log", "meta");
    if (meta.varint() != 1) meta.fail("unknown layout version");
    uint64_t nlines = meta.varint();
    uint8_t tnl = meta.byte();
    if (tnl > 1) meta.fail("bad trailing-newline flag");
    uint64_t ntpl = meta.varint();
    uint8_t plain = meta.byte();
    if (plain > 1) meta.fail("bad number mode");
    if (!meta.done()) meta.fail("trailing bytes");

    // Each template split once into its pieces: a literal (escapes resolved) and the item that
    // follows it, so a line is built from a few appends rather than byte by byte.
    struct Piece {
        uint32_t off, len;
        char op;  // VAR, DIGITS, or 0 for the template's last literal
    };
    Reader tr(v.templates, "log", "templates");
    std::vector<std::string> lits;
    std::vector<std::vector<Piece>> pieces;
    std::vector<std::vector<uint64_t>> prev;
    std::vector<std::vector<uint8_t>> prev_form;
    for (uint64_t t = 0; t < ntpl; ++t) {
        std::string_view s = tr.take(tr.varint());
        std::string lit;
        std::vector<Piece> ps;
        size_t slots = 0;
        uint32_t from = 0;
        for (size_t k = 0; k < s.size(); ++k) {
            if (s[k] == ESC) {
                if (++k >= s.size()) tr.fail("dangling escape");
                lit.push_back(s[k]);
            } else if (s[k] == DIGITS || s[k] == VAR) {
                if (s[k] == DIGITS) ++slots;
                ps.push_back(Piece{from, uint32_t(lit.size() - from), s[k]});
                from = uint32_t(lit.size());
            } else {
                lit.push_back(s[k]);
            }
        }
        ps.push_back(Piece{from, uint32_t(lit.size() - from), 0});
        lits.push_back(std::move(lit));
        pieces.push_back(std::move(ps));
        prev.emplace_back(slots, 0);
        prev_form.emplace_back(slots, 0);
    }
    if (!tr.done()) tr.fail("trailing bytes");

    Reader ids(v.tpl_ids, "log", "tpl_ids"), fmt(v.numfmt, "log", "numfmt"), nums(v.nums, "log", "nums"),
        big(v.bignums, "log", "bignums"), vars(v.vars, "log", "vars");
    std::string out;
    // At least the bytes the streams hold come out (never past the ceiling).
    out.reserve(size_t(std::min<uint64_t>(ceiling, v.vars.size() + v.numfmt.size() + v.tpl_ids.size())));
    char digits[24];
    for (uint64_t ln = 0; ln < nlines; ++ln) {
        size_t start = out.size();
        if (ln) out.push_back('\n');
        uint64_t tid = ids.varint();
        if (tid >= pieces.size()) ids.fail("template index out of range");
        const char* lit = lits[tid].data();
        auto& pv = prev[tid];
        size_t slot = 0;
        for (const Piece& p : pieces[tid]) {
            out.append(lit + p.off, p.len);
            if (p.op == VAR) {
                out.append(vars.until('\n'));
            } else if (p.op == DIGITS) {
                uint8_t code = fmt.byte();
                if (code > 20) fmt.fail("bad digit-run form");
                uint8_t& pf = prev_form[tid][slot];
                if (code) pf = uint8_t(code - 1);
                uint8_t f = pf;
                if (f == 19) {
                    std::string_view r = big.until('\n');
                    if (r.size() <= 18) big.fail("short digit run");
                    for (char d : r)
                        if (!is_digit(d)) big.fail("not a digit run");
                    out.append(r);
                    ++slot;
                    continue;
                }
                i128 val = plain ? i128(nums.varint()) : i128(pv[slot]) + nums.svarint();
                if (val < 0 || val > i128(MAX_SHORT)) nums.fail("value out of range");
                uint64_t u = uint64_t(val);
                pv[slot++] = u;
                int nd = 0;
                do {
                    digits[nd++] = char('0' + u % 10);
                    u /= 10;
                } while (u);
                if (f) {
                    if (size_t(nd) > f) fmt.fail("padded width too small");
                    out.append(size_t(f) - size_t(nd), '0');
                }
                std::reverse(digits, digits + nd);
                out.append(digits, size_t(nd));
            }
        }
        guard.add(out.size() - start);
    }
    if (tnl) {
        guard.add(1);
        out.push_back('\n');
    }
    if (!ids.done()) ids.fail("trailing bytes");
    if (!fmt.done()) fmt.fail("trailing bytes");
    if (!nums.done()) nums.fail("trailing bytes");
    if (!big.done()) big.fail("trailing bytes");
    if (!vars.done()) vars.fail("trailing bytes");
    return out;
}

}  // namespace qh7::logc
