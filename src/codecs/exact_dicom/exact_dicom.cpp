/*
 * Splits a DICOM file into the bytes before its pixel data, one frame of pixel samples, a pad and
 * the bytes after, and rebuilds the file from those parts. plan_encode gets the pixel data and
 * geometry through the Libraries callbacks and locates the pixel data in the file. It then has
 * best_bytelevel score the raw region and its reversible transforms by .xz size on parallel_for
 * workers, and can swap in a smaller image codestream. decode reads the meta record, undoes the
 * transform through region_of and untransform, and joins the parts with assemble under the decode
 * ceiling.
 */
#include "exact_dicom.hpp"
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include "common/errors.hpp"
#include "common/pool.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"

namespace qh7::dicom {

namespace {

using u128 = unsigned __int128;

// Reads a 16-bit little-endian sample from two bytes, whatever the host byte order; put16 writes
// one the same way.
inline uint16_t get16(const char* p) { return uint16_t(uint8_t(p[0]) | (uint16_t(uint8_t(p[1])) << 8)); }
inline void put16(char* p, uint16_t v) {
    p[0] = char(v & 0xFF);
    p[1] = char(v >> 8);
}

// Keeps the first sample of each view row of w samples and replaces every other sample with its
// difference from its left neighbour, wrapping in the sample type. For example, the 16-bit row 10,
// 12, 11 becomes 10, 2, 65535. It needs n to be a multiple of w, as has_view ensures.
template <class Get, class Put>
void hdelta(const char* in, char* out, size_t n, size_t w, size_t bps, Get get, Put put) {
    for (size_t r = 0; r < n; r += w) {
        auto prev = get(in + r * bps);
        put(out + r * bps, prev);
        for (size_t c = 1; c < w; ++c) {
            auto x = get(in + (r + c) * bps);
            put(out + (r + c) * bps, decltype(prev)(x - prev));
            prev = x;
        }
    }
}

// Keeps the first view row and replaces each later sample with its difference from the sample w
// places earlier, the one above it. With w = 3, the samples 5, 5, 5, 7, 6, 5 become 5, 5, 5, 2, 1,
// 0.
template <class Get, class Put>
void vdelta(const char* in, char* out, size_t n, size_t w, size_t bps, Get get, Put put) {
    for (size_t i = 0; i < n && i < w; ++i) put(out + i * bps, get(in + i * bps));
    for (size_t i = w; i < n; ++i) put(out + i * bps, decltype(get(in))(get(in + i * bps) - get(in + (i - w) * bps)));
}

// Undoes hdelta by a running sum that restarts at each row. For example, 10, 2, 65535 sums back,
// with wrap, to 10, 12, 11.
template <class Get, class Put>
void hsum(const char* in, char* out, size_t n, size_t w, size_t bps, Get get, Put put) {
    for (size_t r = 0; r < n; r += w) {
        decltype(get(in)) acc = 0;
        for (size_t c = 0; c < w; ++c) {
            acc = decltype(acc)(acc + get(in + (r + c) * bps));
            put(out + (r + c) * bps, acc);
        }
    }
}

// Undoes vdelta by adding each delta to the output already rebuilt w samples earlier, so the loop
// must run in increasing order.
template <class Get, class Put>
void vsum(const char* in, char* out, size_t n, size_t w, size_t bps, Get get, Put put) {
    for (size_t i = 0; i < n && i < w; ++i) put(out + i * bps, get(in + i * bps));
    for (size_t i = w; i < n; ++i)
        put(out + i * bps, decltype(get(in))(get(in + i * bps) + get(out + (i - w) * bps)));
}

// Byte accessors that let the same templates handle 8-bit samples.
auto g8 = [](const char* p) { return uint8_t(*p); };
auto p8 = [](char* p, uint8_t v) { *p = char(v); };

}  // namespace

// Computes cols * samples in 128 bits so the product cannot wrap to a false match. For example,
// len 12, cols 3, samples 1, bits 16 gives 6 samples, two whole rows, so the result is true. Any
// bits other than 16 is read as bytes.
bool has_view(size_t len, uint64_t cols, uint64_t samples, uint64_t bits) {
    u128 w = u128(cols) * samples;
    if (w == 0) return false;
    size_t bps = bits == 16 ? 2 : 1;
    if (len % bps) return false;
    return (len / bps) % w == 0;
}

std::string transform(int tid, std::string_view region, uint64_t cols, uint64_t samples, uint64_t bits) {
    const size_t bps = bits == 16 ? 2 : 1;
    // The caller has checked the view, so n is a whole number of rows of w samples.
    const size_t n = region.size() / bps, w = size_t(cols * samples);
    std::string out(region.size(), '\0');
    const char* in = region.data();
    char* o = out.data();
    // Puts every odd (high) byte first and every even (low) byte after it. For example, 01 02 03
    // 04 becomes 02 04 01 03. No geometry is used here.
    if (tid == T_BYTEPLANE) {
        for (size_t i = 0; i < n; ++i) {
            o[i] = in[2 * i + 1];
            o[n + i] = in[2 * i];
        }
    } else if (tid == T_HDELTA) {
        if (bps == 2) hdelta(in, o, n, w, 2, get16, put16);
        else hdelta(in, o, n, w, 1, g8, p8);
    } else {
        if (bps == 2) vdelta(in, o, n, w, 2, get16, put16);
        else vdelta(in, o, n, w, 1, g8, p8);
    }
    return out;
}

// T_RAW and T_BYTEPLANE need no geometry. The deltas are checked against the view before any sum
// runs.
std::string untransform(int tid, std::string_view payload, uint64_t cols, uint64_t samples, uint64_t bits) {
    if (tid == T_RAW) return std::string(payload);
    const size_t bps = bits == 16 ? 2 : 1;
    if (tid == T_BYTEPLANE) {
        // Always 16-bit samples: n high bytes, then n low bytes.
        size_t n = payload.size() / 2;
        std::string out(2 * n, '\0');
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = payload[n + i];
            out[2 * i + 1] = payload[i];
        }
        return out;
    }
    if (!has_view(payload.size(), cols, samples, bits)) throw ValueError("dicom: pixel size mismatch");
    const size_t n = payload.size() / bps, w = size_t(cols * samples);
    std::string out(payload.size(), '\0');
    const char* in = payload.data();
    char* o = out.data();
    if (tid == T_HDELTA) {
        if (bps == 2) hsum(in, o, n, w, 2, get16, put16);
        else hsum(in, o, n, w, 1, g8, p8);
    } else {
        if (bps == 2) vsum(in, o, n, w, 2, get16, put16);
        else vsum(in, o, n, w, 1, g8, p8);
    }
    return out;
}

