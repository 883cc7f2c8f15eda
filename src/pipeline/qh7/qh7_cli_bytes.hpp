// Byte work of the command line, without Python: the records of a row extraction, the VCF
// region filter and the sizes of the general-purpose compressors the benchmark compares with.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::cli {

// A region "CHR:START-END": the chromosome (no ":"), then decimal digits on both sides.
struct Region {
    std::string chrom;
    std::string start, end;  // digits without leading zeros ("0" for zero)
};
bool parse_region(std::string_view text, Region& out);

// Header lines ("#...") and the data lines of the region's chromosome whose position (the second
// TAB field, read as int() reads it) lies within [start, end]. `text` has LF line ends only.
// Returns the number of data lines kept.
uint64_t filter_vcf(std::string_view text, const Region& r, std::string& out);

// Line ends CR LF and lone CR made LF.
std::string normalise_newlines(std::string_view text);

// Sizes of the general compressors over `data`: gzip -9, bzip2 -9, xz -9, zstd -19, brotli q11.
struct BenchSizes {
    uint64_t gzip = 0, bzip2 = 0, xz = 0, zstd = 0, brotli = 0;
};
BenchSizes bench_sizes(std::string_view data, unsigned workers);

}  // namespace qh7::cli
