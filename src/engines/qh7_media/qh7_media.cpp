/*
 * Implements a frame container file: a header, a table with one fixed-size entry per frame
 * (payload offset, length, time, shape, packet digest and half-precision features), a global
 * digest, then the packed payload. Index::read loads everything before the payload, checking that
 * it fits the file. Index::rec decodes one entry into a Record, and Reader turns a Record into
 * packet bytes clipped to the file. Gatherer collects packets in order and writes the container
 * through a temporary file, which is read back and checked before it replaces the target. Queries,
 * copies (clip, redact), Y4M parsing and small helpers for the callers are all built on Index and
 * Record.
 */
#include "qh7_media.hpp"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include <tuple>

namespace qh7::media {

// ---- binary16 ---------------------------------------------------------------------------

uint16_t half_from_double(double v) {
    // signbit rather than v < 0, so -0.0 and negative NaNs keep the sign bit.
    uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    if (std::isnan(v)) {
        uint64_t b;
        std::memcpy(&b, &v, 8);
        uint16_t m = uint16_t((b >> 42) & 0x3ff);
        // Keeps the top 10 of the double's 52 mantissa bits, forced nonzero so the value stays a
        // NaN and does not become infinity. For example, the quiet NaN with only the top mantissa
        // bit set gives m = 0x200 and the result 0x7e00.
        return uint16_t(sign | 0x7c00 | (m ? m : 1));
    }
    double a = std::fabs(v);
    // 65520 lies halfway between the largest half (65504) and 65536. A tie rounds to even, which
    // carries out of the odd mantissa 0x3ff and overflows, so anything from 65520 up becomes
    // infinity.
    if (a >= 65520.0) return uint16_t(sign | 0x7c00);  // beyond the largest half after rounding
    if (a < 0x1p-14) {
        // Subnormal: steps of 2^-24. Scaling by a power of two is exact; nearbyint rounds ties to even.
        double q = std::nearbyint(a * 0x1p24);
        // Example: a = 3 * 2^-26 scales to 0.75, which rounds to 1, the smallest subnormal. A
        // value just under 2^-14 rounds to 1024, which is exponent field 1 with mantissa 0.
        return uint16_t(sign | uint16_t(q));  // 1024 lands on the smallest normal
    }
    int ex;
    // For a = 1.0, frexp gives 0.5 and ex = 1. So e = 0, q = 1024, and the result is 15 << 10 =
    // 0x3c00.
    std::frexp(a, &ex);  // a = m * 2^ex, m in [0.5, 1)
    int e = ex - 1;      // -14 .. 15
    double q = std::nearbyint(std::ldexp(a, 10 - e));  // 1024 .. 2048
    // If q rounds up to 2048, the extra 1024 carries into the exponent field, which is the correct
    // next power of two. For example, a value just below 2.0 gives (15 << 10) + 1024 = 0x4000. For
    // e = 15, inputs stay below 65520, so q is at most 2047.
    return uint16_t(sign | ((uint32_t(e + 15) << 10) + (uint32_t(q) - 1024)));
}

// Widens exactly: every half value, including subnormals, NaN payloads and signed zeros, has an
// exact float.
float half_to_float(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t e = (h >> 10) & 0x1f, m = h & 0x3ff;
    float r;
    if (e == 0) {
        // Zero and subnormals equal m * 2^-24 exactly. Negating afterwards keeps -0 for h =
        // 0x8000.
        r = std::ldexp(float(m), -24);
        return sign ? -r : r;
    }
    uint32_t bits;
    if (e == 31) bits = sign | 0x7f800000u | (m << 13);
    else bits = sign | ((e + 112) << 23) | (m << 13);
    std::memcpy(&r, &bits, 4);
    return r;
}

// ---- little-endian fields ---------------------------------------------------------------

namespace {

template <class T>
T get_le(const unsigned char* p) {
    T v = 0;
    // Builds the value byte by byte, so it needs no alignment and does not depend on the host's
    // byte order.
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(p[i]) << (8 * i);
    return v;
}
float get_f32(const unsigned char* p) {
    uint32_t b = get_le<uint32_t>(p);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}
template <class T>
void put_le(std::string& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
void put_f32(std::string& out, float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    put_le(out, b);
}
// Compares bit patterns: an identical NaN counts as equal, and 0.0 differs from -0.0. The
// write-back check needs exactly this.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// Reads up to n bytes at pos; fewer only at the end of the file.
size_t read_at(int fd, char* buf, size_t n, uint64_t pos) {
    // Loops over short reads and retries on EINTR. Errors carry an empty name, and the callers
    // rethrow them with their own path.
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, off_t(pos + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, "");
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return got;
}

}  // namespace

// ---- reading ------------------------------------------------------------------------------

float Record::feat_at(size_t j) const { return half_to_float(get_le<uint16_t>(feat + 2 * j)); }

// Must be called before any rec(). The rest of the file relies on the bounds established here.
Index Index::read(int fd) {
    Index x;
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw OSError(errno, "");
    x.size = uint64_t(st.st_size);
    char head[HEADER_SIZE];
    size_t got = read_at(fd, head, HEADER_SIZE, 0);
    // The magic is checked before the length, so a short file that is not a container gives
    // ValueError. A file that has the magic but a cut-short header gives StructError.
    if (got < 8 || std::memcmp(head, MAGIC.data(), 8) != 0) throw ValueError("not an QH-7 media container");
    if (got < HEADER_SIZE) throw StructError("unpack requires a buffer of 9 bytes");
    auto* h = reinterpret_cast<const unsigned char*>(head) + 8;
    x.count = get_le<uint32_t>(h);
    x.dim = h[4];
    x.fps = get_f32(h + 5);
    const u128 E = x.entry_size();
    // Computed in 128 bits, so a count of up to 2^32 - 1 entries cannot overflow the product.
    const u128 want = u128(x.count) * E + SHA_SIZE;
    const u128 avail = x.size > HEADER_SIZE ? x.size - HEADER_SIZE : 0;
    // Bounded by the file: a frame count the file cannot hold fails before anything is read or
    // allocated (an entry's fixed fields cut short), whatever the file's size.
    const u128 last = x.count > 0 ? u128(x.count - 1) * E : 0;
    auto cut = [] { throw StructError("unpack requires a buffer of " + std::to_string(REC_SIZE) + " bytes"); };
    // The last entry's fixed fields must lie within what the header promises and the file holds,
    // before any allocation. So a huge count in a small file fails here without allocating count *
    // E bytes.
    if (x.count > 0 && last + REC_SIZE > std::min(want, avail)) cut();
    x.raw.resize(size_t(std::min(want, avail)));
    // Shrinks to the bytes actually read.
    x.raw.resize(read_at(fd, x.raw.data(), x.raw.size(), HEADER_SIZE));
    const u128 L = x.raw.size();
    if (x.count > 0) {
        if (last + REC_SIZE > L) cut();  // the file shrank while it was read
        // Only the last entry can be cut; its feature field must hold whole values.
        u128 fstart = last + REC_SIZE + SHA_SIZE;
        // Only the last entry can be short. Its feature bytes run from the end of its digest,
        // capped at 2 * dim. An odd count means a half value is cut, for example 3 bytes left with
        // dim 64. That entry's digest itself may also be cut short.
        u128 fbytes = L > fstart ? std::min<u128>(L - fstart, 2 * u128(x.dim)) : 0;
        if (fbytes & 1) throw ValueError("buffer size must be a multiple of element size");
    }
    const u128 gstart = std::min(u128(x.count) * E, L);
    // Clamped to the bytes read, so on a truncated file the global digest is shorter or empty and
    // fails any comparison.
    x.gh = std::string_view(x.raw).substr(size_t(gstart), SHA_SIZE);
    // The payload begins right after what was read. On a truncated table this equals the file
    // size, so no packet has any bytes.
    x.ps = HEADER_SIZE + uint64_t(L);
    return x;
}

Record Index::rec(size_t k) const {
    const size_t E = entry_size();
    // No bounds check here: callers must pass k < count. Index::read guarantees that base +
    // REC_SIZE lies within raw, so the substr below cannot throw.
    const size_t base = k * E;  // k < count and the entry start lies within raw (checked on open)
    const size_t L = raw.size();
    auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + base;
    Record r;
    r.off = get_le<uint64_t>(p);
    r.ln = get_le<uint32_t>(p + 8);
    r.t = get_f32(p + 12);
    r.H = get_le<uint16_t>(p + 16);
    r.W = get_le<uint16_t>(p + 18);
    r.C = p[20];
    r.sha = std::string_view(raw).substr(base + REC_SIZE, SHA_SIZE);
    size_t fs = base + REC_SIZE + SHA_SIZE;
    // Whole features that remain, at most dim. Only the last entry of a truncated file can have
    // fewer.
    r.nfeat = fs < L ? std::min(L - fs, 2 * size_t(dim)) / 2 : 0;
    r.feat = r.nfeat ? p + REC_SIZE + SHA_SIZE : nullptr;
    return r;
}

Reader::Reader(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw OSError(errno, path);
    try {
        struct stat st{};
        if (::fstat(fd_, &st) != 0) throw OSError(errno, path);
        // Directories are rejected explicitly before any attempt to read the container.
        if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
        try {
            idx_ = Index::read(fd_);
        } catch (const OSError& e) {
            // Index::read raises OSError with an empty name; this rethrows it naming the file.
            throw OSError(e.err, path);
        }
    } catch (...) {
        // A constructor that throws never runs its destructor, so the descriptor is closed here.
        close();
        throw;
    }
}

Reader::~Reader() { close(); }

// Idempotent, so close() followed by the destructor is fine.
void Reader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {
// The part of a packet that the file holds: [pos, pos + n).
std::pair<uint64_t, uint64_t> span_of(const Index& idx, const Record& r) {
    // Example: size 1000, ps 900, off 50, ln 200 gives room 100, so pos is 950 and n is 50. An
    // offset of 100 or more gives an empty span at the end of the file.
    uint64_t room = idx.size > idx.ps ? idx.size - idx.ps : 0;
    if (r.off >= room) return {idx.size, 0};
    return {idx.ps + r.off, std::min<uint64_t>(r.ln, room - r.off)};
}
}  // namespace

// Returns fewer bytes than the entry's length when the payload is cut short. The caller's digest
// check then fails.
std::string Reader::packet(const Record& r) const {
    auto [pos, n] = span_of(idx_, r);
    std::string buf(size_t(n), '\0');
    size_t got = 0;
    try {
        got = read_at(fd_, buf.data(), buf.size(), pos);
    } catch (const OSError& e) {
        throw OSError(e.err, path_);
    }
    buf.resize(got);
    // Bytes actually read are counted across every packet call on this reader.
    read_ += got;
    return buf;
}

// Streams in chunks of at most 1 MiB, feeding the same bytes to the caller's running digest and to
// this packet's own digest. The per-packet digest is returned.
std::string Reader::hash_packet(const Record& r, Sha256& global) const {
    auto [pos, n] = span_of(idx_, r);
    Sha256 one;
    std::string buf(size_t(std::min<uint64_t>(n, 1 << 20)), '\0');
    while (n > 0) {
        size_t want = size_t(std::min<uint64_t>(n, buf.size()));
        size_t got;
        try {
            got = read_at(fd_, buf.data(), want, pos);
        } catch (const OSError& e) {
            throw OSError(e.err, path_);
        }
        std::string_view piece(buf.data(), got);
        global.update(piece);
        one.update(piece);
        read_ += got;
        // A short read means the end of the file, so hashing stops there.
        if (got < want) break;
        pos += got;
        n -= got;
    }
    return one.digest_bytes();
}

// Packets are hashed in entry order, the same order in which Gatherer fed its global digest.
// Returns whether every packet and the global digest match, plus the first entry whose packet
// digest differs.
std::pair<bool, std::optional<size_t>> verify(const std::string& path) {
    Reader rd(path);
    const Index& idx = rd.index();
    Sha256 global;
    std::optional<size_t> bad;
    for (size_t k = 0; k < idx.count; ++k) {
        Record r = idx.rec(k);
        std::string one = rd.hash_packet(r, global);
        // Keeps only the first mismatch, but still hashes later packets so the global digest
        // covers the whole payload.
        if (!bad && one != r.sha) bad = k;
    }
    rd.close();
    bool ok = global.digest_bytes() == idx.gh && !bad;
    return {ok, bad};
}

// ---- field checks (the interpreter's packing messages) -----------------------------------

uint16_t check_u16(i128 v, bool fits) {
    // fits is false when the caller's value did not fit i128. That takes the same error path as a
    // value out of range.
    if (!fits || v < 0 || v > 65535) throw StructError("'H' format requires 0 <= number <= 65535");
    return uint16_t(v);
}
uint8_t check_u8(i128 v, bool fits) {
    if (!fits || v < 0 || v > 255) throw StructError("'B' format requires 0 <= number <= 255");
    return uint8_t(v);
}
uint32_t check_u32(i128 v, bool fits) {
    if (!fits || v < 0 || v > i128(UINT32_MAX)) throw StructError("'I' format requires 0 <= number <= 4294967295");
    return uint32_t(v);
}
float check_f32(double v) {
    float f = float(v);
    // Only a finite double that overflows float is rejected. NaN and infinity pass through
    // unchanged, and values that round down to the largest float are accepted.
    if (std::isinf(f) && !std::isinf(v)) throw OverflowError("float too large to pack with f format");
    return f;
}

// Concatenates every frame's features into one array with a [start, end) span per frame. For
// example, two frames of 64 values give spans (0,64) and (64,128).
FeatureRun feature_run(const Index& idx) {
    FeatureRun run;
    run.spans.reserve(idx.count);
    for (size_t k = 0; k < idx.count; ++k) {
        Record r = idx.rec(k);
        run.spans.emplace_back(run.all.size(), run.all.size() + r.nfeat);
        for (size_t j = 0; j < r.nfeat; ++j) run.all.push_back(r.feat_at(j));
    }
    return run;
}

// ---- writing --------------------------------------------------------------------------------

Gatherer::Gatherer(double fps) : fps_(check_f32(fps)) {}

void add_payload(Gatherer& g, std::string_view packet, size_t i, double fps, const std::string& zero_fps,
                 const PayloadShape& shape, std::optional<std::string_view> feat) {
    std::vector<uint16_t> half;
    if (feat) {
        // Reads native doubles 8 bytes at a time, at most FDIM of them. Trailing bytes that do not
        // make a whole double are ignored.
        size_t n = std::min<size_t>(feat->size() / 8, FDIM);
        half.resize(n);
        for (size_t j = 0; j < n; ++j) {
            double d;
            std::memcpy(&d, feat->data() + 8 * j, 8);
            half[j] = half_from_double(d);
        }
    }
    // Checked before the shape fields, so a zero rate is reported ahead of any shape error. The
    // time is position / rate, so frame 30 at 25 fps gets t = 1.2.
    if (fps == 0.0) throw ZeroDivisionError(zero_fps);
    double t = double(i) / fps;
    uint16_t h = check_u16(shape.H, shape.fh), w = check_u16(shape.W, shape.fw);
    uint8_t c = check_u8(shape.C, shape.fc);
    g.add(packet, t, h, w, c, std::move(half));
}

// Hashes the packet, then hands off to add_hashed, which callers use directly when they already
// hold the digest.
void Gatherer::add(std::string_view packet, double t, uint16_t H, uint16_t W, uint8_t C, std::vector<uint16_t> feat) {
    add_hashed(packet, sha256_bytes(packet), t, H, W, C, std::move(feat));
}

void Gatherer::add_hashed(std::string_view packet, std::string sha, double t, uint16_t H, uint16_t W, uint8_t C,
                          std::vector<uint16_t> feat) {
    // With UINT32_MAX entries already present, the next count cannot fit the header's 32-bit
    // field, so this throws.
    if (ents_.size() >= UINT32_MAX) check_u32(i128(ents_.size()) + 1);
    Pending p;
    p.ln = check_u32(i128(packet.size()));
    p.t = check_f32(t);
    // Offset relative to the start of the payload, taken before the append.
    p.off = payload_.size();
    p.H = H;
    p.W = W;
    p.C = C;
    p.sha = std::move(sha);
    p.feat = std::move(feat);
    // Pads with zeros or truncates, so each entry always writes exactly FDIM features.
    p.feat.resize(FDIM, 0);
    payload_.append(packet);
    // The global digest covers packets in the order they were added, which is the order verify()
    // rehashes them.
    global_.update(packet);
    ents_.push_back(std::move(p));
}

uint64_t Gatherer::write(const std::string& out_path) {
    std::string gh = global_.digest_bytes();
    std::string head;
    // Header, then one entry per frame (fixed fields, digest and FDIM halves), then the trailing
    // global digest.
    head.reserve(HEADER_SIZE + ents_.size() * (REC_SIZE + SHA_SIZE + 2 * FDIM) + SHA_SIZE);
    head.append(MAGIC);
    // Cannot truncate, because add_hashed caps the number of entries.
    put_le(head, uint32_t(ents_.size()));
    head.push_back(char(FDIM));
    put_f32(head, fps_);
    for (const Pending& p : ents_) {
        put_le(head, p.off);
        put_le(head, p.ln);
        put_f32(head, p.t);
        put_le(head, p.H);
        put_le(head, p.W);
        head.push_back(char(p.C));
        head.append(p.sha);
        for (uint16_t v : p.feat) put_le(head, v);
    }
    head.append(gh);

    qh7::io::TempFile tmp(out_path);
    tmp.write(head);
    tmp.write(payload_);

    // Read the temporary back with the container reader: every field as gathered, every packet
    // matching its digest and the global digest, before the name is taken.
    Index idx = Index::read(tmp.fd());
    bool same = idx.count == ents_.size() && idx.dim == FDIM && same_bits(idx.fps, fps_) && idx.gh == gh &&
                idx.size == head.size() + payload_.size();
    Sha256 global;
    std::string buf;
    for (size_t k = 0; same && k < ents_.size(); ++k) {
        const Pending& p = ents_[k];
        Record r = idx.rec(k);
        same = r.off == p.off && r.ln == p.ln && same_bits(r.t, p.t) && r.H == p.H && r.W == p.W && r.C == p.C &&
               r.sha == p.sha && r.nfeat == FDIM;
        // Compares the stored half bits, not converted floats, so NaN features compare exactly.
        for (size_t j = 0; same && j < FDIM; ++j) same = get_le<uint16_t>(r.feat + 2 * j) == p.feat[j];
        if (!same) break;
        buf.resize(p.ln);
        // Each packet is reread from the file at payload start plus its offset, and checked
        // against its length and its own digest.
        size_t got = read_at(tmp.fd(), buf.data(), buf.size(), idx.ps + r.off);
        std::string_view pk(buf.data(), got);
        global.update(pk);
        same = got == p.ln && sha256_bytes(pk) == r.sha;
    }
    if (same) same = global.digest_bytes() == gh;
    // Thrown before commit, so the rename never runs.
    if (!same) throw RuntimeError("qh7_media: the written container failed its read-back check; nothing was written");
    tmp.commit(true);
    struct stat st{};
    // The size reported is that of the renamed target.
    if (::stat(out_path.c_str(), &st) != 0) throw OSError(errno, out_path);
    return uint64_t(st.st_size);
}

// ---- queries ------------------------------------------------------------------------------

float distance(const Record& a, const float* b, size_t nb) {
    // Follows array broadcasting: lengths must match unless one of them is 1. For example, na = 1
    // and nb = 64 compares a's only value with every b[j].
    size_t na = a.nfeat;
    if (na != nb && na != 1 && nb != 1)
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(na) + ",) (" +
                         std::to_string(nb) + ",) ");
    size_t n = std::max(na, nb);
    // An empty operand gives distance 0. This is only reached when the other length is 0 or 1,
    // since any other pairing throws above.
    if (na == 0 || nb == 0) n = 0;
    float acc = 0.0f;
    for (size_t j = 0; j < n; ++j) {
        float d = a.feat_at(na == 1 ? 0 : j) - b[nb == 1 ? 0 : j];
        acc += d * d;
    }
    return std::sqrt(acc);
}

namespace {
std::vector<float> feat_of(const Record& r) {
    std::vector<float> v(r.nfeat);
    for (size_t j = 0; j < r.nfeat; ++j) v[j] = r.feat_at(j);
    return v;
}
}  // namespace

// Bounds are inclusive. A NaN time never matches, and t0 > t1 gives an empty result.
std::vector<size_t> query_time(const Index& idx, double t0, double t1) {
    std::vector<size_t> out;
    for (size_t k = 0; k < idx.count; ++k) {
        double t = idx.rec(k).t;
        if (t0 <= t && t <= t1) out.push_back(k);
    }
    return out;
}

std::vector<std::pair<size_t, double>> rank(const Index& idx, const float* q, size_t nq, std::optional<size_t> skip,
                                            int64_t k) {
    std::vector<std::pair<size_t, double>> pairs;
    // A non-positive k returns nothing, before any distances are computed.
    if (k <= 0) return pairs;
    pairs.reserve(idx.count);
    for (size_t i = 0; i < idx.count; ++i) {
        // Leaves out the reference frame when ranking neighbours of an existing frame.
        if (skip && *skip == i) continue;
        pairs.emplace_back(i, double(distance(idx.rec(i), q, nq)));
    }
    // Ascending distance, ties (and NaN among themselves) in position order; NaN after numbers.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        bool an = std::isnan(a.second), bn = std::isnan(b.second);
        // NaN sorts as equal to NaN and after any number. This keeps the comparator a strict weak
        // ordering, so stable_sort is well defined.
        if (an || bn) return !an && bn;
        return a.second < b.second;
    });
    if (uint64_t(k) < pairs.size()) pairs.resize(size_t(k));
    return pairs;
}

