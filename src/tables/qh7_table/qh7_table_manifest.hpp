// The table's manifest as its rules read it: segment names and ids, the hash-chained history,
// the batches a segment holds, the header lines a merged segment keeps apart, what a killed
// writer left behind and which segments a point of the history saw. The manifest comes as a
// JSON tree (common/json_node.hpp); what these functions make (an event, a record's
// fields) goes back the same way. No interpreter here.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "common/errors.hpp"
#include "common/json_node.hpp"
#include "qh7_table.hpp"

namespace qh7::table {

using json::Node;

// A value of the manifest that is not what its place holds. The message is `head`, the value
// as the interpreter shows it (its repr), then `tail`: the binding writes it, a ValueError. On
// purpose no qh7::Error, which the bindings would say without the value.
struct ManifestFault : std::runtime_error {
    std::string head, tail;
    Node value;
    ManifestFault(std::string h, Node v, std::string t = "")
        : std::runtime_error(h), head(std::move(h)), tail(std::move(t)), value(std::move(v)) {}
};
// What a writer says when the manifest on disk is no longer the one it loaded or saved (a
// RuntimeError); a live run that meets it opens the table afresh and tries again.
inline constexpr const char* CHANGED_BY_ANOTHER_WRITER = "manifest changed by another writer -- reopen the table";

// A segment file name taken from the manifest: a text that safe_segment_name takes, else
// ManifestFault("unsafe segment file name in manifest: ", name).
std::string checked_name(const Node& name);
// The file name of a segment id (an integer): "seg_" and at least six digits, checked as above.
std::string name_of_id(const Node& id);

// The manifest of a table that has none on disk yet: made at `created`, no segments, no events.
Node new_manifest(const std::string& created);

// The id that the next allocation on manifest `m` hands out: its "next_id" when set, else one
// more than the largest id its records carry or its history names (0 for none).
Node peek_next_id(const Node& m);

// Whether every event of the history carries the chain its predecessor's chain, its op, detail
// and time give. KeyError for an event without one of its fields.
bool verify_chain(const Node& m);

// The "file" texts of the manifest's records.
void add_segment_names(std::set<std::string>& out, const Node& m);

// Which of the segment files `files` in the table directory a writer that holds the lock
// removes: with the manifest `disk` it read there (none: no segment is judged), those that
// neither `current` nor `disk` lists and that the history of `disk` names (a compaction's
// victims) or that carry an id `disk` never handed out. A manifest that the rules cannot read
// judges none.
std::set<std::string> stale_segments(const Node& current, const std::optional<Node>& disk,
                                     const std::vector<std::string>& files);

// What an earlier writer that was killed left in the table directory `dir`, removed by a
// writer that holds the lock taken at `before`: its work files, the input spools of killed
// appends, and the segment files that stale_segments judges stale, with `current` the
// manifest in hand (null: none that can be read) and `disk_text` the manifest file as last
// loaded or saved. Only files older than the stamp go, so nothing of the present holder's is
// touched. A folder that cannot be listed is left to fail the operation itself.
void remove_left_behind(const std::string& dir, const std::string& manifest_name, const Node* current,
                        const std::optional<std::string>& disk_text, const timespec& before);
// What a compaction with nothing to merge still does: when the folder holds a work file, or a
// segment file that `current` does not list (judged only with a saved manifest), takes the
// writers' lock on `manifest_path` + ".lock" and removes what killed writers left, unless the
// manifest on disk is no longer `disk_text` (another writer's successors then see to it).
void sweep_leftovers(const std::string& dir, const std::string& manifest_path, const Node* current,
                     const std::optional<std::string>& disk_text);

// Whether the manifest text `text` lists segment `seg` with digest `digest`.
bool manifest_lists(const std::optional<std::string>& text, const std::string& seg, const std::string& digest);

// The segments that hold a batch of this SHA-256, in manifest order: the segment's file, the
// batch's rows and how many copies of it the segment holds (an append's own record, or the
// batches a compacted segment was made from).
struct Holder {
    std::string file;
    Node rows;
    size_t copies = 0;
};
std::vector<Holder> holders_of(const Node& m, const std::string& digest);
// "seg_000000.qh7 (4 rows)", "seg_000003.qh7 (2 copies of 4 rows)", joined by ", " and "and".
std::string holders_text(const std::vector<Holder>& hs);

// The lines of a segment's batch that its file does not hold: its record's "header_lines",
// [number, text] pairs, the text the line's bytes as Latin-1 with its line end, in ascending
// order after the first line. ManifestFault("bad header_lines in manifest for ", file) when
// they are not so.
std::vector<HeldLine> held_lines(const Node& rec);
// The same lines as the record holds them.
Node held_lines_value(const std::vector<HeldLine>& held);

// Segment paths of a point of the history, as a time travel reads them.
// Thrown when a segment that point needs is gone: its message is the whole sentence.
// (No qh7::Error either: it is a FileNotFoundError of its own sentence.)
struct Reclaimed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The segment files (paths in `dir`) that the table had after event `event_idx` (-1: none),
// each checked against the digest its event chained. RuntimeError when the chain does not
// verify or a file does not match, IndexError for an index outside the history.
std::vector<std::string> segments_as_of(const std::string& dir, const Node& m, int64_t event_idx);

// Whether every segment file the manifest lists is there under a safe name and hashes to its
// recorded digest. KeyError for a record without its file or digest.
bool segments_intact(const std::string& dir, const Node& m);

// The columns of one segment as a scan of the command line checks a column against them: its
// header's names (none for a batch without a header line) and its column count.
struct SegmentColumns {
    std::optional<std::vector<std::string>> names;
    size_t ncols = 0;
};
// What is wrong with the column `col` of a command-line scan: it must be an index below the
// widest segment's column count, or a name (also in double quotes, or "c" and an index) that
// some segment has. Empty when it is one; else `by_index` tells whether it was an index, and
// the text is " (the table has N columns: NAMES)", to follow "no column COL".
struct ColumnFault {
    bool by_index = false;
    std::string have;
    explicit operator bool() const { return !have.empty(); }
};
ColumnFault scan_column_fault(const std::string& col, const std::vector<SegmentColumns>& segments);

// `dir` and `name` joined as the interpreter joins them ("" as the folder: the name alone).
std::string join_path(const std::string& dir, const std::string& name);

// "{:,}" of a JSON integer's digits.
std::string grouped_digits(const std::string& digits);

// Latin-1 bytes as UTF-8 text, and back (false when a character is past U+00FF).
std::string latin1_to_utf8(std::string_view bytes);
bool utf8_to_latin1(std::string_view text, std::string& out);

}  // namespace qh7::table
