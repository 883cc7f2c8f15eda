// The lossless frame-sequence engine: gradient and block-motion predictors, the QH7V container
// and the luma reader of YUV4MPEG2 files.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::video {

inline constexpr char MAGIC[] = "QH7V";
inline constexpr int VERSION = 1;
inline constexpr int M_RAW = 0, M_INTRA = 1, M_INTER = 2;
inline constexpr int64_t BLOCK = 16, SEARCH = 4;

using Plane = std::vector<int64_t>;  // H x W samples, row-major

Plane grad_fwd(const int64_t* x, size_t h, size_t w);
Plane grad_inv(const int64_t* r, size_t h, size_t w);
void grad_inv_into(const int64_t* r, size_t h, size_t w, int64_t* out);

struct Motion {
    Plane pred;
    std::vector<int64_t> mvs;  // dy, dx per grid block in raster order
};
// IndexError for a frame smaller than one block; ZeroDivisionError for block 0.
Motion motion_predict(const int64_t* cur, const int64_t* prev, size_t h, size_t w, int64_t block = BLOCK,
                      int64_t search = SEARCH);
// IndexError when mvs holds fewer than 2 values per block; ValueError for a vector whose source
// block leaves prev.
Plane motion_reconstruct(const int64_t* prev, size_t h, size_t w, const int64_t* mvs, size_t nmv,
                         const int64_t* residual, int64_t block = BLOCK);
// The same into `out` (h x w samples, not prev).
void motion_reconstruct_into(const int64_t* prev, size_t h, size_t w, const int64_t* mvs, size_t nmv,
                             const int64_t* residual, int64_t block, int64_t* out);

// A frame held at the width of its samples; the codec widens it to 64 bits a frame at a time.
enum class Kind : uint8_t { U8, I8, U16, I16, U32, I32, I64 };
struct FrameView {
    const void* data = nullptr;
    Kind kind = Kind::I64;
};
// The n samples of f as signed 64-bit values.
void widen(const FrameView& f, size_t n, int64_t* out);
// Whether the n samples of f equal v.
bool same_samples(const FrameView& f, size_t n, const int64_t* v);
// A frame of its own in the narrowest kind that holds every sample.
struct NarrowFrame {
    std::vector<uint64_t> store;  // 8-byte aligned room for the samples
    Kind kind = Kind::U8;
    FrameView view() const { return {store.data(), kind}; }
};
NarrowFrame narrow(const int64_t* v, size_t n);
// A frame of n samples of kind k, left for the caller to fill through data().
NarrowFrame narrow_frame(Kind k, size_t n);

// Frames all h x w. The frames are coded side by side on up to `workers` threads, a group at a
// time; the back-end trials of the residual stream run one after another, only the smallest
// output so far kept. Streams longer than max_stream are refused.
std::string encode_frames(const std::vector<FrameView>& frames, size_t h, size_t w, uint64_t max_stream,
                          unsigned workers);
std::string encode_frames(const std::vector<const int64_t*>& frames, size_t h, size_t w, uint64_t max_stream,
                          unsigned workers);

// Where decoded frames go: frame(i) gives room for the h x w samples of frame i, asked in order
// once the header is read; frame i - 1 must still hold its samples while frame i is decoded
// (the inter predictor reads it), older ones are not read again.
struct Header;
struct FrameSink {
    // Called once the header has passed its checks, before the first frame.
    virtual void begin(const Header&) {}
    virtual int64_t* frame(uint32_t i, size_t samples) = 0;
    virtual ~FrameSink() = default;
};
struct Header {
    uint32_t n = 0, h = 0, w = 0;
};
// Decodes into the sink and checks the digest; a container of no frame is refused (no encoder
// writes one). The output (n x h x w samples of 8 bytes) and the decoder's one-frame scratch
// count against max_out before anything is allocated, and so do the varint streams.
Header decode_frames(std::string_view blob, bool check_magic, uint64_t max_stream, uint64_t max_out, FrameSink& sink);

// Every frame kept, as planes of its own.
struct Decoded : Header {
    std::vector<Plane> frames;
};
Decoded decode_frames(std::string_view blob, bool check_magic, uint64_t max_stream, uint64_t max_out);

// SHA-256 over the low 32 bits of every sample, little-endian, frames in order.
std::string frames_digest(const std::vector<FrameView>& frames, size_t samples_per_frame);

struct Y4M {
    size_t h = 0, w = 0;
    std::vector<NarrowFrame> frames;
};
// Luma planes of a YUV4MPEG2 file (8-bit, or 16-bit little-endian samples for pN / monoN), held
// at 8 or 16 bits.
Y4M read_y4m(const std::string& path);

// ---- what the command line and the checks do with whole sequences ---------------------------

// Frame shapes for the encoder: IndexError "list index out of range" for none, ValueError
// "frame i has shape (h, w), the first (h0, w0)" for the first frame of another shape.
struct Dims {
    size_t h = 0, w = 0;
};
void check_shapes(const std::vector<Dims>& shapes);
// ValueError "frames of different shapes: (h, w) and (h, w)" unless a and b agree.
void same_shape(Dims a, Dims b);

// Two planes in turn: the frame being decoded and the one before it (nothing else is kept).
struct CheckSink : FrameSink {
    Plane planes[2];
    int64_t* frame(uint32_t i, size_t samples) override;
};

// The limits a decode runs under.
struct Limits {
    bool check_magic = true;
    uint64_t max_stream = 0, max_out = 0;
};

// Encodes and proves the result before anyone writes it: every frame decoded back and compared
// in all 64 bits as it comes; ValueError "qh7_video: reconstruction mismatch, refusing to write
// the container" otherwise. IndexError "list index out of range" for no frame.
struct Compressed {
    std::string blob;
    Header header;
    size_t motion = 0;  // frames coded by motion compensation
};
Compressed compress_checked(const std::vector<FrameView>& frames, size_t h, size_t w, const Limits& lim,
                            unsigned workers);
// The frames of a container coded by motion compensation.
size_t motion_frames(std::string_view blob, uint32_t n);

// Decodes and checks the digest, keeping nothing.
Header verify(std::string_view blob, const Limits& lim);

// Whether every sample lies in 0..255 (a decoded sequence then stays 8-bit).
bool fits_u8(const int64_t* v, size_t n);

// The command line's result lines.
std::string shape_text(const Header& d);  // "(h, w)"
std::string compress_line(const std::string& out, const Compressed& c, size_t samples);
std::string decompress_line(const std::string& out, const Header& d);
std::string verify_line(const Header& d);
// The number of words an operation takes with its own name (0 for no known operation).
size_t words_of(std::string_view op);
// The file a decompressed sequence is written to: the name given, with ".npy" added unless it
// ends so.
std::string npy_name(const std::string& out);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace qh7::video
