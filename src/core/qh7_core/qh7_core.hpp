// Encoding foundations: typed record fields, varints of any size, the component file layout and
// report lines of the adapter framework.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/decode_guard.hpp"

namespace qh7::core {

inline constexpr std::string_view FRM_MAGIC = "QH7FRM1";

// The typed fields of a record, each exported under its own name.
enum class Field { ENUM, VOCAB_ID, DELTA_INT, TIMESTAMP_DELTA, RAW_BYTES, FIXED_INT, VARINT };
inline constexpr std::array<std::string_view, 7> FIELD_NAMES = {"ENUM",      "VOCAB_ID",  "DELTA_INT", "TIMESTAMP_DELTA",
                                                                "RAW_BYTES", "FIXED_INT", "VARINT"};
std::optional<Field> field_of(std::string_view name);
// The slot of the encoding state where a delta field keeps the value it was last given.
std::string_view delta_slot(Field f);

// FIXED_INT: four bytes, little-endian; StructError past 2^32 - 1 (struct's own words).
void put_u32(std::string& out, uint64_t v);
// The LEB128 varint of a non-negative number of any size, given as its little-endian bytes.
void put_varint_le(std::string& out, std::string_view le);
// The zigzag form (2x from 0 up, -2x - 1 below) of a number of any size given as its
// little-endian two's complement, as little-endian bytes: what put_varint_le writes.
std::string zigzag_le(std::string_view twos);

// The name of the component that holds vocabulary `name`.
inline std::string vocab_component(std::string_view name) { return "vocab_" + std::string(name); }

// The shared first-stream decoders side by side (backend 1: zstd, any other: xz and .lzma), for
// development checks: how the decode ended ("ok", "cut", "damaged", "over_ceiling", "no_memory"),
// the input it used, its output and its message.
struct FirstStream {
    const char* status;
    size_t used;
    std::string out, message;
};
FirstStream first_stream(std::string_view data, int backend, uint64_t ceiling);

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
// "[ADAPTER] Parsing PATH...", then "  Parsed N elements in S.Ss".
std::string parsing_line(std::string_view adapter, std::string_view path);
std::string parsed_line(uint64_t elements, double seconds);
// The lines after the components: a blank line, the output's size in bytes and MB, the total
// time, and the announcement of the integrity check; INTEGRITY_OK once the file reads back.
std::vector<std::string> output_lines(long long out_size, double seconds);
inline constexpr std::string_view INTEGRITY_OK = "  Stream integrity OK";

// The comparison table of print_results over what its caller reads of its values, each read when
// the table comes to it: the input, the output and (when there is one) the baseline, with their
// ratios to the input, and which one beats the other by how much. Each line goes to `out` as it
// is made; ZeroDivisionError "division by zero" for an input of size 0 (after the input's line)
// or an output of size 0 that beats the baseline.
struct ResultsTable {
    enum Row { INPUT, OUTPUT, BASELINE };
    std::function<std::string(Row)> grouped;  // the size as `{:,}` writes it
    std::function<double(Row)> value;         // and as a float
    std::function<std::string()> label;
    std::function<bool()> has_baseline;
    std::function<void(const std::string&)> out;
};
void results_table(const ResultsTable& t);

}  // namespace qh7::core
