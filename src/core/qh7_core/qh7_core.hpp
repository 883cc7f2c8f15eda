// Encoding foundations: component file layout and report lines of the adapter framework.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/decode_guard.hpp"

namespace qh7::core {

inline constexpr std::string_view FRM_MAGIC = "QH7FRM1";

struct ComponentRecord {
    std::string name;        // UTF-8
    std::string compressed;  // one xz stream
    uint64_t raw_size;
};

// Serialises the component file; throws StructError for a length of 2^32 or more.
std::string build_component_file(const std::vector<ComponentRecord>& comps);

// Parses and decompresses a component file. `check` selects the magic and size checks
// (the interpreter's assertion switch). Names are returned as UTF-8 (validated strictly).
// Every decoded byte is accounted in `guard`; with the checks on, a stream that decodes past
// its recorded raw length stops there (size mismatch) instead of decoding on.
std::vector<std::pair<std::string, std::string>> parse_component_file(std::string_view data, bool check,
                                                                  DecodeGuard& guard);

// Report lines of the adapter framework and print_results.
std::string component_line(std::string_view label, uint64_t raw, uint64_t comp, double ratio, bool vocab);

}  // namespace qh7::core
