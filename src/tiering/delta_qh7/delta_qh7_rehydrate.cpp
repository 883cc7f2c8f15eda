// The rehydration of a Delta table's tiered data files: which files only their archives hold,
// the record of a run under way and the settling of one that was killed, the rebuilt files'
// names, and the one commit that swaps them in. The Delta library, Arrow and the module's
// replaceable functions are reached through `RehydrateSide`.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "common/fileio.hpp"
#include "common/ledger.hpp"
#include "common/paths.hpp"
#include "common/tmpwrite.hpp"
#include "common/utf8.hpp"
#include "delta_qh7.hpp"

namespace qh7::delta {
namespace lg = qh7::ledger;
namespace qp = qh7::paths;
using json::Node;

namespace {

constexpr const char* SIDECAR = ".schema.json";

void remove_quietly(const std::string& p) { ::unlink(p.c_str()); }

// Once a rebuilt file and the commit that names it are on disk, the archive it was made from
// has done its work: it and its sidecar go, so that every cycle of tier and rehydrate leaves the
// folder as the first did (the next tier archives the rebuilt file afresh). Removals that fail
// leave an archive the next tier does not take for the rebuilt file's (its name differs).
void drop_archive(const std::string& archive) {
    remove_quietly(archive);
    remove_quietly(archive + SIDECAR);
}

// Writes a sidecar durably: it outlives the run.
void write_sidecar(const std::string& path, const std::string& text) {
    io::write_atomic(path, text, true);
    io::fsync_dir_of(path);
}

// The rows of an archive about to be rebuilt into a data file, read for write_rows; their
// statistics for the "add" action. The archive holds them as CSV text without a header line;
// its sidecar gives their names and types. One that is missing, does not read (an empty file,
// say, where a power cut struck as it was written) or cannot drive a typed restore is named
// and made again from what the table records, and once the rows are read, again with their
// count.
std::string load_rows(RehydrateSide& side, const std::string& archive) {
    if (side.sidecar_serves(archive)) {
        side.read_rows(archive);
        return side.rows_stats();
    }
    std::string path = archive + SIDECAR;
    side.log("  !! sidecar missing or damaged, rebuilt from the table's schema: " + path);
    TableSchema schema = side.table_schema();
    write_sidecar(path, sidecar_text(schema, 0));
    int64_t rows = side.read_rows(archive);
    write_sidecar(path, sidecar_text(schema, rows));
    return side.rows_stats();
}

// The table's log as it stands after a commit, on disk: its folder and its newest commit file.
void make_log_durable(RehydrateSide& side, const std::string& root) {
    std::string logdir = qp::join(root, "_delta_log");
    char name[32];
    std::snprintf(name, sizeof name, "%020lld.json", (long long)side.fresh_version());
    std::string commit = qp::join(logdir, name);
    try {
        io::fsync_file(commit);
    } catch (const OSError& e) {
        if (e.err != ENOENT) throw;  // a log whose commits the library names otherwise
    }
    io::fsync_dir_of(commit);  // the log's folder
}

const std::string& text_at(const Node& list, size_t i) {
    if (!list.is_array()) throw TypeError(std::string("'") + list.type_name() + "' object is not subscriptable");
    if (i >= list.items.size()) throw IndexError("list index out of range");
    const Node& n = list.items[i];
    if (!n.is_string()) throw TypeError(std::string("expected str, got ") + n.type_name());
    return n.text;
}

// What a rehydration that was killed or failed left (see pending_path): its rebuilt files are
// kept where a commit published them, removed where none did; then the record goes.
void settle_pending(RehydrateSide& side, const std::string& root, const timespec& before) {
    std::string pp = pending_path(root);
    auto text = lg::read_if_exists(pp);
    if (!text) return;
    try {
        Node rec;
        try {
            utf8::check_strict(*text);
            rec = json::parse_node(*text, JSON_DEPTH);
        } catch (const UnicodeDecodeError& e) {
            throw ValueError(e.text());
        } catch (const json::ParseError& e) {
            throw ValueError(json::decode_message(*text, e));
        } catch (const json::DepthError& e) {
            throw ValueError(e.what());
        }
        const Node& files = rec.at("files");
        const Node& stored = rec.at("stored");
        const Node& archives = rec.get("archives", json::null_value());  // absent from records of older versions
        const Node& v = rec.at("version");
        std::optional<int64_t> version = v.as_int();
        if (!version) throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real "
                                                  "number, not '") + v.type_name() + "'");
        size_t n = files.is_array() ? files.items.size() : 0;
        if (!files.is_array()) throw TypeError(std::string("object of type '") + files.type_name() + "' has no len()");
        std::unordered_set<std::string> live = side.active_stored(), later;
        bool scanned = false;
        std::vector<std::string> spent;
        for (size_t i = 0; i < n; ++i) {
            const std::string& st = text_at(stored, i);
            const std::string* arc = archives.is_null() ? nullptr : &text_at(archives, i);
            if (live.count(st)) {
                if (arc && qp::is_file(text_at(files, i))) spent.push_back(*arc);
                continue;
            }
            if (!scanned) {
                later = added_after(root, *version);
                scanned = true;
            }
            if (later.count(st)) continue;  // published, and removed by a later commit since
            remove_rebuilt(text_at(files, i), before);
        }
        if (!spent.empty()) {
            make_log_durable(side, root);
            for (const std::string& a : spent) drop_archive(a);
        }
    } catch (const Error& e) {
        if (!dynamic_cast<const KeyError*>(&e) && !dynamic_cast<const TypeError*>(&e) &&
            !dynamic_cast<const ValueError*>(&e) && !dynamic_cast<const IndexError*>(&e) &&
            !dynamic_cast<const OSError*>(&e))
            throw;
        // a missing key reads as the interpreter's KeyError prints: the key's repr
        std::string why = e.message();
        if (dynamic_cast<const KeyError*>(&e)) why = json::py_repr(Node::string_of(why));
        if (auto* os = dynamic_cast<const OSError*>(&e)) {
            why = "[Errno " + std::to_string(os->err) + "] " + why;
            if (!os->filename.empty()) why += ": " + json::py_repr(Node::string_of(os->filename));
        }
        throw RuntimeError("the record of an interrupted rehydration cannot be settled, left as it is: " + pp + " (" +
                           why + ")");
    }
    if (::unlink(pp.c_str()) != 0) throw OSError(errno, pp);
}

}  // namespace

