// The framed streaming compress, without Python: the input taken a chunk of lines at a time,
// each chunk encoded, packed and checked, and written as one frame (its packed stream set or its
// RAW body, the shorter), the frames strictly in order. What reads the chunks, encodes them and
// checks a frame's decode (codec objects) is handed in as StreamOps, the module's replaceable
// functions and the report's lines as RoadOps.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "qh7.hpp"
#include "qh7_frames.hpp"
#include "qh7_road.hpp"

namespace qh7::pl {

// A verified write whose reconstruction differs from its source: nothing was written; the caller
// prints `line` and ends with status 2.
struct Refused {
    std::string line;
};
inline constexpr const char* MISMATCH_REFUSAL = "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch";

// Seconds since the epoch, as the reports time their work.
double now_seconds();
// The command line begins a compress now: the next road's report times its work from here.
void mark_work_start();
// When the work a road's report times began: now, or the earlier moment marked for it (the
// codec's selection and the RAW candidate started then). A mark serves one road.
double work_start();
void clear_work_start();  // a mark no road took is dropped

// A chunk's streams as its encoder made them (their bytes held by `owner`), with the preset
// their packing takes.
struct ChunkStreams {
    std::vector<PackItem> items;
    Preset preset;
    std::shared_ptr<const void> owner;
};

class StreamOps {
public:
    virtual ~StreamOps() = default;
    // Called once the archive's head is written, before the first chunk is asked for.
    virtual void start() = 0;
    // The input's next chunk of whole lines; false at its end.
    virtual bool next_chunk(Held& chunk) = 0;
    // The chunk's streams, to be packed by the module's own back-ends.
    virtual ChunkStreams encode(const Held& chunk) = 0;
    // The chunk encoded and packed by other means (the module's packing replaced).
    virtual Held encode_packed(const Held& chunk) = 0;
    // Whether the checking codec decodes the packed set back to exactly the chunk.
    virtual bool decodes_to(const Held& packed, const Held& chunk) = 0;
};

struct StreamSettings {
    std::string out_path;
    std::string domain;        // as the report names it
    std::string name;          // the input's name in the report
    uint8_t codec_id = 0;
    uint64_t chunk_lines = 0;  // as the head records it
    uint8_t backend = 0;
    bool native = true;        // the module's own back-ends and packing
    Preset raw_preset;         // the RAW bodies' (native only)
    unsigned workers = 1;
    long long whole = -1;      // a regular input's size: the chunk that reaches it is the last
    double t0 = 0;             // when the work began
};

// Writes the framed file (through a temporary beside `out_path`, put in place once every frame
// checked) and returns its length; Refused where a frame's decode differs from its chunk. A
// chunk's RAW body is the road's raw_body where the module's back-ends are replaced.
uint64_t compress_stream(const StreamSettings& s, StreamOps& ops, RoadOps& road);

}  // namespace qh7::pl