// d[i-1] is the feature distance from frame i-1 to frame i. A frame is reported when that step
// lies more than z population standard deviations above the mean step.
std::vector<size_t> step_outliers(const Index& idx, double z) {
    std::vector<size_t> out;
    if (idx.count < 2) return out;
    std::vector<double> d;
    d.reserve(idx.count - 1);
    Record prev = idx.rec(0);
    std::vector<float> pf = feat_of(prev);
    for (size_t j = 1; j < idx.count; ++j) {
        Record cur = idx.rec(j);
        d.push_back(double(distance(cur, pf.data(), pf.size())));
        pf = feat_of(cur);
    }
    double m = 0;
    for (double x : d) m += x;
    m /= double(d.size());
    double v = 0;
    for (double x : d) v += (x - m) * (x - m);
    // The 1e-9 keeps the division finite when all steps are equal. Example: steps 1,1,1,10 give
    // mean 3.25 and deviation about 3.90, so the last step scores about 1.73 and frame 4 is
    // reported for z = 1.5.
    double s = std::sqrt(v / double(d.size())) + 1e-9;
    for (size_t i = 1; i < idx.count; ++i)
        if ((d[i - 1] - m) / s > z) out.push_back(i);
    return out;
}

// ---- copies ----------------------------------------------------------------------------------

