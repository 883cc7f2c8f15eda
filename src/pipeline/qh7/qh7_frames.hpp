// The framed streaming file's restore, without Python: the frame table, and the frames decoded
// and written strictly in order, inline or on a pool of workers. What decodes a frame's stream
// set (a codec object, a codec's C++ decoder) is handed in as a FrameCodec.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "qh7.hpp"

namespace qh7::pl {

// The frames' places from `pos` on (each frame's bytes: its kind byte, 1 a raw frame whose next
// byte is its back-end, 0 a packed stream set). A length that is zero or runs past the end, or
// a raw frame too short to hold its back-end byte, ends the table: its failure is kept in `end`
// and the frame is not listed.
std::vector<std::string_view> frame_table(std::string_view v, size_t pos, std::exception_ptr& end);

// Bytes another owns (a decoder's output object): `bytes` stays valid while `owner` lives.
struct Held {
    std::string_view bytes;
    std::shared_ptr<const void> owner;
};

// What decodes the stream sets of a framed file's frames.
class FrameCodec {
public:
    static constexpr unsigned CALLER = ~0u;  // the calling thread's codec
    virtual ~FrameCodec() = default;
    // Whether frames are decoded whole on the workers, each with a codec of its own (the decoder
    // keeps nothing from one frame to the next).
    virtual bool apart() const = 0;
    // The workers' codecs are made, `threads` of them, before any worker starts (apart only).
    // True when they decode in C++ (decode_native).
    virtual bool make_workers(unsigned threads) = 0;
    // A stream set (the entries' names, the decoded bodies, which it may let go) decoded by
    // worker `w`'s codec, or the calling thread's (CALLER). Called without any lock held.
    virtual Held decode(const std::vector<PackedEntry>& entries, std::vector<std::string>& bodies, unsigned w) = 0;
    // The same through the codec's C++ decoder: the output goes to `sink` piece by piece in
    // order; returns 0, or the error's kind (1 ValueError, 2 MemoryError, 3 RuntimeError) with
    // its message in `error`. Nothing may be thrown.
    virtual int decode_native(const std::vector<PackedEntry>& entries, const std::vector<std::string>& bodies,
                              unsigned workers, void* ctx, void (*sink)(void* ctx, std::string&& piece),
                              std::string& error) noexcept {
        (void)entries, (void)bodies, (void)workers, (void)ctx, (void)sink;
        error = "no native decoder";
        return 3;
    }
};

// The bodies of a stream set in the order a decoder names its streams (`count` names): each the
// body of the entry of that name (the last one of it), empty where no entry has it.
std::vector<std::string_view> bodies_by_name(const std::vector<PackedEntry>& entries,
                                             const std::vector<std::string>& bodies, const char* const* names,
                                             size_t count);

// The frames from `pos` decoded on a pool of `pool` threads and written (and hashed) strictly in
// order. A free worker takes the work of the earliest frame that has any, the largest body first;
// a frame is taken up only while fewer than `pool` frames are decoded and not yet written, so
// memory stays a few chunks. Every failure surfaces at its own frame, after the frames before it
// were written. Bodies decode under `ceiling`.
void decode_frames(std::string_view v, size_t pos, FrameCodec& codec, uint64_t ceiling, unsigned pool,
                   qh7::io::TempFile& tf, qh7::Sha256& sha);

// The frames decoded in order on the calling thread, by the two functions given (a raw frame's
// body and back-end byte; a frame's packed stream set), each written as it is decoded.
void decode_frames_inline(std::string_view v, size_t pos, const std::function<Held(std::string_view, uint8_t)>& raw,
                          const std::function<Held(std::string_view)>& set, qh7::io::TempFile& tf,
                          qh7::Sha256& sha);

// ---- the writing side ----

// One chunk's frame, its length first: a raw frame (kind 1, the back-end byte, the RAW body) where
// the RAW body is whole and shorter than the packed set by more than a byte, else the packed set
// (kind 0). `is_raw` tells which.
std::string frame_of(std::string_view packed, std::string_view raw, bool raw_whole, uint8_t backend, bool& is_raw);

// A chunk's packed stream set and RAW body, made by the module's own back-ends.
struct ChunkPack {
    std::string packed;
    std::string raw;
    bool raw_whole = true;
    // The RAW body is given up once it reaches the packed set's length less one: it could no
    // longer make the shorter frame.
    std::atomic<size_t> raw_stop{SIZE_MAX};
    std::exception_ptr err;  // the chunk's failure, kept for the frame's turn
};

// Packs `items` (at `pack_preset`, on up to `workers` threads) and makes the RAW body of `chunk`
// (at `raw_preset` on `backend`) beside the packing (`beside`: on a thread of its own) or after
// it, once the packed length is known. Where the body was given up, `raw_after` is told whether
// that happened within the first half of the chunk (the next chunks may then make theirs after
// their packing). Failures are kept in `out.err`.
void pack_chunk(const std::vector<PackItem>& items, const Preset& pack_preset, std::string_view chunk,
                int64_t backend, const Preset& raw_preset, unsigned workers, bool beside, ChunkPack& out,
                std::atomic<bool>* raw_after);

// The domains whose decoders keep nothing from one frame to the next.
bool frames_decode_apart(std::string_view domain);

}  // namespace qh7::pl
