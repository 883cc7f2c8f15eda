/*
 * Reads a queryable archive's directory over range requests and serves its blocks. Remote wraps
 * one range getter. fetch_once counts bytes and requests and learns the resource's size from
 * Content-Range. fetch repeats short replies up to that size. block and checked_block place block
 * offsets after blocks_abs. parse_head drives fmt::read_directory through Source and Hooks. Source
 * grows the already fetched buffer a chunk at a time. Hooks decodes every small stream, refuses
 * duplicate names, and records where the blocks stream starts and its length without fetching it.
 * The returned Head gives the blocks_abs that block reads add to each offset.
 */
#include "qh7remote_read.hpp"
#include <algorithm>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "common/errors.hpp"
#include "common/trailer.hpp"
#include "common/utf8.hpp"
#include "format/qh7_format.hpp"
#include "query/qh7_rangereader/qh7_rangereader.hpp"

namespace qh7::remote {

namespace fmt = qh7::format;

std::string Remote::fetch_once(uint64_t start, uint64_t length) {
    // A zero length makes no request and leaves the counters unchanged.
    if (length == 0) return std::string();
    Reply rep = get_(start, length);
    if (rep.content_range) {
        const std::string& cr = *rep.content_range;
        size_t slash = cr.rfind('/');
        if (slash != std::string::npos) {
            std::string total = cr.substr(slash + 1);
            // A total of "*" or an empty total fails this test and keeps the size already known.
            // Under 20 digits keeps stoull from overflowing.
            bool digits = !total.empty() && total.size() < 20 && total.find_first_not_of("0123456789") == std::string::npos;
            if (digits) size_.store(std::stoull(total));
        }
    }
    http_bytes += rep.body.size();
    http_requests += 1;
    return std::move(rep.body);
}

std::string Remote::fetch(uint64_t start, uint64_t length) {
    std::string all = fetch_once(start, length);
    // Return at once when the reply is full, when the size is unknown, or when the reply already
    // reaches the end of the resource.
    if (all.size() >= length || !file_size() || start + all.size() >= *file_size()) return all;
    // Each further request asks for the rest. With length 100, 40 bytes first and a size of 1000,
    // the next asks start+40 for 60. An empty reply ends the loop, and the append is capped so an
    // over-long reply never passes length.
    while (all.size() < length && start + all.size() < *file_size()) {
        std::string more = fetch_once(start + all.size(), length - all.size());
        if (more.empty()) break;
        all.append(more, 0, std::min<size_t>(more.size(), size_t(length - all.size())));
    }
    return all;
}

// The sum is taken in 128 bits and bounded at half of UINT64_MAX, so start + want computed below
// in 64 bits cannot wrap.
bool Remote::fits(u128 off, u128 len) const { return off + len + blocks_abs <= u128(UINT64_MAX / 2); }

std::string Remote::block(u128 off, u128 len, std::string_view head) {
    if (!fits(off, len)) throw ValueError("block range outside the resource");
    const uint64_t start = blocks_abs + uint64_t(off), want = uint64_t(len);
    // A block that lies wholly in the head bytes fetched first is cut from them with no request.
    // With blocks_abs 900, offset 0, length 200 and a 65536-byte head, bytes 900 to 1100 are used.
    if (!head.empty() && start + want <= head.size()) return std::string(head.substr(size_t(start), size_t(want)));
    std::string b = fetch(start, want);
    if (b.size() < want)
        throw QH7Error("short read (got " + std::to_string(b.size()) + " of " + std::to_string(want) + " bytes)");
    return b;
}

std::string Remote::checked_block(u128 off, u128 len, uint64_t ceiling) {
    std::string b = block(off, len);
    // The fetched bytes are checked against the ceiling by rangereader::check_block.
    rangereader::check_block(b, ceiling, "qh7remote");
    return b;
}

std::string first_line(Remote& r, u128 off, u128 len, uint64_t ceiling, std::string_view head) {
    std::string raw = rangereader::decode_block(r.block(off, len, head), ceiling, "qh7remote");
    // find gives npos when there is no newline, so min keeps the whole block. "a,b\nc" becomes
    // "a,b".
    raw.resize(std::min(raw.size(), raw.find('\n')));
    return raw;
}

std::optional<std::vector<std::string>> first_cells(Remote& r, const std::vector<BlockRange>& blocks, uint64_t ncols,
                                                    uint64_t ceiling) {
    std::vector<std::string> cells;
    for (size_t c = 0; c < blocks.size(); ++c) {
        // One missing or out-of-range entry gives no names at all rather than a partial list.
        if (!blocks[c] || !r.fits(blocks[c]->first, blocks[c]->second)) return std::nullopt;
        const auto [off, len] = *blocks[c];
        std::string raw = rangereader::decode_block(r.fetch(r.blocks_abs + uint64_t(off), uint64_t(len)), ceiling, "qh7remote");
        std::string_view first(raw);
        first = first.substr(0, first.find('\n'));
        std::string scratch;
        // The last column's cell is read with the flag set, since c + 1 equals ncols only there.
        cells.emplace_back(qcol::read_cell(first, c + 1 == ncols, scratch).text);
    }
    return cells;
}

namespace {

// The directory read from the bytes fetched so far, each step's bytes fetched before it.
struct Source {
    Remote& r;
    std::string& buf;
    uint64_t chunk, ceiling;
    // Reading starts after the fixed head.
    size_t pos = fmt::HEAD_LEN;
    void ensure(u128 n) {
        const char* cut = fmt::sentence(fmt::Fault::BODY_OVER, fmt::Door::REMOTE).text;
        while (u128(buf.size()) < n) {
            // The whole resource is already in buf and still more is needed: the directory runs
            // past the end.
            if (auto fs = r.file_size(); fs && buf.size() >= *fs) throw QH7Error(cut);
            // At least one chunk is fetched each time. Needing 70000 bytes with 65536 held and a
            // 65536 chunk asks for 65536 more.
            u128 want = std::max<u128>(n - buf.size(), chunk);
            if (want > u128(ceiling) + chunk) throw QH7Error("stream exceeds decode ceiling");
            std::string more = r.fetch(buf.size(), uint64_t(want));
            if (more.empty()) throw QH7Error(cut);
            buf += more;
        }
    }
    // byte and take never fetch: bytes past buf read as absent unless want has extended buf first.
    bool byte(uint8_t& b) {
        if (pos >= buf.size()) return false;
        b = uint8_t(buf[pos++]);
        return true;
    }
    bool take(u128 n, std::string& out) {
        size_t k = pos < buf.size() ? size_t(std::min<u128>(n, buf.size() - pos)) : 0;
        out.assign(buf.data() + std::min(pos, buf.size()), k);
        pos += k;
        return u128(k) == n;
    }
    void want(u128 n) { ensure(u128(pos) + n); }
};

struct Hooks : fmt::Hooks {
    Source& s;
    Head& h;
    bool has_blocks = false;
    Hooks(Source& so, Head& head) : s(so), h(head) {}
    bool holds(std::string_view n) const {
        for (auto& kv : h.streams)
            if (kv.first == n) return true;
        return false;
    }
    fmt::Fault count(u128 n) {
        // Every entry takes three bytes at least (name length, back-end byte, body length): a
        // count that the resource cannot hold is refused before any entry is read.
        const auto fs = s.r.file_size();
        // With a size of 1000 and pos 10, at most 330 entries fit.
        if (fs && n > u128(*fs > s.pos ? *fs - s.pos : 0) / 3) return fmt::Fault::COUNT_OVER;
        return fmt::Fault::NONE;
    }
    fmt::Fault name_length(u128 nl) {
        if (nl > s.ceiling) throw QH7Error("stream exceeds decode ceiling");
        return fmt::Fault::NONE;
    }
    fmt::Fault name(const std::string& n) {
        utf8::check_strict(n);
        return fmt::Fault::NONE;
    }
    fmt::Fault entry(fmt::Entry& e) {
        const u128 cl = e.body_len;
        // The blocks stream is not stored in streams, so its duplicates are tracked by its own
        // flag.
        if (e.name == "blocks" ? has_blocks : holds(e.name)) throw QH7Error(fmt::twice_named(e.name));
        if (e.name == "blocks") {
            has_blocks = true;
            // The blocks body is never fetched here; only its absolute start and length are kept.
            h.blocks_abs = s.pos;
            s.r.blocks_len = cl;
        } else {
            if (cl > s.ceiling) throw QH7Error("stream exceeds decode ceiling");
            // Every other stream is fetched in full and decoded before the position moves past it.
            s.ensure(u128(s.pos) + cl);
            std::string_view body = std::string_view(s.buf).substr(s.pos, size_t(cl));
            h.streams.emplace_back(e.name, rangereader::decode_body(body, e.backend, s.ceiling));
        }
        u128 np = u128(s.pos) + cl;
        if (np > u128(UINT64_MAX / 2)) return fmt::Fault::BODY_OVER;
        s.pos = size_t(np);
        return fmt::Fault::NONE;
    }
};

}  // namespace

Head parse_head(Remote& r, std::string buf, uint64_t chunk, uint64_t ceiling, bool qjson, bool qjson2) {
    // A zero chunk would leave ensure unable to grow buf.
    if (chunk == 0) chunk = 1;
    Head h;
    Source src{r, buf, chunk, ceiling, fmt::HEAD_LEN};
    Hooks hooks(src, h);
    if (fmt::Fault f = fmt::read_directory(src, hooks); f != fmt::Fault::NONE) {
        fmt::Sentence sn = fmt::sentence(f, fmt::Door::REMOTE);
        // A fault of the value kind is raised as ValueError, and any other as QH7Error.
        if (sn.kind == fmt::Kind::VALUE) throw ValueError(sn.text);
        throw QH7Error(sn.text);
    }
    const size_t pos = src.pos;
    // The trailer follows the last stream: a resource without room for it was cut (its tail
    // is fetched only when the server did not say the resource's size).
    if (auto fs = r.file_size()) {
        if (!trailer::room(pos, *fs)) throw QH7Error(trailer::CUT);
    } else {
        // The size is unknown, so the trailer's bytes are fetched and its tag checked at its fixed
        // place.
        std::string t = r.fetch(uint64_t(pos), trailer::LEN);
        if (t.size() != trailer::LEN || std::string_view(t).substr(32, 4) != trailer::TAG) throw QH7Error(trailer::CUT);
    }
    // Multi-template archives skip this check; the other codecs need their named streams and,
    // where required, blocks.
    const char* lost = qjson2 ? nullptr : qcol::missing_stream(qjson, [&](std::string_view n) {
        return n == "blocks" ? hooks.has_blocks : hooks.holds(n);
    });
    if (lost) throw QH7Error(fmt::no_stream(lost));
    return h;
}

}  // namespace qh7::remote
