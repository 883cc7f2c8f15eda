// VCF codec: rows of nine fixed TAB-separated columns plus sample columns become one text
// stream per fixed column, POS optionally as zigzag deltas, and a sparse genotype stream
// against one reference token; every other line stays verbatim.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh7::vcf {

inline constexpr int FIXED = 9;
inline constexpr int POS_COL = 1;

// Stream names in stream-set order.
inline constexpr std::array<const char*, 13> NAMES = {"meta", "flags", "chrom", "pos",    "id",  "ref",     "alt",
                                                      "qual", "filter", "info", "format", "gt", "verbatim"};
// Indices into NAMES.
inline constexpr int S_META = 0, S_FLAGS = 1, S_COL0 = 2, S_GT = 11, S_VERBATIM = 12;

struct Stats {
    uint64_t lines = 0, structured = 0, verbatim = 0, samples = 0, vocab = 0;
    std::vector<std::pair<const char*, uint64_t>> counts() const {
        return {{"lines", lines}, {"structured", structured}, {"verbatim", verbatim}, {"samples", samples}, {"vocab", vocab}};
    }
};

struct Encoded {
    std::array<std::string, 13> streams;  // in NAMES order
    Stats stats;
};

// Lines are Latin-1 bytes without their line feeds.
Encoded encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl);
// Refuses lines of which one holds a newline (it would come back as two lines): ValueError
// "line I holds a newline" for the first.
void check_single_lines(const std::vector<std::string_view>& lines);
// The encode of a file's lines (the first `limit` as a slice keeps them, when given); `source`
// receives the text the streams stand for: the file, or its kept lines joined.
Encoded encode_file(const std::string& path, std::optional<long long> limit, std::string& source);

// The 13 streams (NAMES order) of a stream set, `stream(name)` asked for each in the order the
// decoder reads them ("verbatim" before "gt"), so that a missing one names itself.
std::array<std::string_view, 13> fetch_streams(const std::function<std::string_view(const std::string& name)>& stream);

// Rebuilds the text from the 13 streams (NAMES order). Stops with ValueError
// "vcf: decoded size exceeds ceiling" once the output would pass `ceiling` bytes.
std::string decode(const std::array<std::string_view, 13>& streams, uint64_t ceiling);

}  // namespace qh7::vcf
