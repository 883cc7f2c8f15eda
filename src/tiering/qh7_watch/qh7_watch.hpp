// Watched-folder core: the walk over a folder tree (top-down, directory links not entered,
// unreadable directories skipped), the choice of settled files, the event ledger of the
// folder, the verified tiering of one file into an archive beside it and the settling of what
// a killed run left. The pipeline, the watcher's logger and its output are reached through the
// interfaces below (the bindings fill them; a test fills them with fakes). The ledger lines
// themselves come from common/ledger.hpp.
#pragma once
#include <sys/stat.h>
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qh7::watch {

// Shell-style match of a whole name: "*" any run, "?" one character, "[set]" / "[!set]" with
// ranges a-z; an unclosed "[" is literal. Both texts are UTF-8 (bytes outside valid sequences
// count as one character each); case-sensitive.
bool glob_match(std::string_view name, std::string_view pattern);

// The name's suffix from its last "." onward, ASCII lower-cased; empty when the name has no
// dot after its leading dots.
std::string lower_suffix(std::string_view name);

// Top-down walk: yields the non-directory entries of a directory (in ascending byte order)
// before entering its subdirectories (in listing order). Links to directories count as
// directories and are not entered.
class Walk {
public:
    explicit Walk(std::string root);
    ~Walk();
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    // The next (directory path, name) pair; false at the end.
    bool next(std::string& dir, std::string& name);
    // stat() (following links) of an entry of the directory of the last pair; false on failure.
    bool stat_here(const std::string& name, struct stat& st) const;
    // Whether something named `name` exists in that directory (following links): looked up in
    // its listing first, so that the common answer "no" costs no system call.
    bool exists_here(const std::string& name) const;
private:
    struct Frame {
        int fd = -1;
        std::string path;
        std::vector<std::string> files;
        size_t next = 0;
        std::vector<std::string> subdirs;  // reversed: the back is entered first
        std::vector<std::string> all;      // every entry name, sorted
    };
    bool open(const std::string& path, Frame& f);
    std::vector<std::string> pending_;  // directories still to list, next at the back
    Frame cur_;
    bool have_ = false;
};

// True for the watcher's own work files: the hidden temporaries of an archive being written
// or checked beside its original, "." + NAME + ".qh7." + a random part + ".tmp" (a random part
// of letters, digits and "_"). A killed run leaves them; they are never user files.
bool work_file(std::string_view name);

inline std::string join(const std::string& dir, std::string_view name) {
    std::string p = dir;
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name);
    return p;
}

