// URL ingest's choices: see qh7_fetch.hpp.
#include "qh7_fetch.hpp"
#include "common/url.hpp"

namespace qh7::fetch {

namespace {

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

std::optional<std::string> infer_domain(std::string_view url, std::string_view content_type) {
    // (only ASCII letters lower to the letters of these endings and types)
    std::string path = ascii_lower(qh7::url::split(url).path);
    if (path.ends_with(".gz")) path.resize(path.size() - 3);
    static const char* const table[][2] = {{".vcf", "vcf"}, {".ndjson", "json"},  {".jsonl", "json"},
                                           {".log", "log"}, {".tsv", "columnar"}, {".csv", "columnar"}};
    for (auto& row : table)
        if (path.ends_with(row[0])) return std::string(row[1]);
    const std::string ct = ascii_lower(std::string(content_type));
    if (ct.find("csv") != std::string::npos) return std::string("columnar");
    if (ct.find("ndjson") != std::string::npos) return std::string("json");
    return std::nullopt;
}

std::string label(std::string_view url) {
    const std::string path = qh7::url::split(url).path;
    const size_t k = path.rfind('/');
    std::string last = k == std::string::npos ? path : path.substr(k + 1);
    return last.empty() ? std::string(url) : last;
}

}  // namespace qh7::fetch
