// Delta table tiering: the job's plain work (log entry names, stored paths and URIs as local
// paths, the containment rule, the Parquet digest, the report lines), the replay of the JSON
// commits, the ledger, and the tier run itself (delta_qh7_job.cpp). The Delta library, Arrow and
// the module's replaceable functions are reached through the interface `TierSide`, which the
// bindings (delta_qh7_py.cpp) fill.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "common/filelock.hpp"

#include "common/errors.hpp"
#include "common/json_node.hpp"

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
// A top-level column of a rebuilt data file as its statistics see it: its kind, null count and
// lowest and highest value (integers and decimals as their digits, texts as they are, dates as
// day counts, zoned timestamps as counts of `unit`).
struct ColumnStats {
    enum Kind { Nested, Integer, Floating, Decimal, Text, Date, ZonedTime, Other } kind = Other;
    std::string name, lo, hi;  // name and texts in UTF-8
    double flo = 0, fhi = 0;
    int64_t ilo = 0, ihi = 0;
    std::string unit;  // "s", "ms", "us" or "ns"
    int64_t nulls = 0;
};
// The statistics of a rebuilt data file for its "add" action, as JSON text: the row count, the
// null count of every top-level column that is not nested, and the lowest and highest value of
// the columns whose statistics text is exact (integers, finite floats, decimals, texts, dates,
// zoned timestamps; a timestamp bound is widened to whole milliseconds outwards). Other columns
// have no bounds, which makes every reader keep the file. A column of nulls only has none.
std::string stats_json(int64_t rows, const std::vector<ColumnStats>& cols);

// ---------------------------------------------------------------- INT96 instants
// A plain read of a Parquet file gives INT96 timestamps in nanoseconds, where an instant outside
// 1677-2262 (the 9999-12-31 that stands for "no end", say) wraps round silently: the file and an
// archive made from that read would agree on a wrong value. So the proof that an archive holds a
// data file's rows reads each INT96 column at a unit that holds its instants, through these
// reads of the file (`want`: its plain read, as the bridge reads it) and of the archive (`got`).
struct Int96Reads {
    struct Column {
        std::string name, path;  // path: dotted, from the top-level column down
        int64_t max_repetition = 0;
    };
    virtual ~Int96Reads() = default;
    // The file's INT96 leaf columns, as its Parquet schema describes them.
    virtual std::vector<Column> columns() = 0;
    // Whether the plain read of the top-level column `root` (instants inside lists and structs)
    // equals its millisecond read, at which every instant fits.
    virtual bool nested_holds(const std::string& root) = 0;
    // Whether both tables have the column `name`, once each.
    virtual bool in_both(const std::string& name) = 0;
    // The lowest and highest instant of the column in milliseconds; none without one.
    virtual std::optional<std::pair<int64_t, int64_t>> ms_range(const std::string& name) = 0;
    // The unit of the archive's column ("s", "ms", "us", "ns"); "" when it is no timestamp.
    virtual std::string archive_unit(const std::string& name) = 0;
    // Whether each of the plain read's instants is a whole number of `per` nanoseconds.
    virtual bool whole_at(const std::string& name, int64_t per) = 0;
    // Takes the file's column read at `unit` into `want`, in the archive's type.
    virtual void take_at(const std::string& name, const std::string& unit) = 0;
};
// Whether the archive can hold the file's INT96 instants, `want` brought to the units the
// archive holds them at for the comparison of the whole tables. An archive column in
// nanoseconds passes only when no instant lies outside their range; one at a coarser unit is
// compared with the file read at that very unit, and, where the nanosecond read holds, only when
// no instant has digits finer than that unit. Instants inside lists and structs are not
// restored at another unit: the plain read must hold them. A column missing from either table,
// or a name two columns share, is not checked, so not proven.
bool int96_fit(Int96Reads& reads);

// Why an archive's rows do not read as its sidecar types them (other columns than the rows
// hold, a type their cells do not read as), from the reader's error text: one line naming both.
std::string sidecar_misfit(const std::string& archive, std::string why);

// A table's schema as a sidecar is made again from it: each top-level column's name and its
// Arrow type as text, and the partition columns (which a data file does not hold).
struct TableSchema {
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<std::string> partition_by;
};
// A sidecar in the form the Parquet bridge writes: the schema's columns less the partition
// columns, the row count, no header line, no clustering.
std::string sidecar_text(const TableSchema& schema, int64_t rows);

