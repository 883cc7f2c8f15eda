// The queryable media container: frames or opaque packets behind a fixed-size index of
// offsets, times, shapes, per-packet SHA-256 digests and 64-value half-precision features.
//
// File layout (little-endian, no padding): "QH7VID01", header "<IBf" (frame count, feature
// dimension, fps), one entry per frame ("<QIfHHB" off/ln/t/H/W/C, 32-byte SHA-256, dim binary16
// values), the 32-byte SHA-256 of the payload region, then the packets back to back. `off` counts
// from the payload start, 49 + 181 * N for dimension 64.
//
// Everything here is plain C++: the reader, verification, the index queries, the verified writer
// shared by build, clip and redact, the binary16 conversions and the Y4M luma reader.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/sha256.hpp"
#include "common/varint.hpp"

namespace qh7::media {

inline constexpr std::string_view MAGIC{"QH7VID01", 8};
inline constexpr size_t HEADER_SIZE = 17;  // magic + "<IBf"
inline constexpr size_t REC_SIZE = 21;     // "<QIfHHB"
inline constexpr size_t FDIM = 64;
inline constexpr size_t SHA_SIZE = 32;

// IEEE 754 binary16 <-> wider floats; narrowing rounds to nearest, ties to even.
uint16_t half_from_double(double v);
float half_to_float(uint16_t h);

// One index entry as read. `sha` and `nfeat` are shorter than 32 and dim only for an entry cut
// by the end of the file (the last one read).
struct Record {
    uint64_t off = 0;
    uint32_t ln = 0;
    float t = 0;
    uint16_t H = 0, W = 0;
    uint8_t C = 0;
    std::string_view sha;
    const unsigned char* feat = nullptr;  // nfeat little-endian binary16 values
    size_t nfeat = 0;
    float feat_at(size_t j) const;
};

// The header, the raw index region and the global hash of one container, read without touching
// a packet. Records are decoded on demand from `raw` (their places are fixed), so opening costs
// one read whatever the frame count, and nothing is allocated beyond what the file holds.
class Index {
public:
    uint64_t size = 0;  // file size when opened
    uint32_t count = 0;
    uint8_t dim = 0;
    float fps = 0;
    std::string raw;    // entries followed by the global hash, as far as the file holds them
    std::string_view gh;
    uint64_t ps = 0;    // payload start: the position after the global hash (or the file end)