// Counting stops at two because the caller only needs to know whether the needle occurs exactly
// once. Each search resumes past the previous hit, so overlapping matches are not counted. memmem
// is a GNU/BSD extension, not standard C.
size_t occurrences(std::string_view hay, std::string_view needle, size_t& first) {
    size_t count = 0, pos = 0;
    while (count < 2 && pos + needle.size() <= hay.size()) {
        const void* hit = memmem(hay.data() + pos, hay.size() - pos, needle.data(), needle.size());
        if (!hit) break;
        size_t at = size_t(static_cast<const char*>(hit) - hay.data());
        if (count == 0) first = at;
        ++count;
        pos = at + needle.size();
    }
    return count;
}

namespace {

// A cheap guess at how a payload ranks: the .xz length at preset 1 of an eighth of it, taken as
// eight evenly spaced slices. It orders the scoring only (the likely smallest first, so that its
// length bounds the others the sooner); the pick rests on the full scores alone.
size_t rank_guess(std::string_view p) {
    // Takes eight slices of n/64 bytes at offsets k*n/8. For a 64 KiB payload these are 1 KiB
    // slices starting every 8 KiB, an 8 KiB sample in all.
    const size_t n = p.size();
    std::string sample;
    sample.reserve(n / 8 + 8);
    for (size_t k = 0; k < 8; ++k) sample.append(p.substr(k * n / 8, n / 64));
    return xz::compress(sample, 1).size();
}

}  // namespace

