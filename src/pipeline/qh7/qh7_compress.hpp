// The verified compress, without Python: the structured candidate (a codec's encoding, packed
// and decoded again by a fresh codec before it is trusted) against the RAW candidate (the whole
// input on one back-end, made beside the encoding or after it, or only measured where it cannot
// be the one written), the shorter one proven and written with its integrity trailer, and the
// report. What encodes, packs and checks (codec objects) is handed in as CompressOps, the
// module's replaceable functions and the report's lines as RoadOps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "common/trial_bound.hpp"
#include "common/varint.hpp"
#include "qh7.hpp"
#include "qh7_frames.hpp"
#include "qh7_raw.hpp"
#include "qh7_road.hpp"

namespace qh7::pl {

class CompressOps {
public:
    virtual ~CompressOps() = default;
    // The source bytes of the encoding a trial kept of this very input; `whole`: its streams and
    // stats are taken too (else it was given up, and only its source is wanted).
    virtual Held take_kept(bool whole) = 0;
    // The codec's encode of the input (its source bytes returned, its streams and stats kept by
    // the ops). With a `bound`, an encode that passes it is given up: `given_up` is set and
    // nothing is returned.
    virtual Held encode(qh7::TrialBound* bound, bool& given_up) = 0;
    // The encoding's packed stream set (`reused`: the kept trial's encoding), after which the
    // encode's own objects are let go.
    virtual Held pack(bool reused) = 0;
    // Whether a fresh codec decodes the packed set back to exactly `source`.
    virtual bool verify(const Held& packed, const Held& source) = 0;
    // Lets go of the encode's objects where no structured candidate is made.
    virtual void drop_encoding() = 0;
    // A fresh codec, for the encode made again whole (the one before let go).
    virtual void remake() = 0;
    virtual std::string stats_text() = 0;
};

struct CompressPlan {
    std::string domain;
    std::optional<std::string> in_path;  // the input's path, where it is one
    std::string out_path;
    int64_t backend = 0;
    bool native = true;  // the module's own back-ends
    bool queryable = false, keep_queryable = false, quiet = false;
    std::optional<uint32_t> measure_xz;     // the xz preset, where the back-end takes the preset
    std::optional<size_t> measure_block;    // the least block a RAW candidate is measured in
    std::optional<Preset> raw_preset;       // the RAW back-end's preset, where it takes it
    bool raw_later = false;  // the RAW candidate is made after the structured one
    bool may_bound = false;  // a qcolumnar encode of the whole input by the module's codec
    bool no_bound = false;   // the structured candidate is made whole, unbounded
    RawHint hint;            // a selection's word on this compress
    RawJob* prefetch = nullptr;  // a RAW candidate started while the codec was chosen
    // A trial's encoding of this input with these very settings: where it was made from, its
    // source bytes, and nonzero where it was given up past that container length.
    bool kept = false;
    std::string kept_path;
    Held kept_data;
    size_t kept_over_at = 0;
    bool kept_over_estimated = false;  // `kept_over_at` is an estimate from a sample
    double t0 = 0;
};

// Writes the shorter trusted candidate to `out_path` and returns its length; Refused where a
// candidate's reconstruction differs from its source. Where the structured candidate was given
// up but RAW is not shorter after all, the compress is made again with a fresh codec, unbounded
// (no kept trial, no selection's word: the plan says so afterwards).
uint64_t verified_compress(CompressPlan& plan, CompressOps& ops, RoadOps& road);

// ---- the bounded-memory queryable compress ----

// The streams a codec encodes a group of rows at a time, packed, checked against the input read
// again (piece by piece where the codec hands its output over so: neither the whole input nor
// its whole reconstruction is then held) and written with the input's digest.
class BoundedOps {
public:
    virtual ~BoundedOps() = default;
    // The codec's encode of the input, its stream set packed (its stats kept by the ops).
    virtual Held encode_packed() = 0;
    // A fresh codec to check with; true when it hands its output over in pieces (decode_to) and
    // the trailer is the module's own.
    virtual bool open_checker() = 0;
    virtual void decode_to(const Held& packed, const std::function<void(std::string_view)>& piece) = 0;
    // Whether the checker decodes the packed set back to exactly `source`.
    virtual bool decodes_to(const Held& packed, std::string_view source) = 0;
    virtual std::string stats_text() = 0;
};

struct BoundedPlan {
    std::string domain, in_path, out_path;
    double t0 = 0;
};

// Writes the archive and returns its length; Refused where the reconstruction differs.
uint64_t compress_bounded(const BoundedPlan& plan, BoundedOps& ops, RoadOps& road);

// ---- the RAW fallback of a streamed archive ----

struct FallbackPlan {
    std::string in_path, out_path;
    uint8_t backend = 0;
    std::optional<Preset> preset;     // the back-end's preset, where it takes the one given
    std::optional<qh7::u128> streamed;  // the streamed archive's length, where it is one
    RawJob* prefetch = nullptr;       // a RAW candidate started while the codec was chosen
};

// Where the RAW container of the whole input (its body the prefetched one, or the road's
// raw_body) is shorter than the streamed archive and decodes back (raw_decodes), it replaces the
// archive at `out_path` and its length is returned (the replacement said); else none.
std::optional<uint64_t> raw_fallback(const FallbackPlan& plan, RoadOps& road);

}  // namespace qh7::pl
