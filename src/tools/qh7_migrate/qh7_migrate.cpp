/*
 * Builds the text a folder-to-archive migration prints and the steps around it: the file list, the
 * start, progress and summary lines, the gathering of pool results, and the removal of empty
 * folders. gather reaches its pool only through the callbacks of Pool, and each ended or timed-out
 * job passes through progress_line. totals_of reduces the outcomes to Totals, which summary_lines
 * then reads together with RunSettings. files_under and remove_empty_dirs work directly on the
 * file system.
 */
#include "qh7_migrate.hpp"
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include "common/paths.hpp"
#include "common/textfmt.hpp"
#include "tools/tools_walk.hpp"

namespace qh7::migrate {

// The eight extensions extensions() returns when its list is empty.
const char* const DEFAULT_EXTS[8] = {".csv", ".tsv", ".log", ".json", ".ndjson", ".jsonl", ".txt", ".vcf"};

std::vector<std::string> extensions(std::string_view list) {
    if (list.empty()) return {std::begin(DEFAULT_EXTS), std::end(DEFAULT_EXTS)};
    std::vector<std::string> out;
    // Splits on commas; find returns npos after the last piece, and min turns that into the list's
    // end. For example "csv,.log" gives ".csv" and ".log", and "a,,b" gives ".a", "." and ".b".
    for (size_t i = 0;;) {
        size_t j = std::min(list.find(',', i), list.size());
        std::string_view piece = list.substr(i, j - i);
        out.push_back(piece.starts_with(".") ? std::string(piece) : "." + std::string(piece));
        if (j == list.size()) break;
        i = j + 1;
    }
    return out;
}

std::string no_files_line(std::string_view src, const std::vector<std::string>& exts) {
    std::string joined;
    for (size_t k = 0; k < exts.size(); ++k) joined += (k ? ", " : "") + exts[k];
    return "no matching files under " + std::string(src) + " (extensions: " + joined + ")";
}

std::string start_line(const StartLine& s) {
    return "migrating " + std::to_string(s.nfiles) + " files  src=" + s.src + " -> dst=" + s.dst + "  mode=" + s.mode +
           " workers=" + s.workers + " codec=" + s.codec + " optimize=" + s.optimize;
}

std::vector<std::string> files_under(const std::string& src, const std::function<bool(const std::string& name)>& wanted) {
    std::vector<std::string> out;
    tools::walk(src, [&](const std::string& dir, const std::vector<std::string>& files) {
        for (const std::string& fn : files) {
            // wanted is asked before the archive test, so it also sees names ending in ".qh7".
            if (wanted && !wanted(fn)) continue;  // asked of every name, in the order of the walk
            if (fn.ends_with(".qh7")) continue;
            // A named pipe, socket or device is no data file: opening one may wait for ever.
            std::string path = paths::join(dir, fn);
            struct stat st;
            // A path whose stat fails is kept; only one that stats as something other than a
            // regular file is dropped.
            if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
            out.push_back(std::move(path));
        }
        return true;
    });
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return tools::text_less(a, b); });
    return out;
}

std::string human(double n) {
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    for (int i = 0;; ++i) {
        if (std::fabs(n) < 1024 || i == 4) return fmt::fixed(n, 1) + " " + UNITS[i];
        n /= 1024;
    }
}

// The cut-offs are 90 s, 1.5 h and 2 days. For example 89 gives "89s", 90 gives "1.5 min", 5400
// gives "1.5 h" and 172800 gives "2.0 days".
std::string fmt_dur(double sec) {
    if (sec < 90) return fmt::fixed(sec, 0) + "s";
    if (sec < 5400) return fmt::fixed(sec / 60, 1) + " min";
    if (sec < 172800) return fmt::fixed(sec / 3600, 1) + " h";
    return fmt::fixed(sec / 86400, 1) + " days";
}

std::string progress_line(size_t n, size_t nfiles, std::string_view name, const Outcome& r, long long done_bytes,
                          double elapsed) {
    // Uses decimal megabytes: 3,000,000 bytes after 2 s gives "1.5".
    std::string rate = elapsed == 0 ? "0.0" : fmt::fixed(double(done_bytes) / 1e6 / elapsed, 1);
    std::string status = r.ok ? "ok" : "FAIL: " + r.err.value_or("");
    return "  [" + std::to_string(n) + "/" + std::to_string(nfiles) + "] " + fmt::left(name, 40) + " " + status +
           "  | " + rate + " MB/s agg";
}