Choice best_bytelevel(std::string_view region, bool transforms, uint64_t cols, uint64_t samples, uint64_t bits,
                      unsigned workers, bool need_size) {
    constexpr const std::array<int, 4>& tids = CANDIDATES;
    const size_t n = candidate_count(transforms, bits);
    Choice c;
    // This early return gives a default Choice: T_RAW, size 0, empty payload and body.
    if (n == 1 && !need_size) return c;  // the unchanged bytes win unopposed
    // Limits the thread count to between 1 and the number of candidates.
    workers = std::max(1u, std::min(workers, unsigned(n)));
    std::array<std::string, 4> payloads;
    std::array<bool, 4> made{};
    // Index 0 is the region itself and is never copied. The made flags stop the scoring pass from
    // recomputing payloads the guess pass already built.
    auto make = [&](size_t i) {
        if (i && !made[i]) payloads[i] = transform(tids[i], region, cols, samples, bits);
        made[i] = true;
    };
    auto view = [&](size_t i) { return i ? std::string_view(payloads[i]) : region; };
    std::array<size_t, 4> order = {0, 1, 2, 3};
    // Fewer workers than candidates: the likely winner is scored first, so that the ones after it
    // run against its length from their start.
    constexpr size_t GUESS_FROM = size_t(64) << 10;
    // Small regions skip the guess, since its cost would outweigh any saving.
    if (workers < n && region.size() >= GUESS_FROM) {
        std::array<size_t, 4> guess{};
        parallel_for(n, workers, [&](size_t i) {
            make(i);
            guess[i] = rank_guess(view(i));
        });
        // stable_sort keeps the candidate order among equal guesses, so ties fall back to the
        // scoring order.
        std::stable_sort(order.begin(), order.begin() + n, [&](size_t a, size_t b) { return guess[a] < guess[b]; });
    }
    // Each candidate's encoder is given up once its output shows that it cannot win: a stream
    // given up at `stop` bytes is longer than `stop` in the end, so against a finished length s,
    // one after it in the tie order stops at s - 1 (it loses a tie) and one before it at s.
    std::mutex mu;
    // Holds each candidate's give-up length for its encoder. SIZE_MAX sets no limit until some
    // candidate finishes.
    std::array<std::atomic<size_t>, 4> stops;
    for (auto& s : stops) s.store(SIZE_MAX, std::memory_order_relaxed);
    std::array<size_t, 4> sizes;
    sizes.fill(SIZE_MAX);  // SIZE_MAX: not scored to the end (it cannot win)
    std::array<std::string, 4> bodies;
    parallel_for(n, workers, [&](size_t k) {
        const size_t i = order[k];
        make(i);
        std::string out;
        const bool whole = xz::Compressor().compress_upto(view(i), 6, stops[i], out);
        std::lock_guard<std::mutex> g(mu);
        // A candidate given up cannot win, so its payload is freed at once.
        if (!whole) {
            std::string().swap(payloads[i]);
            return;
        }
        const size_t s = out.size();
        sizes[i] = s;
        bodies[i] = std::move(out);
        for (size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            // For example, when candidate 1 finishes at 1000 bytes, candidate 2 must stop at 999
            // because it loses a tie, while candidate 0 may reach 1000.
            const size_t bound = j > i ? s - 1 : s;
            if (bound < stops[j].load(std::memory_order_relaxed)) stops[j].store(bound, std::memory_order_relaxed);
            // Candidates already finished that now lose to this one, by size or by tie order,
            // release their buffers.
            if (sizes[j] != SIZE_MAX && (sizes[j] > s || (sizes[j] == s && j > i))) {
                std::string().swap(payloads[j]);
                std::string().swap(bodies[j]);
            }
        }
    });
    // The strict < keeps the earliest index among equal sizes, matching the tie rule of the
    // bounds.
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < n; ++i)
        if (sizes[i] != SIZE_MAX && (best == SIZE_MAX || sizes[i] < sizes[best])) best = i;
    c.tid = tids[best];
    c.size = sizes[best];
    c.payload = std::move(payloads[best]);
    c.body = std::move(bodies[best]);
    return c;
}

// Lays the record out as mode byte 1, the tid byte, the dc byte, then varints for rows, cols,
// samples, bits and the pad length, then the pad bytes. tid and dc are cut to one byte each.
std::string meta_record(int tid, int dc, unsigned __int128 rows, unsigned __int128 cols, unsigned __int128 samples,
                        unsigned __int128 bits, std::string_view pad) {
    std::string m;
    m.push_back(1);
    m.push_back(char(tid));
    m.push_back(char(dc));
    for (u128 v : {rows, cols, samples, bits, u128(pad.size())}) put_varint128(m, v);
    m.append(pad);
    return m;
}

// The mode byte is not checked here; decode checks it. The pad is a view into meta, so it lives
// only as long as meta.
Meta read_meta(std::string_view meta) {
    if (meta.size() < 3) throw IndexError("index out of range");
    Meta m;
    m.tid = uint8_t(meta[1]);
    m.dc = uint8_t(meta[2]);
    size_t pos = 3;
    m.rows = get_varint(meta, pos);
    m.cols = get_varint(meta, pos);
    m.samples = get_varint(meta, pos);
    m.bits = get_varint(meta, pos);
    u128 padlen = get_varint(meta, pos);
    size_t room = meta.size() - pos;
    // A pad length that runs past the record is cut at its end rather than refused.
    m.pad = meta.substr(pos, padlen > room ? room : size_t(padlen));
    return m;
}

