/*
 * Implements bzip2 compression and multi-stream decompression on libbz2 with the interpreter's bz2
 * semantics. raise_bz maps library codes to error types. feed hands input over in pieces of at
 * most UINT_MAX bytes, because bz_stream counts in unsigned int. decompress makes a fresh decoder
 * (Dec, ended by its destructor) for each stream, appends each stream's output, and applies a
 * ceiling checked with a one-byte probe once `cap` is reached.
 */
#include "bz2.hpp"
#include <bzlib.h>
#include <climits>
#include <new>

namespace qh7::bz2 {
namespace {

[[noreturn]] void raise_bz(int r) {
    switch (r) {
        case BZ_MEM_ERROR: throw std::bad_alloc();
        case BZ_DATA_ERROR:
        case BZ_DATA_ERROR_MAGIC: throw DataError("Invalid data stream");
        case BZ_PARAM_ERROR: throw ValueError("Internal error - invalid parameters passed to libbzip2");
        default: throw RuntimeError("Unrecognized error from libbzip2: " + std::to_string(r));
    }
}

struct Dec {
    bz_stream s{};
    Dec() {
        int r = BZ2_bzDecompressInit(&s, 0, 0);
        if (r != BZ_OK) raise_bz(r);
    }
    ~Dec() { BZ2_bzDecompressEnd(&s); }
};

// Feeds at most UINT_MAX bytes per call (the library counts in unsigned int).
void feed(bz_stream& s, const char*& next, size_t& left) {
    // It refills only after the library has consumed the previous piece. For example, 5 GiB of
    // input goes in as UINT_MAX bytes, then the remaining 1073741825.
    if (s.avail_in == 0 && left) {
        unsigned n = left > UINT_MAX ? UINT_MAX : unsigned(left);
        s.next_in = const_cast<char*>(next);
        s.avail_in = n;
        next += n;
        left -= n;
    }
}

}  // namespace

std::string compress(std::string_view data, int level) {
    if (level < 1 || level > 9) throw ValueError("compresslevel must be between 1 and 9");
    bz_stream s{};
    int r = BZ2_bzCompressInit(&s, level, 0, 0);
    if (r != BZ_OK) raise_bz(r);
    std::string out;
    // The starting size is the input plus 1% plus 700 bytes, and the loop doubles it when full.
    out.resize(data.size() + data.size() / 100 + 700);
    const char* next = data.data();
    size_t left = data.size(), done = 0;
    // bz_stream has no destructor, so the catch ends the compressor state before rethrowing.
    try {
        while (true) {
            feed(s, next, left);
            size_t room = out.size() - done;
            if (room == 0) {
                out.resize(out.size() * 2);
                room = out.size() - done;
            }
            unsigned give = room > UINT_MAX ? UINT_MAX : unsigned(room);
            s.next_out = &out[done];
            s.avail_out = give;
            // BZ_RUN is used while input remains, either unfed or inside the library. BZ_FINISH is
            // then repeated until the library returns BZ_STREAM_END.
            r = BZ2_bzCompress(&s, left || s.avail_in ? BZ_RUN : BZ_FINISH);
            done += give - s.avail_out;
            if (r == BZ_STREAM_END) break;
            if (r != BZ_RUN_OK && r != BZ_FINISH_OK) raise_bz(r);
        }
    } catch (...) {
        BZ2_bzCompressEnd(&s);
        throw;
    }
    BZ2_bzCompressEnd(&s);
    out.resize(done);
    return out;
}

std::string decompress(std::string_view data, uint64_t cap, std::string_view who) {
    std::string out;
    bool any = false;
    while (!data.empty()) {
        Dec d;
        const char* next = data.data();
        size_t left = data.size();
        size_t before = out.size();
        // The chunk grows as in the Brotli decoder, but in the middle range it starts at six times
        // the input size.
        size_t chunk = data.size() < (1u << 15) ? (1u << 16) : (data.size() < (16u << 20) ? data.size() * 6 : (64u << 20));
        int r = BZ_OK;
        while (true) {
            feed(d.s, next, left);
            // Once `cap` bytes are out, the library gets one scratch byte. Writing into it means
            // the ceiling would be passed; ending there exactly is allowed.
            bool probing = out.size() >= cap;
            char probe;
            size_t room = probing ? 1 : std::min<uint64_t>(chunk, cap - out.size());
            if (room > UINT_MAX) room = UINT_MAX;
            size_t old = out.size();
            if (!probing) out.resize(old + room);
            d.s.next_out = probing ? &probe : &out[old];
            d.s.avail_out = unsigned(room);
            r = BZ2_bzDecompress(&d.s);
            size_t got = room - d.s.avail_out;
            if (probing && got) throw ValueError(std::string(who) + ": decoded size exceeds ceiling");
            if (!probing) out.resize(old + got);
            if (chunk < (64u << 20)) chunk *= 2;
            if (r == BZ_STREAM_END) break;
            // A failure inside a stream after the first drops that stream's partial output and
            // returns what came before, so trailing bytes are ignored. A failure in the first
            // stream raises.
            if (r != BZ_OK) {
                out.resize(before);
                if (any) return out;  // leftover bytes are not a stream: ignored
                raise_bz(r);
            }
            // All input has been consumed and the library left output room unused without reaching
            // the end marker, so the data was cut short.
            if (d.s.avail_in == 0 && left == 0 && got < room)
                throw ValueError("Compressed data ended before the end-of-stream marker was reached");
        }
        any = true;
        // used is the number of bytes handed to this stream minus those the library left
        // unconsumed; what remains starts the next stream.
        size_t used = data.size() - left - d.s.avail_in;
        data = data.substr(used);
    }
    return out;
}

}  // namespace qh7::bz2
