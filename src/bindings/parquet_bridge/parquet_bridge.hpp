// The Parquet bridge's own text work, without Python: the command's argument handling and its
// report line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::pqb {

// The arguments after "--cluster-by" handling: the first "--cluster-by" that has an item after
// it is taken out with that item, which is split at every "," (no trimming, empty names kept).
struct Args {
    std::vector<std::string> rest;                      // the list after the removal
    std::optional<std::vector<std::string>> cluster;    // none when not given
};
Args take_cluster_by(std::vector<std::string> argv);

// "a.parquet -> a.qh7: 1,234 rows x 3 cols  parquet 9,876 -> qh7 2,000  (4.94x)"
std::string to_line(std::string_view src, std::string_view out, int64_t rows, int64_t cols, int64_t source_bytes,
                    int64_t qh7_bytes, double ratio);

}  // namespace qh7::pqb
