// Bulk migration of a folder tree into verified archives: the plain text forms of its
// progress and summary lines, the run's totals, and the tidy-up of the folders a stopped run
// made and left empty.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::migrate {

// The files under `src` that a migration takes, sorted as the interpreter sorts their paths
// (tools_walk.hpp): every file but an archive (a name ending in ".qh7") and but one that is
// there and no regular file (a named pipe, a socket, a device), and with `wanted` (asked of
// every file's name, in the order of the walk), only those whose names it wants.
std::vector<std::string> files_under(const std::string& src, const std::function<bool(const std::string& name)>& wanted);

// The extensions a run takes: those of a comma list, each with a leading "." (given or added;
// pieces are kept as written, empty ones too), or DEFAULT_EXTS for an empty list.
extern const char* const DEFAULT_EXTS[8];
std::vector<std::string> extensions(std::string_view list);

// "no matching files under SRC (extensions: .csv, .log)"
std::string no_files_line(std::string_view src, const std::vector<std::string>& exts);
// "migrating 3 files  src=a -> dst=b  mode=thread workers=4 codec=auto optimize=query"
struct StartLine {
    size_t nfiles = 0;
    std::string src, dst, mode, workers, codec, optimize;
};
std::string start_line(const StartLine& s);

// A byte count in units of 1024 with one decimal: "0.0 B", "1.5 KB", ... "1024.0 TB".
std::string human(double n);
// A duration: "89s", "1.5 min", "1.5 h", "2.0 days".
std::string fmt_dur(double sec);

// One file's result as the summary reads it: its source and error as texts (an error the
// result does not hold: none), and its sizes when it is ok.
struct Outcome {
    bool ok = false;
    std::string src;
    std::optional<std::string> err;
    long long orig = 0, arc = 0;
};

// "  [3/10] name-cut-to-40-padded-to-40 ok  | 1.5 MB/s agg" (or "FAIL: why"); the rate from
// the bytes done so far and the seconds since the start (none at 0 seconds).
std::string progress_line(size_t n, size_t nfiles, std::string_view name, const Outcome& r, long long done_bytes,
                          double elapsed);

// The pool of a run as the gathering of its results sees it, its jobs by their places 0..n-1:
// the place of the next job whose run ended (waiting at most `wait` seconds; none when none
// did), whether a job is running now, the result of an ended job (its record, or a failure
// record of the exception it raised) and the failure record of a job that timed out (saying
// `err`), each kept by the caller and given back as its progress line reads it (its outcome and
// the name it shows), the clock (seconds) and a line on standard output.
struct Reported {
    Outcome outcome;
    std::string name;
};
struct Pool {
    std::function<std::optional<size_t>(double wait)> next_ended;
    std::function<bool(size_t job)> running;
    std::function<Reported(size_t job)> ended;
    std::function<Reported(size_t job, const std::string& err)> failed;
    std::function<double()> now;
    std::function<void(const std::string&)> say;
};
// The jobs that timed out, in the order they did, and by place.
struct TimedOut {
    std::vector<size_t> order;
    std::vector<bool> at;
    bool contains(size_t job) const { return job < at.size() && at[job]; }
};
// Gathers the results of the `n` jobs of a run in the order they end, each with its progress
// line (the rate counted from `t0`). A job that the pool reports running for longer than
// `timeout` seconds is reported failed at once (`timeout_err`) and put in `timed_out` (kept by
// the caller, also when the gathering ends by an exception); its result is not gathered.
void gather(size_t n, double timeout, const std::string& timeout_err, double t0, const Pool& pool, TimedOut& timed_out);

// The run's totals: files ok and failed, the bytes of the ok ones before and after, the
// aggregate encode rate (MB/s over the wall clock) and the ratio (0 when nothing was made).
struct Totals {
    size_t ok = 0, failed = 0;
    long long src_bytes = 0, arc_bytes = 0;
    double wall = 0, agg = 0, ratio = 0;
};
Totals totals_of(const std::vector<Outcome>& results, double wall);

// What the summary says besides the totals: the run's settings as the command line gave them.
struct RunSettings {
    size_t nfiles = 0;
    long long workers = 1;     // the count (a share per core)
    std::string workers_text;  // as written back
    std::string mode;
    double project_tb = 0;
    std::string project_text;  // "%g" of it
};
// The summary's lines, from its blank first line to the failures named one a line.
std::vector<std::string> summary_lines(const Totals& t, const RunSettings& s, const std::vector<Outcome>& results);

// Removes the folders under `root` (and `root` itself) that are empty, deepest first, as a
// stopped run leaves the destination it made; links are not followed, and a folder that cannot
// be removed (one that holds something) stays. Never fails.
void remove_empty_dirs(const std::string& root) noexcept;

}  // namespace qh7::migrate
