// Zstandard through libzstd.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qh7::zstd {

// One frame with the content size in its header.
std::string compress(std::string_view data, int level);

// A compression context kept from one frame to the next (its tables allocated once): each call
// gives exactly what compress() gives for the same data and level.
class Compressor {
public:
    Compressor();
    std::string compress(std::string_view data, int level);
    // The same frame with a content checksum after it (the frame header says so), which
    // every decoder checks: damage inside the frame fails the decode instead of changing it.
    // With `cancel`, the compress is given up (qh7::GivenUp, common/cancel.hpp) once the flag is
    // raised: looked at before it starts and between the 64 KiB pieces of a longer input.
    std::string compress_checked(std::string_view data, int level, const std::atomic<bool>* cancel = nullptr);

private:
    struct Free {
        void operator()(void* cctx) const;
    };
    std::unique_ptr<void, Free> cctx_;
};

// Decodes every frame of `data`; the last one must be complete. Returns false on a damaged
// or cut body; *over_limit is set (and false returned) when the output would exceed `limit`.
bool decompress(std::string_view data, uint64_t limit, std::string& out, bool* over_limit);

enum class Status {
    Ok,           // the first frame is complete; `used` input bytes belong to it
    Cut,          // the data ends before the frame does (empty data included)
    Damaged,      // not a zstd frame, or corrupt (`message`: the library's words)
    OverCeiling,  // the frame declares or decodes to more than the ceiling
    NoMemory,     // the decoder or the output could not get memory
};
struct FirstResult {
    Status status;
    size_t used;          // Ok: input bytes up to the end of the first frame
    std::string message;  // Cut, Damaged, NoMemory: what went wrong
};

// Decodes the first zstd frame of `data` (skippable frames before it are passed over) and
// appends its bytes to `out`; bytes after that frame are ignored. A frame whose header
// declares more than `ceiling` bytes fails at once; otherwise output grows in bounded steps
// from what is really decoded (the declared size never sizes an allocation) and one byte
// past `ceiling` makes the result OverCeiling. Frames needing a window beyond the library's
// default limit (128 MiB) are Damaged. Throws nothing for bad data; on any status but Ok,
// `out` holds a prefix that callers should drop.
FirstResult decode_first(std::string_view data, uint64_t ceiling, std::string& out);

// The same decode with the output handed to `sink` in pieces of at most 1 MiB as it comes,
// so that memory stays one piece whatever the frame holds. A declared size above `ceiling`
// fails before anything is decoded; one byte past `ceiling` ends the decode with OverCeiling
// (the sink has then seen `ceiling` bytes, which callers drop). What the sink throws passes
// through.
FirstResult decode_first_to(std::string_view data, uint64_t ceiling,
                            const std::function<void(std::string_view)>& sink);

}  // namespace qh7::zstd