namespace {
// Copies the stored half bits without conversion, so copied features keep their exact bits.
std::vector<uint16_t> raw_feat(const Record& r) {
    std::vector<uint16_t> f(r.nfeat);
    for (size_t j = 0; j < r.nfeat; ++j) f[j] = get_le<uint16_t>(r.feat + 2 * j);
    return f;
}
[[noreturn]] void tampered(const std::string& label) { throw ValueError("frame " + label + " integrity check failed"); }
}  // namespace

// Each picked packet must match its recorded digest. The verified digest is then reused instead of
// being hashed again. Times are renumbered as j / fps, so the clip starts at 0.
uint64_t clip(Reader& src, const std::vector<Pick>& picks, const std::string& out_path) {
    const Index& idx = src.index();
    const double fps = idx.fps;
    Gatherer g(fps);
    for (size_t j = 0; j < picks.size(); ++j) {
        Record r = idx.rec(picks[j].pos);
        std::string pk = src.packet(r);
        std::string sha = sha256_bytes(pk);
        if (sha != r.sha) tampered(picks[j].label);
        // Checked per packet, after the integrity check. An empty pick list with rate 0 writes an
        // empty container.
        if (fps == 0.0) throw ZeroDivisionError("float division by zero");
        g.add_hashed(pk, std::move(sha), double(j) / fps, r.H, r.W, r.C, raw_feat(r));
    }
    // The source is closed before the output is written.
    src.close();
    return g.write(out_path);
}

