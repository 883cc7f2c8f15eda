// Savings scan: bounded leading samples of files, and the fixed pieces of its HTML page.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::doctor {

struct Sample {
    std::string data;
    uint64_t size = 0;  // the file's size when the sample was read
};

// At most `limit` leading bytes of the file (none for limit <= 0), cut just after the last line
// feed when the file goes on beyond the sample and that line feed is not its first byte.
Sample read_sample(const std::string& path, long long limit);

// The page around its inserted values (texts already escaped, numbers already formatted).
struct Page {
    std::string folder, sample_mb, total_gb, after_gb, yearly, rate, rows;
};
std::string render_page(const Page& p);

}  // namespace qh7::doctor
