#include "qh7_table_compact.hpp"
#include <unistd.h>
#include "common/errors.hpp"
#include "common/workfile.hpp"
#include "qh7_table_manifest.hpp"

namespace qh7::table {

namespace {

// A work file of the compaction, removed when the compaction ends, however it ends (a cleared
// path: kept).
struct WorkFile {
    std::string p;
    WorkFile(const std::string& dir, const char* suffix) : p(io::make_temp_path(dir, ".compact-", suffix)) {}
    explicit WorkFile(std::string path) : p(std::move(path)) {}
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;
    ~WorkFile() {
        if (!p.empty()) ::unlink(p.c_str());
    }
};

}  // namespace

WorkFiles::~WorkFiles() {
    for (auto& p : paths) ::unlink(p.c_str());
}

Compacted compact_segments(const std::string& dir, const std::vector<Victim>& victims, const CompactIo& io) {
    for (const Victim& v : victims)
        if (!v.sha256.is_string() || file_sha256(v.path) != v.sha256.text)
            throw RuntimeError("segment " + v.file + " does not match its recorded digest -- table unchanged");
    // The victims' batches, joined: each restored whole, the lines its record holds apart put
    // back, one LF between two batches where the earlier lacks its own.
    WorkFile concat(dir, ".csv");
    std::vector<uint64_t> lines;
    {
        BatchJoin join(concat.p);
        for (const Victim& v : victims) {
            WorkFile restore(dir, ".restore");
            io.decompress(v.path, restore.p);
            try {
                lines.push_back(join.add(restore.p, v.held));
            } catch (const ValueError& e) {
                throw ValueError("bad header_lines in manifest for " + v.file + ": " + e.message());
            }
        }
        join.close();
    }
    uint64_t got = count_rows(concat.p);
    if (!io.rows_match(got))
        throw RuntimeError("compaction row-count mismatch (" + std::to_string(got) + " != " + io.want_rows_text +
                           "); table unchanged");
    // What the table answers of the victims now, segment by segment. A batch whose segment
    // reads its first line as its header has that line in no answer; in the merged segment it
    // would be a row, so the merged file leaves out the first line of every later batch whose
    // segment named its columns, and the record holds those lines, to put them back on a restore.
    std::vector<bool> named;
    for (const Victim& v : victims) named.push_back(io.answer_before(v.path));
    const std::vector<uint64_t> drop = merged_drops(lines, named, [&] {
        std::vector<std::vector<HeldLine>> held;
        for (const Victim& v : victims) held.push_back(v.held);
        return held;
    }());
    Compacted c;
    std::string input = concat.p;  // what the merged file holds
    WorkFile stripped(drop.empty() ? std::string() : io::make_temp_path(dir, ".compact-", ".csv"));
    if (!drop.empty()) {
        c.held = write_without_lines(concat.p, stripped.p, drop);
        input = stripped.p;
    }
    c.id = io.next_id();
    c.name = name_of_id(c.id);
    const std::string merged = join_path(dir, c.name);
    WorkFile tmp(join_path(dir, ".compact-" + c.id.text + "-" + random_hex(8) + ".tmp"));
    std::vector<std::string> vpaths;
    for (const Victim& v : victims) vpaths.push_back(v.path);
    io.compress(input, tmp.p, vpaths);
    {
        // The merged segment restores, its held lines put back, to the joined batches exactly.
        WorkFile vf(dir, ".verify"), back(dir, ".verify");
        io.decompress(tmp.p, vf.p);
        if (!restores_to(vf.p, c.held, concat.p, back.p))
            throw RuntimeError("compaction verify failed; table unchanged");
    }
    // ... and answers what the victims answered.
    std::string why = io.answer_change(tmp.p);
    if (!why.empty())
        throw RuntimeError("compaction would change what the table answers (" + why + "); table unchanged");
    std::string work = tmp.p;
    tmp.p.clear();  // placed, or removed on failure
    c.made = place_segment(work, merged);
    for (WorkFile* w : {&concat, &stripped})
        if (!w->p.empty()) {
            c.joined.paths.push_back(w->p);
            w->p.clear();
        }
    return c;
}

json::Node append_record(const json::Node& id, const std::string& file, uint64_t rows, const Made& made,
                          const std::string& added, const json::Node& batch_name, const std::string& batch_sha256) {
    json::Node rec = json::Node::object();
    rec.set("id", id);
    rec.set("file", json::Node::string_of(file));
    rec.set("rows", json::Node::digits(std::to_string(rows)));
    rec.set("bytes", json::Node::digits(std::to_string(made.bytes)));
    rec.set("sha256", json::Node::string_of(made.sha256));
    rec.set("added", json::Node::string_of(added));
    json::Node source = json::Node::object();
    source.set("name", batch_name);
    source.set("sha256", json::Node::string_of(batch_sha256));
    rec.set("source", std::move(source));
    return rec;
}

std::vector<Victim> victims_of(const std::string& dir, const std::vector<json::Node>& records) {
    std::vector<Victim> vs;
    for (const json::Node& r : records) {
        Victim v;
        v.file = checked_name(r.at("file"));
        v.path = join_path(dir, v.file);
        v.held = held_lines(r);
        vs.push_back(std::move(v));
    }
    for (size_t i = 0; i < vs.size(); ++i) vs[i].sha256 = records[i].at("sha256");
    return vs;
}

json::Node compacted_record(const Compacted& c, const json::Node& rows, const json::Node& ids,
                             const std::vector<json::Node>& victims, const std::string& added) {
    json::Node rec = json::Node::object();
    rec.set("id", c.id);
    rec.set("file", json::Node::string_of(c.name));
    rec.set("rows", rows);
    rec.set("bytes", json::Node::digits(std::to_string(c.made.bytes)));
    rec.set("sha256", json::Node::string_of(c.made.sha256));
    rec.set("added", json::Node::string_of(added));
    rec.set("compacted_from", ids);
    json::Node sources = json::Node::array();
    for (const json::Node& v : victims) {
        const json::Node &many = v.get("sources", json::null_value()), &one = v.get("source", json::null_value());
        if (many.is_array()) {
            for (const json::Node& src : many.items) sources.push(src);
        } else if (one.is_object()) {
            json::Node src = one;
            src.set("rows", v.at("rows"));
            sources.push(std::move(src));
        }
    }
    if (!sources.items.empty()) rec.set("sources", std::move(sources));
    if (!c.held.empty()) rec.set("header_lines", held_lines_value(c.held));
    return rec;
}

std::string compact_detail(const Compacted& c, const json::Node& ids) {
    return c.name + ":" + c.made.sha256 + ":from=" + json::dump_node(ids);
}

void restore_held(const std::string& dir, const std::string& name, const std::vector<HeldLine>& held,
                  const std::function<void(const std::string& restore)>& decompress,
                  const std::function<std::string()>& out) {
    WorkFile restore(dir, ".restore");
    decompress(restore.p);
    std::string to = out();
    try {
        restore_with_held(restore.p, held, to);
    } catch (const OSError&) {
        throw;
    } catch (const ValueError& e) {
        throw ValueError("bad header_lines in manifest for " + name + ": " + e.message());
    }
}

std::string committed_failure_text(const std::string& segment, uint64_t rows, const std::string& why) {
    return "the batch is in the table as " + segment + " (" + std::to_string(rows) + " row" + (rows == 1 ? "" : "s") +
           "; do not append it again), but saving the manifest then failed: " + why;
}

}  // namespace qh7::table
