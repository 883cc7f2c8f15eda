// The one decoder of a container stream body by its back-end byte (0 xz, 1 zstd, 2 stored):
// the first frame only, never past `ceiling`, every failure a QH7Error whose text names the
// kind of failure the way the container's readers report it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7 {

struct BodyRules {
    bool stored_ceiling = true;  // a stored body longer than the ceiling fails too
    bool cut_is_eof = false;     // a cut xz stream reads "(EOFError)" rather than "(LZMAError)"
};

std::string decode_stream_body(std::string_view body, unsigned backend, uint64_t ceiling, BodyRules rules = {});

}  // namespace qh7
