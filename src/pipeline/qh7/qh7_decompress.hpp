// The decompress road, without Python: the archive read once, told apart by its head (a framed
// file, a bundle, a RAW container, a codec's packed stream set), decoded and written through a
// temporary that takes the output's name only once its digest matches the trailer. What splits
// the trailer off and decodes (codec objects, the module's replaceable functions) is handed in
// as DecompressOps; the report's lines go to the road (RoadOps).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "qh7.hpp"
#include "qh7_frames.hpp"
#include "qh7_road.hpp"

namespace qh7::pl {

// The domain of a codec id; QH7Error "unknown codec id N" for none.
std::string domain_of_id(uint8_t id);

class DecompressOps {
public:
    virtual ~DecompressOps() = default;
    // The archive's core and its trailer's digest (none: no trailer), split by the module.
    virtual void split(std::string&& archive, Held& core, std::optional<Held>& expected) = 0;
    // A framed file's restore.
    virtual void decompress_stream(const Held& core, const std::optional<Held>& expected) = 0;
    // A bundle's entries extracted; returns how many.
    virtual size_t extract_bundle() = 0;
    // The ceiling of a RAW body decoded piece by piece.
    virtual uint64_t raw_ceiling() = 0;
    // Memory ran out decoding a RAW body (raises).
    [[noreturn]] virtual void out_of_memory() = 0;
    // A RAW body decoded by the module's back-end (replaced).
    virtual Held backend_decompress(std::string_view body, uint8_t backend) = 0;
    // The codec of `domain` made and given the unpacked stream set of `core` (past its head);
    // true when it hands its output over in pieces (decode_to).
    virtual bool open_codec(const std::string& domain, const Held& core) = 0;
    // The codec's whole output.
    virtual Held decode() = 0;
    // The codec's output handed to `piece` as it comes; returns its size.
    virtual uint64_t decode_to(const std::function<void(std::string_view)>& piece) = 0;
    // The module's integrity check of bytes written already (replaced).
    virtual void verify_integrity(const Held& decoded, const std::optional<Held>& expected) = 0;
};

struct DecompressPlan {
    std::string in_path, out_path;
    std::string out_text;  // the output as the report names it
    bool native_raw = true;     // the module's own back-end decoder
    bool native_verify = true;  // the module's own integrity check
};

void decompress(const DecompressPlan& plan, DecompressOps& ops, RoadOps& road);

// ---- the framed file ----

// A framed file's head: its domain and where its frames start. QH7Error for fewer bytes than a
// head or an unknown codec id; the head's own fault is the pipeline's error.
struct FramedHead {
    std::string domain;
    size_t pos = 0;
};
FramedHead framed_head(std::string_view v);

inline constexpr const char* STREAM_INTEGRITY_FAILED =
    "INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded";

// What a framed file's restore is given: the frames are written by `decode` into a temporary
// beside the output, which takes the output's name once the digest of what was written matches
// the trailer's. A file without a trailer is a cut copy, refused before anything is written.
struct FramedRestore {
    std::string domain, out_path;
    std::function<std::string()> out_text;  // the output as the report names it
    bool has_expected = false;
    std::function<std::string()> expected;  // the trailer's digest, read once the frames are written
    std::function<void(qh7::io::TempFile&, qh7::Sha256&)> decode;
    std::function<void(const std::string&)> say;
    // Runs work that takes no lock of the caller's (the temporary's opening).
    std::function<void(const std::function<void()>&)> unlocked;
};
void restore_framed(const FramedRestore& r);

}  // namespace qh7::pl
