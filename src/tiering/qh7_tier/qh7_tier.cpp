#include "qh7_tier.hpp"
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include "../qh7_watch/qh7_watch.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "common/textfmt.hpp"

namespace qh7::tier {

std::string_view base_name(std::string_view key) {
    size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool excluded(std::string_view key) {
    if (key == LEDGER_KEY) return true;
    for (std::string_view suf : ALREADY)
        if (key.size() >= suf.size() && key.compare(key.size() - suf.size(), suf.size(), suf) == 0) return true;
    return false;
}

bool should_tier(std::string_view key, const std::vector<std::string>& patterns) {
    if (excluded(key)) return false;
    if (patterns.empty()) return true;
    std::string_view base = base_name(key);
    for (const std::string& p : patterns)
        if (qh7::watch::glob_match(base, p)) return true;
    return false;
}

std::string sha256_file(const std::string& path) { return sha256_file_hex(path); }

int64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    return int64_t(st.st_size);
}

double round2(double v) {
    if (!std::isfinite(v)) return v;
    // "%.2f" rounds the exact binary value (ties to even in the default rounding mode), and
    // reading its text back gives the nearest double, as round() does.
    std::string t = qh7::fmt::fixed(v, 2);
    return std::strtod(t.c_str(), nullptr);
}

double ratio(int64_t orig, int64_t compressed) {
    return round2(double(orig) / double(compressed > 1 ? compressed : 1));
}

std::string tiered_line(std::string_view key, int64_t orig, int64_t compressed, double r, bool deleted) {
    std::string out = "  tiered ";
    out.append(key);
    out += ": " + qh7::fmt::grouped(orig) + " -> " + qh7::fmt::grouped(compressed) + " (" + qh7::json::repr_double(r) +
           "x)";
    if (deleted) out += "  [original deleted]";
    return out;
}

}  // namespace qh7::tier