std::string pending_path(const std::string& root) { return qp::join(root, std::string(PENDING_NAME)); }

int64_t rehydrate(RehydrateSide& side, const std::string& table) {
    Progress& prog = progress();
    prog = Progress{};
    prog.job = Progress::Rehydrate;
    side.active_files();  // not a table: that error first
    std::string feature = unmodelled_feature(side.protocol());
    if (!feature.empty()) throw RuntimeError(feature_refusal(feature, "rehydrated"));
    std::string root = qp::abspath(table);
    RunLock lock(root);
    bool lib = false;
    auto need_lib = [&] {
        if (lib) return;
        if (!side.open_library())
            throw RuntimeError("rehydrate needs the deltalake library: the table's log must record the rebuilt data "
                               "files, and only that library writes it");
        lib = true;
    };
    if (qp::is_file(pending_path(root))) {
        need_lib();
        settle_pending(side, root, lock.taken());
    }
    // as it is once no other run is at work on it
    std::vector<Todo> todo = rehydrate_todo(side.active_files(), qp::realpath(root), lock.taken());
    if (todo.empty()) {
        side.log(rehydrated_totals(0));
        return 0;
    }
    prog.of = int64_t(todo.size());
    need_lib();
    int64_t version = side.open_table();
    std::vector<AddRow> rows = side.add_actions();
    std::unordered_map<std::string, size_t> by_local;  // local path -> row of the add actions
    for (size_t i = 0; i < rows.size(); ++i) {
        LocalPath lp = local_path(rows[i].path, true);
        if (lp.kind == LocalPath::Foreign) throw ValueError("not a local path: " + rows[i].path);
        by_local[qp::abspath(!lp.path.empty() && lp.path[0] == '/' ? lp.path : qp::join(root, lp.path))] = i;
    }

    std::vector<Rebuilt> done;
    bool asked = false;  // the commit has been asked for
    auto undo = [&] {
        for (Rebuilt& r : done) remove_quietly(r.written);
        remove_quietly(pending_path(root));
    };
    auto write_record = [&] {
        std::vector<std::string> files, stored, archives;
        for (const Rebuilt& r : done) {
            files.push_back(r.written);
            stored.push_back(r.new_stored);
            archives.push_back(r.archive);
        }
        write_pending(pending_path(root), version, files, stored, archives);
    };
    try {
        for (Todo& t : todo) {
            side.checkpoint();
            auto at = by_local.find(t.file);
            if (at == by_local.end()) throw RuntimeError("data file is not in the table's log: " + t.file);
            const AddRow& row = rows[at->second];
            if (row.deletion_vector) throw RuntimeError("data file has a deletion vector, not rehydrated: " + t.file);
            Rebuilt r;
            // The library reports the log's URI-encoded path and encodes the paths of the actions
            // it is given: those take the plain relative path.
            r.stored = percent_decode(row.path);
            r.partition = row.partition;
            size_t cut = r.stored.rfind('/');
            std::string dir = cut == std::string::npos ? std::string() : r.stored.substr(0, cut + 1);
            std::string last = !t.origin.empty() ? t.origin
                               : cut == std::string::npos ? r.stored : r.stored.substr(cut + 1);
            std::string fresh = fitted_rehydrated_name(last, side.token(), NAME_MAX);
            r.new_stored = dir + fresh;
            r.written = qp::join(qp::dirname(t.file), fresh);
            r.name = qp::basename(t.file);
            r.archive = t.archive;
            r.stats = load_rows(side, t.archive);
            side.checkpoint();
            done.push_back(r);
            write_record();
            side.write_rows(r.written);
        }
        side.checkpoint();
        // The rebuilt files are on disk, names included, before a commit names them.
        for (Rebuilt& r : done) io::make_durable(r.written);
        int64_t now_ms = side.now_ms();
        for (Rebuilt& r : done) r.size = side.size_of(r.written);
        side.checkpoint();
        asked = true;
        prog.commit = Progress::Unknown;
        side.commit(done, now_ms);
    } catch (...) {
        if (!asked) {
            undo();
            throw;
        }
        // The commit may have been published (an interrupt as it was made, say): its files are
        // removed only when the log, read afresh, shows that it was not. Where that cannot be
        // told, they stay with the record, which the next run settles.
        bool published = true, settled = false;
        try {
            std::unordered_set<std::string> live = side.active_stored();
            bool any = false, all = true;
            for (Rebuilt& r : done) {
                bool in = live.count(r.new_stored) > 0;
                any = any || in;
                all = all && in;
            }
            if (all) {
                settled = true;
            } else if (!any) {
                std::unordered_set<std::string> later = added_after(root, version);
                bool named = false;
                for (Rebuilt& r : done) named = named || later.count(r.new_stored) > 0;
                published = named;
            }
        } catch (...) {
        }
        if (!published) {
            undo();
            prog.commit = Progress::NotAsked;
        } else if (settled) {
            // published: its archives go as after a clean run (the record stays for the next
            // run to settle when that cannot be done now)
            try {
                make_log_durable(side, root);
                for (Rebuilt& r : done) drop_archive(r.archive);
                remove_quietly(pending_path(root));
            } catch (...) {
            }
            prog.commit = Progress::Made;
            prog.done = int64_t(done.size());
        }
        throw;
    }
    prog.commit = Progress::Made;
    prog.done = int64_t(done.size());
    // The commit on disk, then the archives it made redundant, then the record: a run killed
    // in between leaves the record, whose settling removes what is left of them.
    make_log_durable(side, root);
    for (Rebuilt& r : done) drop_archive(r.archive);
    remove_quietly(pending_path(root));
    for (Rebuilt& r : done) side.log("  rehydrated " + r.name);
    side.log(rehydrated_totals(int64_t(done.size())));
    return int64_t(done.size());
}

}  // namespace qh7::delta