// Floor and ceiling of a / b for b > 0.
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b) < 0 ? 1 : 0); }
inline int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// ---------------------------------------------------------------- the log and the ledger
inline constexpr size_t JSON_DEPTH = 1000;
// A folder without a Delta log (the bindings raise FileNotFoundError with the message).
struct NoLog : Error { using Error::Error; };

// The active data files by replaying the JSON commits of the table at `table` (its text path):
// absolute local paths in order of (last) addition. `warn` takes the checkpoint warning.
std::vector<std::string> active_from_log(const std::string& table, const std::function<void(std::string_view)>& warn);
// The protocol and column mapping of the table's current version from its JSON commits alone:
// the last "protocol" and "metaData" actions (a table written by this job's own tests may have
// neither).
Protocol protocol_from_log(const std::string& root);
// The protocol of the table at `root` as the Delta library reads it (checkpoints included):
// `library` gives it, or nothing when the library is not installed or cannot open the table (a
// log that only the replay reads, without a protocol action, say); then the JSON commits answer.
Protocol table_protocol(const std::string& root, const std::function<std::optional<Protocol>()>& library);
// The log paths (decoded) that the JSON commits after `version` add.
std::unordered_set<std::string> added_after(const std::string& root, int64_t version);

// Appends `n` chained lines to the ledger at `path`: the last line's chain (lines of white
// space passed over) is read first, so a ledger whose last line does not read gets none; a
// last line without its line end is ended first. `sorted_body(i)` is record i's JSON with
// sorted keys (what its chain covers), `line(i, chain)` the line written for it.
void append_records(const std::string& path, size_t n, const std::function<std::string(size_t)>& sorted_body,
                    const std::function<std::string(size_t, const std::string&)>& line);
// The archive paths that the ledger records as tiered, each with whether its last line says the
// original was deleted; lines that do not read are passed over.
std::unordered_map<std::string, bool> ledgered_archives(const std::string& ledger);

// ---------------------------------------------------------------- the tier run
// What the run under way has put in place, for the one line with which the command line ends
// when a stop request (Ctrl-C, SIGTERM) ends it: the data files tiered (archive proven, ledger
// line written, original removed when asked) out of the active ones, or how far a rehydration's
// commit came.
struct Progress {
    enum Job { None, Tier, Rehydrate } job = None;
    int64_t done = 0, of = 0;
    enum Commit { NotAsked, Made, Unknown } commit = NotAsked;
};
Progress& progress();
std::string stopped_line();

// What both runs over a table call besides files: the module's replaceable functions, the
// Delta library, the output and the stop check.
struct TableSide {
    virtual ~TableSide() = default;
    // The table's active data files (the module's `active_data_files`), as local paths.
    virtual std::vector<std::string> active_files() = 0;
    // The table's protocol, by the Delta library or the log.
    virtual Protocol protocol() = 0;
    virtual void log(const std::string& line) = 0;
    // Ends the run here when a stop was asked for.
    virtual void checkpoint() = 0;
    // The size of a file as the interpreter's os.path.getsize gives it: looked up when called,
    // so a test can stand in for it.
    virtual int64_t size_of(const std::string& p) = 0;
};

// What a tier run calls besides those: the ledger and the Parquet bridge.
struct TierSide : TableSide {
    virtual std::string ledger_path() = 0;
    virtual void append_ledger(const json::Members& rec) = 0;
    // Writes the archive of data file f at `out`; the bridge's refusal of a column it cannot
    // archive exactly (before it writes anything) as its text.
    virtual std::optional<std::string> to_qh7(const std::string& f, const std::string& out) = 0;
    // The digest of data file f when the archive holds its rows exactly; none when it does not
    // (`quiet`: also when reading them fails with an ordinary error).
    virtual std::optional<std::string> proven_digest(const std::string& f, const std::string& out, bool quiet) = 0;
    // A path as the record's JSON writes it.
    virtual std::string path_json(const std::string& p) = 0;
    virtual int64_t now() = 0;  // whole seconds since the epoch
};

// Tiers the active data files of the table at `table` (its text path); the records of the files
// it took up, in order.
std::vector<json::Members> tier_table(TierSide& side, const std::string& table, bool delete_original, bool dry_run);

