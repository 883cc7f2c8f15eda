// The container format in one place: its constants (magic, back-end ids, trailer tag, the codec
// ids of codec_table.hpp), the one varint reader of the head, the one reader of the head and the
// stream directory over a byte source (a buffer, a file read with pread, a ranged HTTP source),
// and the one set of sentences for a head that does not read.
//
// Layout: MAGIC (4 bytes), the codec id (1 byte), the stream count (varint), then per stream its
// name length (varint), the name (UTF-8), the back-end byte and the body length (varint) before
// the body; the integrity trailer (the SHA-256 of the restored bytes, then INTEG_TAG) closes it.
//
// Plain C++ without exceptions: the WebAssembly block reader is built with -fno-exceptions. A
// door that throws turns a Fault into its error with format_raise.hpp.
#pragma once
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include "format/codec_table.hpp"

namespace qh7::format {

using u128 = unsigned __int128;

inline constexpr std::string_view MAGIC{"QH7\x02", 4};         // container, RAW container, bundle
inline constexpr std::string_view MAGIC_STREAM{"QH7\x03", 4};  // framed streaming file
inline constexpr size_t MAGIC_LEN = 4;
inline constexpr size_t HEAD_LEN = 5;  // the magic and the codec id: where the stream directory starts
inline constexpr std::string_view INTEG_TAG{"\xa1\x53\x36\x01", 4};
inline constexpr size_t DIGEST_LEN = 32;
inline constexpr size_t INTEG_LEN = DIGEST_LEN + 4;
inline constexpr uint8_t B_XZ = 0, B_ZSTD = 1, B_STORED = 2;
using codecs::BUNDLE_ID;
using codecs::RAW_ID;
// The longest varint of the head: ten bytes, the tenth's seven bits at bit 63.
inline constexpr unsigned VARINT_MAX_BYTES = 10;

// What a head that does not read lacks; the door it is read through words it (sentence()).
enum class Fault : uint8_t {
    NONE,
    NOT_QH7,       // the magic is not the container's
    NO_CODEC_ID,   // the file ends after the magic
    CUT_VARINT,    // the file ends inside a varint
    LONG_VARINT,   // a varint of more than VARINT_MAX_BYTES bytes
    COUNT_OVER,    // a stream count the file cannot hold
    CUT_NAME,      // the file ends inside a stream name
    CUT_BACKEND,   // the file ends where a stream's back-end byte should be
    BODY_OVER,     // a body that passes the end of the file
    FRAME_OVER,    // a framed file's frame of length 0 or past the end of the file
    CUT_RAW_FRAME, // a raw frame without its back-end byte
    STOP,          // the door refused an entry for a reason of its own
};

// The doors that read a head, each with the words its callers have always been given.
enum class Door : uint8_t {
    PIPELINE,  // decompress and the verify paths: the packed stream set in memory
    RANGE,     // the local range reader
    READER,    // the reader of queryable archives
    REMOTE,    // the remote reader over HTTP ranges
};

// The error kind a door raises for a fault.
enum class Kind : uint8_t { VALUE, QH7, EOF_ERROR, INDEX };

struct Sentence {
    Kind kind;
    const char* text;
};

// The one table of head sentences. A fault a door never meets gives its nearest sentence.
constexpr Sentence sentence(Fault f, Door d) {
    switch (f) {
        case Fault::CUT_VARINT:
            return {d == Door::RANGE ? Kind::EOF_ERROR : d == Door::READER ? Kind::QH7 : Kind::VALUE, "truncated varint"};
        case Fault::LONG_VARINT:
            return {d == Door::RANGE || d == Door::READER ? Kind::QH7 : Kind::VALUE, "varint too long"};
        case Fault::NO_CODEC_ID:
            if (d == Door::RANGE) return {Kind::INDEX, "damaged archive: the file ends before its codec id"};
            return {Kind::QH7, "truncated container"};
        case Fault::COUNT_OVER:
            return {Kind::QH7, d == Door::REMOTE ? "bad stream count" : "stream count exceeds input size"};
        case Fault::CUT_NAME:
        case Fault::CUT_BACKEND:
            if (d == Door::RANGE) return {Kind::INDEX, "damaged archive: the file ends inside its stream directory"};
            if (d == Door::REMOTE) return {Kind::QH7, "truncated container"};
            if (d == Door::PIPELINE && f == Fault::CUT_NAME) return {Kind::QH7, "stream name out of range"};
            return {Kind::QH7, "truncated stream header"};
        case Fault::BODY_OVER:
            return {Kind::QH7, d == Door::REMOTE ? "truncated container" : "stream body out of range"};
        case Fault::NOT_QH7:
            return {Kind::QH7, "not an QH-7 file"};
        case Fault::FRAME_OVER:
            return {Kind::QH7, "frame length out of range"};
        case Fault::CUT_RAW_FRAME:
            return {Kind::QH7, "truncated raw frame"};
        case Fault::NONE:
        case Fault::STOP:
            break;
    }
    return {Kind::QH7, "damaged archive"};
}

// A damaged directory's sentences that name a stream.
inline std::string twice_named(std::string_view name) { return "damaged archive: two streams named " + std::string(name); }
inline std::string no_stream(std::string_view name) { return "damaged archive: no " + std::string(name) + " stream"; }

// ---- byte sources -------------------------------------------------------------------------
// A source reads forward from its position: byte() one byte, take(n) up to n bytes (true when all
// n came; the position moves past what came), skip(n) (clamped to the end), want(n) a hint that
// the next n bytes will be read (a ranged source fetches them at once).

// Bytes in memory.
struct BufferSource {
    std::string_view buf;
    size_t pos = 0;
    BufferSource(std::string_view b, size_t p = 0) : buf(b), pos(p) {}
    bool byte(uint8_t& b) {
        if (pos >= buf.size()) return false;
        b = uint8_t(buf[pos++]);
        return true;
    }
    bool take(u128 n, std::string& out) {
        size_t left = pos < buf.size() ? buf.size() - pos : 0;
        size_t k = n < u128(left) ? size_t(n) : left;
        out.assign(buf.data() + (pos < buf.size() ? pos : buf.size()), k);
        pos += k;
        return u128(k) == n;
    }
    void skip(u128 n) {
        size_t left = pos < buf.size() ? buf.size() - pos : 0;
        pos += n < u128(left) ? size_t(n) : left;
    }
    void want(u128) {}
    u128 position() const { return pos; }
    size_t size() const { return buf.size(); }
};

// A file read with pread, without exceptions (the block reader's source): a read that fails
// or comes short reads as the end of the file. take() takes all n bytes or none.
struct FdSource {
    int fd;
    uint64_t size;
    uint64_t pos = 0;
    FdSource(int f, uint64_t s) : fd(f), size(s) {}
    bool read_at(uint64_t off, size_t n, char* out) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd, out + got, n - got, off_t(off + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (r == 0) return false;
            got += size_t(r);
        }
        return true;
    }
    bool byte(uint8_t& b) {
        if (pos >= size) return false;
        char c;
        if (!read_at(pos, 1, &c)) return false;
        b = uint8_t(c);
        ++pos;
        return true;
    }
    bool take(u128 n, std::string& out) {
        if (n > u128(size - pos)) return false;
        out.resize(size_t(n));
        if (n && !read_at(pos, size_t(n), out.data())) return false;
        pos += uint64_t(n);
        return true;
    }
    // Skips n bytes when the file has them.
    bool skip_exact(u128 n) {
        if (n > u128(size - pos)) return false;
        pos += uint64_t(n);
        return true;
    }
    void skip(u128 n) { pos += n > u128(size - pos) ? size - pos : uint64_t(n); }
    void want(u128) {}
    u128 position() const { return pos; }
};