// Positions listed in blanks get the supplied bytes instead, with the original time and shape and
// zero features. Those packets are neither read nor checked. Every other packet must match its
// digest.
uint64_t redact(Reader& src, const std::map<size_t, std::string>& blanks, const std::string& out_path) {
    const Index& idx = src.index();
    Gatherer g(idx.fps);
    for (size_t p = 0; p < idx.count; ++p) {
        Record r = idx.rec(p);
        auto it = blanks.find(p);
        if (it != blanks.end()) {
            g.add(it->second, r.t, r.H, r.W, r.C, std::vector<uint16_t>(FDIM, 0));
            continue;
        }
        std::string pk = src.packet(r);
        std::string sha = sha256_bytes(pk);
        if (sha != r.sha) tampered(std::to_string(p));
        g.add_hashed(pk, std::move(sha), r.t, r.H, r.W, r.C, raw_feat(r));
    }
    src.close();
    return g.write(out_path);
}

// ---- Y4M ------------------------------------------------------------------------------------

namespace {

// Opens for binary reading, throws OSError naming the path on failure, and closes in the
// destructor.
struct File {
    std::FILE* f;
    explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rb")) {
        if (!f) throw OSError(errno, path);
    }
    ~File() { std::fclose(f); }
};

// One line including its newline (or up to the end of the file).
std::string read_line(std::FILE* f) {
    // The line is returned with its newline. An empty string means end of file.
    std::string s;
    int c;
    while ((c = getc_unlocked(f)) != EOF) {
        s.push_back(char(c));
        if (c == '\n') break;
    }
    return s;
}

