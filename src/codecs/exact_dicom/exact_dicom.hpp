// DICOM codec: byte-level work around the pixel data. The reversible transforms of a pixel
// region (horizontal and vertical sample deltas, byte planes) and their inverses, the scoring
// of the candidates, the meta record of a split stream set and its reader.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qh7::dicom {

inline constexpr int T_RAW = 0, T_HDELTA = 1, T_VDELTA = 2, T_BYTEPLANE = 3, T_IMG_J2K = 10, T_IMG_JLS = 11;
inline constexpr int DC_BYTELEVEL = 0, DC_IMAGE = 1;

// The sample view of a region: 16-bit little-endian samples for bits 16, bytes otherwise, in
// view rows of w = cols * samples samples. False when there is none (w 0, a partial sample,
// a partial row).
bool has_view(size_t region_len, uint64_t cols, uint64_t samples, uint64_t bits);

// The byte-level candidates in scoring order: T_RAW alone without transforms, else T_RAW and the
// two deltas, and the byte planes too for 16-bit samples.
inline constexpr std::array<int, 4> CANDIDATES = {T_RAW, T_HDELTA, T_VDELTA, T_BYTEPLANE};
inline size_t candidate_count(bool transforms, uint64_t bits) { return !transforms ? 1 : bits == 16 ? 4 : 3; }

// The payload of transform `tid` (T_HDELTA, T_VDELTA, T_BYTEPLANE) over a region that has a view.
std::string transform(int tid, std::string_view region, uint64_t cols, uint64_t samples, uint64_t bits);

// The region from which `tid` computed `payload` (any tid other than 0, 1, 3 is undone as the
// vertical delta). Throws ValueError "dicom: pixel size mismatch" when the payload has no view.
std::string untransform(int tid, std::string_view payload, uint64_t cols, uint64_t samples, uint64_t bits);

// Number of non-overlapping occurrences of `needle` in `hay` (stops counting at 2) and the
// offset of the first.
size_t occurrences(std::string_view hay, std::string_view needle, size_t& first);

struct Choice {
    int tid = T_RAW;
    std::string payload;  // empty for T_RAW: the region itself
    uint64_t size = 0;    // .xz size at preset 6
    std::string body;     // that .xz stream (empty when nothing was scored)
};
// Scores T_RAW and, when `transforms` is set, the three transforms (T_BYTEPLANE only for bits
// 16) by their .xz size at preset 6, side by side on up to `workers` threads; the smallest
// wins, ties to the earlier in the order T_RAW, T_HDELTA, T_VDELTA, T_BYTEPLANE. A candidate
// is scored only as far as it can still win: its encoder is given up once its output passes
// the length of one scored to its end (with fewer workers than candidates the likely winner,
// by a quick guess, goes first). With T_RAW alone and `need_size` unset nothing is scored
// (size 0): the pick is T_RAW whatever its size.
Choice best_bytelevel(std::string_view region, bool transforms, uint64_t cols, uint64_t samples, uint64_t bits,
                      unsigned workers, bool need_size = true);

// The mode 1 meta record.
std::string meta_record(int tid, int dc, unsigned __int128 rows, unsigned __int128 cols, unsigned __int128 samples,
                        unsigned __int128 bits, std::string_view pad);

struct Meta {
    int tid = 0, dc = 0;
    unsigned __int128 rows = 0, cols = 0, samples = 0, bits = 0;
    std::string_view pad;
};
// Reads a mode 1 record (first byte 1): IndexError below three bytes, the varint reader's
// errors, the pad cut at the end of the record.
Meta read_meta(std::string_view meta);

// Checks a byte-level payload against the geometry (ValueError "dicom: pixel size mismatch")
// and undoes its transform.
std::string region_of(const Meta& m, std::string_view pix);

