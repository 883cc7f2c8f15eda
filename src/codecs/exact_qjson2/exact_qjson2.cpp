/*
 * Turns JSON-lines text into the qjson2 layout and back. plan splits the text, optionally cut to
 * max_lines, and puts the keys of each line in canonical order. It groups lines by template, and
 * only the most frequent templates that reach MIN_ROWS get slots 1..ntemplates, while every other
 * line is kept verbatim. plan also writes a one-byte-per-line map and a meta header, which
 * split_meta and stored_meta read back. merge walks that map, pulls each line from its template
 * decoder or from the verbatim text, and puts the original key order back. Output goes out in
 * chunks of about 1 MiB, with a DecodeGuard checking the total against a ceiling.
 */
#include "exact_qjson2.hpp"
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <numeric>
#include "codecs/exact_qjson/exact_qjson.hpp"
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/lines.hpp"
#include "common/stop.hpp"
#include "common/varint.hpp"

namespace qh7::qjson2 {

Plan plan(std::string_view text, std::optional<int64_t> max_lines, std::string* limited_raw) {
    Plan p;
    p.orig = lines::split_lines(text, p.trailing);
    if (max_lines) {
        p.orig.resize(lines::kept(p.orig.size(), (long long)*max_lines));
        // The caller gets the truncated text rejoined with the original trailing-newline state.
        if (limited_raw) *limited_raw = lines::join(p.orig, p.trailing);
    }
    const size_t N = p.orig.size();
    Reordered ro = reorder_lines(p.orig);
    p.lines = std::move(ro.lines);
    p.reordered = std::move(ro.text);
    qjson::TemplateCounter tc;
    std::vector<uint32_t> tid(N);
    for (size_t k = 0; k < N; ++k) {
        // Polls for a stop request once every 16384 lines.
        if ((k & 0x3FFF) == 0) qh7::stop::check();
        tid[k] = tc.add(p.lines[k]);
    }
    // the most frequent first, a tie going to the template seen first; then the frequent enough
    std::vector<uint32_t> order(tc.size());
    std::iota(order.begin(), order.end(), 0u);
    // A stable sort on descending count keeps first-seen order on ties. With counts A=5, B=9, C=5,
    // the order is B, A, C, and they get slots 1, 2, 3 if each reaches MIN_ROWS.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return tc.count(a) > tc.count(b); });
    if (order.size() > MAX_TEMPLATES) order.resize(MAX_TEMPLATES);
    std::vector<uint8_t> slot(tc.size(), 0);
    for (uint32_t id : order)
        if (tc.count(id) >= MIN_ROWS) slot[id] = uint8_t(++p.ntemplates);
    p.line_map.resize(N);
    // the permutations of the lines that go to a template
    std::vector<uint64_t> ranks(N, 0);
    bool reordered = false;
    for (size_t k = 0; k < N; ++k) {
        if ((k & 0xFFFF) == 0) qh7::stop::check();
        uint8_t s = slot[tid[k]];
        p.line_map[k] = char(s);
        if (s) {
            ranks[k] = ro.rank[k];
            // Set when any templated line had a nonzero rank. Only then are the key-order stream
            // and the meta's extra flag byte written.
            reordered = reordered || ranks[k];
            continue;
        }
        // a line of no template stays as it came
        p.lines[k] = p.orig[k];
        if (p.n_verbatim++) p.verbatim.push_back('\n');
        p.verbatim += p.orig[k];
    }
    // Meta layout: varint line count, one trailing byte, varint template count, then a byte 1 only
    // if keys were reordered.
    put_varint(p.meta, N);
    p.meta.push_back(p.trailing ? 1 : 0);
    put_varint(p.meta, p.ntemplates);
    if (reordered) {
        p.meta.push_back(1);
        p.key_order = write_key_order(ranks);
    }
    return p;
}

// Joins the lines whose map byte is i+1 with '\n'. The first pass sizes the buffer at each line's
// length plus one.
std::string template_text(const Plan& p, uint32_t i) {
    const char want = char(i + 1);
    size_t total = 0, n = 0;
    for (size_t k = 0; k < p.lines.size(); ++k)
        if (p.line_map[k] == want) total += p.lines[k].size() + 1, ++n;
    std::string out;
    out.reserve(total);
    bool first = true;
    for (size_t k = 0; k < p.lines.size(); ++k) {
        if (p.line_map[k] != want) continue;
        if (!first) out.push_back('\n');
        first = false;
        out += p.lines[k];
    }
    return out;
}

static uint64_t sat64(u128 v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); }

// Counts are clamped to 64 bits, and the key-order flag is any nonzero byte after the template
// count. stored_meta keeps the raw 128-bit counts and ignores the flag.
MetaFields split_meta(std::string_view meta) {
    size_t p = 0;
    MetaFields m{};
    m.nlines = sat64(get_varint(meta, p));
    if (p >= meta.size()) throw IndexError("qjson2: damaged archive (meta ends before its trailing byte)");
    m.trailing = uint8_t(meta[p++]);
    m.ntemplates = sat64(get_varint(meta, p));
    m.key_order = p < meta.size() && meta[p] != 0;
    return m;
}