// The digits after the first `key` that a digit follows; saturates far beyond any file size.
std::optional<u128> number_after(std::string_view h, char key) {
    // Example: "W640 H480" with key 'W' gives 640. A key not followed by a digit is skipped.
    // Values saturate at 2^80.
    for (size_t i = 0; i + 1 < h.size(); ++i) {
        if (h[i] != key || h[i + 1] < '0' || h[i + 1] > '9') continue;
        u128 v = 0;
        for (size_t j = i + 1; j < h.size() && h[j] >= '0' && h[j] <= '9'; ++j) {
            v = v * 10 + u128(h[j] - '0');
            if (v > (u128(1) << 80)) v = u128(1) << 80;
        }
        return v;
    }
    return std::nullopt;
}

// The same six characters that C isspace accepts in the default locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Chroma bytes per frame for the colour-space tag (no tag: 4:2:0); odd sizes round up.
u128 chroma_size(std::string_view header, u128 W, u128 H) {
    // If several C tokens appear, the last one wins.
    std::string tag;
    bool have = false;
    size_t i = 0;
    while (i < header.size()) {
        while (i < header.size() && is_space(header[i])) ++i;
        size_t j = i;
        while (j < header.size() && !is_space(header[j])) ++j;
        if (j > i && header[i] == 'C') {
            tag = std::string(header.substr(i + 1, j - i - 1));
            have = true;
        }
        i = j;
    }
    // Rounded-up halves and quarters. For example, with W = 5 and H = 3, 4:2:0 gives w2 = 3 and h2
    // = 2, so chroma is 2*3*2 = 12 bytes.
    u128 w2 = (W + 1) / 2, h2 = (H + 1) / 2, w4 = (W + 3) / 4;
    if (!have || tag == "420" || tag == "420jpeg" || tag == "420paldv" || tag == "420mpeg2") return 2 * w2 * h2;
    if (tag == "422") return 2 * w2 * H;
    if (tag == "444") return 2 * W * H;
    // The alpha plane is counted here as a third full-size plane skipped with the chroma.
    if (tag == "444alpha") return 3 * W * H;
    if (tag == "411") return 2 * w4 * H;
    if (tag == "mono") return 0;
    size_t p = tag.rfind('p');
    std::string bits;
    if (p != std::string::npos && p > 0) bits = tag.substr(p + 1);
    else if (tag.rfind("mono", 0) == 0) bits = tag.substr(4);
    // Tags such as 420p10 or mono16 name a bit depth. Depths of 9 to 16 get their own message; any
    // other tag falls through to the generic one.
    if (!bits.empty() && bits.size() <= 2 && std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int n = std::stoi(bits);
        if (n >= 9 && n <= 16)
            throw ValueError("frames_from_video: " + bits + "-bit Y4M samples (C" + tag +
                             ") are not supported; the media container keeps 8-bit luma");
    }
    throw ValueError("frames_from_video: unknown Y4M colour space C" + tag);
}

}  // namespace

