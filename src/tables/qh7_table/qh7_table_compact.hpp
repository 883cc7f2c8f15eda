// A compaction of a table's first segments into one, without the interpreter: the victims'
// batches joined, the header lines of the later ones held apart, the merged segment made and
// checked to restore to the joined batches exactly and to answer what the victims answered,
// then put in place. What needs the pipeline or the reader (decode, compress, the answers of a
// file) comes through a small interface of the binding's.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "common/json_node.hpp"
#include "qh7_table.hpp"
#include "qh7_table_run.hpp"

namespace qh7::table {

struct CompactIo {
    // Decodes the archive at `archive` to `out` (the pipeline's decompress).
    std::function<void(const std::string& archive, const std::string& out)> decompress;
    // Encodes the joined batches `in` to the queryable archive `out`, split as the victims'
    // batches were (their files given).
    std::function<void(const std::string& in, const std::string& out, const std::vector<std::string>& victims)> compress;
    // What the table answers of a victim's segment, kept for the comparison: whether the
    // segment names its columns (reads its first line as its header).
    std::function<bool(const std::string& segment)> answer_before;
    // How the answers of the merged archive differ from the victims' kept ones ("" for none).
    std::function<std::string(const std::string& merged)> answer_change;
    // Whether the joined batches' line count is the victims' recorded rows.
    std::function<bool(uint64_t lines)> rows_match;
    std::string want_rows_text;  // the recorded rows as the error says them
    // The id the merged segment gets (allocated only once the joined batches check out).
    std::function<json::Node()> next_id;
};

struct Victim {
    std::string path, file;  // the segment file and its name in the manifest
    json::Node sha256;      // its recorded digest
    std::vector<HeldLine> held;
};

// The victims of a compaction as it reads them from their records (in manifest order) in the
// table folder `dir`: each record's file name checked and its held lines read, then every
// record's digest. ManifestFault for a bad name or bad held lines, KeyError for a missing field.
std::vector<Victim> victims_of(const std::string& dir, const std::vector<json::Node>& records);

// Work files that go when their holder does.
struct WorkFiles {
    std::vector<std::string> paths;
    WorkFiles() = default;
    WorkFiles(WorkFiles&& o) noexcept : paths(std::move(o.paths)) { o.paths.clear(); }
    WorkFiles& operator=(WorkFiles&&) = delete;
    WorkFiles(const WorkFiles&) = delete;
    ~WorkFiles();
};

struct Compacted {
    json::Node id;
    std::string name;
    Made made;
    std::vector<HeldLine> held;  // the lines the merged file holds apart
    // The joined batches, kept until the caller has saved the switch (a writer killed before
    // then leaves them to the next writer's sweep, which knows them as the table's own).
    WorkFiles joined;
};

// Merges the victims (two or more, each checked against its recorded digest first) into the
// segment of the next id in `dir`. Every work file goes, however it ends; on any failure the
// table's files are as they were. RuntimeError "... -- table unchanged" / "...; table
// unchanged" when a check fails, ValueError for bad held lines, OSError for the file steps.
Compacted compact_segments(const std::string& dir, const std::vector<Victim>& victims, const CompactIo& io);

// The manifest record of an append's segment: what the segment was made from (the batch's
// name and digest) is in it, so that a later run that finds the batch still kept knows its
// rows are in.
json::Node append_record(const json::Node& id, const std::string& file, uint64_t rows, const Made& made,
                          const std::string& added, const json::Node& batch_name, const std::string& batch_sha256);
// The record of a merged segment: its rows, the ids it was compacted from, the batches it
// holds (each with its rows, so that none of them is taken again unasked) and its held lines.
json::Node compacted_record(const Compacted& c, const json::Node& rows, const json::Node& ids,
                             const std::vector<json::Node>& victims, const std::string& added);
// The detail of a compaction's event: "FILE:DIGEST:from=[IDS]".
std::string compact_detail(const Compacted& c, const json::Node& ids);

// Restores the batches of segment `name` of the table in `dir`, whose file leaves the lines
// `held` out: `decompress` decodes the segment into a work file of the folder, those lines go
// back in, and the whole is written to the path `out` gives (asked once the decode is done)
// through the safe writer. The work file never stays. OSError; ValueError "bad header_lines in
// manifest for NAME: ..." when a held line stands past the end of the batches.
void restore_held(const std::string& dir, const std::string& name, const std::vector<HeldLine>& held,
                  const std::function<void(const std::string& restore)>& decompress,
                  const std::function<std::string()>& out);

// The error of an append whose segment the manifest took before saving it failed (`why`): the
// rows are in the table, and it says so, so that nobody appends them again.
std::string committed_failure_text(const std::string& segment, uint64_t rows, const std::string& why);

}  // namespace qh7::table