// Each pass waits at most 1 s for an ended job, then checks the running jobs for the time-out. The
// loop stops once ended and timed-out reports together reach n.
void gather(size_t n, double timeout, const std::string& timeout_err, double t0, const Pool& pool, TimedOut& timed_out) {
    timed_out.at.assign(n, false);
    std::vector<bool> handled(n, false);
    std::vector<std::optional<double>> started(n);
    size_t reported = 0;
    long long done_bytes = 0;
    auto report = [&](const Reported& r) {
        ++reported;
        if (r.outcome.ok) done_bytes += r.outcome.orig;
        pool.say(progress_line(reported, n, r.name, r.outcome, done_bytes, pool.now() - t0));
    };
    while (reported < n) {
        std::optional<size_t> job = pool.next_ended(1.0);
        // A job reported as timed out already has its line, so its late end is not reported again.
        if (job && !timed_out.contains(*job)) {
            handled[*job] = true;
            report(pool.ended(*job));
        }
        double t = pool.now();
        for (size_t k = 0; k < n; ++k) {
            if (handled[k] || timed_out.at[k]) continue;
            if (!pool.running(k)) continue;
            // The clock starts when gather first sees the job running, not when it was submitted.
            if (!started[k]) started[k] = t;
            if (t - *started[k] > timeout) {
                timed_out.at[k] = true;
                timed_out.order.push_back(k);
                report(pool.failed(k, timeout_err));
            }
        }
    }
}

// Only ok files add bytes. For example 10e6 source bytes, 2e6 archive bytes and a 4 s wall give
// agg 2.5 and ratio 5.0.
Totals totals_of(const std::vector<Outcome>& results, double wall) {
    Totals t;
    t.wall = wall;
    for (const Outcome& r : results) {
        if (r.ok) {
            ++t.ok;
            t.src_bytes += r.orig;
            t.arc_bytes += r.arc;
        } else {
            ++t.failed;
        }
    }
    t.agg = wall == 0 ? 0.0 : double(t.src_bytes) / 1e6 / wall;
    t.ratio = t.arc_bytes == 0 ? 0.0 : double(t.src_bytes) / double(t.arc_bytes);
    return t;
}

std::vector<std::string> summary_lines(const Totals& t, const RunSettings& s, const std::vector<Outcome>& results) {
    std::vector<std::string> out;
    out.push_back("");
    out.push_back("=== migration summary ===");
    std::string line = "  files ok           : " + std::to_string(t.ok) + " / " + std::to_string(s.nfiles);
    if (t.failed) line += "   FAILED: " + std::to_string(t.failed);
    out.push_back(line);
    out.push_back("  original           : " + human(double(t.src_bytes)));
    out.push_back("  QH-7               : " + human(double(t.arc_bytes)) + "   (" + fmt::fixed(t.ratio, 1) +
                  "x smaller)");
    out.push_back("  wall-clock         : " + fmt_dur(t.wall));
    out.push_back("  aggregate encode   : " + fmt::fixed(t.agg, 1) + " MB/s  (" +
                  fmt::fixed(t.agg / double(std::max<long long>(s.workers, 1)), 1) + " MB/s/core x " +
                  s.workers_text + ", " + s.mode + ")");
    if (t.agg != 0) {
        // TB times 1e6 gives MB, and MB divided by MB/s gives seconds. For example 600 TB at 100
        // MB/s is 6e6 s, printed as "69.4 days".
        double secs = s.project_tb * 1e6 / t.agg;
        out.push_back("  >> project " + s.project_text + " TB on THIS machine : " + fmt_dur(secs));
        for (int m : {5, 10, 20})
            out.push_back("     ...across " + fmt::right(std::to_string(m), 2) + " machines like this   : " +
                          fmt_dur(secs / m));
        if (t.src_bytes != 0) {
            // With frac 0.2, 600 TB becomes 120 TB stored and 480 TB saved.
            double frac = double(t.arc_bytes) / double(t.src_bytes);
            out.push_back("  >> at " + fmt::fixed(t.ratio, 1) + "x, " + s.project_text + " TB -> " +
                          fmt::fixed(s.project_tb * frac, 0) + " TB stored (" +
                          fmt::fixed(s.project_tb * (1 - frac), 0) + " TB saved), and still searchable");
        }
    }
    for (const Outcome& r : results)
        if (!r.ok) out.push_back("  !! FAILED " + r.src + ": " + r.err.value_or("None"));
    return out;
}

void remove_empty_dirs(const std::string& root) noexcept {
    try {
        struct stat st;
        // lstat keeps a link to a folder from being followed or entered.
        if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        std::vector<std::string> names;
        try {
            names = paths::list_dir(root);
        } catch (...) {
            return;  // a folder that cannot be listed is left as it is, with all it holds
        }
        for (const std::string& n : names) {
            std::string p = paths::join(root, n);
            // Children go first, so a parent whose subfolders were all removed can be empty when
            // its own rmdir runs.
            if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_empty_dirs(p);
        }
        ::rmdir(root.c_str());  // only an empty one goes
    } catch (...) {
    }
}

}  // namespace qh7::migrate