// Returns 0 when no rate is given or the rate token is malformed. For example, "F30000:1001" gives
// 29.97. Only the first token starting with 'F' and at least 4 characters long is used.
double y4m_rate(std::string_view header) {
    size_t i = 0;
    while (i < header.size()) {
        size_t j = header.find(' ', i);
        if (j == std::string_view::npos) j = header.size();
        std::string_view tok = header.substr(i, j - i);
        i = j + 1;
        if (tok.size() < 4 || tok[0] != 'F') continue;
        size_t colon = tok.find(':');
        if (colon == std::string_view::npos) return 0;
        double num = 0, den = 0;
        for (size_t k = 1; k < colon; ++k) {
            if (tok[k] < '0' || tok[k] > '9') return 0;
            num = num * 10 + (tok[k] - '0');
        }
        for (size_t k = colon + 1; k < tok.size(); ++k) {
            // Tolerates a carriage return ending the denominator.
            if (tok[k] == '\r') break;
            if (tok[k] < '0' || tok[k] > '9') return 0;
            den = den * 10 + (tok[k] - '0');
        }
        return num > 0 && den > 0 ? num / den : 0;
    }
    return 0;
}

// Reads frames until max_frames is reached, the file ends, or a line does not start with FRAME.
// Only the luma plane of each frame is kept; the chroma bytes are skipped by seeking.
Y4M read_y4m(const std::string& path, int64_t max_frames, uint64_t ceiling) {
    File file(path);
    std::FILE* f = file.f;
    struct stat st{};
    if (::fstat(fileno(f), &st) != 0) throw OSError(errno, path);
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
    const u128 fsize = u128(st.st_size);
    std::string header = read_line(f);
    auto w = number_after(header, 'W');
    auto h = number_after(header, 'H');
    if (!w) throw ValueError("frames_from_video: Y4M header has no width (W)");
    if (!h) throw ValueError("frames_from_video: Y4M header has no height (H)");
    const u128 luma = *w * *h;
    const u128 chroma = chroma_size(header, *w, *h);
    Y4M y;
    // Clamped to 64 bits for the result; the 128-bit values still drive the size checks.
    y.W = uint64_t(*w > UINT64_MAX ? UINT64_MAX : *w);
    y.H = uint64_t(*h > UINT64_MAX ? UINT64_MAX : *h);
    y.fps = y4m_rate(header);
    DecodeGuard guard("qh7_media", ceiling);
    while (int64_t(y.frames.size()) < max_frames) {
        std::string line = read_line(f);
        // A line shorter than five characters, including the empty string at end of file, never
        // counts as a frame.
        if (line.compare(0, 5, "FRAME") != 0 || line.size() < 5) break;
        off_t here = ftello(f);
        u128 left = here >= 0 && u128(here) < fsize ? fsize - u128(here) : 0;
        // Allocate only what the file holds; a luma plane cut short cannot form a frame.
        std::string plane(size_t(std::min(luma, left)), '\0');
        // The buffer is limited to the bytes left in the file, so a header claiming huge
        // dimensions cannot force a huge allocation.
        size_t got = plane.empty() ? 0 : std::fread(plane.data(), 1, plane.size(), f);
        if (u128(got) < luma) {
            // Formats a 128-bit value in decimal, since std::to_string has no overload for it.
            auto dec = [](u128 v) {
                std::string s;
                do {
                    s.insert(s.begin(), char('0' + int(v % 10)));
                    v /= 10;
                } while (v);
                return s;
            };
            throw ValueError("cannot reshape array of size " + std::to_string(got) + " into shape (" + dec(*h) + "," +
                             dec(*w) + ")");
        }
        // The plane's size is charged to the decode guard before the plane is kept.
        guard.add(uint64_t(luma));
        y.frames.push_back(std::move(plane));
        here = ftello(f);
        left = here >= 0 && u128(here) < fsize ? fsize - u128(here) : 0;
        // Clamped to the bytes that remain, so a truncated last frame's chroma does not seek past
        // the end.
        u128 skip = std::min(chroma, left);
        if (skip > 0 && fseeko(f, off_t(skip), SEEK_CUR) != 0) throw OSError(errno, path);
    }
    return y;
}

}  // namespace qh7::media

