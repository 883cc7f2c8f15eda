/*
 * Reads a queryable archive's head and block bodies through positioned reads. read_head checks the
 * magic and codec, decodes each named stream and records where the blocks region lies without
 * reading it. FirstBlocks caches the blocks read for their first line, so that a later
 * BodyReads::read of the same range takes the cached bytes instead of reading them again.
 * unreported() then counts the cached bytes no read claimed. decode_block reports any overrun of
 * the caller's ceiling as one message naming the caller.
 */
#include "qh7_rangereader.hpp"
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <new>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "common/stream_body.hpp"
#include "common/trailer.hpp"
#include "common/utf8.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"
#include "format/format_raise.hpp"

namespace qh7::rangereader {

std::string pread_range(int fd, u128 off, u128 n) { return format::pread_range(fd, off, n); }

// qcol::missing_stream asks by name, answered by the blocks flag or the decoded stream names; the
// stream it names as lacking becomes a damaged-archive error.
void require_streams(const Head& h, bool qjson) {
    const char* lost = qcol::missing_stream(qjson, [&](std::string_view n) {
        if (n == "blocks") return h.has_blocks;
        for (auto& kv : h.streams)
            if (kv.first == n) return true;
        return false;
    });
    if (lost) throw QH7Error(std::string("damaged archive: no ") + lost + " stream");
}

std::string decode_body(std::string_view body, unsigned backend, uint64_t ceiling) {
    return decode_stream_body(body, backend, ceiling, BodyRules{.cut_is_eof = true});
}

Head read_head(int fd, uint64_t size, std::string_view magic, uint8_t id_qcolumnar, uint8_t id_qjson,
               uint64_t stream_ceiling, uint8_t id_qjson2) {
    namespace fmt = qh7::format;
    Head h;
    fmt::PreadSource src(fd, size);
    uint8_t id = 0;
    fmt::Fault f = fmt::read_magic(src, id, magic);
    // A file that is no archive gives a verdict, not an error; other magic faults raise through
    // check.
    if (f == fmt::Fault::NOT_QH7) {
        h.verdict = Head::NOT_QH7;
        return h;
    }
    fmt::check(f, fmt::Door::RANGE);
    // An id_qjson2 of 0 accepts no second JSON-lines id.
    if (id != id_qcolumnar && id != id_qjson && !(id_qjson2 && id == id_qjson2)) {
        h.verdict = Head::NOT_QUERYABLE;
        return h;
    }
    h.codec_id = id;
    struct Hooks : fmt::Hooks {
        fmt::PreadSource& s;
        Head& h;
        uint64_t ceiling;
        Hooks(fmt::PreadSource& src, Head& head, uint64_t c) : s(src), h(head), ceiling(c) {}
        fmt::Fault entry(fmt::Entry& e) {
            if (!utf8::valid(e.name)) {  // names no stream: what the archive lacks is told below
                s.skip(e.body_len);
                return fmt::Fault::NONE;
            }
            // A second entry of any name already seen raises, blocks included.
            bool twice = e.name == "blocks" && h.has_blocks;
            for (auto& kv : h.streams) twice = twice || kv.first == e.name;
            if (twice) throw QH7Error(fmt::twice_named(e.name));
            // The blocks body is only located: its offset and length are kept for later ranged
            // reads, and the source skips over it.
            if (e.name == "blocks") {
                h.has_blocks = true;
                h.blocks_off = s.position();
                h.blocks_len = e.body_len;
                s.skip(e.body_len);
                return fmt::Fault::NONE;
            }
            std::string body;
            s.take(e.body_len, body);
            // Each stream is decoded in full at head time, bounded by the stream ceiling.
            std::string dec = decode_body(body, e.backend, ceiling);
            for (auto& kv : h.streams)
                if (kv.first == e.name) {
                    kv.second = std::move(dec);
                    return fmt::Fault::NONE;
                }
            h.streams.emplace_back(e.name, std::move(dec));
            return fmt::Fault::NONE;
        }
    } hooks(src, h, stream_ceiling);
    fmt::check(fmt::read_directory(src, hooks), fmt::Door::RANGE);
    trailer::require_room(src.position(), size);
    // Skipped bodies, the blocks region among them, are not counted here.
    h.bytes_read = src.bytes_read();  // the magic, then what the reader took
    return h;
}

std::string decode_block(std::string_view blk, uint64_t ceiling, const char* who) {
    // The limit is the smaller of the caller's ceiling and the format's block maximum.
    uint64_t lim = std::min(ceiling, qcol::MAX_BLOCK_OUT);
    std::string over = std::string(who) + ": decoded block exceeds ceiling";
    try {
        return qcol::block_decompress(blk, lim, over.c_str());
    } catch (const QH7Error&) {
        throw;
    } catch (const ValueError& e) {
        // The message built here is reported as over. So is the decoder's own overrun message, but
        // only when the caller's ceiling is the tighter limit. Every other ValueError is passed on
        // unchanged.
        if (e.message() == over || (lim < qcol::MAX_BLOCK_OUT && e.message().find("exceeds decode ceiling") != std::string::npos))
            throw QH7Error(over);
        throw;
    }
}

// Decodes only to surface faults; the output is dropped.
void check_block(std::string_view blk, uint64_t ceiling, const char* who) { decode_block(blk, ceiling, who); }

}  // namespace qh7::rangereader

