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
    if (f == fmt::Fault::NOT_QH7) {
        h.verdict = Head::NOT_QH7;
        return h;
    }
    fmt::check(f, fmt::Door::RANGE);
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
            bool twice = e.name == "blocks" && h.has_blocks;
            for (auto& kv : h.streams) twice = twice || kv.first == e.name;
            if (twice) throw QH7Error(fmt::twice_named(e.name));
            if (e.name == "blocks") {
                h.has_blocks = true;
                h.blocks_off = s.position();
                h.blocks_len = e.body_len;
                s.skip(e.body_len);
                return fmt::Fault::NONE;
            }
            std::string body;
            s.take(e.body_len, body);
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
    h.bytes_read = src.bytes_read();  // the magic, then what the reader took
    return h;
}

std::string decode_block(std::string_view blk, uint64_t ceiling, const char* who) {
    uint64_t lim = std::min(ceiling, qcol::MAX_BLOCK_OUT);
    std::string over = std::string(who) + ": decoded block exceeds ceiling";
    try {
        return qcol::block_decompress(blk, lim, over.c_str());
    } catch (const QH7Error&) {
        throw;
    } catch (const ValueError& e) {
        if (e.message() == over || (lim < qcol::MAX_BLOCK_OUT && e.message().find("exceeds decode ceiling") != std::string::npos))
            throw QH7Error(over);
        throw;
    }
}

void check_block(std::string_view blk, uint64_t ceiling, const char* who) { decode_block(blk, ceiling, who); }

}  // namespace qh7::rangereader
