// Delta table tiering: the plain text and file work of the job (log entry names, stored paths
// and URIs as local paths, the containment rule, the Parquet digest, the report lines).
// Everything that touches the Delta library, Arrow or interpreter values lives in
// delta_qh7_py.cpp.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>
#include "common/filelock.hpp"

namespace qh7::delta {

inline constexpr std::string_view QH7_SUFFIX = ".qh7";
inline constexpr std::string_view LEDGER_NAME = ".qh7_delta_ledger.jsonl";
inline constexpr std::string_view NO_LOG = "not a Delta table (no _delta_log): ";
inline constexpr std::string_view CHECKPOINT_WARNING =
    "warning: table has a checkpoint; install 'deltalake' for an authoritative active-file set "
    "(the JSON-only fallback may under-count).";

// Names of log entries as a "*.json" / "*.checkpoint.parquet" pattern takes them (a name that
// begins with "." never matches). A multi-part checkpoint (".checkpoint.N.M.parquet") is no
// single-file checkpoint.
bool is_commit_name(std::string_view name);
bool is_checkpoint_name(std::string_view name);

// The text without the white space str.strip() removes (ASCII and the Unicode spaces, the
// text being UTF-8).
std::string_view strip(std::string_view s);

// %XX escapes (either case) as their bytes; anything else, a stray "%" included, unchanged.
std::string percent_decode(std::string_view s);

// A stored path or URI as a local path (bytes, "/"-separated):
//  - "file:" URIs ("file:///p", "file://localhost/p", "file:/p") give their path, decoded;
//  - any other scheme is no local path (kind Foreign);
//  - a plain path is decoded when `decode_plain` (the log's relative and absolute paths are
//    URI-encoded) and kept as it is otherwise (the library hands out decoded paths).
struct LocalPath {
    enum Kind { Local, Foreign } kind;
    std::string path;
};
LocalPath local_path(std::string_view text, bool decode_plain);

// True when `path` lies strictly below `root` (both resolved and absolute).
bool inside(std::string_view root, std::string_view path);

// Lower-case hex SHA-256 of a file, streamed in 1 MiB chunks; OSError on failure.
std::string sha256_file(const std::string& path);

// "  tiered NAME: 1,234 -> 567 (2.176x)" and "  [original removed]" when the Parquet went.
std::string tiered_line(std::string_view name, int64_t parquet_bytes, int64_t qh7_bytes, std::string_view ratio,
                        bool removed);
// "== tiered N data file(s); reclaimed X bytes =="
std::string totals_line(int64_t count, int64_t reclaimed);
// "== rehydrated N data file(s) =="
std::string rehydrated_totals(int64_t n);

// A data file's name without ".parquet" and without the "-rehydrated-<16 hex>" tags that
// earlier rebuilds appended (every one of them, so names stacked by older versions come back to
// their origin): the part every rebuilt name of the file is made from.
std::string base_stem(std::string_view name);

// The name a rebuilt data file is written under: base_stem of the stored name, "-rehydrated-",
// the tag, ".parquet". A commit may not add and remove one path, so the rebuilt file takes a
// new one; it is never longer than the original's stem plus one tag.
std::string rehydrated_name(std::string_view stored_name, std::string_view tag);

// rehydrated_name cut to at most `limit` bytes: the stem shortened (at a character boundary)
// where the whole name would not fit. Only rehydrate uses it, for an original whose name leaves
// no room for a tag (tier keeps such originals; an older version may have removed them).
std::string fitted_rehydrated_name(std::string_view stored_name, std::string_view tag, size_t limit);

// The stored names a rebuilt data file of this name may have been made from, nearest first: for
// each "-rehydrated-<16 hex>" tag taken off its end, the rest with ".parquet" and without; none
// for a name that carries no tag.
std::vector<std::string> rehydrated_origins(std::string_view name);

// Why a rebuilt file named `name` could not be written into the folder `dir` (the name or the
// path too long, a folder that takes no new file): the error of a trial write there through the
// safe writer, as OSError's text; empty when it could. The trial leaves nothing behind.
std::string rebuild_blocked(const std::string& dir, const std::string& name);

// The lock of the job's runs on one table: an exclusive flock on the table's folder itself
// (nothing is added to the table), held while the object lives. Its stamp is the clock when it
// was taken: a work file that an earlier run left is older; one of a run still going cannot be
// found, since that run holds the lock.
class RunLock {
public:
    explicit RunLock(const std::string& dir);  // blocks; OSError
    const timespec& taken() const { return taken_; }
private:
    lock::FileLock lock_;
    timespec taken_{};
};

// Removes the work files of earlier runs in `dir` whose names begin with `head` and end in one
// of `endings`, when they are regular files older than `before`. Returns how many went.
size_t remove_stale(const std::string& dir, std::string_view head, const std::vector<std::string_view>& endings,
                    const timespec& before);

// What a table's protocol and configuration say of its data files, as far as tiering must know:
// the versions and the named features of its "protocol" action, and its column mapping mode
// ("" when the configuration sets none).
struct Protocol {
    int64_t min_reader = 1, min_writer = 2;
    std::vector<std::string> reader_features, writer_features;
    std::string column_mapping;
};

// The first feature of the table that tiering does not model, by its protocol name
// ("deletionVectors", "columnMapping", "rowTracking", ..., or "reader version N" / "writer
// version N" for a protocol newer than this job knows); empty when every data file of the table
// can be archived and rebuilt exactly. A rebuilt file keeps its rows, its columns and their
// names as the file holds them, under a new path with new statistics: features that tie the
// table's meaning to a data file's path, its physical column names or ids, its row positions
// or row ids cannot come through that.
std::string unmodelled_feature(const Protocol& p);

// The one line with which a run refuses such a table before it changes anything.
std::string feature_refusal(std::string_view feature, std::string_view job);

// Statistics texts of a Delta "add" action: a day count as "YYYY-MM-DD", a time in
// milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string iso_day(int64_t days);
std::string iso_ms_utc(int64_t ms);
// Floor and ceiling of a / b for b > 0.
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b) < 0 ? 1 : 0); }
inline int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

}  // namespace qh7::delta