StoredMeta stored_meta(std::string_view meta) {
    size_t p = 0;
    StoredMeta m{};
    m.nlines = get_varint(meta, p);
    if (p >= meta.size()) throw IndexError("qjson2: damaged archive (meta ends before its trailing byte)");
    m.trailing = uint8_t(meta[p++]);
    m.ntemplates = get_varint(meta, p);
    return m;
}

// The work file goes next to the input. temp_dir is called only if that creation throws OSError.
qh7::io::WorkPath template_work_file(const std::string& input, const std::function<std::string()>& temp_dir) {
    try {
        return qh7::io::WorkPath::create(qh7::io::folder_of(input), ".qj2");
    } catch (const qh7::OSError&) {
        return qh7::io::WorkPath::create(temp_dir(), ".qj2");
    }
}

// Writes at most 1 GiB per call. A short write advances and loops, an EINTR retries, and any other
// error throws with the path.
void write_all(int fd, const std::string& path, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t k = ::write(fd, data.data() + done, std::min<size_t>(data.size() - done, size_t(1) << 30));
        if (k < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        done += size_t(k);
    }
}

namespace {
// One template's decoded text, cut at "\n" as it comes, every piece kept.
struct Source {
    qjson::LineDecoder* dec;
    std::string buf{};
    size_t pos = 0;
    bool more = true, ended = false;
    // Returns the text between newlines. When none is buffered, it erases the consumed prefix and
    // lets the decoder append more. After the decoder ends, the rest is returned once as a final
    // piece, so "a\nb" yields "a","b" and "a\n" yields "a","".
    bool next(std::string_view& piece) {
        while (true) {
            size_t at = buf.find('\n', pos);
            if (at != std::string::npos) {
                piece = std::string_view(buf).substr(pos, at - pos);
                pos = at + 1;
                return true;
            }
            if (more) {
                buf.erase(0, pos);
                pos = 0;
                more = dec->next(buf);
                continue;
            }
            if (ended) return false;
            piece = std::string_view(buf).substr(pos);
            ended = true;
            return true;
        }
    }
};
}  // namespace

void merge(const MetaFields& m, const std::vector<qjson::LineDecoder*>& templates, std::string_view line_map,
           std::string_view verbatim, const std::vector<uint64_t>* order, uint64_t ceiling, const Emit& emit) {
    constexpr size_t EMIT_CHUNK = size_t(1) << 20;
    DecodeGuard guard("qjson2", ceiling);
    std::vector<Source> src;
    for (auto* d : templates) src.push_back(Source{d});
    // Templates below t decoded to their end: their failures come before anything later.
    auto drain_below = [&](size_t t) {
        for (size_t i = 0; i < t; ++i) src[i].dec->drain();
    };
    size_t vpos = 0;
    bool vdone = false;
    // Splits the verbatim text the same way. An empty verbatim text yields one empty piece and
    // then false.
    auto verbatim_next = [&](std::string_view& out) {
        if (vdone) return false;
        size_t at = verbatim.find('\n', vpos);
        if (at == std::string_view::npos) {
            out = verbatim.substr(vpos);
            vdone = true;
        } else {
            out = verbatim.substr(vpos, at - vpos);
            vpos = at + 1;
        }
        return true;
    };
    std::string out;
    size_t p = 0;
    std::string_view piece;
    std::vector<Span> members;
    std::vector<uint32_t> perm;
    // every line-map entry takes at least one byte: the loop ends with the map's data
    for (uint64_t k = 0; k < m.nlines; ++k) {
        if ((k & 0xFFFF) == 0) qh7::stop::check();
        // Checked before the next line is appended, so a chunk may pass 1 MiB by one line.
        if (out.size() >= EMIT_CHUNK) {
            emit(out);
            out.clear();
        }
        u128 v;
        try {
            v = get_varint(line_map, p);
        } catch (...) {
            drain_below(src.size());
            throw;
        }
        bool ok;
        if (v == 0) {
            ok = verbatim_next(piece);
        } else if (v - 1 < u128(src.size())) {
            size_t t = size_t(v - 1);
            try {
                ok = src[t].next(piece);
            } catch (...) {
                drain_below(t);
                throw;
            }
        } else {
            drain_below(src.size());
            throw IndexError("qjson2: damaged archive (the line map names no template)");
        }
        if (!ok) {
            drain_below(src.size());
            throw IndexError("qjson2: damaged archive (the line map asks a template for more lines than it holds)");
        }
        // Each line's length plus its separator newline counts toward the ceiling.
        guard.add(piece.size() + (k ? 1 : 0));
        if (k) out.push_back('\n');
        // With no order vector, or an entry of 0, the line is copied as decoded. Otherwise
        // restore_order writes it with its keys in their recorded order. order must hold at least
        // nlines entries.
        const uint64_t o = order ? (*order)[k] : 0;
        if (!o) {
            out += piece;
            continue;
        }
        try {
            restore_order(piece, o, members, perm, out);
        } catch (...) {
            drain_below(src.size());
            throw;
        }
    }
    // Draining every template after the last line makes failures late in a decoder's stream still
    // surface.
    drain_below(src.size());
    if (m.trailing) {
        guard.add(1);
        out.push_back('\n');
    }
    if (!out.empty()) emit(out);
}

}  // namespace qh7::qjson2