// A T_RAW payload passes through unchecked. Any other payload must be exactly rows*cols*samples*(1
// or 2) bytes, with each product checked for overflow. For example, 2 rows, 3 cols, 1 sample at 16
// bits needs 12 bytes.
std::string region_of(const Meta& m, std::string_view pix) {
    if (m.tid == T_RAW) return std::string(pix);
    u128 bw = m.bits == 8 ? 1 : m.bits == 16 ? 2 : 0;
    u128 size;
    bool ok = bw != 0 && m.rows > 0 && m.cols > 0 && m.samples > 0 && !__builtin_mul_overflow(m.rows, m.cols, &size) &&
              !__builtin_mul_overflow(size, m.samples, &size) && !__builtin_mul_overflow(size, bw, &size) &&
              size == pix.size();
    if (!ok) throw ValueError("dicom: pixel size mismatch");
    try {
        return untransform(m.tid, pix, uint64_t(m.cols), uint64_t(m.samples), uint64_t(m.bits));
    } catch (const std::bad_alloc&) {
        // A reconstruction that cannot be allocated is reported as a data error, not as a memory
        // error.
        throw ValueError("dicom: pixel reconstruction too large");
    }
}

Plan plan_encode(const std::string_view* file, unsigned workers, const Libraries& libs) {
    Plan plan;
    auto verbatim = [&](std::string why) {
        plan.mode = Plan::VERBATIM;
        plan.reason = std::move(why);
        return std::move(plan);
    };
    // The reader refuses every file without the "DICM" mark after the 128-byte preamble (read
    // without its force option): such a file is told apart without loading it.
    if (file && (file->size() < 132 || file->substr(128, 4) != "DICM"))
        return verbatim("not-dicom-or-no-pixeldata:InvalidDicomError");
    // The array library itself is needed only by the image candidates.
    const bool have_np = libs.numpy_present();
    std::string failure;
    if (!libs.read(plan.pixel_data, failure)) return verbatim("not-dicom-or-no-pixeldata:" + failure);
    // A null file reaches this point only when the read succeeded.
    if (!file) throw TypeError("a bytes-like object is required");
    const std::string_view pd = plan.pixel_data;
    if (pd.empty()) return verbatim("empty-pixeldata");
    size_t off = 0;
    // Zero or two or more matches would leave the split point ambiguous, so the file is kept
    // whole.
    if (occurrences(*file, pd, off) != 1) return verbatim("pixeldata-not-uniquely-locatable");
    plan.pre = file->substr(0, off);
    plan.suf = file->substr(off + pd.size());
    plan.g = libs.geometry();
    const Geometry& g = plan.g;
    if (g.compressed) {
        plan.mode = Plan::ENCAPSULATED;
        return plan;
    }
    plan.mode = Plan::NATIVE;
    using u128 = unsigned __int128;
    auto u64 = [](u128 v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); };
    // Sample bits under 16 count as one byte, so 12 bits gives 1 byte and 32 bits gives 4. An
    // overflow becomes all ones, so no pixel data can be that long.
    u128 bytewidth = g.bits / 8 > 1 ? g.bits / 8 : 1, expected;
    if (__builtin_mul_overflow(g.rows, g.cols, &expected) || __builtin_mul_overflow(expected, g.samples, &expected) ||
        __builtin_mul_overflow(expected, bytewidth, &expected))
        expected = ~u128(0);
    std::string_view region = pd;
    // If the pixel data is shorter than one frame, the region stays the whole pixel data with no
    // pad. The size checks below then turn off both the transforms and the image candidates.
    if (expected > 0 && expected <= pd.size()) {
        region = pd.substr(0, size_t(expected));
        plan.pad = std::string(pd.substr(size_t(expected)));
    }
    // Transforms only where the decoder's geometry check holds: 8 or 16 bits, Rows, Columns and
    // SamplesPerPixel present, the region exactly one frame.
    const bool transforms = have_np && (g.bits == 8 || g.bits == 16) && g.rows > 0 && g.cols > 0 && g.has_samples &&
                            g.samples > 0 && region.size() == expected &&
                            has_view(region.size(), u64(g.cols), u64(g.samples), u64(g.bits));
    // The image candidates are weighed against the byte-level winner's score; without them a
    // lone T_RAW needs none.
    const bool image_choice = libs.image_codecs() && have_np && expected > 0 && region.size() == expected;
    // A size is needed only when an image codestream will be compared against it.
    Choice best = best_bytelevel(region, transforms, u64(g.cols), u64(g.samples), u64(g.bits), workers, image_choice);
    plan.tid = best.tid;
    plan.dc = DC_BYTELEVEL;
    if (image_choice)
        if (std::optional<ImageCode> img = libs.image(region, g); img && img->codestream.size() < best.size) {
            plan.tid = img->tid;
            plan.dc = DC_IMAGE;
            plan.pix = std::move(img->codestream);
            return plan;
        }
    // The T_RAW payload is empty, so the region itself is copied.
    plan.pix = best.tid == T_RAW ? std::string(region) : std::move(best.payload);
    plan.body = std::move(best.body);
    return plan;
}