// ---- what the doors compute around the container --------------------------------------------

namespace qh7::media {

void require_fdim(const Index& idx, const char* what) {
    if (idx.dim != FDIM)
        throw ValueError(std::string(what) + ": the container's feature dimension is " + std::to_string(idx.dim) +
                         ", not 64");
}

// Example: count 1 gives "holds 1 frame (0 to 0)". Count 0 gives "holds 0 frames" with no range.
std::string out_of_range(const std::string& label, size_t count) {
    return "frame " + label + " is out of range: the archive holds " + std::to_string(count) +
           (count == 1 ? " frame" : " frames") + (count ? " (0 to " + std::to_string(count - 1) + ")" : "");
}

Summary summary(const Index& idx) {
    Summary s;
    s.frames = idx.count;
    s.fps = double(idx.fps);
    s.bytes = idx.size;
    if (idx.count == 0) return s;
    Record first = idx.rec(0), last = idx.rec(idx.count - 1);
    double d = double(last.t) - double(first.t);
    s.empty = false;
    // Rounds the duration to two decimals by formatting and parsing it back. Infinite or NaN
    // durations are kept as they are.
    s.duration_s = std::isfinite(d) ? std::strtod(fmt::fixed(d, 2).c_str(), nullptr) : d;
    // Resolution is taken from the first frame only, written as width x height.
    s.resolution = std::to_string(first.W) + "x" + std::to_string(first.H);
    return s;
}

// Uses the reference frame's own features as the query and leaves the frame out of the result. ref
// must be below count.
std::vector<std::pair<size_t, double>> similar(const Index& idx, size_t ref, int64_t k) {
    Record r = idx.rec(ref);
    std::vector<float> q(r.nfeat);
    for (size_t j = 0; j < r.nfeat; ++j) q[j] = r.feat_at(j);
    return rank(idx, q.data(), q.size(), ref, k);
}

// Compares hex forms of the freshly computed and stored digests.
std::string checked_packet(Reader& src, size_t pos, const std::string& label) {
    Record r = src.index().rec(pos);
    std::string pkt = src.packet(r);
    if (sha256_hex(pkt) != hex(r.sha)) throw ValueError("frame " + label + " integrity check failed");
    return pkt;
}

std::pair<std::string, std::string> get_checked(Reader& src, size_t pos, const std::string& label) {
    std::string pkt = checked_packet(src, pos, label);
    src.close();
    // Reading the entry after close() works because the Index holds its table in memory.
    return {std::move(pkt), hex(src.index().rec(pos).sha)};
}

void save_packet(const std::string& out_file, std::string_view packet) {
    io::TempFile tmp(out_file);
    tmp.write(packet);
    tmp.commit(true);
}

// Builds one blank picture per distinct (H, W, C) through the callback and shares it among frames
// of that shape. Frames whose height or width is 0 are rejected.
std::map<size_t, std::string> blanks_for(const Index& idx, const std::set<size_t>& chosen, const BlankPicture& blank) {
    std::map<size_t, std::string> blanks;
    std::map<std::tuple<int, int, int>, std::string> made;
    for (size_t p : chosen) {
        Record r = idx.rec(p);
        if (r.H == 0 || r.W == 0)
            throw ValueError("redact: frame " + std::to_string(p) + " has no recorded picture shape (" +
                             std::to_string(r.H) + "x" + std::to_string(r.W) + ") to blank");
        auto key = std::make_tuple(int(r.H), int(r.W), int(r.C));
        auto f = made.find(key);
        if (f == made.end()) f = made.emplace(key, blank(r.H, r.W, r.C)).first;
        blanks.emplace(p, f->second);
    }
    return blanks;
}

// Same clamping as span_of, in 128-bit signed arithmetic with range flags. For example, ps 100,
// off 50, ln 20 and size 160 give pos 150 and n 10.
Span payload_span(i128 ps, bool ps_fits, i128 off, bool off_fits, i128 ln, bool ln_fits, i128 size) {
    if (!ps_fits || !off_fits || !ln_fits || ps < 0 || off < 0 || ln < 0)
        throw ValueError("payload position out of range");
    Span s;
    s.pos = ps + off;
    if (s.pos >= size) {
        s.pos = size;
        s.past_end = true;
        return s;
    }
    s.n = std::min(ln, size - s.pos);
    return s;
}

// Case-insensitive ".y4m" suffix; the digit must be a literal 4.
bool is_y4m(std::string_view path) {
    if (path.size() < 4) return false;
    std::string_view end = path.substr(path.size() - 4);
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    return end[0] == '.' && low(end[1]) == 'y' && end[2] == '4' && low(end[3]) == 'm';
}

// Examples: "a/b.tar.gz" gives ".gz". ".bashrc", "..x" and "dir.d/file" all give "".
std::string extension(std::string_view path) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < start) return "";
    // a name of leading dots only before this one ("..x" has none, ".x" neither)
    size_t i = start;
    while (i < dot && path[i] == '.') ++i;
    if (i == dot) return "";
    return std::string(path.substr(dot));
}