// ---------------------------------------------------------------- rehydration
// A data file to bring back: the active file, the archive it comes from, and the stored name
// the rebuilt file's name is made from ("": the file's own).
struct Todo {
    std::string file, archive, origin;
};
// The active files (inside the resolved table folder `root`) that only their archives hold: a
// file that is gone beside its archive, or a rebuilt file the log names that is gone, made again
// from the archive it came from. The work files killed runs left beside those archives go.
std::vector<Todo> rehydrate_todo(const std::vector<std::string>& files, const std::string& root, const timespec& before);

// The record of a rehydration under way: the rebuilt files written so far and their paths in
// the log, with the table's version before its commit. It is on disk before each rebuilt file
// is written and goes once the commit is settled, so that a run that was killed leaves what the
// next run needs to tell a rebuilt file that its commit published (kept) from one that no
// commit names (removed). Written durably, its folder too.
inline constexpr std::string_view PENDING_NAME = ".qh7_rehydrate.pending";
std::string pending_path(const std::string& root);
void write_pending(const std::string& path, int64_t version, const std::vector<std::string>& files,
                   const std::vector<std::string>& stored, const std::vector<std::string>& archives);

// A partition's values as the log writes them: text, or null.
using Partition = std::vector<std::pair<std::string, std::optional<std::string>>>;
// A row of the table's "add" actions as the Delta library reports them.
struct AddRow {
    std::string path;  // URI-encoded, as the log holds it
    Partition partition;
    bool deletion_vector = false;
};
// One data file brought back: the log's path of the original and its partition values, the
// rebuilt file (local path, path in the log, real size), the original's file name for the
// report, the archive it was rebuilt from, and its statistics as JSON text.
struct Rebuilt {
    std::string stored, new_stored, written, name, archive, stats;
    Partition partition;
    int64_t size = 0;
};

// What a rehydration calls besides those: the Delta library and Arrow.
struct RehydrateSide : TableSide {
    // Loads the Delta library; false when it is not installed.
    virtual bool open_library() = 0;
    // Opens the table at its current version for the calls below; that version.
    virtual int64_t open_table() = 0;
    virtual std::vector<AddRow> add_actions() = 0;  // of the open table
    // The log paths (decoded) of the active files and the version, as the library reads the
    // table afresh.
    virtual std::unordered_set<std::string> active_stored() = 0;
    virtual int64_t fresh_version() = 0;
    virtual std::string token() = 0;  // 16 fresh random hex digits
    // Whether the archive's sidecar, as the Parquet bridge loads it, can drive the typed restore
    // of its rows: a map whose "header" is false and whose "columns" are maps that each hold a
    // text "name" and "type". False also when it is missing or does not read.
    virtual bool sidecar_serves(const std::string& archive) = 0;
    // The open table's schema.
    virtual TableSchema table_schema() = 0;
    // Reads the rows of an archive as its sidecar types them, held for write_rows; how many.
    virtual int64_t read_rows(const std::string& archive) = 0;
    // The statistics of the rows read last for their "add" action, as JSON text.
    virtual std::string rows_stats() = 0;
    // Writes the rows read last as a Parquet file at `target`, through a temporary name.
    virtual void write_rows(const std::string& target) = 0;
    virtual int64_t now_ms() = 0;
    // The one commit that removes the originals and adds the rebuilt files, neither as a change
    // of the table's data.
    virtual void commit(const std::vector<Rebuilt>& done, int64_t now_ms) = 0;
};

// Writes the Parquet files of the table's active data files that only their archives hold
// back under new names, then records them in one Delta commit made by the Delta library: the
// originals' entries removed and the rebuilt files added with their real sizes and statistics,
// neither as a change of the table's data. An active file that is itself a rebuilt one whose
// file is gone is rebuilt again from the archive it came from. Until that commit the rebuilt
// files are referenced by nothing: when anything fails before the commit is asked for, they
// are removed again and the table is as it was. Once it is asked for, they stay unless the log
// shows that it was not made. Returns how many were rebuilt.
int64_t rehydrate(RehydrateSide& side, const std::string& table);

// Removes a rebuilt file that no commit names, with the safe writer's temporaries of it (work
// files, and those named as earlier versions named them).
void remove_rebuilt(const std::string& f, const timespec& before);

// The work files that a killed run left behind beside the archive `out`: see delta_qh7_job.cpp.
void remove_stale_work(const std::string& out, const timespec& before);
// Why the rebuilt file of data file f could not be written beside it (empty when it could).
std::string rebuild_blocked_for(const std::string& f);

}  // namespace qh7::delta
