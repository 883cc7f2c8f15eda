// The pipeline's reading of its input and its bounded-memory policy, without Python: whole-line
// chunks of a file or spooled input, the checks on a file's size and lines that choose a road,
// and the encoders sized to the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "common/sha256.hpp"
#include "common/spool.hpp"
#include "common/varint.hpp"

namespace qh7::pl {

// The defaults of the module's tunables of its input (each read from the module's attribute of
// that name, which a caller may replace).
// `compress auto` streams an input whose size times this exceeds the available memory
// (_IN_MEMORY_FACTOR).
inline constexpr unsigned IN_MEMORY_FACTOR = 32;
// The command line compresses an input that is no regular file from a spooled copy when it
// ends within this many bytes, and streams a longer one (_SPOOL_LIMIT).
inline constexpr uint64_t SPOOL_LIMIT = 33554432;
// A chunk of such a stream ends, at the latest, at the last line end within its first this
// many bytes (or there, when none is): an input without line ends (a device) is still taken
// a bounded piece at a time (_SPOOL_CHUNK_BYTES).
inline constexpr uint64_t SPOOL_CHUNK_BYTES = 67108864;
// Where the RAW candidate is only measured (it cannot be written), the least block it is
// measured in: an input of at most this many bytes is measured exactly (_RAW_MEASURE_BLOCK).
inline constexpr uint64_t RAW_MEASURE_BLOCK = uint64_t(8) << 20;
// From an input of this many bytes on, its RAW candidate is made after the structured one
// (_RAW_WAIT_FROM): one xz -9 encoder over the whole input holds about ten times it, so beside the
// encoders of the packed streams the peak would be twice that. After it, the encoder runs against
// the structured length from its start.
inline constexpr uint64_t RAW_WAIT_FROM = uint64_t(15) << 20;

// Whole lines of a file (opened on the first request, closed at the end and when dropped) or of
// a spooled input, `chunk_lines` of them a chunk (0 counts as 1); with `max_bytes` a chunk is also
// cut at the last line end within that many bytes (or at that many bytes when it holds none).
class LineChunker {
public:
    LineChunker(std::string path, uint64_t chunk_lines) : path_(std::move(path)), chunk_lines_(chunk_lines) {}
    LineChunker(std::shared_ptr<qh7spool::InputSpool> spool, uint64_t chunk_lines, size_t max_bytes);
    ~LineChunker() { close(); }
    LineChunker(const LineChunker&) = delete;
    LineChunker& operator=(const LineChunker&) = delete;
    // The next chunk, or false at the end. OSError for a file that does not open, is a
    // directory or does not read.
    bool next(std::string& chunk);
    void close();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    uint64_t chunk_lines_ = 0;
    std::shared_ptr<qh7spool::InputSpool> spool_;
    size_t max_bytes_ = 0;  // 0: a chunk is cut by lines alone
    bool opened_ = false, eof_ = false;
    int fd_ = -1;
    std::string buf_;  // bytes read and not yet handed out
};

// The input read again beside its reconstruction: each decoded piece is compared with the file's
// next bytes and hashed, so that neither the input nor its reconstruction is held whole.
class InputCheck {
public:
    // OSError when the file does not open.
    explicit InputCheck(std::string path);
    ~InputCheck();
    InputCheck(const InputCheck&) = delete;
    InputCheck& operator=(const InputCheck&) = delete;
    // The next decoded piece; once one differs the rest are not read.
    void feed(std::string_view piece);
    // Whether the pieces were the file byte for byte, and the whole of it.
    bool finish();
    // The digest of the pieces fed while they matched.
    std::string digest() { return sha_.digest_bytes(); }

private:
    size_t read_exact(size_t want);
    std::string path_;
    int fd_ = -1;
    bool same_ = true;
    std::string buf_;
    qh7::Sha256 sha_;
};

// Whether the file at `path` holds exactly `data`, read a piece at a time (no second copy).
bool file_holds(const std::string& path, std::string_view data);

// The size of the regular file at `path`, or -1 when it is none.
long long regular_size(const std::string& path);

// Device and inode of a file.
struct FileId {
    uint64_t dev = 0, ino = 0;
    bool operator==(const FileId&) const = default;
};
// Of the file at `path`, and of the open descriptor `fd` (none where it cannot be had).
std::optional<FileId> file_id(const std::string& path);
std::optional<FileId> file_id(int fd);

// Whether the regular file at `path` holds at most `chunk_lines` lines (0 counts as 1; an
// unended last line counts).
bool fits_one_chunk(const std::string& path, uint64_t chunk_lines);

// Whether the regular file at `path` times `factor` exceeds the memory the machine can give
// (false where either is not known).
bool too_large_to_hold(const std::string& path, qh7::u128 factor);

// The memory the machine can give without swapping, in bytes (MemAvailable), or 0 when unknown.
uint64_t available_memory();

// What the encoders of a compress of an input of `size` bytes may hold (see sizing_for).
struct Sizing {
    bool map_large_blocks = false;  // blocks of a MiB or more mapped on their own
    uint64_t encoder_budget = 0;    // 0: unbounded
    uint64_t workers = 0;           // the encode workers to set, 0: as they are
};
// The in-memory road (`streamed` false) or the streaming road's sizing of an input: `raw_wait_from`
// is the size from which the RAW candidate waits for the structured one, `workers_given` whether
// the encode workers were set by the user, `hardware` the machine's workers.
Sizing sizing_for(uint64_t size, bool streamed, uint64_t raw_wait_from, bool workers_given, unsigned hardware);

// sizing_for() of an input of `size` bytes applied to this process: large blocks mapped on their
// own, the encoders' budget set, and the encode workers set in QH7_ENCODE_WORKERS where the user
// set none. Returns whether it set the workers.
bool apply_sizing(uint64_t size, bool streamed, uint64_t raw_wait_from);
// The encoders' budget lifted, and the workers unset where apply_sizing set them.
void unsize(bool workers_set);

}  // namespace qh7::pl
