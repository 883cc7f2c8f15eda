/*
 * Encodes sshd syslog lines into twelve streams, decodes them back, and checks and reports the
 * round trip. parse_prefix splits a line into month, day, time, host, pid and message.
 * Catalogue::match picks the first template, matched natively over its marker pieces or by an
 * external callback, whose fill rebuilds the message exactly. Each line gets a flag: 0 verbatim, 1
 * prefix with raw message, 2 prefix with template id and values. Decoding reads every stream with
 * an advancing cursor in flag order, walking twice so the output size is known before it is built.
 */
#include "exact_ssh.hpp"
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/stop.hpp"
#include "common/lines.hpp"
#include "common/textfmt.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "standins/standin_kit.hpp"

namespace qh7::ssh {

// Pieces between "<*>" markers: n markers give n+1 pieces. "a<*>" gives "a" and "", and text
// without markers gives one piece.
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

// f[i] is the length of the longest proper prefix of p[0..i] that is also its suffix. "abab" gives
// 0,0,1,2; an empty p gives an empty table.
std::vector<uint32_t> border_table(std::string_view p) {
    std::vector<uint32_t> f(p.size(), 0);
    uint32_t k = 0;
    for (size_t i = 1; i < p.size(); ++i) {
        while (k && p[i] != p[k]) k = f[k - 1];
        if (p[i] == p[k]) ++k;
        f[i] = k;
    }
    return f;
}

namespace {

// First occurrence of `p` in `h` at or after `from`: memchr skips to candidate starts, the
// border table keeps the scan linear however the piece repeats itself.
size_t find_kmp(std::string_view h, size_t from, const std::string& p, const std::vector<uint32_t>& f) {
    const size_t m = p.size(), n = h.size();
    // q counts bytes of p matched so far, ending just before i. p must be non-empty, since p[0] is
    // read; find_linear returns before calling this when m is 0.
    size_t q = 0, i = from;
    while (i < n) {
        if (q == 0) {
            const void* hit = std::memchr(h.data() + i, p[0], n - i);
            if (!hit) return std::string_view::npos;
            i = size_t(static_cast<const char*>(hit) - h.data()) + 1;
            q = 1;
        } else {
            char c = h[i];
            while (q && c != p[q]) q = f[q - 1];
            if (c == p[q]) ++q;
            ++i;
        }
        if (q == m) return i - m;
    }
    return std::string_view::npos;
}

// The same answer, fast on ordinary text: candidate starts by memchr, whole-piece compares by
// memcmp; once the compares have cost more than a few times the text passed over, the rest of
// the search runs on the border table, so hostile repetitions stay linear.
size_t find_linear(std::string_view h, size_t from, const std::string& p, const std::vector<uint32_t>& f) {
    const size_t m = p.size(), n = h.size();
    // An empty piece is found at from itself, when from lies within the text.
    if (m == 0) return from <= n ? from : std::string_view::npos;
    size_t i = from, spent = 0;
    while (i + m <= n) {
        // The search length stops at n-m, so every candidate start leaves room for all m bytes.
        const void* hit = std::memchr(h.data() + i, p[0], n - m + 1 - i);
        if (!hit) return std::string_view::npos;
        i = size_t(static_cast<const char*>(hit) - h.data());
        if (std::memcmp(h.data() + i, p.data(), m) == 0) return i;
        spent += m;
        // spent counts bytes compared against a bound that grows by 4 per byte advanced. Example:
        // m = 100 with a candidate at every byte gives spent 100k against 4k+652 after k failed
        // compares, so the switch comes at the 7th.
        if (spent > 4 * (i - from) + 4 * m + 256) return find_kmp(h, i, p, f);
        ++i;
    }
    return std::string_view::npos;
}

// ^P0(.+?)P1(.+?)...(.+?)Pn$ with leftmost-first lazy groups. A group that cannot be
// completed from one start cannot be completed from any later start (it could only lose
// characters), so each group ends at the first occurrence of the piece after it: if the rest
// fails from there, it fails from every later end too. One pass, no backtracking.
bool match_native(const Template& tp, std::string_view m, std::vector<std::string_view>& vars) {
    const auto& P = tp.pieces;
    // n is the number of groups, one per marker. The head must open the message and the last piece
    // must close it.
    const size_t n = P.size() - 1;
    const std::string& head = P.front();
    if (m.size() < head.size() || m.compare(0, head.size(), head) != 0) return false;
    // A template without markers matches only the exact text, with no values.
    if (n == 0) {
        if (m.size() != head.size()) return false;
        vars.clear();
        return true;
    }
    const std::string& last = P.back();
    // Every group needs at least one byte, so the message must hold head, n bytes and the last
    // piece.
    if (m.size() < head.size() + n + last.size()) return false;
    if (m.compare(m.size() - last.size(), last.size(), last) != 0) return false;
    const size_t end = m.size() - last.size();  // where the last group must stop
    vars.assign(n, {});
    size_t s = head.size();
    for (size_t g = 1; g < n; ++g) {
        // The piece must start at least one character after s and leave room for the rest.
        size_t e = find_linear(m, s + 1, P[g], tp.kmp[g]);
        // A piece reaching past end leaves no room for the last group. Example: "a<*>-<*>b" on
        // "ax-yb" has end 4; "-" is found at 2, giving "x", then s = 3 and the last group is "y".
        if (e == std::string_view::npos || e + P[g].size() >= end + 1) return false;
        vars[g - 1] = m.substr(s, e - s);
        s = e + P[g].size();
    }
    // The last group also needs at least one byte.
    if (end < s + 1) return false;
    vars[n - 1] = m.substr(s, end - s);
    return true;
}

}  // namespace

// Native templates get one border table per piece, with kmp[g] belonging to pieces[g], as
// match_native expects. External templates are only counted.
void Catalogue::add(Template t) {
    if (t.kind == Template::Native) {
        t.kmp.clear();
        for (auto& p : t.pieces) t.kmp.push_back(border_table(p));
    }
    if (t.kind == Template::External) ++external_;
    tmpls_.push_back(std::move(t));
}

void Catalogue::add_fill(FillText f, bool same_as_template) {
    // Only the first fill with its newline flag set records its index, while storable_ still holds
    // SIZE_MAX. same_ runs parallel to fills_.
    if (f.newline && storable_ == SIZE_MAX) storable_ = fills_.size();
    fills_.push_back(std::move(f));
    same_.push_back(same_as_template ? 1 : 0);
}

// Checks that writing vars into fill t rebuilds msg exactly: piece 0, then (value, piece) pairs up
// to the shorter of the piece and value lists. Extra values are ignored, any wide piece fails at
// once, and all of msg must be used. Example: pieces "a","-","b" with values x, y must give
// "ax-yb". An index past the fills throws IndexError.
bool Catalogue::fills_to(size_t t, const std::vector<std::string_view>& vars, std::string_view msg) const {
    if (t >= fills_.size()) throw IndexError("list index out of range");
    const FillText& f = fills_[t];
    size_t pos = 0;
    auto eat = [&](std::string_view part) {
        // pos never passes msg.size(), so the subtraction cannot wrap.
        if (msg.size() - pos < part.size() || msg.compare(pos, part.size(), part) != 0) return false;
        pos += part.size();
        return true;
    };
    if (f.wide[0] || !eat(f.pieces[0])) return false;
    size_t k = std::min(f.pieces.size() - 1, vars.size());
    for (size_t i = 1; i <= k; ++i) {
        if (!eat(vars[i - 1])) return false;
        if (f.wide[i] || !eat(f.pieces[i])) return false;
    }
    return pos == msg.size();
}

// Tries templates in order below limit and returns the first whose match also fills back. A native
// template flagged same-as-template skips the fill check. An external match copies the callback's
// strings into owned, and vars then view owned, so they stay valid only until the next call.
// Returns -1 with vars cleared when nothing fits.
long Catalogue::match(std::string_view msg, std::vector<std::string_view>& vars, std::vector<std::string>& owned,
                      External ext, void* ctx, size_t limit) const {
    for (size_t t = 0; t < tmpls_.size() && t < limit; ++t) {
        const Template& tp = tmpls_[t];
        bool hit = false;
        if (tp.kind == Template::Native) {
            hit = match_native(tp, msg, vars);
            if (hit && t < same_.size() && same_[t]) return long(t);  // fills back by construction
        } else if (tp.kind == Template::External) {
            owned.clear();
            hit = ext(ctx, t, msg, owned);
            if (hit) vars.assign(owned.begin(), owned.end());
        }
        if (hit && fills_to(t, vars, msg)) return long(t);
    }
    vars.clear();
    return -1;
}

static inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// Whitespace of the interpreter's regular expressions over Latin-1 text.
static inline bool is_space(uint8_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

// Parses "Mmm dd hh:mm:ss host sshd[pid]: msg". The day may start with a space ("Jan  5"), and the
// host is the run of non-whitespace from byte 16. All fields are views into line, so line must
// outlive p.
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
    // At most 22 digits (below 10^22, under 2^74) reach this loop, so the 128-bit value cannot
    // overflow before the 2^70 test.
    unsigned __int128 v = 0;
    for (size_t i = d0; i < d; ++i) v = v * 10 + (s[i] - '0');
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
    // A separator goes before every entry but the first, so k entries give k-1 line feeds.
    std::string& out;
    bool first = true;
    void add(std::string_view v) {
        if (!first) out.push_back('\n');
        first = false;
        out.append(v);
    }
};
}  // namespace

