// The tier run of a Delta table, the replay of its JSON commits and its ledger.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/ledger.hpp"
#include "common/paths.hpp"
#include "common/textfmt.hpp"
#include "common/utf8.hpp"
#include "common/workfile.hpp"
#include "delta_qh7.hpp"

namespace qh7::delta {
namespace lg = qh7::ledger;
namespace qp = qh7::paths;
using json::Node;

namespace {

// The commit files of the log folder, sorted; `checkpoint` tells whether a single-file
// checkpoint is there.
std::vector<std::string> commits_of(const std::string& logdir, bool* checkpoint) {
    std::vector<std::string> commits;
    for (const std::string& n : qp::list_dir(logdir)) {
        if (checkpoint && is_checkpoint_name(n)) *checkpoint = true;
        if (is_commit_name(n)) commits.push_back(qp::join(logdir, n));
    }
    std::sort(commits.begin(), commits.end());
    return commits;
}

Node parse_line(std::string_view line) {
    utf8::check_strict(line);
    return json::parse_node(line, JSON_DEPTH);
}

// The key a dict of the interpreter files a JSON value under (1, 1.0 and true are one key).
std::string key_of(const Node& n) {
    switch (n.kind) {
        case Node::String: return "s" + n.text;
        case Node::Null: return "n";
        case Node::Bool: return std::string("i") + (n.b ? "1" : "0");
        case Node::Int: return "i" + n.text;
        case Node::Float:
            if (n.f == double(int64_t(n.f)) && n.f > -9e18 && n.f < 9e18) return "i" + std::to_string(int64_t(n.f));
            return "f" + json::repr_double(n.f);
        default: throw TypeError(std::string("unhashable type: '") + n.type_name() + "'");
    }
}

// for str(x) of each item of a protocol's feature list
std::vector<std::string> text_list(const Node* v) {
    std::vector<std::string> out;
    if (!v || v->kind == Node::Null) return out;
    switch (v->kind) {
        case Node::Array:
            for (const Node& x : v->items) out.push_back(json::py_str(x));
            break;
        case Node::Object:
            for (const auto& m : v->members) out.push_back(m.first);
            break;
        case Node::String:
            for (size_t i = 0; i < v->text.size();) {
                size_t n = 1;
                unsigned char c = (unsigned char)v->text[i];
                if (c >= 0xf0) n = 4;
                else if (c >= 0xe0) n = 3;
                else if (c >= 0xc0) n = 2;
                out.push_back(v->text.substr(i, n));
                i += n;
            }
            break;
        default: throw TypeError(std::string("'") + v->type_name() + "' object is not iterable");
    }
    return out;
}

int64_t version_number(const Node* v, int64_t dflt) {
    if (!v) return dflt;
    if (v->kind == Node::Int) {
        errno = 0;
        char* end = nullptr;
        long long x = std::strtoll(v->text.c_str(), &end, 10);
        if (!errno && end && !*end) return x;
    }
    if (v->kind == Node::Bool) return v->b ? 1 : 0;
    throw TypeError(std::string("a protocol version is not a whole number: ") + json::py_repr(*v));
}

std::string local_or_raise(const Node& text, bool decode_plain) {
    if (text.kind != Node::String) throw TypeError("data file path is not text: " + json::py_repr(text));
    LocalPath lp = local_path(text.text, decode_plain);
    if (lp.kind == LocalPath::Foreign) throw ValueError("not a local path: " + text.text);
    return lp.path;
}

}  // namespace

std::vector<std::string> active_from_log(const std::string& table, const std::function<void(std::string_view)>& warn) {
    std::string logdir = qp::join(table, "_delta_log");
    if (!qp::is_dir(logdir)) throw NoLog(std::string(NO_LOG) + table);
    bool checkpoint = false;
    std::vector<std::string> commits = commits_of(logdir, &checkpoint);
    if (checkpoint) warn(CHECKPOINT_WARNING);

    // stored path -> the node it was given as, in order of (last) addition
    std::vector<std::pair<std::string, Node>> active;
    auto find = [&](const std::string& k) {
        return std::find_if(active.begin(), active.end(), [&](const auto& e) { return e.first == k; });
    };
    for (const std::string& file : commits) {
        std::string bytes = io::read_file(file);
        utf8::check_strict(bytes);
        for (std::string_view raw : lg::split_lines(bytes)) {
            std::string_view line = strip(raw);
            if (line.empty()) continue;
            Node action = json::parse_node(line, JSON_DEPTH);
            if (action.kind != Node::Object) throw ValueError("commit line is not a JSON object: " + file);
            if (const Node* add = action.find("add")) {
                const Node& key = add->at("path");
                std::string k = key_of(key);
                if (find(k) == active.end()) active.emplace_back(k, key);
            } else if (const Node* rm = action.find("remove")) {
                auto it = find(key_of(rm->at("path")));
                if (it != active.end()) active.erase(it);
            }
        }
    }
    std::vector<std::string> out;
    for (const auto& e : active) out.push_back(qp::abspath(qp::join(table, local_or_raise(e.second, true))));
    return out;
}

Protocol table_protocol(const std::string& root, const std::function<std::optional<Protocol>()>& library) {
    if (std::optional<Protocol> p = library()) return *p;
    return protocol_from_log(root);
}

Protocol protocol_from_log(const std::string& root) {
    Protocol p;
    std::string logdir = qp::join(root, "_delta_log");
    if (!qp::is_dir(logdir)) return p;
    for (const std::string& file : commits_of(logdir, nullptr)) {
        std::string bytes = io::read_file(file);
        for (std::string_view raw : lg::split_lines(bytes)) {
            std::string_view line = strip(raw);
            if (line.empty() || (line.find("\"protocol\"") == std::string_view::npos &&
                                 line.find("\"metaData\"") == std::string_view::npos))
                continue;
            Node action = parse_line(line);
            if (action.kind != Node::Object) continue;
            const Node *pr = action.find("protocol"), *md = action.find("metaData");
            if (pr && pr->kind == Node::Object) {
                p.min_reader = version_number(pr->find("minReaderVersion"), 1);
                p.min_writer = version_number(pr->find("minWriterVersion"), 2);
                p.reader_features = text_list(pr->find("readerFeatures"));
                p.writer_features = text_list(pr->find("writerFeatures"));
            }
            if (md && md->kind == Node::Object) {
                const Node* conf = md->find("configuration");
                const Node* mode = conf && conf->kind == Node::Object ? conf->find("delta.columnMapping.mode") : nullptr;
                p.column_mapping = !mode || mode->kind == Node::Null ? std::string() : json::py_str(*mode);
            }
        }
    }
    return p;
}

std::unordered_set<std::string> added_after(const std::string& root, int64_t version) {
    std::unordered_set<std::string> out;
    std::string logdir = qp::join(root, "_delta_log");
    if (!qp::is_dir(logdir)) return out;
    for (const std::string& name : qp::list_dir(logdir)) {
        if (!is_commit_name(name) || name.size() != 25) continue;
        int64_t v = 0;
        bool digits = true;
        for (size_t i = 0; i < 20; ++i) {
            if (name[i] < '0' || name[i] > '9') digits = false;
            else v = v * 10 + (name[i] - '0');
        }
        if (!digits || v <= version) continue;
        std::string bytes = io::read_file(qp::join(logdir, name));
        for (std::string_view raw : lg::split_lines(bytes)) {
            std::string_view line = strip(raw);
            if (line.empty()) continue;
            Node action = parse_line(line);
            const Node* a = action.find("add");
            if (!a) continue;
            const Node* path = a->find("path");
            if (path && path->kind == Node::String) out.insert(percent_decode(path->text));
        }
    }
    return out;
}

void append_records(const std::string& path, size_t n, const std::function<std::string(size_t)>& sorted_body,
                    const std::function<std::string(size_t, const std::string&)>& line) {
    if (n == 0) return;
    std::string prev;
    bool open_line = false;
    if (auto text = lg::read_if_exists(path)) {
        utf8::check_strict(*text);
        // Read as a text file reads: "\r\n" and a lone "\r" end lines as "\n" does; lines of
        // white space (as str.strip() takes it) are passed over.
        std::vector<std::string_view> lines = lg::split_lines(*text);
        while (!lines.empty() && lg::is_py_blank(lines.back())) lines.pop_back();
        if (!lines.empty()) {
            Node last = json::parse_node(lines.back(), JSON_DEPTH);
            const Node& chain = last.at("chain");
            if (chain.kind != Node::String) throw TypeError("ledger chain value is not text");
            prev = chain.text;
        }
        // A ledger written by another hand may lack its last line end; the next line must not
        // run on from it.
        open_line = !text->empty() && text->back() != '\n' && text->back() != '\r';
    }
    lg::Appender out(path);
    if (open_line) out.write("\n");
    for (size_t i = 0; i < n; ++i) {
        std::string chain = lg::record_chain(prev, sorted_body(i));
        out.write(line(i, chain) + "\n");
        prev = std::move(chain);
    }
    out.close();
}

std::unordered_map<std::string, bool> ledgered_archives(const std::string& ledger) {
    std::unordered_map<std::string, bool> out;
    auto text = lg::read_if_exists(ledger);
    if (!text) return out;
    for (std::string_view line : lg::split_lines(*text)) {
        if (lg::is_py_blank(line)) continue;
        try {
            Node rec = parse_line(line);
            const Node* action = rec.find("action");
            if (rec.kind == Node::Object && action && action->kind == Node::String && action->text == "tiered") {
                const Node* deleted = rec.find("original_deleted");
                out[json::py_str(rec.at("qh7_path"))] = deleted && deleted->truthy();
            }
        } catch (const Error&) {
        } catch (const json::ParseError&) {
        } catch (const json::DepthError&) {
        }
    }
    return out;
}

// ---------------------------------------------------------------- the tier run
Progress& progress() {
    static Progress p;
    return p;
}

std::string stopped_line() {
    const Progress& p = progress();
    std::string s = "delta-qh7: stopped: ";
    if (p.job == Progress::Tier)
        return s + std::to_string(p.done) + " of " + std::to_string(p.of) +
               " active data file(s) tiered (archive proven and in the ledger); the others are as they were";
    if (p.job == Progress::Rehydrate) {
        if (p.commit == Progress::Made)
            return s + std::to_string(p.done) + " data file(s) rehydrated, their commit made before the stop";
        if (p.commit == Progress::Unknown)
            return s + "the rehydration's commit was under way; the next run keeps or removes its rebuilt files as the "
                       "table's log shows";
        return s + "nothing rehydrated; the table is as it was";
    }
    return s + "nothing was changed";
}

// The work files that a killed run left beside the archive `out` of a data file: the safe
// writer's temporaries of the archive and its sidecar, the export of its rows and the decoded
// copy of its check, all work files that the sweep of dead runs' work takes; and the same files
// as earlier versions named them (".NAME.qh7." + ... + ".tmp", ".parqcsv" or ".qh7csv", and the
// safe writer's temporaries of those), of which only files older than `before` (the stamp of
// the run lock this run holds) go: none of a run still going.
void remove_stale_work(const std::string& o, const timespec& before) {
    size_t slash = o.rfind('/');
    std::string dir = slash == std::string::npos ? "." : o.substr(0, slash);
    io::sweep_work(dir);
    std::string head = "." + o.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    remove_stale(dir, head, {".tmp", ".parqcsv", ".qh7csv"}, before);
    remove_stale(dir, "." + head, {".tmp"}, before);
}

void remove_rebuilt(const std::string& f, const timespec& before) {
    ::unlink(f.c_str());
    size_t slash = f.rfind('/');
    std::string dir = slash == std::string::npos ? "." : f.substr(0, slash);
    io::sweep_work(dir);
    remove_stale(dir, "." + f.substr(slash == std::string::npos ? 0 : slash + 1) + ".", {".tmp"}, before);
}

std::string rebuild_blocked_for(const std::string& f) {
    return rebuild_blocked(qp::dirname(f), rehydrated_name(qp::basename(f), std::string(16, '0')));
}

namespace {

constexpr const char* SIDECAR = ".schema.json";

void remove_quietly(const std::string& p) { ::unlink(p.c_str()); }

void remove_or_throw(const std::string& p) {
    if (::unlink(p.c_str()) != 0) throw OSError(errno, p);
}

// An archive that is not proven, and its sidecar.
void remove_archive(const std::string& out) {
    remove_quietly(out);
    remove_quietly(out + SIDECAR);
}

// Everything that a data file's archive needs, and the line that records it, are on disk before
// the data file goes: the archive and its sidecar, their folder, the ledger and its folder (the
// table's, where the archive lies in a partition's folder below it). A ledger that is not there
// (a caller's own `_append_ledger` that keeps none) has nothing to sync.
void make_tier_durable(const std::string& archive, const std::string& ledger) {
    io::fsync_file(archive);
    io::fsync_file(archive + SIDECAR);
    io::fsync_dir_of(archive);
    try {
        io::fsync_file(ledger);
    } catch (const OSError& e) {
        if (e.err != ENOENT) throw;
    }
    io::fsync_dir_of(ledger);
}

json::Members short_record(TierSide& side, const std::string& f, const char* action) {
    return {{"path", side.path_json(f)}, {"action", json::quoted(action)}};
}

std::string kept_line(const std::string& why, const std::string& name) {
    return "  !! original kept, its rebuilt file could not be written beside it (" + why + "): " + name;
}

// The active files of a table with the resolved table directory the containment rule checks
// them against.
struct Active {
    std::vector<std::string> files;
    std::string root;
};

Active active_of(TierSide& side, const std::string& table) {
    Active a;
    a.files = side.active_files();
    a.root = qp::realpath(qp::abspath(table));
    return a;
}

bool within(const Active& a, const std::string& f, const std::string& archive) {
    return inside(a.root, qp::realpath(f)) && inside(a.root, qp::realpath(archive));
}

}  // namespace

std::vector<json::Members> tier_table(TierSide& side, const std::string& table, bool delete_original, bool dry_run) {
    Progress& prog = progress();
    prog = Progress{};
    Active a = active_of(side, table);  // not a table: that error first
    // Refused, in one line and before anything is changed: a table whose data files tiering
    // cannot rebuild exactly.
    std::string feature = unmodelled_feature(side.protocol());
    if (!feature.empty()) throw RuntimeError(feature_refusal(feature, "tiered"));
    std::unique_ptr<RunLock> lock;
    if (!dry_run) {
        lock = std::make_unique<RunLock>(qp::abspath(table));
        a = active_of(side, table);  // as it is once no other run is at work on it
    }
    std::unordered_map<std::string, bool> in_ledger;
    if (!dry_run) in_ledger = ledgered_archives(side.ledger_path());
    std::vector<json::Members> records;
    size_t tiered = 0;
    int64_t reclaimed = 0;
    prog.job = Progress::Tier;
    prog.of = int64_t(a.files.size());
    for (const std::string& f : a.files) {
        side.checkpoint();
        std::string out = f + std::string(QH7_SUFFIX);
        std::string name = qp::basename(f);
        if (!within(a, f, out)) {
            side.log("  !! outside the table, not touched: " + f);
            continue;
        }
        if (!qp::is_file(f)) {
            side.log(qp::is_file(out) ? "  skip (already tiered): " + name : "  !! active file missing entirely: " + f);
            continue;
        }
        if (!dry_run) remove_stale_work(out, lock->taken());
        // An archive beside its data file: a run that was killed after writing it (before its
        // ledger line, or before the deletion it was asked for) is finished once the archive
        // is proven to hold the file's rows.
        bool finish = qp::is_file(out) && !dry_run && (delete_original || !in_ledger.count(out));
        if (qp::is_file(out) && !finish) {
            side.log("  skip (already tiered): " + name);
            continue;
        }
        if (finish && delete_original) {
            // tiered with its original kept, since its rebuild could not be written: still so
            auto known = in_ledger.find(out);
            std::string why = known != in_ledger.end() && !known->second ? rebuild_blocked_for(f) : std::string();
            if (!why.empty()) {
                side.log(kept_line(why, name));
                continue;
            }
        }
        if (!finish) {
            // A data file whose name leaves no room for its archive's (and its sidecar's) is kept;
            // the run goes on.
            std::string why = rebuild_blocked(qp::dirname(out), qp::basename(out) + SIDECAR);
            if (!why.empty()) {
                side.log("  !! original kept, its archive could not be written beside it (" + why + "): " + name);
                continue;
            }
        }
        if (dry_run) {
            side.log("  would tier: " + name);
            records.push_back(short_record(side, f, "would_tier"));
            continue;
        }
        int64_t parquet_bytes = side.size_of(f);
        side.checkpoint();
        std::optional<std::string> digest;
        if (finish) {
            digest = side.proven_digest(f, out, true);
            if (!digest) {
                side.log("  !! archive does not hold this data file's rows, both left as they are: " + name);
                continue;
            }
            side.log("  finished an interrupted run: " + name);
        } else {
            // Until the archive is proven neither it nor its sidecar may stay behind: a gateway
            // would serve them.
            std::optional<std::string> refused;
            try {
                refused = side.to_qh7(f, out);
            } catch (...) {
                remove_archive(out);
                throw;
            }
            if (refused) {
                remove_archive(out);
                side.log("  !! original kept, the archive cannot hold its values (" + *refused + "): " + name);
                records.push_back(short_record(side, f, "verify_failed"));
                continue;
            }
            try {
                digest = side.proven_digest(f, out, false);
            } catch (...) {
                remove_archive(out);
                throw;
            }
        }
        if (!digest) {
            remove_or_throw(out);
            remove_quietly(out + SIDECAR);
            side.log("  !! VERIFY FAILED, not tiering: " + name);
            records.push_back(short_record(side, f, "verify_failed"));
            continue;
        }
        side.checkpoint();
        // The original goes only where its rows can come back: rehydrate writes the rebuilt
        // file beside it under the name its stem gives, through the safe writer.
        bool remove_original = delete_original;
        if (remove_original) {
            std::string why = rebuild_blocked_for(f);
            if (!why.empty()) {
                side.log(kept_line(why, name));
                remove_original = false;
            }
        }
        int64_t qh7_bytes = side.size_of(out);
        double raw = double(parquet_bytes) / double(qh7_bytes > 1 ? qh7_bytes : 1);
        double ratio = std::strtod(fmt::fixed(raw, 3).c_str(), nullptr);  // round(x, 3)
        std::string ratio_json;
        json::put_float(ratio_json, ratio);
        json::Members rec = {{"path", side.path_json(f)},
                             {"qh7_path", side.path_json(out)},
                             {"action", "\"tiered\""},
                             {"parquet_bytes", std::to_string(parquet_bytes)},
                             {"qh7_bytes", std::to_string(qh7_bytes)},
                             {"ratio", ratio_json},
                             {"sha256_parquet", json::quoted(*digest)},
                             {"ts", std::to_string(side.now())}};
        if (remove_original) rec.emplace_back("original_deleted", "true");
        // Each file's line is written before its original goes: a run killed in between
        // leaves a line that the next run finds, and finishes the removal of.
        auto known = in_ledger.find(out);
        bool noted = finish && known != in_ledger.end() && (known->second || !remove_original);
        if (!noted) side.append_ledger(rec);
        if (remove_original) {
            make_tier_durable(out, side.ledger_path());
            remove_or_throw(f);
        }
        ++prog.done;
        side.log(tiered_line(name, parquet_bytes, qh7_bytes, json::repr_double(ratio), remove_original));
        records.push_back(std::move(rec));
        ++tiered;
        reclaimed += parquet_bytes - qh7_bytes;
    }
    side.log(totals_line(int64_t(tiered), reclaimed));
    return records;
}

// ---------------------------------------------------------------- rehydration
std::vector<Todo> rehydrate_todo(const std::vector<std::string>& files, const std::string& root,
                                 const timespec& before) {
    Active a{files, root};
    std::vector<Todo> todo;
    for (const std::string& f : files) {
        std::string src = f + std::string(QH7_SUFFIX);
        if (!within(a, f, src)) continue;
        if (qp::is_file(src)) remove_stale_work(src, before);
        if (qp::is_file(f)) continue;
        if (qp::is_file(src)) {
            todo.push_back({f, src, std::string()});
            continue;
        }
        // A rebuilt file that the log names but that is gone: made again from its archive.
        std::string dir = qp::dirname(f);
        for (const std::string& origin : rehydrated_origins(qp::basename(f))) {
            std::string arc = qp::join(dir, origin) + std::string(QH7_SUFFIX);
            if (!within(a, f, arc) || !qp::is_file(arc)) continue;
            remove_stale_work(arc, before);
            todo.push_back({f, arc, origin});
            break;
        }
    }
    return todo;
}

void write_pending(const std::string& path, int64_t version, const std::vector<std::string>& files,
                   const std::vector<std::string>& stored, const std::vector<std::string>& archives) {
    std::string text;
    json::Writer w(text, json::Format{});
    auto list = [&](const char* key, const std::vector<std::string>& items) {
        w.key(key);
        w.begin_array();
        for (const std::string& i : items) w.string(i);
        w.end_array();
    };
    w.begin_object();
    w.key("version");
    w.integer(version);
    list("files", files);
    list("stored", stored);
    list("archives", archives);
    w.end_object();
    io::write_atomic(path, text, true);
    io::fsync_dir_of(path);
}

}  // namespace qh7::delta
