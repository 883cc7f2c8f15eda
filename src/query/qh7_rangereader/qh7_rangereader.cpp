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

namespace qh7::rangereader {

std::string pread_range(int fd, u128 off, u128 n) {
    std::string out;
    if (n == 0 || off >= u128(INT64_MAX)) return out;
    // Never allocate past what the file can hold from `off`.
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw OSError(errno, "");
    if (off >= u128(end)) return out;
    u128 avail = u128(end) - off;
    size_t want = size_t(std::min(n, avail));
    out.resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t r = ::pread(fd, out.data() + got, want - got, off_t(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, "");
        }
        if (r == 0) break;
        got += size_t(r);
    }
    out.resize(got);
    return out;
}

namespace {

// Sequential reads of the head, of exactly the bytes parsed (the record headers a byte at a
// time, the bodies whole), so that nothing of the blocks body is read at open.
class HeadReader {
public:
    HeadReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
    bool byte(uint8_t& b) {
        if (pos_ >= u128(size_)) return false;
        uint64_t p = uint64_t(pos_);
        if (p < start_ || p >= start_ + buf_.size()) {
            start_ = p;
            buf_ = pread_range(fd_, p, 1);
            if (buf_.empty()) return false;
        }
        b = uint8_t(buf_[size_t(p - start_)]);
        ++pos_;
        ++read_;
        return true;
    }
    u128 varint() {
        u128 v = 0;
        for (unsigned i = 0; i < 10; ++i) {
            uint8_t b;
            if (!byte(b)) throw EofError("truncated varint");
            v |= u128(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) return v;
        }
        throw QH7Error("varint too long");
    }
    std::string take(u128 n) {
        if (pos_ >= u128(size_)) return {};
        u128 left = u128(size_) - pos_;
        u128 k = std::min(n, left);
        std::string out = pread_range(fd_, pos_, k);
        pos_ += k;
        read_ += out.size();
        return out;
    }
    void skip(u128 n) { pos_ += n; }
    u128 pos() const { return pos_; }
    u128 bytes_read() const { return read_; }

private:
    int fd_;
    uint64_t size_, start_ = 0;
    u128 pos_ = 0, read_ = 0;
    std::string buf_;
};

}  // namespace

std::string decode_body(std::string_view body, unsigned backend, uint64_t ceiling) {
    return decode_stream_body(body, backend, ceiling, BodyRules{.cut_is_eof = true});
}

Head read_head(int fd, uint64_t size, std::string_view magic, uint8_t id_qcolumnar, uint8_t id_qjson,
               uint64_t stream_ceiling, uint8_t id_qjson2) {
    Head h;
    std::string first = pread_range(fd, 0, 4);
    if (first != magic) {
        h.verdict = Head::NOT_QH7;
        return h;
    }
    HeadReader r(fd, size);
    r.skip(4);

    uint8_t id;
    if (!r.byte(id)) throw IndexError("damaged archive: the file ends before its codec id");
    if (id != id_qcolumnar && id != id_qjson && !(id_qjson2 && id == id_qjson2)) {
        h.verdict = Head::NOT_QUERYABLE;
        return h;
    }
    h.codec_id = id;
    u128 count = r.varint();
    for (u128 i = 0; i < count; ++i) {
        u128 nl = r.varint();
        std::string name = r.take(nl);
        uint8_t backend;
        if (!r.byte(backend)) throw IndexError("damaged archive: the file ends inside its stream directory");
        u128 len = r.varint();
        if (!utf8::valid(name)) {  // names no stream: what the archive lacks is told below
            r.skip(len);
            continue;
        }
        bool twice = name == "blocks" && h.has_blocks;
        for (auto& kv : h.streams) twice = twice || kv.first == name;
        if (twice) throw QH7Error("damaged archive: two streams named " + name);
        if (name == "blocks") {
            h.has_blocks = true;
            h.blocks_off = r.pos();
            h.blocks_len = len;
            r.skip(len);
            continue;
        }
        std::string body = r.take(len);
        std::string dec = decode_body(body, backend, stream_ceiling);
        bool replaced = false;
        for (auto& kv : h.streams)
            if (kv.first == name) {
                kv.second = std::move(dec);
                replaced = true;
                break;
            }
        if (!replaced) h.streams.emplace_back(std::move(name), std::move(dec));
    }
    trailer::require_room(r.pos(), size);
    h.bytes_read = 4 + r.bytes_read();  // the magic, then what the reader took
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