    size_t entry_size() const { return REC_SIZE + SHA_SIZE + 2 * size_t(dim); }
    Record rec(size_t k) const;
    // Reads and checks an open descriptor (positioned reads only). ValueError "not an QH-7 media
    // container" for a wrong magic; struct errors for a header or entry cut short.
    static Index read(int fd);
};

// A container opened for reading: the index plus the descriptor packets are read from.
class Reader {
public:
    explicit Reader(const std::string& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    const Index& index() const { return idx_; }
    // The packet as far as the file holds it (never reads or allocates beyond the file end).
    std::string packet(const Record& r) const;
    // Streams the packet through `global` and returns its own SHA-256 (memory: one chunk).
    std::string hash_packet(const Record& r, Sha256& global) const;
    // Bytes of the payload region read so far (packets fetched or hashed).
    uint64_t bytes_read() const { return read_; }
    void close();

private:
    int fd_ = -1;
    std::string path_;
    Index idx_;
    mutable uint64_t read_ = 0;
};

// Packs the pending entry for a file; all fields already range-checked by `check_*` below.
struct Pending {
    uint64_t off = 0;
    uint32_t ln = 0;
    float t = 0;
    uint16_t H = 0, W = 0;
    uint8_t C = 0;
    std::string sha;             // 32 bytes
    std::vector<uint16_t> feat;  // FDIM binary16 values
};

// Field checks with the messages of the interpreter's record packing (struct.error / OverflowError).
// `fits` false: the value did not even fit 128 bits.
uint16_t check_u16(i128 v, bool fits = true);
uint8_t check_u8(i128 v, bool fits = true);
uint32_t check_u32(i128 v, bool fits = true);
float check_f32(double v);

// Gathers packets and entries in memory, then writes the whole container in one pass to a
// temporary beside `out_path`, reads it back (every hash and every field) and renames it over
// `out_path`. Nothing is left behind on failure.
class Gatherer {
public:
    explicit Gatherer(double fps);
    // Appends one packet; `t` is the frame time in double precision.
    void add(std::string_view packet, double t, uint16_t H, uint16_t W, uint8_t C, std::vector<uint16_t> feat);
    // Like add, with the packet's digest already known.
    void add_hashed(std::string_view packet, std::string sha, double t, uint16_t H, uint16_t W, uint8_t C,
                    std::vector<uint16_t> feat);
    size_t count() const { return ents_.size(); }
    // Writes and returns the size of the file written.
    uint64_t write(const std::string& out_path);

private:
    float fps_;
    std::vector<Pending> ents_;
    std::string payload_;
    Sha256 global_;
};

// One opaque packet of build_payloads: packet `i`, at time i / fps, of the shape given (each
// dimension checked as the record packing checks it; `fits` false past 128 bits) with the first 64 of
// the float64 feature values in `feat` (native order) narrowed to binary16, none when not given.
// ZeroDivisionError `zero_fps` for a zero rate.
struct PayloadShape {
    i128 H = 0, W = 0, C = 1;
    bool fh = true, fw = true, fc = true;
};
void add_payload(Gatherer& g, std::string_view packet, size_t i, double fps, const std::string& zero_fps,
                 const PayloadShape& shape, std::optional<std::string_view> feat);

// Every record's features in one single-precision run, and each record's [begin, end) in it.
struct FeatureRun {
    std::vector<float> all;
    std::vector<std::pair<size_t, size_t>> spans;
};
FeatureRun feature_run(const Index& idx);

// verify: (ok, first frame whose packet fails its hash).
std::pair<bool, std::optional<size_t>> verify(const std::string& path);

// Feature distance: single-precision difference and norm, widened. ValueError on unequal lengths.
float distance(const Record& a, const float* b, size_t nb);
std::vector<size_t> query_time(const Index& idx, double t0, double t1);
// Ranked (position, distance) pairs, ascending distance, ties in ascending position; `skip` is
// excluded. `k` < 0 gives none.
std::vector<std::pair<size_t, double>> rank(const Index& idx, const float* q, size_t nq,
                                            std::optional<size_t> skip, int64_t k);
// The later frame of every step whose change exceeds z standard deviations.
std::vector<size_t> step_outliers(const Index& idx, double z);

// Packets of `clip`/`redact`, read from the source and checked against their stored digests;
// ValueError "frame <label> integrity check failed" on a mismatch.
struct Pick {
    size_t pos;
    std::string label;  // the position as the caller wrote it
};
uint64_t clip(Reader& src, const std::vector<Pick>& picks, const std::string& out_path);
// `blanks`: the black-frame packet of every chosen position. Returns the size written.
uint64_t redact(Reader& src, const std::map<size_t, std::string>& blanks, const std::string& out_path);

// Y4M luma frames: at most max_frames, each W*H bytes.
struct Y4M {
    uint64_t W = 0, H = 0;
    double fps = 0;  // the header's frame rate F<num>:<den>; 0 when it gives none
    std::vector<std::string> frames;
};
// The frame rate of a Y4M header line (the parameter F<num>:<den>), 0 when it has none or
// a zero part.
double y4m_rate(std::string_view header);
Y4M read_y4m(const std::string& path, int64_t max_frames, uint64_t ceiling);

// ---- what the doors compute around the container --------------------------------------------

// Where the payload of a container of `frames` entries of dimension 64 starts.
inline uint64_t payload_start(uint64_t frames) { return HEADER_SIZE + SHA_SIZE + (REC_SIZE + SHA_SIZE + 2 * FDIM) * frames; }

// ValueError "<what>: the container's feature dimension is <d>, not 64" for another dimension.
void require_fdim(const Index& idx, const char* what);

// The IndexError text of a frame position past either end (`label` as the caller wrote it).
std::string out_of_range(const std::string& label, size_t count);

// The summary `info` gives: duration rounded to two decimals, resolution "WxH" of the first
// frame ("-" and a duration of integer 0 for an empty container).
struct Summary {
    uint32_t frames = 0;
    double fps = 0;
    bool empty = true;
    double duration_s = 0;
    std::string resolution = "-";
    uint64_t bytes = 0;
};
Summary summary(const Index& idx);

// The frames nearest to frame `ref` by feature, itself excluded; `k` < 0 gives none.
std::vector<std::pair<size_t, double>> similar(const Index& idx, size_t ref, int64_t k);

// The packet of frame `pos` checked against its stored digest: ValueError "frame <label>
// integrity check failed" on a mismatch. The reader stays open.
std::string checked_packet(Reader& src, size_t pos, const std::string& label);
// The packet of frame `pos` checked against its stored digest (ValueError "frame <label>
// integrity check failed"); the reader is closed once it is read. Returns the packet and its
// hex digest.
std::pair<std::string, std::string> get_checked(Reader& src, size_t pos, const std::string& label);
// A checked packet written to its own file, durably and whole or not at all.
void save_packet(const std::string& out_file, std::string_view packet);

// The black-frame packet of every chosen frame, one picture made per distinct (H, W, C) by
// `blank`; ValueError "redact: frame <i> has no recorded picture shape (HxW) to blank" for a frame
// of no recorded shape.
using BlankPicture = std::function<std::string(uint16_t H, uint16_t W, uint8_t C)>;
std::map<size_t, std::string> blanks_for(const Index& idx, const std::set<size_t>& chosen, const BlankPicture& blank);

// Where `_payload` reads: the payload start, the entry's offset and length (integers of any
// size; `fits` false beyond 128 bits) against the file size. ValueError "payload position out
// of range" for a negative or oversized field; n = 0 when the packet starts at or past the end.
struct Span {
    i128 pos = 0, n = 0;
    bool past_end = false;
};
Span payload_span(i128 ps, bool ps_fits, i128 off, bool off_fits, i128 ln, bool ln_fits, i128 size);

// Whether a path names a YUV4MPEG2 stream: it ends in ".y4m", in any case.
bool is_y4m(std::string_view path);
// The extension of a path as the interpreter's os.path.splitext gives it: from the last dot of
// the last component, unless that component is only dots before it.
std::string extension(std::string_view path);

// The 64 binary16 features of an 8 x 8 grey thumbnail (`px` its 64 samples): each sample less
// the single-precision mean. ValueError "thumbnail is not 8 x 8 grey" for another size.
std::vector<uint16_t> thumb_feature(std::string_view px);
// The grey picture of n pixels of C 8-bit channels each: the channel mean rounded down.
std::string grey_of(const unsigned char* p, size_t n, size_t C);

// The frame rate a Y4M file's first header line (at most 4096 bytes) gives, 0 when none.
double y4m_file_rate(const std::string& path);
// The frame rate a build of a Y4M file's frames takes: the one its header states; none when it
// states none (the build's default then).
std::optional<double> stated_rate(const std::string& path);

// Build's order: frames are taken and checked one by one, up to `window` of them are being
// encoded at once, and they are gathered in the order taken, frame i at time i / fps. A frame
// that fails to be taken is raised only once every frame before it has been gathered (an
// earlier failure comes first); nothing is written by either failure.
struct EncodeSteps {
    std::function<bool()> take;                // takes and checks the next frame; false at the end
    std::function<void()> start;               // starts encoding the frame taken last
    std::function<void(double t)> gather;      // gathers the oldest frame started
};
// `zero_fps` is the text of the division error a zero rate raises once a frame is taken.
void encode_in_order(const EncodeSteps& steps, size_t window, double fps, const std::string& zero_fps);

// Which decoded frames a video source keeps: every `every`-th, until `max_frames` are kept.
// ZeroDivisionError "integer modulo by zero" for every = 0 once a frame is there.
struct FrameSteps {
    std::function<bool()> next;  // decodes the next frame; false at the end
    std::function<void()> keep;  // keeps the frame decoded last
};
void pick_frames(const FrameSteps& steps, int64_t max_frames, int64_t every);

}  // namespace qh7::media