// ---- the encode's plan ------------------------------------------------------------------------
// The data set's geometry as the encode reads it: an attribute zero or absent takes its default.
struct Geometry {
    bool compressed = true;  // an encapsulated transfer syntax (or one that cannot be read)
    unsigned __int128 rows = 0, cols = 0, samples = 1, bits = 8;
    bool has_samples = false;  // SamplesPerPixel present and not zero
};
// The geometry from the data set's attributes: `attr(name)` asked for Rows, Columns,
// SamplesPerPixel and BitsAllocated in that order, none for one that is absent (the default then).
Geometry geometry_of(bool compressed, const std::function<std::optional<unsigned __int128>(const char* name)>& attr);
struct ImageCode {
    int tid = T_IMG_J2K;
    std::string codestream;
};
// The libraries the encode needs and does not hold itself (the DICOM reader, the array library,
// the image codecs), asked in this order and only as far as the file needs them.
struct Libraries {
    // Whether the array library is there.
    std::function<bool()> numpy_present;
    // Reads the file's data set: true with its PixelData bytes, or false with the name of the
    // error that stopped the read.
    std::function<bool(std::string& pixel_data, std::string& failure)> read;
    // The geometry of the data set read.
    std::function<Geometry()> geometry;
    // Whether the image codestreams take part (the codec's setting, read where it matters).
    std::function<bool()> image_codecs;
    // The smaller exact image codestream of the region, when the array library and an image codec
    // make one.
    std::function<std::optional<ImageCode>(std::string_view region, const Geometry& g)> image;
};
struct Plan {
    enum Mode { VERBATIM, ENCAPSULATED, NATIVE } mode = VERBATIM;
    std::string reason;        // VERBATIM: why the file is kept whole
    std::string_view pre, suf;  // the file before and after the pixel data
    std::string pixel_data;    // the data set's PixelData
    Geometry g;
    int tid = T_RAW, dc = DC_BYTELEVEL;
    std::string pad;       // NATIVE: the pixel data past one frame
    std::string pix;       // NATIVE: the pixel stream (the region, a transform's payload or a codestream)
    std::string body;      // NATIVE, byte level: pix as .xz at preset 6 when the scoring made it

    // The split set's meta record (ENCAPSULATED: the raw pixel data, no pad).
    std::string meta() const { return meta_record(tid, dc, g.rows, g.cols, g.samples, g.bits, pad); }
    // Whether the container stores "pix" as it is (the pixel data of an encapsulated file, an
    // image codestream) instead of compressing it again.
    bool store_pix() const { return mode == ENCAPSULATED || dc == DC_IMAGE; }
    // The encode's stats: its mode, and why a file stays verbatim or how a native one is split.
    std::vector<std::pair<const char*, std::variant<std::string, uint64_t>>> stats() const;
};
// The split of a file (null: the input is no byte buffer, which the reader refuses itself): a file
// without the "DICM" mark after its preamble, one the reader refuses, one whose pixel data is empty
// or not found exactly once stays verbatim; an encapsulated one is split around its pixel data; a
// native one also takes the best of the byte-level transforms (where the array library is there
// and the region is one whole frame) and, where the image codecs take part, of the image
// codestreams; the scoring runs on up to `workers` threads.
Plan plan_encode(const std::string_view* file, unsigned workers, const Libraries& libs);

// While one lives, a BLAS library loaded meanwhile starts one thread only
// (OPENBLAS_NUM_THREADS=1), unless the environment chose a thread count (OPENBLAS_NUM_THREADS,
// GOTO_NUM_THREADS or OMP_NUM_THREADS) or the library is `loaded` already. The variable is gone
// again once it goes, so nothing started later sees it.
class OneBlasThread {
public:
    explicit OneBlasThread(bool loaded);
    ~OneBlasThread();
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;

private:
    bool on_ = false;
};

// Whether the image codestreams take part by default: QH7_DICOM_IMAGE_CODECS set and not empty.
bool image_codecs_default();

// The decoded file from its parts, refused past `ceiling` bytes ("dicom: decoded size exceeds ceiling").
std::string assemble(std::string_view pre, std::string_view region, std::string_view pad, std::string_view suf,
                     uint64_t ceiling);

// ---- the decode ----------------------------------------------------------------------------------
// What a decode needs from its caller: the stream set's streams by name (each viewed for the
// length of the decode; a missing one fails as the caller's lookup does), the decode ceiling,
// whether the array library is there, and the "pix" stream's image codestream decoded back to
// its samples.
struct DecodeSteps {
    std::function<std::string_view(const char* name)> stream;
    std::function<uint64_t()> ceiling;
    std::function<bool()> numpy_present;
    std::function<std::string(const Meta& m)> image;
};
// The file a stream set stands for, its streams asked for in the order the layout needs them.
// A verbatim set ("meta" mode 0) is its "raw" stream as it is: true with `verbatim` viewing it.
// Otherwise (mode 1) `out` is rebuilt from the prefix, the pixel region, the pad and the suffix.
// ValueError "dicom: bad meta mode", "dicom: numpy required to decode delta/byteplane
// transform", "dicom: decoded size exceeds ceiling".
bool decode(const DecodeSteps& s, std::string& out, std::string_view& verbatim);

}  // namespace qh7::dicom