Geometry geometry_of(bool compressed, const std::function<std::optional<unsigned __int128>(const char* name)>& attr) {
    Geometry g;
    g.compressed = compressed;
    if (auto v = attr("Rows")) g.rows = *v;
    if (auto v = attr("Columns")) g.cols = *v;
    if (auto v = attr("SamplesPerPixel")) {
        g.samples = *v;
        g.has_samples = true;
    }
    if (auto v = attr("BitsAllocated")) g.bits = *v;
    return g;
}

std::vector<std::pair<const char*, std::variant<std::string, uint64_t>>> Plan::stats() const {
    if (mode == VERBATIM) return {{"mode", "verbatim"}, {"reason", reason}};
    if (mode == ENCAPSULATED) return {{"mode", "encapsulated-verbatim"}};
    return {{"mode", "native"}, {"transform", uint64_t(tid)}, {"decode_class", uint64_t(dc)}, {"pad", pad.size()}};
}

// The 0 overwrite flag keeps any value set meanwhile, and on_ records only a value this object set
// itself.
OneBlasThread::OneBlasThread(bool loaded) {
    if (loaded) return;
    for (const char* v : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"})
        if (std::getenv(v)) return;
    on_ = ::setenv("OPENBLAS_NUM_THREADS", "1", 0) == 0;
}

// Removes the variable only when this object set it.
OneBlasThread::~OneBlasThread() {
    if (on_) ::unsetenv("OPENBLAS_NUM_THREADS");
}

bool image_codecs_default() {
    const char* v = std::getenv("QH7_DICOM_IMAGE_CODECS");
    return v != nullptr && *v != '\0';
}

std::string assemble(std::string_view pre, std::string_view region, std::string_view pad, std::string_view suf,
                     uint64_t ceiling) {
    // The sum is taken in 128 bits so four large sizes cannot wrap below the ceiling.
    u128 total = u128(pre.size()) + region.size() + pad.size() + suf.size();
    if (total > ceiling) throw ValueError("dicom: decoded size exceeds ceiling");
    std::string out;
    out.reserve(size_t(total));
    out.append(pre);
    out.append(region);
    out.append(pad);
    out.append(suf);
    return out;
}

// Streams are fetched in this order: meta, then raw or pix, then pre and suf.
bool decode(const DecodeSteps& s, std::string& out, std::string_view& verbatim) {
    std::string_view meta = s.stream("meta");
    if (!meta.empty() && meta[0] == 0) {
        verbatim = s.stream("raw");
        return true;
    }
    if (meta.empty() || meta[0] != 1) throw ValueError("dicom: bad meta mode");
    Meta m = read_meta(meta);
    std::string_view pix = s.stream("pix");
    const uint64_t ceiling = s.ceiling();
    std::string region;
    std::string_view region_v;
    if (m.dc == DC_IMAGE) {
        region = s.image(m);
        region_v = region;
    } else if (m.tid == T_RAW) {
        region_v = pix;
    } else {
        if (!s.numpy_present()) throw ValueError("dicom: numpy required to decode delta/byteplane transform");
        // Untransforming gives exactly pix.size() bytes, so an oversize payload is refused before
        // any allocation.
        if (pix.size() > ceiling) throw ValueError("dicom: decoded size exceeds ceiling");
        region = region_of(m, pix);
        region_v = region;
    }
    std::string_view pre = s.stream("pre"), suf = s.stream("suf");
    out = assemble(pre, region_v, m.pad, suf, ceiling);
    return false;
}

}  // namespace qh7::dicom