// Subtracts the mean of the 64 grey values, so a flat thumbnail of any brightness yields all
// zeros.
std::vector<uint16_t> thumb_feature(std::string_view px) {
    if (px.size() != 64) throw ValueError("thumbnail is not 8 x 8 grey");
    auto* s = reinterpret_cast<const unsigned char*>(px.data());
    float sum = 0;
    for (int j = 0; j < 64; ++j) sum += float(s[j]);
    float mean = sum / 64.0f;
    std::vector<uint16_t> f(64);
    for (int j = 0; j < 64; ++j) f[size_t(j)] = half_from_double(double(float(s[j]) - mean));
    return f;
}

// Averages C channels per pixel with truncating division, so (10, 20, 31) gives 20. C must be
// nonzero.
std::string grey_of(const unsigned char* p, size_t n, size_t C) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        unsigned s = 0;
        for (size_t c = 0; c < C; ++c) s += p[i * C + c];
        out[i] = char(s / C);
    }
    return out;
}

// Only the first 4096 bytes are read, cut after the first newline, since the rate lives on the
// header line.
double y4m_file_rate(const std::string& path) {
    std::string head = io::read_range(path, 0, 4096);
    size_t nl = head.find('\n');
    if (nl != std::string::npos) head.resize(nl + 1);
    return y4m_rate(head);
}

std::optional<double> stated_rate(const std::string& path) {
    double rate = y4m_file_rate(path);
    return rate > 0 ? std::optional<double>(rate) : std::nullopt;
}

// Keeps at most window frames started but not yet gathered. Each gather receives the next frame
// time, i / fps, in start order. For example, with window 2, starting the third frame gathers the
// first.
void encode_in_order(const EncodeSteps& steps, size_t window, double fps, const std::string& zero_fps) {
    size_t inflight = 0, i = 0;
    auto drain = [&](size_t keep) {
        while (inflight > keep) {
            --inflight;
            steps.gather(double(i++) / fps);
        }
    };
    while (true) {
        bool got;
        try {
            got = steps.take();
        } catch (...) {
            // Frames already started are gathered before the failure from take is rethrown.
            drain(0);  // an earlier frame's failure comes first
            throw;
        }
        if (!got) break;
        // Checked only once a frame exists, so an empty input with rate 0 succeeds.
        if (fps == 0.0) throw ZeroDivisionError(zero_fps);  // the first frame has no time
        steps.start();
        ++inflight;
        drain(window);
    }
    drain(0);
}

// Keeps frames 0, every, 2*every and so on; for example, every = 3 keeps frames 0, 3 and 6. It
// stops as soon as max_frames frames have been kept. A zero step is reported only once a frame has
// been read.
void pick_frames(const FrameSteps& steps, int64_t max_frames, int64_t every) {
    int64_t i = 0, kept = 0;
    while (steps.next()) {
        if (every == 0) throw ZeroDivisionError("integer modulo by zero");
        if (i % every == 0) {
            steps.keep();
            ++kept;
        }
        ++i;
        if (kept >= max_frames) break;
    }
}

}  // namespace qh7::media
