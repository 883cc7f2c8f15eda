/*
 * Compresses and decompresses zlib, gzip or raw deflate data through the system zlib, passing
 * input and output to it in slices of at most UINT_MAX bytes so that larger buffers still go
 * through. compress starts from deflateBound and doubles its output whenever it fills; decompress
 * grows its output in chunks up to a cap. Every zlib failure goes through raise_z, which throws
 * ZlibError with the interpreter's wording, or bad_alloc for Z_MEM_ERROR.
 */
#include "zlib.hpp"
#include <zlib.h>
#include <climits>
#include <new>

namespace qh7::zlib {
namespace {

[[noreturn]] void raise_z(int r, const z_stream& s, const char* what) {
    // Out-of-memory becomes std::bad_alloc rather than ZlibError; every other code gets the
    // message built below, preferring zlib's own text when the stream has one.
    if (r == Z_MEM_ERROR) throw std::bad_alloc();
    std::string m = "Error " + std::to_string(r) + " while " + what;
    if (s.msg) m += std::string(": ") + s.msg;
    else if (r == Z_BUF_ERROR) m += ": incomplete or truncated stream";
    else if (r == Z_STREAM_ERROR) m += ": inconsistent stream state";
    else if (r == Z_DATA_ERROR) m += ": invalid input data";
    throw ZlibError(m);
}

void feed(z_stream& s, const char*& next, size_t& left) {
    // Refills only once zlib has consumed the previous slice; next and left track what the caller
    // has not yet passed in, so a 5 GiB input goes in as UINT_MAX bytes and then the remainder.
    if (s.avail_in == 0 && left) {
        uInt n = left > UINT_MAX ? UINT_MAX : uInt(left);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
        s.avail_in = n;
        next += n;
        left -= n;
    }
}

}  // namespace

std::string compress(std::string_view data, int level, int wbits) {
    z_stream s{};
    int r = deflateInit2(&s, level, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) raise_z(r, s, "compressing data");
    std::string out;
    out.resize(deflateBound(&s, data.size() > ULONG_MAX ? ULONG_MAX : uLong(data.size())) + 16);
    const char* next = data.data();
    size_t left = data.size(), done = 0;
    while (true) {
        feed(s, next, left);
        if (done == out.size()) out.resize(out.size() * 2);
        size_t room = out.size() - done;
        uInt give = room > UINT_MAX ? UINT_MAX : uInt(room);
        s.next_out = reinterpret_cast<Bytef*>(&out[done]);
        s.avail_out = give;
        r = deflate(&s, left || s.avail_in ? Z_NO_FLUSH : Z_FINISH);
        done += give - s.avail_out;
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            deflateEnd(&s);
            raise_z(r, s, "compressing data");
        }
    }
    deflateEnd(&s);
    out.resize(done);
    return out;
}

std::string decompress(std::string_view data, uint64_t cap, std::string_view who, int wbits) {
    z_stream s{};
    int r = inflateInit2(&s, wbits);
    if (r != Z_OK) raise_z(r, s, "preparing to decompress data");
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&s};
    std::string out;
    const char* next = data.data();
    size_t left = data.size();
    size_t chunk = data.size() < (1u << 15) ? (1u << 16) : (data.size() < (16u << 20) ? data.size() * 4 : (64u << 20));
    while (true) {
        feed(s, next, left);
        bool probing = out.size() >= cap;
        Bytef probe;
        size_t room = probing ? 1 : std::min<uint64_t>(chunk, cap - out.size());
        if (room > UINT_MAX) room = UINT_MAX;
        size_t old = out.size();
        if (!probing) out.resize(old + room);
        s.next_out = probing ? &probe : reinterpret_cast<Bytef*>(&out[old]);
        s.avail_out = uInt(room);
        r = inflate(&s, Z_SYNC_FLUSH);
        size_t got = room - s.avail_out;
        // Once cap bytes exist, output goes to a one-byte probe: any byte it receives means the
        // stream decodes past cap.
        if (probing && got) throw ValueError(std::string(who) + ": decoded size exceeds ceiling");
        if (!probing) out.resize(old + got);
        if (chunk < (64u << 20)) chunk *= 2;
        if (r == Z_STREAM_END) return out;
        if (r == Z_BUF_ERROR && s.avail_in == 0 && left == 0) raise_z(Z_BUF_ERROR, s, "decompressing data");
        if (r != Z_OK && r != Z_BUF_ERROR) raise_z(r, s, "decompressing data");
        // All input consumed and the output not full, yet no Z_STREAM_END, means the stream is cut
        // short.
        if (s.avail_in == 0 && left == 0 && got < room) raise_z(Z_BUF_ERROR, s, "decompressing data");
    }
}

}  // namespace qh7::zlib