namespace qh7::rangereader {

namespace {
// Decimal digits of a u128, which std::to_string does not take; 0 gives "0" because the loop body
// runs once.
std::string text(u128 v) {
    std::string t;
    do t.insert(t.begin(), char('0' + int(v % 10)));
    while (v /= 10);
    return t;
}
}  // namespace

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

std::string outside_blocks(u128 off, u128 end, u128 len) {
    return "block range [" + text(off) + "," + text(end) + ") outside blocks region (len " + text(len) + ")";
}

// With n of 3 the text ends "the table has 3 columns (0 to 2)"; with n of 1 it ends "1 column
// (0)".
std::string column_out_of_range(const std::string& index, size_t n) {
    return "column " + index + " is out of range: the table has " +
           (n == 0 ? std::string("no columns")
                   : std::to_string(n) + (n == 1 ? " column (0)" : " columns (0 to " + std::to_string(n - 1) + ")"));
}

// A whole held block is returned as it is. A short read is not held but put in spare_, which the
// next short read overwrites, so the reference returned lasts only until then.
FirstBlock& FirstBlocks::block(u128 o, u128 c, const ReadBlock& read_block) {
    for (FirstBlock& b : held_)
        if (b.off == o && b.clen == c && !b.partial) return b;
    std::string blk = read_block();
    if (u128(blk.size()) == c) {
        held_.push_back({o, c, std::move(blk)});
        return held_.back();
    }
    spare_ = {o, c, std::move(blk)};
    return spare_;
}

std::string FirstBlocks::first_line(u128 o, u128 c, u128 len, uint64_t ceiling, const Pread& pread,
                                    const ReadBlock& read_block) {
    // Only a range inside the blocks region tries the prefix reads; any other goes straight to
    // block().
    if (c <= len && o <= len - c) {
        bool held = false;
        for (FirstBlock& b : held_)
            if (b.off == o && b.clen == c) {
                if (b.have_line) return b.line;
                held = true;
            }
        std::string pre, line;
        // Reads growing prefixes of 1024, 4096, 16384 bytes and so on, each read taking only the
        // bytes not yet had, until block_first_line finds the first line or the prefix would reach
        // c.
        for (u128 want = 1024; !held && want < c; want *= 4) {
            const size_t had = pre.size();
            pre += pread(o + had, want - had);
            const bool got = pre.size() == size_t(want) &&
                             qcol::block_first_line(pre, line, std::min(ceiling, qcol::MAX_BLOCK_OUT));
            if (!got && pre.size() < size_t(want)) break;  // the file ends first: the whole block tells
            if (got) {
                // The prefix is held with the line found in it, for a later first_line of the same
                // range.
                held_.push_back({o, c, std::move(pre), false, line, true, true});
                return line;
            }
        }
        // No prefix gave the line: the block is completed from what was read and held whole, so
        // the decode below and a later scan can reuse it.
        if (!held && !pre.empty()) {
            // the rest of the block, kept whole for the scans
            pre += pread(o + pre.size(), c - pre.size());
            if (u128(pre.size()) == c) held_.push_back({o, c, std::move(pre)});
        }
    }
    // block() finds the held block or reads it through read_block.
    FirstBlock& b = block(o, c, read_block);
    if (!b.have_line) {
        std::string raw = decode_block(b.raw, ceiling, "qh7_rangereader");
        // The first line is the text up to the first newline, or the whole decoded block when it
        // has none.
        b.line = raw.substr(0, raw.find('\n'));
        b.have_line = true;
    }
    return b.line;
}

// Hands over a whole held block and marks it reported, so unreported() does not count its bytes a
// second time.
bool FirstBlocks::take(u128 o, u128 c, std::string& out) {
    for (FirstBlock& b : held_)
        if (b.off == o && b.clen == c && !b.partial) {
            out = b.raw;
            b.reported = true;
            return true;
        }
    return false;
}

// Counts once the bytes of held blocks that no take claimed, so the caller can add them to its
// bytes read.
u128 FirstBlocks::unreported() {
    u128 n = 0;
    for (FirstBlock& b : held_)
        if (!b.reported) {
            n += u128(b.raw.size());  // what was read of it
            b.reported = true;
        }
    return n;
}

std::string BodyReads::read(u128 o, u128 c) {
    // counter grows by c before any check, so a read that then fails is still counted.
    counter += c;
    if (!fd) throw ValueError("I/O operation on closed file.");
    // Comparing c with len - o keeps o + c from overflowing.
    if (o > len || c > len - o) throw ValueError(outside_blocks(o, o + c, len));
    std::string out;
    if (first && first->take(o, c, out)) return out;  // read already, for the column names
    return pread_range(fd->fd, off + o, c);
}

// Turns a read failure into a message for a caller that takes no C++ exceptions, returning null on
// success. An OSError also sets err, using EIO when it carried none. The pointer returned points
// into why and is valid only while why is unchanged.
const char* read_reporting(BodyReads& body, u128 o, u128 c, std::string& out, int& err, std::string& why) {
    try {
        out = body.read(o, c);
    } catch (const OSError& e) {
        err = e.err ? e.err : EIO;
        why = e.message();
        return why.c_str();
    } catch (const Error& e) {
        why = e.message();
        return why.c_str();
    }
    return nullptr;
}

}  // namespace qh7::rangereader