// The one varint reader of the head: unsigned LEB128 of at most VARINT_MAX_BYTES bytes.
template <class Src>
Fault read_varint(Src& s, u128& v) {
    v = 0;
    for (unsigned i = 0; i < VARINT_MAX_BYTES; ++i) {
        uint8_t b;
        if (!s.byte(b)) return Fault::CUT_VARINT;
        v |= u128(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return Fault::NONE;
    }
    return Fault::LONG_VARINT;
}

// The magic (`magic`, MAGIC by default) and the codec id: NOT_QH7, NO_CODEC_ID or NONE.
template <class Src>
Fault read_magic(Src& s, uint8_t& codec_id, std::string_view magic = MAGIC) {
    std::string m;
    if (!s.take(MAGIC_LEN, m) || m != magic) return Fault::NOT_QH7;
    if (!s.byte(codec_id)) return Fault::NO_CODEC_ID;
    return Fault::NONE;
}

// One entry of the stream directory as read: the body follows at the source's position.
struct Entry {
    std::string name;  // as stored (the door checks its UTF-8)
    uint8_t backend = 0;
    u128 body_len = 0;
};

// What a door adds to the walk: its own checks at each step, and what it does with each body
// (entry() must take or skip body_len bytes). A hook answers NONE to go on, or the fault to stop
// at (a door that throws may throw from its hooks instead).
struct Hooks {
    Fault count(u128) { return Fault::NONE; }
    Fault name_length(u128) { return Fault::NONE; }
    Fault name(const std::string&) { return Fault::NONE; }
    Fault entry(Entry&) { return Fault::NONE; }
};

// The one reader of the stream directory, from the source's position (just after the codec id):
// the count, then every entry in order. The first fault stops it.
template <class Src, class H>
Fault read_directory(Src& s, H& hooks) {
    s.want(VARINT_MAX_BYTES);
    u128 n;
    if (Fault f = read_varint(s, n); f != Fault::NONE) return f;
    if (Fault f = hooks.count(n); f != Fault::NONE) return f;
    Entry e;
    for (u128 k = 0; k < n; ++k) {
        s.want(2 * VARINT_MAX_BYTES);
        u128 L;
        if (Fault f = read_varint(s, L); f != Fault::NONE) return f;
        if (Fault f = hooks.name_length(L); f != Fault::NONE) return f;
        s.want(L + 1 + VARINT_MAX_BYTES);
        if (!s.take(L, e.name)) return Fault::CUT_NAME;
        if (Fault f = hooks.name(e.name); f != Fault::NONE) return f;
        if (!s.byte(e.backend)) return Fault::CUT_BACKEND;
        if (Fault f = read_varint(s, e.body_len); f != Fault::NONE) return f;
        if (Fault f = hooks.entry(e); f != Fault::NONE) return f;
    }
    return Fault::NONE;
}

// ---- the framed streaming file ------------------------------------------------------------
// MAGIC_STREAM, the codec id, the lines per chunk (varint), then frames: a varint L and L bytes
// whose first is the frame's tag; the trailer closes it.
inline constexpr uint8_t FRAME_STREAMS = 0, FRAME_RAW = 1;  // a packed stream set; back-end byte + body

// The lines-per-chunk field after the head.
template <class Src>
Fault read_chunk_lines(Src& s, u128& lines) {
    return read_varint(s, lines);
}

// The frame at the source's position: `frame` is its body (also when the fault is CUT_RAW_FRAME).
inline Fault read_frame(BufferSource& s, std::string_view& frame) {
    u128 L;
    if (Fault f = read_varint(s, L); f != Fault::NONE) return f;
    if (L == 0 || u128(s.pos) + L > s.size()) return Fault::FRAME_OVER;
    frame = s.buf.substr(s.pos, size_t(L));
    s.pos += size_t(L);
    if (uint8_t(frame[0]) == FRAME_RAW && frame.size() < 2) return Fault::CUT_RAW_FRAME;
    return Fault::NONE;
}

// ---- the trailer and the quick RAW head ---------------------------------------------------

// Whether a file of `size` bytes has room for the trailer after its core ending at `core_end`.
constexpr bool trailer_room(u128 core_end, u128 size) { return size >= u128(INTEG_LEN) && core_end <= size - INTEG_LEN; }

// Whether `tail` (the last INTEG_LEN bytes of a file) is a trailer.
constexpr bool is_trailer(std::string_view tail) {
    return tail.size() == INTEG_LEN && tail.substr(DIGEST_LEN) == INTEG_TAG;
}

// Whether these first bytes of a file open a container or a framed file (MAGIC or MAGIC_STREAM).
constexpr bool archive_magic(std::string_view head) {
    return head.size() >= MAGIC_LEN && (head.substr(0, MAGIC_LEN) == MAGIC || head.substr(0, MAGIC_LEN) == MAGIC_STREAM);
}

// The head of a RAW container whose body is under `backend`: MAGIC, RAW_ID, the back-end byte.
inline std::string raw_head(uint8_t backend) {
    std::string h(MAGIC);
    h.push_back(char(RAW_ID));
    h.push_back(char(backend));
    return h;
}

}  // namespace qh7::format