// stat() that follows links; false on any failure.
inline bool stat_follow(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// ---------------------------------------------------------------- paths
// The interpreter's os.path.relpath and os.path.join of two parts, on file-system bytes.
std::string relpath(std::string_view path, std::string_view start);
std::string path_join(std::string_view a, std::string_view b);

// ---------------------------------------------------------------- the ledger
inline constexpr std::string_view LEDGER = ".qh7_watch_ledger.jsonl";

// A line of the ledger that does not read as an event (its number counted from 1).
struct LedgerDamaged : std::runtime_error {
    size_t line;
    LedgerDamaged(size_t n, const std::string& path)
        : std::runtime_error("ledger damaged at line " + std::to_string(n) + ": " + path), line(n) {}
};

struct Event {
    std::string op, detail, prev, chain, at;
};

// Line `n` of the ledger at `path` as an event: a JSON object whose five members are texts.
// A line cut short by a crash, a blank line or anything else is damage at that line.
Event read_event(std::string_view line, size_t n, const std::string& path);
// Every event of the ledger at `path` (none when it does not exist).
std::vector<Event> read_events(const std::string& path);
// One event appended, chained to the last line's chain.
void append_event(const std::string& path, std::string_view op, std::string_view detail, std::time_t now);
// Whether every line's prev and chain follow from the one before.
bool verify_events(const std::string& path);

// ---------------------------------------------------------------- candidates
// The suffixes of files never tiered: archives, and files already compressed (the module's
// SKIP_EXT, which a caller may change).
inline constexpr std::string_view SKIP_EXT[] = {".qh7", ".gz", ".zst", ".xz", ".zip", ".bz2",
                                                ".7z",  ".png", ".jpg", ".jpeg", ".mp4", ".pdf"};
struct ScanSettings {
    std::string root;
    double older = 0;  // seconds
    bool dry = false;
    std::unordered_set<std::string> skip;  // lower-case suffixes never tiered
    std::string ledger_name;
    std::vector<std::string> include;
};

struct ScanCalls {
    // Whether the file was seen at this size by the scan before; otherwise the size is noted.
    std::function<bool(const std::string& path, int64_t size)> settled;
    // An original found beside an archive, for the scan to settle.
    std::function<void(const std::string& path)> beside;
    std::function<void()> check;  // an interrupt or the stop flag raised
};

// The lazy walk of one scan: regular, non-empty files old enough, matching the include
// patterns, without an archive beside them and of the size the scan before saw. The clock is
// read at the first step.
class Candidates {
public:
    Candidates(ScanSettings settings, ScanCalls calls) : s_(std::move(settings)), calls_(std::move(calls)) {}
    bool next(std::string& path);

private:
    ScanSettings s_;
    ScanCalls calls_;
    std::unique_ptr<Walk> walk_;
    double now_ = 0;
    bool done_ = false;
};

// ---------------------------------------------------------------- tiering one file
struct TierCalls {
    // The domain and delimiter chosen for a file; nullopt when the choice fails.
    std::function<std::optional<std::pair<std::string, std::string>>(const std::string& path)> choose;
    // false when the pipeline's gate refused the file (nothing written).
    std::function<bool(const std::string& domain, const std::string& in, const std::string& out,
                       const std::string& delim, bool keep_queryable)>
        compress;
    std::function<void(const std::string& archive, const std::string& out)> decompress;
    // A decode that fails is false.
    std::function<bool(const std::string& archive, const std::string& out)> decodes;
    std::function<std::string(const std::string& archive)> codec_name;
    std::function<void(const std::string& op, const std::string& detail)> log;  // the watcher's logger
    std::function<void(const std::string& line)> print;
    std::function<void()> check;
    std::function<std::string()> ledger_path;  // where the logger writes (synced before a deletion)
};

struct WatchOptions {
    std::string root;
    bool delete_original = false, dry = false;
};

struct TierRecord {
    std::string file, codec;
    int64_t in_bytes = 0, out_bytes = 0;
    std::string sha256;
};
// The "tier" line's detail: the record's JSON with sorted keys.
std::string tier_detail(const TierRecord& r);

// One file tiered: its archive written beside it and its "tier" line logged; with
// delete-original, the archive decoded back and the original (hashed again) removed.
// Nothing for a dry run or a refusal.
std::optional<TierRecord> tier_file(const WatchOptions& o, TierCalls& calls, const std::string& path);

// The originals that a killed run left beside their archives, settled. `refuted` is the
// watcher's memo of pairs found not to match (with the sizes and times they had).
using Refuted = std::unordered_map<std::string, std::array<int64_t, 6>>;
void finish_interrupted(const WatchOptions& o, TierCalls& calls, const std::vector<std::string>& found,
                        Refuted& refuted);

// "  scan: tiered N file(s), IN -> OUT B"
std::string scan_line(size_t files, int64_t in, int64_t out);
// What the watcher does with what it finds: "DRY RUN", "delete-original" or "keep originals".
const char* run_mode(bool dry, bool delete_original);
// "qh7_watch: ROOT (older than OLDERs, every INTERVALs, MODE)", the texts as the watcher shows them.
std::string banner_line(std::string_view root, std::string_view older, std::string_view interval,
                        std::string_view mode);

// ---------------------------------------------------------------- the daemon
struct RunCalls {
    std::function<void(const std::string& line)> print;
    // One scan: the bytes in and out of each file it tiered.
    std::function<std::vector<std::pair<int64_t, int64_t>>()> scan;
    std::function<void()> rest;   // the pause between scans
    std::function<void()> check;  // an interrupt or the stop flag raised
};
// The daemon's loop: the banner, then scan after scan, each that tiered anything followed by
// its totals line, a pause after each. It ends only by what a call throws (a stop among them).
[[noreturn]] void run(RunCalls& calls, const std::string& banner);
// The command's lines: the ledger check's answer, a damaged ledger, and an interrupt with the
// file under way ("" between files).
const char* verify_line(bool ok);
std::string damaged_line(std::string_view why);
std::string interrupted_line(std::string_view under_way);

}  // namespace qh7::watch
