#include "parquet_bridge.hpp"
#include "common/textfmt.hpp"

namespace qh7::pqb {

Args take_cluster_by(std::vector<std::string> argv) {
    Args a;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] != "--cluster-by") continue;
        std::vector<std::string> names;
        const std::string& v = argv[i + 1];
        size_t start = 0;
        for (;;) {
            size_t comma = v.find(',', start);
            names.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        a.cluster = std::move(names);
        argv.erase(argv.begin() + long(i), argv.begin() + long(i) + 2);
        break;
    }
    a.rest = std::move(argv);
    return a;
}

std::string to_line(std::string_view src, std::string_view out, int64_t rows, int64_t cols, int64_t source_bytes,
                    int64_t qh7_bytes, double ratio) {
    std::string s;
    s.append(src).append(" -> ").append(out).append(": ");
    s += fmt::grouped(rows);
    s += " rows x " + std::to_string(cols) + " cols  parquet ";
    s += fmt::grouped(source_bytes);
    s += " -> qh7 ";
    s += fmt::grouped(qh7_bytes);
    s += "  (" + fmt::fixed(ratio, 2) + "x)";
    return s;
}

}  // namespace qh7::pqb
