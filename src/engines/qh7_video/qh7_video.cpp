/*
 * Turns a sequence of equally sized integer frames into a self-checking container and back, and
 * reads the luma planes of YUV4MPEG2 files. For each frame the encoder takes whichever of the raw
 * samples, a 2D gradient, or a block-motion residual against the previous input frame has the
 * smallest cost. It writes the chosen values as varints into a residual stream and a motion-vector
 * stream, compresses each stream with several backends keeping the smallest, and appends a SHA-256
 * of each sample's low 32 bits. The decoder parses that layout, rebuilds frames in order into a
 * FrameSink (each inter frame from the one before it) and rehashes them against the trailer.
 * compress_checked decodes what was just encoded and compares it with the input before returning
 * it; the other helpers check shapes and format status lines.
 */
#include "qh7_video.hpp"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "../qh7_optimize/engine_coding.hpp"

namespace qh7::video {
using namespace qh7::engine;

namespace {

// Number of whole blocks along one axis, with the remainder dropped: len 37 with block 16 gives 2.
// A zero block throws ZeroDivisionError and a negative one throws ValueError, before any division.
size_t grid(size_t len, int64_t block) {
    if (block == 0) throw ZeroDivisionError("integer division or modulo by zero");
    if (block < 0) throw ValueError("block size must be positive");
    return len / size_t(block);
}

// Sums absolute values in unsigned 64-bit arithmetic, so an overflow wraps rather than being
// undefined; the total is then reinterpreted as signed.
int64_t abs_sum(const int64_t* v, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += uint64_t(wabs(v[i]));
    return int64_t(s);
}

// |a - b| in wrapping arithmetic, without a branch.
inline uint64_t abs_diff(int64_t a, int64_t b) {
    // d is a - b modulo 2^64, and m is all ones when d's top bit is set. (d ^ m) - m then negates
    // d. Example: a=3, b=5 gives d=2^64-2 and m=all ones, so d^m=1, and 1 - m wraps to 2.
    uint64_t d = uint64_t(a) - uint64_t(b);
    uint64_t m = uint64_t(int64_t(d) >> 63);
    return (d ^ m) - m;
}

// Adds each block's sum of absolute differences over one row of the grid to acc[bx].
template <size_t B>
inline void sad_row_fixed(const int64_t* c, const int64_t* p, size_t nbx, uint64_t* acc) {
    // B is a compile-time constant here, so the inner loop has a fixed trip count the compiler can
    // unroll. Block bx covers samples bx*B to bx*B+B-1 of the row.
    for (size_t bx = 0; bx < nbx; ++bx) {
        uint64_t s = 0;
        for (size_t k = 0; k < B; ++k) s += abs_diff(c[bx * B + k], p[bx * B + k]);
        acc[bx] += s;
    }
}

// target_clones builds an AVX2 variant and a default one, and the variant is picked at load time.
// Only B of 16 takes the fixed-size path; any other B uses the generic loop, with the same result.
__attribute__((target_clones("avx2", "default"))) void sad_row(const int64_t* c, const int64_t* p, size_t nbx, size_t B,
                                                               uint64_t* acc) {
    if (B == 16) return sad_row_fixed<16>(c, p, nbx, acc);
    for (size_t bx = 0; bx < nbx; ++bx) {
        uint64_t s = 0;
        for (size_t k = bx * B; k < bx * B + B; ++k) s += abs_diff(c[k], p[k]);
        acc[bx] += s;
    }
}

// Writes the four bytes of v lowest first, and throws StructError for values above 2^32-1, such as
// frame counts or dimensions that do not fit the header field.
void put_le32(std::string& out, uint64_t v) {
    if (v > UINT32_MAX) throw StructError("'I' format requires 0 <= number <= 4294967295");
    for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

// Copies four bytes at off in host byte order. Callers check that off+4 lies inside s before
// calling.
uint32_t le32(std::string_view s, size_t off) {
    uint32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}

// Calls f with a null pointer typed by the element type of kind k, so a generic lambda can recover
// the type through decltype. The pointer is only used as a type tag. Any kind not listed falls to
// int64_t.
template <class F>
decltype(auto) with_kind(Kind k, F&& f) {
    switch (k) {
        case Kind::U8: return f((const uint8_t*)nullptr);
        case Kind::I8: return f((const int8_t*)nullptr);
        case Kind::U16: return f((const uint16_t*)nullptr);
        case Kind::I16: return f((const int16_t*)nullptr);
        case Kind::U32: return f((const uint32_t*)nullptr);
        case Kind::I32: return f((const int32_t*)nullptr);
        default: return f((const int64_t*)nullptr);
    }
}

// sizeof does not evaluate *p, so the null tag is never dereferenced: U16 gives 2 and I64 gives 8.
size_t kind_bytes(Kind k) {
    return with_kind(k, [](auto p) { return sizeof(*p); });
}

}  // namespace

// out must hold n values. Each sample is read at its stored width and sign-extended or
// zero-extended to 64 bits.
void widen(const FrameView& f, size_t n, int64_t* out) {
    with_kind(f.kind, [&](auto tag) {
        auto* v = static_cast<decltype(tag)>(f.data);
        for (size_t i = 0; i < n; ++i) out[i] = int64_t(v[i]);
    });
}

// Stops at the first sample whose widened value differs from p[i]. The lambda's bool becomes
// with_kind's return value.
bool same_samples(const FrameView& f, size_t n, const int64_t* p) {
    return with_kind(f.kind, [&](auto tag) {
        auto* v = static_cast<decltype(tag)>(f.data);
        for (size_t i = 0; i < n; ++i)
            if (int64_t(v[i]) != p[i]) return false;
        return true;
    });
}

// The store is sized in units of eight bytes, rounded up: 10 U16 samples are 20 bytes, which needs
// 3 units.
NarrowFrame narrow_frame(Kind k, size_t n) {
    NarrowFrame f;
    f.kind = k;
    f.store.resize((n * kind_bytes(k) + 7) / 8);
    return f;
}

// Scans for the minimum and maximum, then takes the first kind that holds both, in the order U8,
// I8, U16, I16, U32, I32, else I64. Example: {-3, 200} fails U8 (negative), I8 (200>127) and U16
// (negative), so it lands on I16. An empty input keeps lo=hi=0 and gets U8.
NarrowFrame narrow(const int64_t* v, size_t n) {
    int64_t lo = 0, hi = 0;
    if (n) lo = hi = v[0];
    for (size_t i = 1; i < n; ++i) lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
    Kind k = Kind::I64;
    if (lo >= 0 && hi <= UINT8_MAX) k = Kind::U8;
    else if (lo >= INT8_MIN && hi <= INT8_MAX) k = Kind::I8;
    else if (lo >= 0 && hi <= UINT16_MAX) k = Kind::U16;
    else if (lo >= INT16_MIN && hi <= INT16_MAX) k = Kind::I16;
    else if (lo >= 0 && hi <= int64_t(UINT32_MAX)) k = Kind::U32;
    else if (lo >= INT32_MIN && hi <= INT32_MAX) k = Kind::I32;
    NarrowFrame f = narrow_frame(k, n);
    with_kind(k, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        // The store is viewed as an array of T. The range test above makes each T(v[i]) conversion
        // exact.
        T* out = reinterpret_cast<T*>(f.store.data());
        for (size_t i = 0; i < n; ++i) out[i] = T(v[i]);
    });
    return f;
}

// Second-order difference: x[i][j] - x[i][j-1] - x[i-1][j] + x[i-1][j-1], where a neighbour
// outside the plane counts as absent. The arithmetic is unsigned, so it wraps. Example:
// [[1,2],[3,5]] becomes [[1,1],[2,1]]; the bottom-right value is 5-3-2+1.
Plane grad_fwd(const int64_t* x, size_t h, size_t w) {
    Plane r(h * w);
    for (size_t i = 0; i < h; ++i) {
        const int64_t* row = x + i * w;
        const int64_t* up = i ? row - w : nullptr;
        int64_t* out = r.data() + i * w;
        for (size_t j = 0; j < w; ++j) {
            uint64_t v = uint64_t(row[j]);
            if (j) v -= uint64_t(row[j - 1]);
            if (up) {
                v -= uint64_t(up[j]);
                if (j) v += uint64_t(up[j - 1]);
            }
            out[j] = int64_t(v);
        }
    }
    return r;
}

Plane grad_inv(const int64_t* r, size_t h, size_t w) {
    Plane x(h * w);
    grad_inv_into(r, h, w, x.data());
    return x;
}

// Undoes grad_fwd: a running sum along each row, plus the already rebuilt row above, so rows must
// be produced top to bottom. Example: [[1,1],[2,1]] gives row 0 as 1,2; row 1 runs 2,3 and adds
// 1,2 to give 3,5.
void grad_inv_into(const int64_t* r, size_t h, size_t w, int64_t* x) {
    for (size_t i = 0; i < h; ++i) {
        uint64_t run = 0;
        const int64_t* in = r + i * w;
        int64_t* out = x + i * w;
        const int64_t* up = i ? out - w : nullptr;
        for (size_t j = 0; j < w; ++j) {
            run += uint64_t(in[j]);
            out[j] = up ? int64_t(run + uint64_t(up[j])) : int64_t(run);
        }
    }
}

// Exhaustive search that applies the same offset to the whole block grid. It tries each
// non-negative (dy, dx) up to search, clipped to the slack left by whole blocks. Example: h=40
// with B=16 gives hc=32, so dy is at most min(search, 8). For each block it keeps the offset with
// the smallest sum of absolute differences; ties keep the earliest in dy-then-dx order. With a
// negative search no offset is tried, and each vector stays (0, 0).
Motion motion_predict(const int64_t* cur, const int64_t* prev, size_t h, size_t w, int64_t block, int64_t search) {
    size_t nby = grid(h, block), nbx = grid(w, block);
    if (nby == 0 || nbx == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    const size_t B = size_t(block), hc = nby * B, wc = nbx * B;
    // best starts at INT64_MAX, so the first offset tried replaces it for each block whose SAD is
    // below that value.
    std::vector<int64_t> best(nby * nbx, INT64_MAX), bmv(nby * nbx * 2, 0);
    std::vector<uint64_t> sad(nby * nbx);
    // Offsets qualify for the whole grid at once: dy, dx >= 0 and the moved grid inside prev.
    int64_t ymax = std::min<int64_t>(search, int64_t(h - hc)), xmax = std::min<int64_t>(search, int64_t(w - wc));
    for (int64_t dy = 0; dy <= ymax; ++dy)
        for (int64_t dx = 0; dx <= xmax; ++dx) {
            std::fill(sad.begin(), sad.end(), 0);
            for (size_t y = 0; y < hc; ++y)
                sad_row(cur + y * w, prev + (y + size_t(dy)) * w + size_t(dx), nbx, B, sad.data() + (y / B) * nbx);
            for (size_t b = 0; b < nby * nbx; ++b)
                if (int64_t(sad[b]) < best[b]) {
                    best[b] = int64_t(sad[b]);
                    bmv[2 * b] = dy, bmv[2 * b + 1] = dx;
                }
        }
    // Starting from a copy of prev means the bottom and right strips outside whole blocks are
    // predicted by prev's own samples. mvs holds a (dy, dx) pair per block in raster order.
    Motion m{Plane(prev, prev + h * w), std::move(bmv)};
    for (size_t by = 0; by < nby; ++by)
        for (size_t bx = 0; bx < nbx; ++bx) {
            size_t b = by * nbx + bx;
            // sy+B and sx+B stay inside prev because dy and dx never exceeded the slack h-hc and
            // w-wc.
            size_t sy = by * B + size_t(m.mvs[2 * b]), sx = bx * B + size_t(m.mvs[2 * b + 1]);
            for (size_t y = 0; y < B; ++y)
                std::memcpy(&m.pred[(by * B + y) * w + bx * B], prev + (sy + y) * w + sx, B * 8);
        }
    return m;
}

Plane motion_reconstruct(const int64_t* prev, size_t h, size_t w, const int64_t* mvs, size_t nmv,
                         const int64_t* residual, int64_t block) {
    Plane pred(h * w);
    motion_reconstruct_into(prev, h, w, mvs, nmv, residual, block, pred.data());
    return pred;
}

// pred must not overlap prev, since blocks are copied from prev after pred has been overwritten.
// Every block's vector is checked, negative ones included, to keep the block inside prev. Then the
// residual is added with wrapping addition over all h*w samples, the strips included.
void motion_reconstruct_into(const int64_t* prev, size_t h, size_t w, const int64_t* mvs, size_t nmv,
                             const int64_t* residual, int64_t block, int64_t* pred) {
    size_t nby = grid(h, block), nbx = grid(w, block);
    const size_t B = size_t(block);
    // Two values per block are needed: a 32x32 plane with block 16 has 4 blocks and needs nmv of
    // at least 8.
    if (nmv / 2 < nby * nbx) throw IndexError("index " + std::to_string(nmv) + " is out of bounds for axis 0 with size " + std::to_string(nmv));
    std::copy(prev, prev + h * w, pred);
    for (size_t by = 0; by < nby; ++by)
        for (size_t bx = 0; bx < nbx; ++bx) {
            size_t b = by * nbx + bx;
            int64_t dy = mvs[2 * b], dx = mvs[2 * b + 1];
            int64_t sy = int64_t(by * B) + dy, sx = int64_t(bx * B) + dx;
            if (dy < -int64_t(h) || dy > int64_t(h) || dx < -int64_t(w) || dx > int64_t(w) || sy < 0 || sx < 0 ||
                size_t(sy) + B > h || size_t(sx) + B > w)
                throw ValueError("motion vector (" + std::to_string(dy) + ", " + std::to_string(dx) + ") of block (" +
                                 std::to_string(by) + ", " + std::to_string(bx) + ") leaves the previous frame");
            for (size_t y = 0; y < B; ++y)
                std::memcpy(&pred[(by * B + y) * w + bx * B], prev + (size_t(sy) + y) * w + size_t(sx), B * 8);
        }
    for (size_t i = 0; i < h * w; ++i) pred[i] = wadd(pred[i], residual[i]);
}

// Hashes frames in order, feeding each sample's low 32 bits in chunks of at most 65536 samples.
// Truncating the widened value means an I8 sample of -1 hashes the same as an I64 -1 rebuilt by
// the decoder.
std::string frames_digest(const std::vector<FrameView>& frames, size_t spf) {
    Sha256 sha;
    std::vector<uint32_t> buf(std::min<size_t>(spf, 1 << 16));
    for (const FrameView& f : frames)
        with_kind(f.kind, [&](auto tag) {
            auto* v = static_cast<decltype(tag)>(f.data);
            for (size_t off = 0; off < spf; off += buf.size()) {
                size_t k = std::min(buf.size(), spf - off);
                // The int64 to uint64 to uint32 chain keeps the low 32 bits: -1 becomes 0xFFFFFFFF
                // and 2^32+5 becomes 5.
                for (size_t i = 0; i < k; ++i) buf[i] = uint32_t(uint64_t(int64_t(v[off + i])));
                sha.update(std::string_view(reinterpret_cast<const char*>(buf.data()), k * 4));
            }
        });
    return sha.digest_bytes();
}

std::string encode_frames(const std::vector<const int64_t*>& frames, size_t h, size_t w, uint64_t max_stream,
                          unsigned workers) {
    std::vector<FrameView> views;
    views.reserve(frames.size());
    // Wraps plain 64-bit frames as I64 views, so the view overload never has to widen them.
    for (const int64_t* f : frames) views.push_back({f, Kind::I64});
    return encode_frames(views, h, w, max_stream, workers);
}

std::string encode_frames(const std::vector<FrameView>& frames, size_t h, size_t w, uint64_t max_stream,
                          unsigned workers) {
    // Each frame is read as h*w samples of its own kind, so callers pass frames of one shape.
    if (frames.empty()) throw IndexError("list index out of range");
    const size_t n = frames.size(), spf = h * w;
    // n, h and w each go into a 32-bit header field.
    if (n > UINT32_MAX || h > UINT32_MAX || w > UINT32_MAX) throw StructError("'I' format requires 0 <= number <= 4294967295");
    // Motion search needs at least one whole block along each axis, otherwise motion_predict would
    // throw.
    const bool inter_ok = int64_t(h) >= BLOCK && int64_t(w) >= BLOCK;
    // Per-frame output. The method defaults to raw, and mv stays empty unless the frame is coded
    // as inter.
    struct Coded {
        uint8_t method = M_RAW;
        std::string mv, resid;
    };
    // A frame's samples in 64 bits: the frame itself when it is held so, else a widened copy.
    auto wide = [&](size_t i, Plane& room) -> const int64_t* {
        if (frames[i].kind == Kind::I64) return static_cast<const int64_t*>(frames[i].data);
        room.resize(spf);
        widen(frames[i], spf, room.data());
        return room.data();
    };
    std::string methods, mv_stream, resid_blob;
    size_t rsize = 0, msize = 0;
    // Every frame is decided from itself and the previous input frame, so the frames of a group run
    // side by side; each group's varints join the streams before the next group starts.
    const size_t group = std::max<size_t>(16, 4 * size_t(std::max(1u, workers)));
    std::vector<Coded> coded;
    for (size_t g0 = 0; g0 < n; g0 += group) {
        const size_t g1 = std::min(n, g0 + group);
        coded.assign(g1 - g0, Coded{});
        // Each task writes only coded[j] and its own local planes.
        parallel_for(g1 - g0, workers, [&](size_t j) {
            const size_t i = g0 + j;
            Plane cur_room, prev_room;
            const int64_t* f = wide(i, cur_room);
            // Costs: raw is the sum of |f|, intra is the sum of |gradient|, and inter is the sum
            // of |residual| plus 2 per vector component. Only a strictly lower cost replaces the
            // current one, so ties keep raw, then intra, ahead of inter.
            __int128 best = abs_sum(f, spf);
            Plane intra = grad_fwd(f, h, w);
            __int128 ci = abs_sum(intra.data(), spf);
            const int64_t* chosen = f;
            Coded& c = coded[j];
            if (ci < best) best = ci, c.method = M_INTRA, chosen = intra.data();
            Plane inter;
            Motion mo;
            if (i > 0 && inter_ok) {
                // The previous input frame is the reference. A lossless decode rebuilds exactly
                // that frame, so the decoder's reference matches.
                mo = motion_predict(f, wide(i - 1, prev_room), h, w);
                // Widened copies and the prediction are freed as soon as they are used, to cap
                // each task's memory.
                Plane().swap(prev_room);
                inter.resize(spf);
                for (size_t k = 0; k < spf; ++k) inter[k] = wsub(f[k], mo.pred[k]);
                Plane().swap(mo.pred);
                // Example: residual sum 1000 with 24 vector values costs 1048, so inter wins only
                // if raw and intra both cost more than 1048.
                __int128 cm = __int128(abs_sum(inter.data(), spf)) + 2 * __int128(mo.mvs.size());
                if (cm < best) best = cm, c.method = M_INTER, chosen = inter.data();
            }
            if (c.method == M_INTER) put_varints(mo.mvs.data(), mo.mvs.size(), c.mv);
            // A residual is written for every frame: for raw frames it is the samples themselves.
            put_varints(chosen, spf, c.resid);
        });
        // Merging runs on one thread in frame order, so both streams and the method bytes stay in
        // frame order whatever order the tasks finished in.
        for (auto& c : coded) {
            methods.push_back(char(c.method));
            rsize += c.resid.size(), msize += c.mv.size();
            // Past the ceiling nothing more is kept: the sizes go on only for the message.
            if (rsize <= max_stream && msize <= max_stream) {
                mv_stream += c.mv;
                resid_blob += c.resid;
            } else {
                std::string().swap(mv_stream);
                std::string().swap(resid_blob);
            }
            std::string().swap(c.resid);
            std::string().swap(c.mv);
        }
    }
    std::vector<Coded>().swap(coded);
    // The reported size is the larger of the two totals, counted over all frames.
    if (rsize > max_stream || msize > max_stream)
        throw ValueError("qh7_video: a stream exceeds _MAX_STREAM (" + std::to_string(std::max(rsize, msize)) + " bytes)");
    resid_blob.shrink_to_fit();
    // The bake-offs: the small motion stream's trials side by side, the residual stream's one at
    // a time; of each stream only the smallest output so far is kept (the first in try order on
    // a tie). The winner's output is the stored stream.
    std::string mouts[5];
    // Each parallel task writes only its own mouts[t]. An empty motion stream runs no trial and
    // leaves pick[1] at 0.
    parallel_for(mv_stream.empty() ? 0 : 5, workers, [&](size_t t) { mouts[t] = backend_compress(AVAIL[t], mv_stream, false); });
    int pick[2] = {0, 0};
    std::string mcomp;
    if (!mv_stream.empty()) {
        size_t best = 0;
        for (size_t t = 1; t < 5; ++t)
            if (mouts[t].size() < mouts[best].size()) best = t;
        pick[1] = AVAIL[best];
        mcomp = std::move(mouts[best]);
    }
    for (auto& o : mouts) std::string().swap(o);
    std::string().swap(mv_stream);
    std::string rcomp;
    if (!resid_blob.empty()) {
        bool have = false;
        // The have flag makes the first backend's output the starting best, even if it is larger
        // than an empty rcomp.
        for (int id : AVAIL) {
            std::string trial = backend_compress(id, resid_blob, false);
            if (!have || trial.size() < rcomp.size()) rcomp = std::move(trial), pick[0] = id, have = true;
        }
    }
    std::string().swap(resid_blob);
    std::string out;
    // 59 fixed bytes: magic 4, version 1, three 32-bit dimensions 12, two backend ids 2, two
    // lengths 8 and the 32-byte digest.
    out.reserve(59 + n + rcomp.size() + mcomp.size());
    // Layout: magic at 0, version at 4, n/h/w at 5/9/13, residual and motion backend ids at 17 and
    // 18, then one method byte per frame from 19, motion length and data, residual length and
    // data, and the digest. decode_frames reads the same offsets.
    out.append(MAGIC, 4);
    out.push_back(char(VERSION));
    put_le32(out, n);
    put_le32(out, h);
    put_le32(out, w);
    out.push_back(char(pick[0]));
    out.push_back(char(pick[1]));
    out += methods;
    put_le32(out, mcomp.size());
    out += mcomp;
    put_le32(out, rcomp.size());
    out += rcomp;
    out += frames_digest(frames, spf);
    return out;
}

Header decode_frames(std::string_view blob, bool check_magic, uint64_t max_stream, uint64_t max_out, FrameSink& sink) {
    // The first four bytes must equal MAGIC, and a blob starting with the eight bytes "QH7VID01"
    // is rejected too. The version byte at offset 4 is skipped.
    if (check_magic && (blob.substr(0, 4) != std::string_view(MAGIC, 4) || blob.substr(0, 8) == "QH7VID01"))
        throw AssertionError("not an QH7V container");
    // Throws StructError whenever the blob is shorter than off+len.
    auto need = [&](size_t off, size_t len) {
        if (blob.size() < off + len)
            throw StructError("unpack_from requires a buffer of at least " + std::to_string(off + len) + " bytes for unpacking " +
                              std::to_string(len) + " bytes at offset " + std::to_string(off) + " (actual buffer size is " +
                              std::to_string(blob.size()) + ")");
    };
    // This ensures 19 bytes, covering everything up to and including the two backend ids.
    need(4, 15);
    Header d;
    d.n = le32(blob, 5), d.h = le32(blob, 9), d.w = le32(blob, 13);
    if (d.n == 0) throw ValueError("qh7_video: the container holds no frame");
    uint8_t rc = uint8_t(blob[17]), mc = uint8_t(blob[18]);
    size_t off = 19;
    // If fewer than n method bytes remain, off passes the end and the following need call throws,
    // so methods[i] below stays in range.
    std::string_view methods = blob.substr(off, d.n);
    off += d.n;
    need(off, 4);
    size_t mlen = le32(blob, off);
    off += 4;
    // Clamping the start stops substr from throwing. The need call after off += mlen then ensures
    // the whole motion data and the next length are present.
    std::string_view mcomp = blob.substr(std::min(off, blob.size()), mlen);
    off += mlen;
    need(off, 4);
    size_t rlen = le32(blob, off);
    off += 4;
    std::string_view rcomp = blob.substr(std::min(off, blob.size()), rlen);
    off += rlen;
    // A short or missing digest is kept as it is and fails the final comparison. Bytes past the 32
    // are ignored.
    std::string_view digest = off < blob.size() ? blob.substr(off, 32) : std::string_view();
    // Backend ids are checked only for non-empty streams, because the encoder leaves id 0 for a
    // stream it stored empty.
    if (!mcomp.empty() && !backend_known(mc)) throw KeyError(std::to_string(mc));
    if (!rcomp.empty() && !backend_known(rc)) throw KeyError(std::to_string(rc));
    std::string mv_blob = mcomp.empty() ? std::string() : backend_decompress(mc, mcomp, false, max_stream, "qh7_video");
    std::string resid_blob = rcomp.empty() ? std::string() : backend_decompress(rc, rcomp, false, max_stream, "qh7_video");
    // A 128-bit product cannot overflow: three 32-bit factors stay below 2^96.
    const unsigned __int128 total = (unsigned __int128)d.n * d.h * d.w;
    if (resid_blob.empty() && total > 0) throw ValueError("qh7_video: residual stream is empty but the header declares samples");
    if (total > resid_blob.size()) throw IndexError("index out of range");  // every value takes a byte
    const size_t spf = size_t(d.h) * d.w;
    DecodeGuard guard("qh7_video", max_out);
    // Example: 10 frames of 480x640 are 3,072,000 samples, charged at 8 bytes each, or 24,576,000
    // bytes.
    guard.add(uint64_t(total), 8);
    guard.add(d.n, 64);  // each frame, even an empty one, costs its own array
    guard.add(spf, 8);   // the residual of the frame being decoded
    guard.add(resid_blob.size());  // and the varints it is read from, held throughout
    guard.add(mv_blob.size());
    // The sink receives the header before any frame storage is requested.
    sink.begin(d);
    // Whole blocks only, remainders dropped, matching the grid over which motion_predict emitted
    // one vector pair per block.
    const uint64_t nblocks = uint64_t(d.h / BLOCK) * (d.w / BLOCK);
    size_t rpos = 0, mpos = 0;
    Plane r(spf);
    std::vector<int64_t> mvs;
    std::vector<uint32_t> low(std::min<size_t>(spf, 1 << 16));
    Sha256 sha;
    int64_t* prev = nullptr;
    for (uint32_t i = 0; i < d.n; ++i) {
        // Every frame, whatever its method, takes the next spf residual values, continuing from
        // rpos.
        rpos = get_svarints(resid_blob, rpos, spf, r.data());
        uint8_t m = uint8_t(methods[i]);
        // Any method byte other than raw or intra is decoded as inter.
        if (m != M_RAW && m != M_INTRA) {
            if (i == 0) throw ValueError("the first frame is an inter frame (no previous frame)");
            // Each varint takes at least one byte, so fewer remaining bytes than 2*nblocks cannot
            // decode. The min keeps the subtraction from wrapping.
            if (2 * nblocks > mv_blob.size() - std::min(mpos, mv_blob.size())) throw IndexError("index out of range");
            mvs.resize(2 * nblocks);
            mpos = get_svarints(mv_blob, mpos, 2 * nblocks, mvs.data());
        }
        // For inter frames the sink must keep the previous frame's storage intact, because prev
        // points into it during reconstruction.
        int64_t* f = sink.frame(i, spf);
        if (m == M_RAW) std::copy(r.begin(), r.end(), f);
        else if (m == M_INTRA) grad_inv_into(r.data(), d.h, d.w, f);
        else motion_reconstruct_into(prev, d.h, d.w, mvs.data(), mvs.size(), r.data(), BLOCK, f);
        // Hashes the rebuilt frame exactly as frames_digest hashed the input: low 32 bits, in
        // chunks.
        for (size_t o = 0; o < spf; o += low.size()) {
            size_t k = std::min(low.size(), spf - o);
            for (size_t j = 0; j < k; ++j) low[j] = uint32_t(uint64_t(f[o + j]));
            sha.update(std::string_view(reinterpret_cast<const char*>(low.data()), k * 4));
        }
        prev = f;
    }
    if (sha.digest_bytes() != digest) throw ValueError("integrity check failed (QH7V trailer mismatch)");
    return d;
}

Decoded decode_frames(std::string_view blob, bool check_magic, uint64_t max_stream, uint64_t max_out) {
    // Keeps every decoded frame in its own plane, so prev stays valid and the caller gets all
    // frames.
    struct Keep : FrameSink {
        std::vector<Plane> frames;
        int64_t* frame(uint32_t /*i*/, size_t samples) override {
            frames.emplace_back(samples);
            return frames.back().data();
        }
    } keep;
    Decoded d;
    // Only the Header part of d is assigned; the frames are moved in afterwards.
    static_cast<Header&>(d) = decode_frames(blob, check_magic, max_stream, max_out, keep);
    d.frames = std::move(keep.frames);
    return d;
}

// ---- YUV4MPEG2 ----

namespace {

// Closes the stream when it leaves scope, including when an exception is thrown.
struct File {
    std::FILE* f;
    ~File() {
        if (f) std::fclose(f);
    }
};

// Accepts an optional sign and 1 to 18 digits, so the value cannot overflow int64. Examples:
// "+640" gives 640, "-0" gives 0, and an empty string, "12a" or nineteen digits throw ValueError.
int64_t header_int(std::string_view tok) {
    std::string_view s = tok;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw ValueError("invalid literal for int() with base 10: b'" + std::string(tok) + "'");
    int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return neg ? -v : v;
}

// Chroma bytes per frame for a colour-space tag, and the bytes of one sample.
void chroma_layout(const std::string& tag, size_t w, size_t h, unsigned __int128& chroma, size_t& bps) {
    // "mono16" splits into mono with depth 16, and "420p10" into 420 with depth 10. "420paldv" has
    // no digit after its last 'p', so it stays whole. A depth must be 9 to 16 on 420, 422, 444 or
    // mono, and it makes samples 2 bytes: "mono8" throws.
    std::string base = tag;
    bps = 1;
    size_t p = tag.rfind('p');
    std::string depth;
    if (tag.rfind("mono", 0) == 0 && tag.size() > 4) base = "mono", depth = tag.substr(4);
    else if (p != std::string::npos && p > 0 && p + 1 < tag.size() && std::isdigit((unsigned char)tag[p + 1]))
        base = tag.substr(0, p), depth = tag.substr(p + 1);
    if (!depth.empty()) {
        bool digits = std::all_of(depth.begin(), depth.end(), [](char c) { return c >= '0' && c <= '9'; });
        int bits = digits && depth.size() <= 2 ? std::stoi(depth) : 0;
        if (bits < 9 || bits > 16 || (base != "420" && base != "422" && base != "444" && base != "mono"))
            throw ValueError("unsupported Y4M colour space 'C" + tag + "'");
        bps = 2;
    }
    // The half sizes round up. Example: 420 at w=5, h=3 has cw=3 and ch=2, giving 2*3*2=12 chroma
    // bytes; 411 uses a quarter width rounded up, and 444alpha counts three full planes.
    unsigned __int128 cw = (w + 1) / 2, ch = (h + 1) / 2, W = w, H = h;
    if (base == "420" || base == "420jpeg" || base == "420paldv" || base == "420mpeg2") chroma = 2 * cw * ch;
    else if (base == "422") chroma = 2 * cw * H;
    else if (base == "444") chroma = 2 * W * H;
    else if (base == "444alpha") chroma = 3 * W * H;
    else if (base == "411") chroma = 2 * ((W + 3) / 4) * H;
    else if (base == "mono") chroma = 0;
    else throw ValueError("unsupported Y4M colour space 'C" + tag + "'");
    chroma *= bps;
}

// Reads up to `want` bytes (fewer at the end of the file).
size_t read_some(std::FILE* f, char* dst, size_t want) {
    size_t got = 0;
    while (got < want) {
        size_t k = std::fread(dst + got, 1, want - got, f);
        if (k == 0) break;
        got += k;
    }
    return got;
}

}  // namespace

// Keeps only luma: each frame's chroma bytes are read and dropped. Frames are stored as U8, or as
// U16 for depths above 8.
Y4M read_y4m(const std::string& path) {
    File file{std::fopen(path.c_str(), "rb")};
    if (!file.f) throw OSError(errno, path);
    struct stat st{};
    // A size of 0 means the size is unknown, because the file is not regular or fstat failed.
    uint64_t fsize = (::fstat(fileno(file.f), &st) == 0 && S_ISREG(st.st_mode)) ? uint64_t(st.st_size) : 0;
    std::string header;
    int c;
    while ((c = std::fgetc(file.f)) != EOF) {
        header.push_back(char(c));
        if (c == '\n') break;
    }
    bool have_w = false, have_h = false;
    int64_t W = 0, H = 0;
    std::string tag = "420";
    size_t i = 0;
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
    // Splits the first line on whitespace. W, H and C tokens are read, a later repeat overrides an
    // earlier one, and tokens with any other first letter are ignored. Without C the tag stays
    // "420".
    while (i < header.size()) {
        while (i < header.size() && space(header[i])) ++i;
        size_t j = i;
        while (j < header.size() && !space(header[j])) ++j;
        if (j > i) {
            std::string_view tok(header.data() + i, j - i);
            if (tok[0] == 'W') W = header_int(tok.substr(1)), have_w = true;
            else if (tok[0] == 'H') H = header_int(tok.substr(1)), have_h = true;
            else if (tok[0] == 'C') tag = std::string(tok.substr(1));
        }
        i = j;
    }
    if (!have_w || !have_h) throw TypeError("Y4M stream header lacks a W or H parameter");
    if (W <= 0 || H <= 0) throw ValueError("Y4M frame size must be positive, got W" + std::to_string(W) + " H" + std::to_string(H));
    Y4M out;
    out.w = size_t(W), out.h = size_t(H);
    unsigned __int128 chroma;
    size_t bps;
    chroma_layout(tag, out.w, out.h, chroma, bps);
    // Example: 640x480 with 2-byte samples is 614,400 luma bytes per frame.
    const unsigned __int128 luma = (unsigned __int128)out.w * out.h * bps;
    std::string line, plane;
    std::vector<char> scratch(1 << 16);
    while (true) {
        c = std::fgetc(file.f);
        if (c == EOF) break;
        line.assign(1, char(c));
        // A frame header is read up to its newline, and the newline itself is not stored. A bare
        // newline still counts as a complete line and fails the check below.
        bool complete = c == '\n';
        while (!complete && (c = std::fgetc(file.f)) != EOF) {
            if (c == '\n') complete = true;
            else line.push_back(char(c));
        }
        if (!complete) break;  // a cut frame header ends the stream like a cut plane
        if (!(line == "FRAME" || (line.size() > 5 && line.compare(0, 6, "FRAME ") == 0)))
            throw ValueError("bad Y4M frame header " + std::string(line.substr(0, 40)));
        // Only what the file holds is ever allocated.
        if (fsize && luma > fsize) break;
        // With no file size to compare against, frames are capped at 2^40 luma bytes.
        if (!fsize && luma > (unsigned __int128)(uint64_t(1) << 40)) throw ValueError("Y4M frame size too large");
        size_t want = size_t(luma);
        plane.resize(want);
        // A short luma plane ends the stream and that partial frame is dropped.
        if (read_some(file.f, plane.data(), want) < want) break;
        // Chroma is skipped in chunks of up to 64 KiB. A short read stops here but keeps the
        // frame, and the next fgetc then sees end of file.
        for (unsigned __int128 left = chroma; left > 0;) {
            size_t k = size_t(std::min<unsigned __int128>(left, scratch.size()));
            size_t got = read_some(file.f, scratch.data(), k);
            left -= got;
            if (got < k) break;
        }
        const size_t spf = out.w * out.h;
        NarrowFrame f = narrow_frame(bps == 1 ? Kind::U8 : Kind::U16, spf);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(plane.data());
        if (bps == 1) std::memcpy(f.store.data(), b, spf);
        else {
            uint16_t* d = reinterpret_cast<uint16_t*>(f.store.data());
            // Two-byte samples are little-endian pairs: bytes 0x34 then 0x12 give 0x1234.
            for (size_t k = 0; k < spf; ++k) d[k] = uint16_t(b[2 * k] | (b[2 * k + 1] << 8));
        }
        out.frames.push_back(std::move(f));
    }
    return out;
}

}  // namespace qh7::video

// ---- what the command line and the checks do with whole sequences ---------------------------

namespace qh7::video {

namespace {
std::string pair_text(size_t a, size_t b) { return "(" + std::to_string(a) + ", " + std::to_string(b) + ")"; }
}  // namespace

// An empty list throws IndexError. Otherwise the first frame whose height or width differs from
// frame 0 is reported.
void check_shapes(const std::vector<Dims>& shapes) {
    if (shapes.empty()) throw IndexError("list index out of range");
    for (size_t i = 0; i < shapes.size(); ++i)
        if (shapes[i].h != shapes[0].h || shapes[i].w != shapes[0].w)
            throw ValueError("frame " + std::to_string(i) + " has shape " + pair_text(shapes[i].h, shapes[i].w) +
                             ", the first " + pair_text(shapes[0].h, shapes[0].w));
}

void same_shape(Dims a, Dims b) {
    if (a.h != b.h || a.w != b.w)
        throw ValueError("frames of different shapes: " + pair_text(a.h, a.w) + " and " + pair_text(b.h, b.w));
}

// Frames alternate between two planes by parity, so the previous frame survives while the current
// one is written, as inter reconstruction needs. A plane is reallocated and zeroed only when its
// size changes.
int64_t* CheckSink::frame(uint32_t i, size_t samples) {
    Plane& p = planes[i & 1];
    if (p.size() != samples) p.assign(samples, 0);
    return p.data();
}

// Counts method bytes equal to M_INTER from offset 19, stopping after n bytes or at the end of the
// blob.
size_t motion_frames(std::string_view blob, uint32_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n && 19 + i < blob.size(); ++i) k += uint8_t(blob[19 + i]) == M_INTER;
    return k;
}

// Refuses to return a blob that does not decode back to the input. A frame index past the inputs,
// a wrong size or a differing sample clears same, and so does a frame count differing from the
// input.
Compressed compress_checked(const std::vector<FrameView>& frames, size_t h, size_t w, const Limits& lim,
                            unsigned workers) {
    if (frames.empty()) throw IndexError("list index out of range");
    Compressed c;
    c.blob = encode_frames(frames, h, w, lim.max_stream, workers);
    // Each frame is compared when the next is asked for (the one before stays whole until then)
    // and the last one at the end.
    struct Compare : CheckSink {
        const std::vector<FrameView>* in = nullptr;
        size_t spf = 0;
        uint32_t pending = UINT32_MAX;
        bool same = true;
        void check(uint32_t i) {
            if (i >= in->size()) return void(same = false);
            const Plane& p = planes[i & 1];
            if (p.size() != spf || !same_samples((*in)[i], spf, p.data())) same = false;
        }
        int64_t* frame(uint32_t i, size_t samples) override {
            // When frame i is requested, frame i-1 is complete in the other plane and is checked
            // before its plane is reused two frames later.
            if (pending != UINT32_MAX) check(pending);
            pending = i;
            return CheckSink::frame(i, samples);
        }
    } cmp;
    cmp.in = &frames, cmp.spf = h * w;
    c.header = decode_frames(c.blob, lim.check_magic, lim.max_stream, lim.max_out, cmp);
    // The last frame never triggers a later request, so it is checked here after decoding returns.
    if (cmp.pending != UINT32_MAX) cmp.check(cmp.pending);
    if (!cmp.same || c.header.n != frames.size())
        throw ValueError("qh7_video: reconstruction mismatch, refusing to write the container");
    c.motion = motion_frames(c.blob, c.header.n);
    return c;
}

Header verify(std::string_view blob, const Limits& lim) {
    // Decodes into two alternating planes, so checking a container holds at most two frames at a
    // time.
    CheckSink sink;
    return decode_frames(blob, lim.check_magic, lim.max_stream, lim.max_out, sink);
}

// True only when each value lies in 0..255; an empty range is true.
bool fits_u8(const int64_t* v, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (v[k] < 0 || v[k] > 255) return false;
    return true;
}

std::string shape_text(const Header& d) { return pair_text(d.h, d.w); }

std::string compress_line(const std::string& out, const Compressed& c, size_t samples) {
    char r[64];
    // The sample count is taken as at least 1 to avoid dividing by zero. Example: 1000 bytes over
    // 4000 samples prints 0.250.
    std::snprintf(r, sizeof r, "%.3f", double(c.blob.size()) / double(std::max<size_t>(samples, 1)));
    return "wrote " + out + "  " + std::to_string(c.blob.size()) + " bytes  " + std::to_string(c.header.n) +
           " frames (" + std::to_string(c.motion) + " motion-compensated)  " + r + " bytes/px";
}

std::string decompress_line(const std::string& out, const Header& d) {
    return "wrote " + out + "  " + std::to_string(d.n) + " frames " + shape_text(d);
}

std::string verify_line(const Header& d) {
    return "OK  integrity verified  " + std::to_string(d.n) + " frames " + shape_text(d);
}

size_t words_of(std::string_view op) {
    // Returns 3 for compress or decompress, 2 for verify and 0 for any other word.
    return op == "compress" || op == "decompress" ? 3 : op == "verify" ? 2 : 0;
}

// A suffix longer than s never matches.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The test is case-sensitive, so "a.NPY" becomes "a.NPY.npy".
std::string npy_name(const std::string& out) { return ends_with(out, ".npy") ? out : out + ".npy"; }

}  // namespace qh7::video
