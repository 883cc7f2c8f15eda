/*
 * Splits sshd syslog lines into separate streams and rebuilds them byte for byte. encode_lines
 * checks each line's fixed prefix with parse_prefix, matches the message against a Catalogue of
 * templates whose variable parts are marked "<*>", then writes a per-line flag (0 verbatim, 1
 * prefix with raw message, 2 prefix with template id and values) and appends each field to its own
 * line-feed-joined or varint stream. decode reads the flags in the same order and pulls one entry
 * per field, so both sides must agree on stream indices and pull order. report_lines formats a
 * run's sizes and round-trip verdict.
 */
#include "exact_ssh.hpp"
#include <algorithm>
#include <cstring>
#include "common/errors.hpp"
#include "common/lines.hpp"
#include "common/textfmt.hpp"
#include "common/varint.hpp"

namespace qh7::ssh {

// Always yields one more piece than there are markers, with empty pieces where markers touch or
// sit at an end: "a<*>b<*>" gives "a", "b" and "".
std::vector<std::string> split_markers(std::string_view text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t k = text.find("<*>", start);
        if (k == std::string_view::npos) break;
        pieces.emplace_back(text.substr(start, k - start));
        start = k + 3;
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

namespace {

// Groups 1..n of one template, matched lazily from left to right with the first solution
// winning, as a backtracking regex engine does. Failed (group, start) pairs are remembered,
// so the search is polynomial however the pieces repeat in the message.
struct Matcher {
    const std::vector<std::string>& P;
    std::string_view m;
    std::vector<std::string_view>& vars;
    // Flat table indexed by g * (m.size() + 1) + s; it is only allocated with at least two groups,
    // since the last group never consults it.
    std::vector<uint8_t> dead;  // (group, start) known to fail
    size_t n;

    bool at(size_t pos, const std::string& piece) const {
        return pos + piece.size() <= m.size() && std::memcmp(m.data() + pos, piece.data(), piece.size()) == 0;
    }

    // Group g (1-based) starts at s; the rest of the pattern must consume the message.
    bool solve(size_t g, size_t s) {
        const std::string& tail = P[g];
        if (g == n) {
            // Last group: it must end where the last piece starts at the end of the message.
            if (m.size() < s + 1 + tail.size()) return false;
            size_t e = m.size() - tail.size();
            if (!at(e, tail)) return false;
            vars[g - 1] = m.substr(s, e - s);
            return true;
        }
        size_t key = g * (m.size() + 1) + s;
        if (dead[key]) return false;
        // Group ends are tried shortest first, starting one byte past s; with a non-empty
        // following piece the loop jumps to its next occurrence, and when none is left no longer
        // end can succeed either.
        for (size_t e = s + 1; e <= m.size(); ++e) {
            if (!tail.empty()) {
                size_t f = m.find(tail, e);
                if (f == std::string_view::npos) break;
                e = f;
            }
            if (solve(g + 1, e + tail.size())) {
                vars[g - 1] = m.substr(s, e - s);
                return true;
            }
        }
        // Memoising the failure holds because success from (g, s) depends only on the message and
        // the pieces, not on earlier groups.
        dead[key] = 1;
        return false;
    }
};

}  // namespace

// Tries templates in catalogue order, skipping those without latin1 set, and returns the index of
// the first whose pieces cover the whole message; vars then holds views into msg, one per "<*>",
// and on no match it is cleared and -1 returned.
long Catalogue::match(std::string_view msg, std::vector<std::string_view>& vars) const {
    for (size_t t = 0; t < tmpls_.size(); ++t) {
        const Template& tp = tmpls_[t];
        if (!tp.latin1) continue;
        const auto& P = tp.pieces;
        size_t n = P.size() - 1;
        const std::string& head = P.front();
        if (msg.size() < head.size() || msg.compare(0, head.size(), head) != 0) continue;
        if (n == 0) {
            if (msg.size() == head.size()) {
                vars.clear();
                return long(t);
            }
            continue;
        }
        const std::string& last = P.back();
        // The shortest match is the head, one byte per group and the last piece, so these checks
        // also keep head and last from overlapping.
        if (msg.size() < head.size() + n + last.size()) continue;
        if (msg.compare(msg.size() - last.size(), last.size(), last) != 0) continue;
        vars.assign(n, {});
        Matcher mt{P, msg, vars, {}, n};
        if (n > 1) mt.dead.assign((n + 1) * (msg.size() + 1), 0);
        if (mt.solve(1, head.size())) return long(t);
    }
    vars.clear();
    return -1;
}

static inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// Whitespace of the interpreter's regular expressions over Latin-1 text.
static inline bool is_space(uint8_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

bool parse_prefix(std::string_view line, Prefix& p) {
    const auto* s = reinterpret_cast<const uint8_t*>(line.data());
    size_t n = line.size();
    // "Mmm dd hh:mm:ss " is 16 bytes, then at least one host byte and " sshd[" + digit + "]: ".
    if (n < 16 + 1 + 6 + 1 + 3) return false;
    if (!(s[0] >= 'A' && s[0] <= 'Z') || !(s[1] >= 'a' && s[1] <= 'z') || !(s[2] >= 'a' && s[2] <= 'z')) return false;
    if (s[3] != ' ') return false;
    if (!(s[4] == ' ' || is_digit(s[4])) || !is_digit(s[5]) || s[6] != ' ') return false;
    if (!is_digit(s[7]) || !is_digit(s[8]) || s[9] != ':' || !is_digit(s[10]) || !is_digit(s[11]) || s[12] != ':' ||
        !is_digit(s[13]) || !is_digit(s[14]) || s[15] != ' ')
        return false;
    size_t h = 16;
    while (h < n && !is_space(s[h])) ++h;
    if (h == 16) return false;
    if (line.compare(h, 6, " sshd[") != 0) return false;
    size_t d0 = h + 6, d = d0;
    while (d < n && is_digit(s[d])) ++d;
    if (d == d0) return false;
    if (line.compare(d, 3, "]: ") != 0) return false;
    // The decoder writes the pid as the decimal form of its value: a leading zero cannot come back.
    if (d - d0 > 1 && s[d0] == '0') return false;
    // The varint reader takes values below 2^70 (at most 22 decimal digits to look at).
    if (d - d0 > 22) return false;
    unsigned __int128 v = 0;
    for (size_t i = d0; i < d; ++i) v = v * 10 + (s[i] - '0');
    // 22 digits stay below 10^22, which fits in 128 bits, so the accumulation cannot overflow
    // before this range check.
    if (v >> 70) return false;
    p.month = line.substr(0, 3);
    p.day = line.substr(4, 2);
    p.time = line.substr(7, 8);
    p.host = line.substr(16, h - 16);
    p.pid = line.substr(d0, d - d0);
    p.pid_value = v;
    p.msg = line.substr(d + 3);
    return true;
}

namespace {
// A list joined by line feeds, built entry by entry.
struct Joined {
    std::string& out;
    // Separators go only between entries, so n entries give n - 1 line feeds and an empty value
    // still keeps its position.
    bool first = true;
    void add(std::string_view v) {
        if (!first) out.push_back('\n');
        first = false;
        out.append(v);
    }
};
}  // namespace

void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, const Catalogue& cat,
                  std::string templates_stream, Streams& out, Stats& stats) {
    auto& S = out.s;
    for (auto& x : S) x.clear();
    S[0].clear();
    // Meta stream: the line count as a varint, then one byte, 1 or 0, for a final line feed;
    // decode reads them back in that order.
    put_varint(S[0], lines.size());
    S[0].push_back(trailing_nl ? 1 : 0);
    S[1] = std::move(templates_stream);
    std::string& flags = S[2];
    flags.reserve(lines.size());
    // Stream slots: 3 months, 4 days, 5 times, 6 hosts, 7 pids, 8 template ids, 9 values, 10 raw
    // messages, 11 verbatim lines; decode uses the same indices.
    Joined months{S[3]}, days{S[4]}, times{S[5]}, hosts{S[6]}, vars{S[9]}, raws{S[10]}, verb{S[11]};
    std::string& pids = S[7];
    std::string& tids = S[8];
    std::vector<std::string_view> vv;
    std::string entry;
    stats = Stats{};
    stats.lines = lines.size();
    for (std::string_view line : lines) {
        Prefix p;
        if (!parse_prefix(line, p)) {
            flags.push_back(0);
            verb.add(line);
            ++stats.verbatim;
            continue;
        }
        long t = cat.match(p.msg, vv);
        // A variable text holding NUL would split into extra values on decode: keep it raw.
        if (t >= 0) {
            for (auto v : vv)
                if (v.find('\0') != std::string_view::npos) {
                    t = -1;
                    break;
                }
        }
        // Flags 1 and 2 both store the prefix fields, so each of these streams gets exactly one
        // entry per parsed line.
        months.add(p.month);
        days.add(p.day);
        times.add(p.time);
        hosts.add(p.host);
        // Stored as a number; parse_prefix already refused leading zeros and values of 2^70 or
        // more, so the decimal text decode writes back is the original.
        put_varint128(pids, p.pid_value);
        if (t < 0) {
            flags.push_back(1);
            raws.add(p.msg);
            ++stats.structured_raw;
        } else {
            flags.push_back(2);
            put_varint(tids, uint64_t(t));
            entry.clear();
            for (size_t i = 0; i < vv.size(); ++i) {
                // Values are joined by NUL. Every group holds at least one byte, so an empty entry
                // only comes from a template without variables, which decode leaves unsplit.
                if (i) entry.push_back('\0');
                entry.append(vv[i]);
            }
            vars.add(entry);
            ++stats.templated;
        }
    }
}

namespace {
// Entries of a text stream split at line feeds, taken one after another. An exhausted list
// fails like indexing past the end of the split list.
struct Entries {
    std::string_view s;
    size_t pos = 0;
    bool done = false;
    // Returns the text up to the next line feed, or all that is left once none remains; "a\nb"
    // yields "a", then "b", then throws, and an empty stream yields one empty entry.
    std::string_view next() {
        if (done) throw IndexError("list index out of range");
        const void* hit = std::memchr(s.data() + pos, '\n', s.size() - pos);
        if (!hit) {
            done = true;
            return s.substr(pos);
        }
        size_t k = size_t(static_cast<const char*>(hit) - s.data());
        auto r = s.substr(pos, k - pos);
        pos = k + 1;
        return r;
    }
};
}  // namespace

std::string decode(const std::array<std::string_view, 12>& v, const std::vector<std::string>& texts) {
    std::string_view meta = v[0], flags = v[2], pids = v[7], tids = v[8];
    size_t mp = 0;
    u128 count = get_varint(meta, mp);
    // The trailing-newline byte must follow the count; any value other than 1 reads as no final
    // line feed.
    if (mp >= meta.size()) throw IndexError("index out of range");
    bool trailing = uint8_t(meta[mp]) == 1;
    Entries months{v[3]}, days{v[4]}, times{v[5]}, hosts{v[6]}, vars{v[9]}, raws{v[10]}, verb{v[11]};
    size_t pp = 0, tp = 0;
    std::string out;
    // Guesses 64 bytes per flag plus the raw and verbatim streams, capped at 64 MiB so that a
    // large count or flag stream cannot force a huge reservation.
    out.reserve(std::min<size_t>(size_t(1) << 26, flags.size() * 64 + v[11].size() + v[10].size()));
    std::vector<std::string_view> vals;
    std::string pidbuf;
    for (u128 i = 0; i < count; ++i) {
        if (i >= flags.size()) throw IndexError("index out of range");
        if (i) out.push_back('\n');
        uint8_t f = uint8_t(flags[size_t(i)]);
        // Flag 0 reads only the verbatim stream; any other flag is decoded as structured, and only
        // 2 reads a template.
        if (f == 0) {
            out.append(verb.next());
            continue;
        }
        std::string_view mo = months.next(), da = days.next(), ti = times.next(), ho = hosts.next();
        u128 pid = get_varint(pids, pp);
        out.append(mo);
        out.push_back(' ');
        out.append(da);
        out.push_back(' ');
        out.append(ti);
        out.push_back(' ');
        out.append(ho);
        out.append(" sshd[");
        // A 128-bit value has at most 39 decimal digits, so 48 bytes suffice; the do-while writes
        // "0" for a zero pid.
        char digits[48];
        int nd = 0;
        do {
            digits[nd++] = char('0' + int(pid % 10));
            pid /= 10;
        } while (pid);
        while (nd) out.push_back(digits[--nd]);
        out.append("]: ");
        if (f == 2) {
            u128 tid = get_varint(tids, tp);
            std::string_view entry = vars.next();
            if (tid >= texts.size()) throw IndexError("list index out of range");
            vals.clear();
            if (!entry.empty()) lines::split(entry, '\0', vals);
            const std::string& text = texts[size_t(tid)];
            // Fill: first piece, then (value, piece) pairs up to the shorter list.
            size_t start = 0, k = text.find("<*>");
            // With text "Accepted <*> for <*>" and values "pw", "root", this writes "Accepted ",
            // then "pw" and " for ", then "root" and the empty last piece.
            out.append(text, 0, k == std::string::npos ? text.size() : k);
            size_t vi = 0;
            while (k != std::string::npos && vi < vals.size()) {
                start = k + 3;
                k = text.find("<*>", start);
                out.append(vals[vi++]);
                out.append(text, start, (k == std::string::npos ? text.size() : k) - start);
            }
        } else {
            out.append(raws.next());
        }
    }
    if (trailing) out.push_back('\n');
    return out;
}

std::vector<std::string> report_lines(const RunReport& r) {
    using namespace fmt;
    std::vector<std::string> L;
    auto pct = [&](uint64_t x) -> std::string {
        // Percentages are of the original size; an empty input prints a note instead of dividing
        // by zero.
        if (r.input_len == 0) return "empty input";
        return fixed(double(x) / double(r.input_len) * 100.0, 2) + "% of original";
    };
    L.push_back("");
    L.push_back("=== Lossless SSH: " + r.base_name + " ===");
    L.push_back("Original:            " + right(grouped_u(r.input_len), 12) + " bytes");
    L.push_back("Lines: " + grouped_u(r.stats.lines) + " | templated: " + grouped_u(r.stats.templated) +
                " | structured-raw: " + grouped_u(r.stats.structured_raw) + " | verbatim: " +
                grouped_u(r.stats.verbatim));
    L.push_back("");
    L.push_back("Per-stream (raw -> lzma):");
    for (auto& e : r.sizes)
        L.push_back("  " + left(e.name, 14) + " " + right(grouped_u(e.raw_len), 12) + " -> " +
                    right(grouped_u(e.comp_len), 10));
    L.push_back("");
    L.push_back("QH-7 lossless:       " + right(grouped_u(r.blob_len), 12) + " bytes  (" + pct(r.blob_len) + ")");
    L.push_back("plain LZMA (preset" + std::to_string(r.preset) + "): " + right(grouped_u(r.xz_len), 12) +
                " bytes  (" + pct(r.xz_len) + ")");
    double margin;
    std::string word;
    // The margin is how much larger the loser is than the winner: blob 80 and xz 100 give QH-7 by
    // 25.0%, while equal sizes fall to LZMA by 0.0%.
    if (r.blob_len < r.xz_len) {
        word = "QH-7 WINS";
        margin = (double(r.xz_len) / double(r.blob_len) - 1) * 100;
    } else {
        word = "LZMA WINS";
        margin = (double(r.blob_len) / double(r.xz_len) - 1) * 100;
    }
    if (margin < 0) margin = -margin;
    L.push_back("Winner: " + word + " by " + fixed(margin, 1) + "%");
    L.push_back("");
    L.push_back(std::string("LOSSLESS (byte-for-byte): ") + (r.verdict ? "True" : "False"));
    if (!r.verdict) {
        // Only the shared length is compared, so when one side is a prefix of the other no diff
        // line appears and only the two lengths show the difference.
        size_t m = std::min(r.input.size(), r.decoded.size());
        for (size_t i = 0; i < m; ++i) {
            if (r.input[i] != r.decoded[i]) {
                L.push_back("  first diff at byte " + std::to_string(i) + ": orig=" + bytes_repr(r.input.substr(i, 40)) +
                            " dec=" + bytes_repr(r.decoded.substr(i, 40)));
                break;
            }
        }
        L.push_back("  len original=" + std::to_string(r.input.size()) + " decoded=" + std::to_string(r.decoded.size()));
    }
    return L;
}

}  // namespace qh7::ssh