// Stream layout: S[0] holds the line count as a varint plus a trailing-newline byte, and S[1] the
// given templates text. S[2] holds one flag byte per line, S[3]..S[6] month, day, time and host
// joined by line feeds, S[7] pid varints, and S[8] template-id varints. S[9] holds NUL-joined
// values, S[10] raw messages and S[11] verbatim lines. Only templates below cat.storable() are
// tried.
void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, const Catalogue& cat,
                  std::string templates_stream, Streams& out, Stats& stats, Catalogue::External ext, void* ctx) {
    auto& S = out.s;
    for (auto& x : S) x.clear();
    S[0].clear();
    put_varint(S[0], lines.size());
    S[0].push_back(trailing_nl ? 1 : 0);
    S[1] = std::move(templates_stream);
    std::string& flags = S[2];
    flags.reserve(lines.size());
    Joined months{S[3]}, days{S[4]}, times{S[5]}, hosts{S[6]}, vars{S[9]}, raws{S[10]}, verb{S[11]};
    std::string& pids = S[7];
    std::string& tids = S[8];
    std::vector<std::string_view> vv;
    std::vector<std::string> owned;
    std::string entry;
    stats = Stats{};
    stats.lines = lines.size();
    size_t seen = 0;
    for (std::string_view line : lines) {
        if ((seen++ & 0x3FFF) == 0) qh7::stop::check();
        Prefix p;
        if (!parse_prefix(line, p)) {
            flags.push_back(0);
            verb.add(line);
            ++stats.verbatim;
            continue;
        }
        // Only templates whose text comes back from the "templates" stream are used.
        long t = cat.match(p.msg, vv, owned, ext, ctx, cat.storable());
        // A variable text holding NUL would split into extra values on decode: keep it raw.
        if (t >= 0) {
            for (auto v : vv)
                if (v.find('\0') != std::string_view::npos) {
                    t = -1;
                    break;
                }
        }
        // Flag-1 and flag-2 lines both store the prefix fields, so walk reads them for every
        // non-verbatim line.
        months.add(p.month);
        days.add(p.day);
        times.add(p.time);
        hosts.add(p.host);
        put_varint128(pids, p.pid_value);
        if (t < 0) {
            flags.push_back(1);
            raws.add(p.msg);
            ++stats.structured_raw;
        } else {
            flags.push_back(2);
            put_varint(tids, uint64_t(t));
            entry.clear();
            // Values joined by NUL: n values give n-1 NULs, and a template with no values writes
            // an empty entry.
            for (size_t i = 0; i < vv.size(); ++i) {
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
    // next returns the text up to the next line feed. The piece after the last line feed comes
    // once; a further call throws. An empty stream yields one empty entry.
    std::string_view s;
    size_t pos = 0;
    bool done = false;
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

namespace {
// One walk over a stream set; `emit` gets every piece of the output in order. `pieces` are the
// template texts split at their markers.
template <class Emit>
void walk(const std::array<std::string_view, 12>& v, const std::vector<std::vector<std::string_view>>& pieces,
          Emit&& emit) {
    // Rebuilds the lines in order, sending each piece to emit. pp and tp are cursors into the pid
    // and template-id varint streams, and each text stream advances by its own Entries cursor.
    // Lines are separated by "\n", with one more at the end when the trailing byte is 1.
    std::string_view meta = v[0], flags = v[2], pids = v[7], tids = v[8];
    size_t mp = 0;
    u128 count = get_varint(meta, mp);
    // The trailing-newline byte must follow the count.
    if (mp >= meta.size()) throw IndexError("index out of range");
    bool trailing = uint8_t(meta[mp]) == 1;
    Entries months{v[3]}, days{v[4]}, times{v[5]}, hosts{v[6]}, vars{v[9]}, raws{v[10]}, verb{v[11]};
    size_t pp = 0, tp = 0;
    char digits[48];
    for (u128 i = 0; i < count; ++i) {
        if ((i & 0x3FFF) == 0) qh7::stop::check();
        // The flags stream must hold a byte for every counted line.
        if (i >= flags.size()) throw IndexError("index out of range");
        if (i) emit("\n");
        uint8_t f = uint8_t(flags[size_t(i)]);
        if (f == 0) {
            emit(verb.next());
            continue;
        }
        std::string_view mo = months.next(), da = days.next(), ti = times.next(), ho = hosts.next();
        u128 pid = get_varint(pids, pp);
        // Digits are written backwards from the end of the buffer: 305 puts '5','0','3' at 47, 46,
        // 45 and leaves nd at 45. 48 bytes hold any 128-bit value, and the do-while writes "0" for
        // zero.
        int nd = 48;
        do {
            digits[--nd] = char('0' + int(pid % 10));
            pid /= 10;
        } while (pid);
        emit(mo), emit(" "), emit(da), emit(" "), emit(ti), emit(" "), emit(ho), emit(" sshd[");
        emit(std::string_view(digits + nd, size_t(48 - nd))), emit("]: ");
        if (f == 2) {
            u128 tid = get_varint(tids, tp);
            std::string_view entry = vars.next();
            if (tid >= pieces.size()) throw IndexError("list index out of range");
            const auto& P = pieces[size_t(tid)];
            // Fill: first piece, then (value, piece) pairs up to the shorter list (an empty
            // entry holds no value).
            emit(P[0]);
            size_t start = 0;
            // An empty entry emits only the first piece. Example: pieces "a","-","b" with entry
            // "x\0y" give "a","x","-","y","b". With entry "x", start becomes 2 after the first
            // value, so the loop stops after "ax-".
            for (size_t k = 1; k < P.size() && !entry.empty(); ++k) {
                if (start > entry.size()) break;
                const void* nul = std::memchr(entry.data() + start, '\0', entry.size() - start);
                size_t end = nul ? size_t(static_cast<const char*>(nul) - entry.data()) : entry.size();
                emit(entry.substr(start, end - start));
                emit(P[k]);
                start = end + 1;
            }
        } else {
            emit(raws.next());
        }
    }
    if (trailing) emit("\n");
}
}  // namespace

std::string decode(const std::array<std::string_view, 12>& v, const std::vector<std::string>& texts,
                   DecodeGuard& guard) {
    // The pieces are views into texts, which must outlive both walks.
    std::vector<std::vector<std::string_view>> pieces(texts.size());
    for (size_t t = 0; t < texts.size(); ++t) {
        std::string_view text = texts[t];
        size_t start = 0;
        while (true) {
            size_t k = text.find("<*>", start);
            pieces[t].push_back(text.substr(start, k == std::string_view::npos ? k : k - start));
            if (k == std::string_view::npos) break;
            start = k + 3;
        }
    }
    // First walk: every failure the stream set holds, and the exact output length, accounted
    // against the ceiling before a byte is allocated. Second walk: the output, in place.
    walk(v, pieces, [&](std::string_view part) { guard.add(part.size()); });
    std::string out;
    out.reserve(size_t(guard.total()));
    walk(v, pieces, [&](std::string_view part) { out.append(part); });
    return out;
}

std::vector<std::string> report_lines(const RunReport& r) {
    using namespace fmt;
    std::vector<std::string> L;
    // Percentages are taken of the input length; an empty input reads "empty input" instead.
    auto pct = [&](uint64_t x) -> std::string {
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
    // The winner's margin is the loser's size over the winner's, minus one. Example: blob 80
    // against xz 100 gives "QH-7 WINS by 25.0%", and equal sizes give "LZMA WINS by 0.0%".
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
        // Only the common length is searched, with 40-byte excerpts at the first differing byte.
        // When one text is a prefix of the other, only the lengths line appears.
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

// Throws ValueError naming the index of the first line that holds a line feed.
void check_single_lines(const std::vector<std::string_view>& lines) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find('\n') != std::string_view::npos)
            throw ValueError("line " + std::to_string(i) + " holds a newline");
}

// Lines are views into out.data. With a limit, they are cut to the kept count and rejoined into
// out.source, which is set only then.
void read_lines(const std::string& path, std::optional<long long> limit, InputLines& out) {
    out.data = qh7::io::read_file(path);
    out.lines = qh7::lines::split_lines(out.data, out.trailing_nl);
    out.limited = bool(limit);
    if (limit) {
        out.lines.resize(qh7::lines::kept(out.lines.size(), *limit));
        out.source = qh7::lines::join(out.lines, out.trailing_nl);
    }
}

void fill_report(RunReport& r, std::string_view path, std::string_view input, std::string_view decoded,
                 uint32_t preset) {
    // The comparison size is plain xz of the whole input at the same preset. The base name is
    // whatever follows the last '/'.
    r.xz_len = qh7::xz::compress(input, preset).size();
    size_t slash = path.rfind('/');
    r.base_name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    r.input_len = input.size();
    r.preset = preset;
    r.verdict = decoded == input;
    r.input = input;
    r.decoded = decoded;
}

// True only when stat succeeds and reports a regular file; stat follows symbolic links.
bool regular_file(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Pairs the stream names with the encoded streams, then packs and unpacks them as one blob under
// ceiling. The unpacked templates stream (views[1]) is split at line feeds into template texts,
// and the other views are decoded with a guard bounded by ceiling. decoded is written into the
// caller's string, and the report gets stream sizes, blob length, stats and the comparison.
void check_round_trip(RunReport& r, const Streams& s, const Stats& st, std::string_view path, std::string_view input,
                      uint32_t preset, uint64_t ceiling, std::string& decoded) {
    std::vector<std::pair<std::string_view, std::string_view>> items;
    for (size_t i = 0; i < STREAM_NAMES.size(); ++i) items.emplace_back(STREAM_NAMES[i], s.s[i]);
    const standin::Packed p = standin::pack_and_unpack(items, blob::Names::Ascii, preset, "ssh", ceiling);
    std::array<std::string_view, 12> views{};
    for (size_t i = 0; i < STREAM_NAMES.size(); ++i) views[i] = p[STREAM_NAMES[i]];
    std::vector<std::string_view> pieces;
    qh7::lines::split(views[1], '\n', pieces);
    DecodeGuard guard("ssh", ceiling);
    decoded = decode(views, std::vector<std::string>(pieces.begin(), pieces.end()), guard);
    r.sizes = p.sizes;
    r.blob_len = p.blob.size();
    r.stats = st;
    fill_report(r, path, input, decoded, preset);
}

std::string cli_help() {
    return std::string(CLI_USAGE) + "\n\nSelf-check of the SSH-log codec: encodes LOG (default " + DEFAULT_LOG +
           ") with the message\ntemplates of TEMPLATES.csv, packs its streams into one blob of xz-compressed "
           "streams, unpacks\nand decodes them, compares the result with LOG byte for byte and sets the blob's "
           "size against\nplain xz at PRESET (default 9). Without TEMPLATES.csv the templates of\n" +
           DEFAULT_TEMPLATES + " are used when that file is there, else none.\n"
           "Exits 1 when the round trip is not byte-exact.";
}

// Gives the default templates path only when it names a regular file.
std::optional<std::string> default_templates() {
    if (!regular_file(DEFAULT_TEMPLATES)) return std::nullopt;
    return DEFAULT_TEMPLATES;
}

}  // namespace qh7::ssh
