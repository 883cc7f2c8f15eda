// Cold-tiering a folder of Parquet files: each one archived beside itself, kept only when the
// archive reads back as the file, then the file removed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/stop.hpp"
#include "common/textfmt.hpp"
#include "iceberg_bridge.hpp"

namespace qh7::coldtier {

namespace {

// Hidden names are skipped, so they are neither matched nor entered. The remaining names are
// sorted by byte. A directory's own *.parquet paths are appended before any subdirectory is
// walked. lstat keeps symlinked directories from being entered, and a folder that does not open
// adds nothing. A directory named x.parquet is both listed and entered.
void find_into(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<std::string> subdirs;
    for (auto& n : names) {
        std::string p = dir + "/" + n;
        // The name must be longer than the eight-character suffix, so "a.parquet" matches and a
        // bare ".parquet" does not.
        if (n.size() > 8 && n.compare(n.size() - 8, 8, ".parquet") == 0) out.push_back(p);
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.push_back(p);
    }
    for (auto& s : subdirs) find_into(s, out);
}

// Removes a file that may not be there.
void remove_if_there(const std::string& path) {
    // A missing file counts as removed. Any other unlink failure throws OSError with the path.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw qh7::OSError(errno, path);
}

}  // namespace

std::vector<std::string> find_parquet(const std::string& root) {
    std::vector<std::string> out;
    find_into(root, out);
    return out;
}

// Trailing slashes are trimmed so that paths come out as "root/x.parquet". A lone "/" is kept.
// Each file is encoded, then verified, then measured, then removed, in that order.
TierTotals tier_dir(std::string root, const TierSteps& steps) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    TierTotals t;
    for (const std::string& p : find_parquet(root)) {
        const std::string out = p + QH7_SUFFIX;
        steps.encode(p, out);
        if (!steps.same(p, out)) {
            remove_if_there(out);
            remove_if_there(out + ".schema.json");
            steps.warn("  !! VERIFY FAILED, not tiering: " + p);
            continue;
        }
        // Both sizes are read before the source file is unlinked.
        t.parquet_bytes += qh7::io::file_size(p);
        t.qh7_bytes += qh7::io::file_size(out);
        ++t.files;
        // A failed unlink throws after this file's sizes are counted. Files tiered earlier in the
        // loop are already gone by then.
        if (::unlink(p.c_str()) != 0) throw qh7::OSError(errno, p);
    }
    return t;
}

std::string tiered_line(const TierTotals& t, std::string_view ratio) {
    return "tiered " + std::to_string(t.files) + " file(s): " + fmt::grouped(t.parquet_bytes) + " -> " +
           fmt::grouped(t.qh7_bytes) + " B = " + std::string(ratio) + "x smaller";
}

std::string serving_line(std::string_view root, std::string_view url) {
    return "QH-7 cold-tier gateway serving " + std::string(root) + " at " + std::string(url);
}

std::string example_line(std::string_view url, std::string_view cache) {
    return "  e.g.  DuckDB:  SELECT * FROM '" + std::string(url) + "/<name>.parquet';   (cache: " + std::string(cache) +
           ")";
}

}  // namespace qh7::coldtier
