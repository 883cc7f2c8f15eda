// What every road of the pipeline asks of the module beside its codec, without Python: the
// module's back-end and trailer functions (taken where a caller replaced the module's own), the
// codec id of the road's domain, the input's name and the report's lines. One object serves a
// road from start to end.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "qh7_frames.hpp"

namespace qh7::pl {

class RoadOps {
public:
    virtual ~RoadOps() = default;
    // The RAW body of `source` by the module's back-end function.
    virtual std::string raw_body(const Held& source) = 0;
    // Whether the module's back-end decodes the RAW body back to exactly `source`.
    virtual bool raw_decodes(std::string_view body, const Held& source) = 0;
    // The chosen container with the module's integrity trailer.
    virtual Held with_integrity(const std::string& container, const Held& source) = 0;
    virtual uint8_t codec_id() = 0;  // the id byte of the road's domain, as the module numbers it
    virtual std::string name() = 0;  // the input's, as the report gives it
    virtual void say(const std::string& line) = 0;
};

}  // namespace qh7::pl
