// Bindings of delta_qh7: the active data files of a Delta table (through the Delta library when
// it is installed, else by replaying the JSON commits), their tiering into verified queryable
// archives beside them with a chained ledger in the table directory, their rehydration, and the
// delta-qh7 command line.
//
// `parquet_bridge.to_qh7` / `from_qh7` and this module's own `active_data_files`,
// `_active_from_log`, `tier_table`, `rehydrate`, `_ledger_path`, `_append_ledger`,
// `_sha256_file` and `LEDGER_NAME` are looked up at call time, so a caller can replace any of
// them.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <dirent.h>
#include <signal.h>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <unistd.h>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/ledger.hpp"
#include "common/stop.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"
#include "delta_qh7.hpp"
#include "py/arrow_plain.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "py/stop_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace dq = qh7::delta;
namespace lg = qh7::ledger;

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter
using qh7py::ops::imp;
using qh7py::ops::truthy;
using qh7py::ops::equal;
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }
constexpr size_t JSON_DEPTH = 1000;
// What an archive's path is followed by to name its sidecar schema.
constexpr const char* SIDECAR = ".schema.json";

[[noreturn]] void raise(PyObject* kind, nb::handle msg) {
    PyErr_SetObject(kind, msg.ptr());
    throw nb::python_error();
}

nb::str concat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str concat(std::string_view a, nb::handle b) { return concat(utf8_str(a), b); }

// A path argument as text: str as it is, bytes and path-like objects as os.fsdecode gives them.
nb::str text_path(nb::handle p) {
    PyObject* fs = PyOS_FSPath(p.ptr());
    if (!fs) throw nb::python_error();
    nb::object o = nb::steal(fs);
    if (PyBytes_Check(fs)) return nb::borrow<nb::str>(imp("os").attr("fsdecode")(o));
    return nb::borrow<nb::str>(o);
}

nb::object ospath() { return imp("os.path"); }
nb::str abspath(nb::handle p) { return nb::borrow<nb::str>(ospath().attr("abspath")(p)); }
bool is_file(nb::handle p) { return truthy(ospath().attr("isfile")(p)); }
int64_t size_of(nb::handle p) { return nb::cast<int64_t>(ospath().attr("getsize")(p)); }
nb::str basename(nb::handle p) { return nb::borrow<nb::str>(ospath().attr("basename")(p)); }

// The fully resolved form of a path (symlinks and ".." followed; parts that do not exist are
// kept as written) as bytes for the containment rule.
std::string resolved(nb::handle p) { return path_of(ospath().attr("realpath")(p)); }

void remove_quietly(nb::handle p) {
    try {
        std::string s = path_of(p);
        ::unlink(s.c_str());
    } catch (nb::python_error&) {
    }
}

// An archive that is not proven, and its sidecar.
void remove_archive(nb::handle out) {
    remove_quietly(out);
    remove_quietly(concat(out, nb::str(".schema.json")));
}

// One output line: to `log` when given, else to standard output with its line end.
void emit(nb::handle log, nb::handle line) {
    if (log.is_none()) {
        qh7py::write_stdout(qh7py::utf8_of(concat(line, nb::str("\n"))));
    } else {
        log(line);
    }
}

// ---------------------------------------------------------------- active file set
nb::str local_or_raise(nb::handle text, bool decode_plain) {
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, concat("data file path is not text: ", utf8_str(qh7py::repr(text))));
    dq::LocalPath lp = dq::local_path(utf8_of(text), decode_plain);
    if (lp.kind == dq::LocalPath::Foreign) raise(PyExc_ValueError, concat("not a local path: ", text));
    return utf8_str(lp.path);
}

nb::object active_from_log(nb::object table_path) {
    nb::str table = text_path(table_path);
    nb::object join = ospath().attr("join");
    nb::object logdir = join(table, "_delta_log");
    if (!truthy(ospath().attr("isdir")(logdir))) raise(PyExc_FileNotFoundError, concat(dq::NO_LOG, table));

    nb::object names = imp("os").attr("listdir")(logdir);
    nb::list commits;
    bool checkpoint = false;
    for (nb::handle n : nb::iter(names)) {
        std::string name = utf8_of(n);
        if (dq::is_checkpoint_name(name)) checkpoint = true;
        if (dq::is_commit_name(name)) commits.append(join(logdir, n));
    }
    if (checkpoint) print_err(dq::CHECKPOINT_WARNING);
    commits.sort();

    nb::dict active;  // stored path -> True, in order of (last) addition
    nb::str add("add"), remove("remove"), path("path");
    for (nb::handle file : commits) {
        std::string bytes;
        {
            std::string p = path_of(file);
            nb::gil_scoped_release nogil;
            bytes = qh7::io::read_file(p);
        }
        decode_strict(bytes, "utf-8");
        for (std::string_view raw : lg::split_lines(bytes)) {
            std::string_view line = dq::strip(raw);
            if (line.empty()) continue;
            nb::object action = qh7py::json::loads(utf8_str(line), JSON_DEPTH);
            if (!PyDict_Check(action.ptr()))
                raise(PyExc_ValueError, concat("commit line is not a JSON object: ", file));
            if (PyDict_Contains(action.ptr(), add.ptr()) == 1) {
                nb::object key = action[add][path];
                if (PyDict_Contains(active.ptr(), key.ptr()) != 1) active[key] = true;
            } else if (PyDict_Contains(action.ptr(), remove.ptr()) == 1) {
                nb::object key = action[remove][path];
                active.attr("pop")(key, nb::none());
            }
        }
    }

    nb::list out;
    nb::object sep = imp("os").attr("sep");
    for (nb::handle key : active.keys()) {
        nb::str local = local_or_raise(key, true);
        nb::object p = local.attr("replace")("/", sep);
        out.append(abspath(join(table, p)));
    }
    return out;
}

nb::object active_data_files(nb::object table_path) {
    nb::str table = abspath(text_path(table_path));
    nb::object lib;
    try {
        lib = imp("deltalake");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return mod_attr("_active_from_log")(table);
    }
    nb::object dt = lib.attr("DeltaTable")(table);
    nb::list out;
    for (nb::handle uri : nb::iter(dt.attr("file_uris")())) out.append(abspath(local_or_raise(uri, false)));
    return out;
}

// ---------------------------------------------------------------- table features
std::vector<std::string> text_list(nb::handle v) {
    std::vector<std::string> out;
    if (v.is_none()) return out;
    for (nb::handle x : nb::iter(v)) out.push_back(utf8_of(qh7py::ops::str_of(x)));
    return out;
}

// The protocol and column mapping of the table's current version from its JSON commits alone:
// the last "protocol" and "metaData" actions (a table written by this job's own tests may have
// neither).
dq::Protocol protocol_from_log(nb::handle root) {
    dq::Protocol p;
    nb::object join = ospath().attr("join");
    nb::object logdir = join(root, "_delta_log");
    if (!truthy(ospath().attr("isdir")(logdir))) return p;
    nb::list commits;
    for (nb::handle n : nb::iter(imp("os").attr("listdir")(logdir)))
        if (dq::is_commit_name(utf8_of(n))) commits.append(join(logdir, n));
    commits.sort();
    for (nb::handle file : commits) {
        std::string bytes = qh7::io::read_file(path_of(file));
        for (std::string_view raw : lg::split_lines(bytes)) {
            std::string_view line = dq::strip(raw);
            if (line.empty() || (line.find("\"protocol\"") == std::string_view::npos &&
                                 line.find("\"metaData\"") == std::string_view::npos))
                continue;
            nb::object action = qh7py::json::loads(decode_strict(line, "utf-8"), JSON_DEPTH);
            if (!PyDict_Check(action.ptr())) continue;
            nb::object pr = action.attr("get")("protocol"), md = action.attr("get")("metaData");
            if (PyDict_Check(pr.ptr())) {
                p.min_reader = nb::cast<int64_t>(pr.attr("get")("minReaderVersion", 1));
                p.min_writer = nb::cast<int64_t>(pr.attr("get")("minWriterVersion", 2));
                p.reader_features = text_list(pr.attr("get")("readerFeatures"));
                p.writer_features = text_list(pr.attr("get")("writerFeatures"));
            }
            if (PyDict_Check(md.ptr())) {
                nb::object conf = md.attr("get")("configuration");
                nb::object mode = PyDict_Check(conf.ptr()) ? conf.attr("get")("delta.columnMapping.mode") : nb::none();
                p.column_mapping = mode.is_none() ? std::string() : utf8_of(qh7py::ops::str_of(mode));
            }
        }
    }
    return p;
}

// The table's protocol as the Delta library reads it (checkpoints included), else from the
// JSON commits.
dq::Protocol protocol_of(nb::handle root) {
    nb::object lib;
    try {
        lib = imp("deltalake");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return protocol_from_log(root);
    }
    nb::object dt;
    try {
        dt = lib.attr("DeltaTable")(root);
    } catch (nb::python_error& e) {
        // a log that only the replay reads (no protocol action, say): the replay answers
        if (!e.matches(PyExc_Exception)) throw;
        return protocol_from_log(root);
    }
    dq::Protocol p;
    nb::object pr = dt.attr("protocol")();
    p.min_reader = nb::cast<int64_t>(pr.attr("min_reader_version"));
    p.min_writer = nb::cast<int64_t>(pr.attr("min_writer_version"));
    p.reader_features = text_list(pr.attr("reader_features"));
    p.writer_features = text_list(pr.attr("writer_features"));
    nb::object mode = dt.attr("metadata")().attr("configuration").attr("get")("delta.columnMapping.mode");
    p.column_mapping = mode.is_none() ? std::string() : utf8_of(qh7py::ops::str_of(mode));
    return p;
}

// Refuses, in one line and before anything is changed, a table whose data files tiering cannot
// rebuild exactly.
void refuse_unmodelled(nb::handle table_path, const char* job) {
    std::string f = dq::unmodelled_feature(protocol_of(abspath(text_path(table_path))));
    if (!f.empty()) raise(PyExc_RuntimeError, utf8_str(dq::feature_refusal(f, job)));
}

// The active files of a table with the resolved table directory the containment rule checks
// them against.
struct Active {
    nb::list files;
    std::string root;
};

Active active_of(nb::handle table_path) {
    nb::object files = mod_attr("active_data_files")(table_path);
    Active a;
    for (nb::handle f : nb::iter(files)) a.files.append(text_path(f));
    a.root = resolved(abspath(text_path(table_path)));
    return a;
}

bool within(const Active& a, nb::handle f, nb::handle archive) {
    return dq::inside(a.root, resolved(f)) && dq::inside(a.root, resolved(archive));
}

// ---------------------------------------------------------------- ledger
nb::object ledger_path(nb::object table_path) {
    return ospath().attr("join")(abspath(text_path(table_path)), mod_attr("LEDGER_NAME"));
}

std::string dumps(nb::handle v, bool sorted) {
    qh7::json::Format f;
    f.sort_keys = sorted;
    return qh7py::json::dumps_utf8(v, f, JSON_DEPTH);
}

void append_ledger(nb::object table_path, nb::object recs) {
    nb::list items = nb::steal<nb::list>(PySequence_List(recs.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    if (nb::len(items) == 0) return;
    std::string p = path_of(mod_attr("_ledger_path")(table_path));
    std::string prev;
    bool open_line = false;
    if (auto text = lg::read_if_exists(p)) {
        decode_strict(*text, "utf-8");
        // Read as a text file reads: "\r\n" and a lone "\r" end lines as "\n" does; lines of
        // white space (as str.strip() takes it) are passed over.
        std::vector<std::string_view> lines = lg::split_lines(*text);
        while (!lines.empty() && lg::is_py_blank(lines.back())) lines.pop_back();
        if (!lines.empty()) {
            nb::object chain = qh7py::json::loads(decode_strict(lines.back(), "utf-8"), JSON_DEPTH)["chain"];
            if (!PyUnicode_Check(chain.ptr())) raise(PyExc_TypeError, nb::str("ledger chain value is not text"));
            prev = utf8_of(chain);
        }
        // A ledger written by another hand may lack its last line end; the next line must not
        // run on from it.
        open_line = !text->empty() && text->back() != '\n' && text->back() != '\r';
    }
    lg::Appender out(p);
    if (open_line) out.write("\n");
    for (nb::handle rec : items) {
        std::string chain = lg::record_chain(prev, dumps(rec, true));
        nb::dict line = nb::borrow<nb::dict>(nb::handle((PyObject*)&PyDict_Type)(rec));
        line["chain"] = utf8_str(chain);
        out.write(dumps(line, false) + "\n");
        prev = std::move(chain);
    }
    out.close();
}

nb::str sha256_file(nb::object p) {
    std::string path = path_of(p), hex;
    {
        nb::gil_scoped_release nogil;
        hex = dq::sha256_file(path);
    }
    return utf8_str(hex);
}

// ---------------------------------------------------------------- stop requests

// What the run under way has put in place, for the one line with which the command line ends
// when a stop request (Ctrl-C, SIGTERM) ends it: the data files tiered (archive proven, ledger
// line written, original removed when asked) out of the active ones, or how far a rehydration's
// commit came.
struct Progress {
    enum Job { None, Tier, Rehydrate } job = None;
    int64_t done = 0, of = 0;
    enum Commit { NotAsked, Made, Unknown } commit = NotAsked;
};
Progress g_progress;

// Ends the work here with KeyboardInterrupt when a stop was asked for (the interpreter's own
// check: SIGINT, and SIGTERM while the command line's stop scope lives), so a stop is taken
// between the steps of one data file, not after the whole run.
void checkpoint() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    if (qh7::stop::requested()) {
        qh7py::raise_interrupted();
        throw nb::python_error();
    }
}

// ---------------------------------------------------------------- tiering
nb::dict short_record(nb::handle f, const char* action) {
    nb::dict r;
    r["path"] = f;
    r["action"] = action;
    return r;
}

// The work files that a killed run left beside the archive `out` of a data file: the safe
// writer's temporaries of the archive and its sidecar, the export of its rows and the decoded
// copy of its check, all work files that the sweep of dead runs' work takes; and the same files
// as earlier versions named them (".NAME.qh7." + ... + ".tmp", ".parqcsv" or ".qh7csv", and the
// safe writer's temporaries of those), of which only files older than `before` (the stamp of
// the run lock this run holds) go: none of a run still going.
void remove_stale_work(nb::handle out, const timespec& before) {
    std::string o = path_of(out);
    size_t slash = o.rfind('/');
    std::string dir = slash == std::string::npos ? "." : o.substr(0, slash);
    qh7::io::sweep_work(dir);
    std::string head = "." + o.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    dq::remove_stale(dir, head, {".tmp", ".parqcsv", ".qh7csv"}, before);
    dq::remove_stale(dir, "." + head, {".tmp"}, before);
}

// Everything that a data file's archive needs, and the line that records it, are on disk before
// the data file goes: the archive and its sidecar, their folder, the ledger and its folder (the
// table's, where the archive lies in a partition's folder below it). A ledger that is not there
// (a caller's own `_append_ledger` that keeps none) has nothing to sync.
void make_tier_durable(const std::string& archive, const std::string& ledger) {
    nb::gil_scoped_release nogil;
    qh7::io::sync_file(archive);
    qh7::io::sync_file(archive + SIDECAR);
    qh7::io::sync_dir_of(archive);
    try {
        qh7::io::sync_file(ledger);
    } catch (const qh7::OSError& e) {
        if (e.err != ENOENT) throw;
    }
    qh7::io::sync_dir_of(ledger);
}

// The run lock of a table (see dq::RunLock), taken with the interpreter released.
std::unique_ptr<dq::RunLock> run_lock(nb::handle table_path) {
    std::string p = path_of(abspath(text_path(table_path)));
    nb::gil_scoped_release nogil;
    return std::make_unique<dq::RunLock>(p);
}

// The archive paths that the table's ledger records as tiered, each with whether its last
// line says the original was deleted.
std::unordered_map<std::string, bool> ledgered_archives(nb::handle table_path) {
    std::unordered_map<std::string, bool> out;
    auto text = lg::read_if_exists(path_of(mod_attr("_ledger_path")(table_path)));
    if (!text) return out;
    for (std::string_view line : lg::split_lines(*text)) {
        if (lg::is_py_blank(line)) continue;
        try {
            nb::object rec = qh7py::json::loads(decode_strict(line, "utf-8"), JSON_DEPTH);
            if (PyDict_Check(rec.ptr()) && equal(rec.attr("get")("action"), nb::str("tiered")))
                out[utf8_of(qh7py::ops::str_of(rec["qh7_path"]))] =
                    truthy(rec.attr("get")("original_deleted", false));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return out;
}

// A plain read gives INT96 timestamps in nanoseconds, where an instant outside 1677-2262 (the
// 9999-12-31 that stands for "no end", say) wraps round silently: the file and an archive made
// from that read would agree on a wrong value. So each top-level INT96 column is checked at a
// unit that holds its instants: an archive column in nanoseconds passes only when no instant
// lies outside their range (read again in milliseconds, where every one fits); one at a coarser
// unit is compared with the file read at that very unit, and, where the nanosecond read holds,
// only when no instant has digits finer than that unit. `want` takes those values in the
// archive's type for the comparison of the whole tables. False when the archive cannot hold the
// file's instants.
bool far_int96_fit(nb::handle f, nb::object& want, nb::handle got) {
    nb::object pq = imp("pyarrow.parquet"), pa = imp("pyarrow"), pc = imp("pyarrow.compute");
    nb::object meta = pq.attr("ParquetFile")(f).attr("schema");
    std::vector<std::string> int96, nested;  // top-level columns; those that hold one deeper down
    for (size_t i = 0; i < nb::len(meta); ++i) {
        nb::object col = meta.attr("column")(i);
        if (utf8_of(col.attr("physical_type")) != "INT96") continue;
        std::string path = utf8_of(col.attr("path"));
        if (nb::cast<int64_t>(col.attr("max_repetition_level")) == 0 && path.find('.') == std::string::npos)
            int96.push_back(utf8_of(col.attr("name")));
        else
            nested.push_back(path.substr(0, path.find('.')));
    }
    if (int96.empty() && nested.empty()) return true;
    if (!nested.empty()) {
        // Instants inside lists and structs are not restored at another unit: the plain read
        // must hold them, as the millisecond read (which holds every one) tells.
        nb::object wide = pq.attr("read_table")(f, nb::arg("coerce_int96_timestamp_unit") = "ms");
        for (auto& root : nested) {
            nb::str name = utf8_str(root);
            nb::object w = wide.attr("column")(name);
            nb::object plain = want.attr("column")(name).attr("cast")(w.attr("type"), nb::arg("safe") = false);
            if (!truthy(plain.attr("equals")(w))) return false;
        }
    }
    nb::object int64 = pa.attr("int64")();
    auto read_at = [&](nb::handle name, const char* unit) {
        nb::list cols;
        cols.append(name);
        return pq.attr("read_table")(f, nb::arg("columns") = cols,
                                     nb::arg("coerce_int96_timestamp_unit") = unit).attr("column")(0);
    };
    // the nanosecond range, in milliseconds
    const int64_t lo = -9223372036854LL, hi = 9223372036854LL;
    for (auto& n : int96) {
        nb::str name = utf8_str(n);
        nb::object wi = want.attr("schema").attr("get_field_index")(name);
        nb::object gi = got.attr("schema").attr("get_field_index")(name);
        // a column missing from either, or a name two columns share: not checked, so not proven
        if (nb::cast<int64_t>(gi) < 0 || nb::cast<int64_t>(wi) < 0) return false;
        nb::object mm = pc.attr("min_max")(read_at(name, "ms").attr("cast")(int64));
        nb::object mn = mm["min"].attr("as_py")(), mx = mm["max"].attr("as_py")();
        bool in_range = mn.is_none() || (nb::cast<int64_t>(mn) >= lo && nb::cast<int64_t>(mx) <= hi);
        nb::object type = got.attr("schema").attr("field")(gi).attr("type");
        std::string unit = truthy(pa.attr("types").attr("is_timestamp")(type)) ? utf8_of(type.attr("unit")) : "";
        if (unit.empty() || unit == "ns") {
            if (!in_range) return false;
            continue;
        }
        if (in_range) {
            int64_t per = unit == "us" ? 1000 : unit == "ms" ? 1000000 : 1000000000;
            nb::object ns = want.attr("column")(wi).attr("cast")(int64);
            nb::object whole = pc.attr("multiply")(pc.attr("divide")(ns, per), per);
            nb::object all = pc.attr("all")(pc.attr("equal")(whole, ns)).attr("as_py")();  // None: no value
            if (!all.is_none() && !truthy(all)) return false;
        }
        nb::object values = read_at(name, unit.c_str()).attr("cast")(type);
        want = want.attr("set_column")(wi, want.attr("schema").attr("field")(wi).attr("with_type")(type), values);
    }
    return true;
}

// The digest of data file f when the archive `out` holds its rows exactly (same count, same
// values), else None.
nb::object proven_digest(nb::handle f, nb::handle out) {
    nb::object bridge = imp("parquet_bridge");
    nb::object got = bridge.attr("from_qh7")(out, nb::arg("as_table") = true);
    // The source as the bridge reads it (INT96 instants at a unit that holds them), with view
    // columns under their plain types (same values), as the archive holds them.
    nb::object want = qh7py::plain_view_types(bridge.attr("_read_table")(f));
    bool ok = equal(got.attr("num_rows"), want.attr("num_rows")) && far_int96_fit(f, want, got) &&
              truthy(got.attr("equals")(want, nb::arg("check_metadata") = false));
    got = nb::object();
    want = nb::object();
    return ok ? nb::object(mod_attr("_sha256_file")(f)) : nb::none();
}

// Why the rebuilt file of data file f could not be written beside it (empty when it could).
std::string rebuild_blocked_py(nb::handle f) {
    std::string dir = path_of(ospath().attr("dirname")(f));
    std::string name = dq::rehydrated_name(path_of(basename(f)), std::string(16, '0'));
    nb::gil_scoped_release nogil;
    return dq::rebuild_blocked(dir, name);
}

nb::str kept_line(const std::string& why, nb::handle name) {
    return concat("  !! original kept, its rebuilt file could not be written beside it (" + why + "): ", name);
}

nb::object tier_table(nb::object table_path, nb::object delete_arg, nb::object dry_arg, nb::object row_group,
                      nb::object log) {
    bool delete_original = truthy(delete_arg), dry_run = truthy(dry_arg);
    g_progress = Progress{};
    Active a = active_of(table_path);  // not a table: that error first
    refuse_unmodelled(table_path, "tiered");
    std::unique_ptr<dq::RunLock> lock;
    if (!dry_run) {
        lock = run_lock(table_path);
        a = active_of(table_path);  // as it is once no other run is at work on it
    }
    std::unordered_map<std::string, bool> in_ledger;
    if (!dry_run) in_ledger = ledgered_archives(table_path);
    nb::str suffix(dq::QH7_SUFFIX.data(), dq::QH7_SUFFIX.size());
    nb::list records, tiered;
    int64_t reclaimed = 0;
    g_progress.job = Progress::Tier;
    g_progress.of = int64_t(nb::len(a.files));
    for (nb::handle f : a.files) {
        checkpoint();
        nb::str out = concat(f, suffix);
        nb::str name = basename(f);
        if (!within(a, f, out)) {
            emit(log, concat("  !! outside the table, not touched: ", f));
            continue;
        }
        if (!is_file(f)) {
            emit(log, is_file(out) ? concat("  skip (already tiered): ", name)
                                   : concat("  !! active file missing entirely: ", f));
            continue;
        }
        if (!dry_run) remove_stale_work(out, lock->taken());
        // An archive beside its data file: a run that was killed after writing it (before its
        // ledger line, or before the deletion it was asked for) is finished once the archive
        // is proven to hold the file's rows.
        bool finish = is_file(out) && !dry_run && (delete_original || !in_ledger.count(utf8_of(out)));
        if (is_file(out) && !finish) {
            emit(log, concat("  skip (already tiered): ", name));
            continue;
        }
        if (finish && delete_original) {
            // tiered with its original kept, since its rebuild could not be written: still so
            auto known = in_ledger.find(utf8_of(out));
            std::string why = known != in_ledger.end() && !known->second ? rebuild_blocked_py(f) : std::string();
            if (!why.empty()) {
                emit(log, kept_line(why, name));
                continue;
            }
        }
        if (dry_run) {
            emit(log, concat("  would tier: ", name));
            records.append(short_record(f, "would_tier"));
            continue;
        }
        int64_t parquet_bytes = size_of(f);
        nb::object bridge = imp("parquet_bridge");
        checkpoint();
        nb::object digest;
        if (finish) {
            try {
                digest = proven_digest(f, out);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                digest = nb::none();
            }
            if (digest.is_none()) {
                emit(log, concat("  !! archive does not hold this data file's rows, both left as they are: ", name));
                continue;
            }
            emit(log, concat("  finished an interrupted run: ", name));
        } else {
            // Until the archive is proven neither it nor its sidecar may stay behind: a gateway
            // would serve them.
            try {
                bridge.attr("to_qh7")(f, out, nb::arg("row_group") = row_group);
            } catch (nb::python_error& e) {
                remove_archive(out);
                // the bridge refuses a column it cannot archive exactly, before it writes anything
                if (!e.matches(PyExc_ValueError)) throw;
                emit(log, concat("  !! original kept, the archive cannot hold its values (" +
                                     utf8_of(qh7py::ops::str_of(e.value())) + "): ",
                                 name));
                records.append(short_record(f, "verify_failed"));
                continue;
            } catch (...) {
                remove_archive(out);
                throw;
            }
            try {
                digest = proven_digest(f, out);
            } catch (...) {
                remove_archive(out);
                throw;
            }
        }
        bool ok = !digest.is_none();
        if (!ok) {
            imp("os").attr("remove")(out);
            remove_quietly(concat(out, nb::str(".schema.json")));
            emit(log, concat("  !! VERIFY FAILED, not tiering: ", name));
            records.append(short_record(f, "verify_failed"));
            continue;
        }
        checkpoint();
        // The original goes only where its rows can come back: rehydrate writes the rebuilt
        // file beside it under the name its stem gives, through the safe writer.
        bool remove_original = delete_original;
        if (remove_original) {
            std::string why = rebuild_blocked_py(f);
            if (!why.empty()) {
                emit(log, kept_line(why, name));
                remove_original = false;
            }
        }
        int64_t qh7_bytes = size_of(out);
        double raw = double(parquet_bytes) / double(qh7_bytes > 1 ? qh7_bytes : 1);
        nb::object ratio = imp("builtins").attr("round")(nb::float_(raw), 3);
        nb::dict rec;
        rec["path"] = f;
        rec["qh7_path"] = out;
        rec["action"] = "tiered";
        rec["parquet_bytes"] = parquet_bytes;
        rec["qh7_bytes"] = qh7_bytes;
        rec["ratio"] = ratio;
        rec["sha256_parquet"] = digest;
        rec["ts"] = nb::handle((PyObject*)&PyLong_Type)(imp("time").attr("time")());
        if (remove_original) rec["original_deleted"] = true;
        // Each file's line is written before its original goes: a run killed in between
        // leaves a line that the next run finds, and finishes the removal of.
        auto known = in_ledger.find(utf8_of(out));
        bool noted = finish && known != in_ledger.end() && (known->second || !remove_original);
        if (!noted) {
            nb::list one;
            one.append(rec);
            mod_attr("_append_ledger")(table_path, one);
        }
        if (remove_original) {
            make_tier_durable(path_of(out), path_of(mod_attr("_ledger_path")(table_path)));
            imp("os").attr("remove")(f);
        }
        ++g_progress.done;
        std::string ratio_text = qh7::json::repr_double(nb::cast<double>(ratio));
        std::string line = dq::tiered_line(utf8_of(name), parquet_bytes, qh7_bytes, ratio_text, remove_original);
        emit(log, utf8_str(line));
        records.append(rec);
        tiered.append(rec);
        reclaimed += parquet_bytes - qh7_bytes;
    }
    emit(log, utf8_str(dq::totals_line(int64_t(nb::len(tiered)), reclaimed)));
    return records;
}

// Writes the table as a Parquet file at `target` through a temporary name beside it, so the
// data file's path only ever holds a whole file.
void write_parquet(nb::handle table, nb::handle target) {
    qh7::io::TempFile tmp(path_of(target));
    nb::object os = imp("os");
    nb::object fobj = os.attr("fdopen")(os.attr("dup")(tmp.fd()), "wb");
    try {
        imp("pyarrow.parquet").attr("write_table")(table, fobj);
    } catch (...) {
        try {
            fobj.attr("close")();
        } catch (nb::python_error&) {
        }
        throw;
    }
    fobj.attr("close")();
    tmp.commit();
}

// ---------------------------------------------------------------- rehydration

// The statistics of a rebuilt data file for its "add" action: the row count, the null count of
// every top-level column that is not nested, and the lowest and highest value of the columns
// whose statistics text is exact (integers, finite floats, decimals, texts, dates, zoned
// timestamps; a timestamp bound is widened to whole milliseconds outwards). Other columns have
// no bounds, which makes every reader keep the file.
std::string stats_json(nb::handle table) {
    nb::object pa = imp("pyarrow"), pc = imp("pyarrow.compute");
    nb::object types = pa.attr("types");
    auto is = [&](const char* test, nb::handle t) { return truthy(types.attr(test)(t)); };
    auto key = [](std::string& out, nb::handle name) {
        out += qh7py::json::dumps_utf8(name, qh7::json::Format{}, JSON_DEPTH);
        out += ": ";
    };
    std::string mins, maxs, nulls;
    auto add = [&](std::string& out, nb::handle name, const std::string& v) {
        if (!out.empty()) out += ", ";
        key(out, name);
        out += v;
    };
    int64_t rows = nb::cast<int64_t>(table.attr("num_rows"));
    nb::object schema = table.attr("schema");
    Py_ssize_t ncols = Py_ssize_t(nb::len(schema));
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        nb::object field = schema.attr("field")(i);
        nb::object t = field.attr("type"), name = field.attr("name");
        if (is("is_nested", t)) continue;
        nb::object col = table.attr("column")(i);
        int64_t nn = nb::cast<int64_t>(col.attr("null_count"));
        add(nulls, name, std::to_string(nn));
        if (nn >= rows) continue;
        nb::object mm = pc.attr("min_max")(col);
        nb::object lo = mm["min"], hi = mm["max"];
        std::string a, b;
        if (is("is_integer", t)) {
            a = utf8_of(qh7py::ops::str_of(lo.attr("as_py")()));
            b = utf8_of(qh7py::ops::str_of(hi.attr("as_py")()));
        } else if (is("is_floating", t)) {
            double x = nb::cast<double>(lo.attr("cast")(pa.attr("float64")()).attr("as_py")());
            double y = nb::cast<double>(hi.attr("cast")(pa.attr("float64")()).attr("as_py")());
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            a = qh7::json::repr_double(x);
            b = qh7::json::repr_double(y);
        } else if (is("is_decimal", t)) {
            a = utf8_of(qh7py::ops::str_of(lo.attr("as_py")()));
            b = utf8_of(qh7py::ops::str_of(hi.attr("as_py")()));
        } else if (is("is_string", t) || is("is_large_string", t)) {
            a = qh7py::json::dumps_utf8(lo.attr("as_py")(), qh7::json::Format{}, JSON_DEPTH);
            b = qh7py::json::dumps_utf8(hi.attr("as_py")(), qh7::json::Format{}, JSON_DEPTH);
        } else if (is("is_date32", t)) {
            a = "\"" + dq::iso_day(nb::cast<int64_t>(lo.attr("cast")(pa.attr("int32")()).attr("as_py")())) + "\"";
            b = "\"" + dq::iso_day(nb::cast<int64_t>(hi.attr("cast")(pa.attr("int32")()).attr("as_py")())) + "\"";
        } else if (is("is_timestamp", t) && !t.attr("tz").is_none()) {
            std::string unit = utf8_of(t.attr("unit"));
            int64_t per_ms = unit == "ns" ? 1000000 : unit == "us" ? 1000 : 1;
            int64_t mult = unit == "s" ? 1000 : 1;
            int64_t x = nb::cast<int64_t>(lo.attr("cast")(pa.attr("int64")()).attr("as_py")());
            int64_t y = nb::cast<int64_t>(hi.attr("cast")(pa.attr("int64")()).attr("as_py")());
            a = "\"" + dq::iso_ms_utc(dq::floor_div(x, per_ms) * mult) + "\"";
            b = "\"" + dq::iso_ms_utc(dq::ceil_div(y, per_ms) * mult) + "\"";
        } else {
            continue;
        }
        add(mins, name, a);
        add(maxs, name, b);
    }
    return "{\"numRecords\": " + std::to_string(rows) + ", \"minValues\": {" + mins + "}, \"maxValues\": {" + maxs +
           "}, \"nullCount\": {" + nulls + "}}";
}

// A partition value as the log writes it: text, or null.
nb::object partition_text(nb::handle v) {
    if (v.is_none() || PyUnicode_Check(v.ptr())) return nb::borrow(v);
    if (PyBool_Check(v.ptr())) return nb::str(v.ptr() == Py_True ? "true" : "false");
    return qh7py::ops::str_of(v);
}

// One data file brought back: where it was, what the log calls it, and the rebuilt file.
struct Rebuilt {
    nb::object stored, partition;  // the log's path text and partition values of the original
    nb::str written;               // local path of the rebuilt file
    nb::str new_stored;            // its path in the log
    nb::str name;                  // the original's file name, for the report
    nb::str archive;               // the archive it was rebuilt from
    std::string stats;
};

// The record of a rehydration under way: the rebuilt files written so far and their paths in
// the log, with the table's version before its commit. It is on disk before each rebuilt file
// is written and goes once the commit is settled, so that a run that was killed leaves what the
// next run needs to tell a rebuilt file that its commit published (kept) from one that no
// commit names (removed).
inline constexpr const char* PENDING_NAME = ".qh7_rehydrate.pending";

nb::object pending_path(nb::handle root) { return ospath().attr("join")(root, PENDING_NAME); }

void write_pending(nb::handle root, int64_t version, const std::vector<Rebuilt>& done) {
    nb::list files, stored, archives;
    for (const Rebuilt& r : done) {
        files.append(r.written);
        stored.append(r.new_stored);
        archives.append(r.archive);
    }
    nb::dict rec;
    rec["version"] = version;
    rec["files"] = files;
    rec["stored"] = stored;
    rec["archives"] = archives;
    std::string p = path_of(pending_path(root)), text = dumps(rec, false);
    nb::gil_scoped_release nogil;
    qh7::io::write_atomic(p, text, true);
    qh7::io::sync_dir_of(p);
}

// The log paths (decoded) of the table's active files, as the Delta library reads it now.
std::unordered_set<std::string> active_stored(nb::handle lib, nb::handle root) {
    nb::object dt = lib.attr("DeltaTable")(root);
    nb::object adds = imp("pyarrow").attr("table")(dt.attr("get_add_actions")(nb::arg("flatten") = false));
    std::unordered_set<std::string> out;
    for (nb::handle p : nb::iter(adds.attr("column")("path").attr("to_pylist")())) out.insert(dq::percent_decode(utf8_of(p)));
    return out;
}

// The log paths (decoded) that the JSON commits after `version` add.
std::unordered_set<std::string> added_after(nb::handle root, int64_t version) {
    std::unordered_set<std::string> out;
    nb::object logdir = ospath().attr("join")(root, "_delta_log");
    if (!truthy(ospath().attr("isdir")(logdir))) return out;
    nb::str add("add"), path("path");
    for (nb::handle n : nb::iter(imp("os").attr("listdir")(logdir))) {
        std::string name = utf8_of(n);
        if (!dq::is_commit_name(name) || name.size() != 25) continue;
        int64_t v = 0;
        bool digits = true;
        for (size_t i = 0; i < 20; ++i) {
            if (name[i] < '0' || name[i] > '9') digits = false;
            else v = v * 10 + (name[i] - '0');
        }
        if (!digits || v <= version) continue;
        std::string bytes = qh7::io::read_file(path_of(ospath().attr("join")(logdir, n)));
        for (std::string_view raw : lg::split_lines(bytes)) {
            std::string_view line = dq::strip(raw);
            if (line.empty()) continue;
            nb::object action = qh7py::json::loads(decode_strict(line, "utf-8"), JSON_DEPTH);
            if (!PyDict_Check(action.ptr()) || PyDict_Contains(action.ptr(), add.ptr()) != 1) continue;
            nb::object a = action[add];
            if (PyDict_Check(a.ptr()) && PyDict_Contains(a.ptr(), path.ptr()) == 1 && PyUnicode_Check(nb::object(a[path]).ptr()))
                out.insert(dq::percent_decode(utf8_of(a[path])));
        }
    }
    return out;
}

// Removes a rebuilt file that no commit names, with the safe writer's temporaries of it (work
// files, and those named as earlier versions named them).
void remove_rebuilt(nb::handle file, const timespec& before) {
    std::string f = path_of(file);
    ::unlink(f.c_str());
    size_t slash = f.rfind('/');
    std::string dir = slash == std::string::npos ? "." : f.substr(0, slash);
    qh7::io::sweep_work(dir);
    dq::remove_stale(dir, "." + f.substr(slash == std::string::npos ? 0 : slash + 1) + ".", {".tmp"}, before);
}

// The table's log as it stands after a commit, on disk: its folder and its newest commit file.
void make_log_durable(nb::handle lib, nb::handle root) {
    nb::object logdir = ospath().attr("join")(root, "_delta_log");
    int64_t v = nb::cast<int64_t>(lib.attr("DeltaTable")(root).attr("version")());
    char name[32];
    std::snprintf(name, sizeof name, "%020lld.json", (long long)v);
    std::string commit = path_of(ospath().attr("join")(logdir, name));
    nb::gil_scoped_release nogil;
    try {
        qh7::io::sync_file(commit);
    } catch (const qh7::OSError& e) {
        if (e.err != ENOENT) throw;  // a log whose commits the library names otherwise
    }
    qh7::io::sync_dir_of(commit);  // the log's folder
}

// Once a rebuilt file and the commit that names it are on disk, the archive it was made from
// has done its work: it and its sidecar go, so that every cycle of tier and rehydrate leaves the
// folder as the first did (the next tier archives the rebuilt file afresh). Removals that fail
// leave an archive the next tier does not take for the rebuilt file's (its name differs).
void drop_archive(nb::handle archive) {
    remove_quietly(archive);
    remove_quietly(concat(archive, nb::str(SIDECAR)));
}

// What a rehydration that was killed or failed left (see PENDING_NAME): its rebuilt files are
// kept where a commit published them, removed where none did; then the record goes.
void settle_pending(nb::handle lib, nb::handle root, const timespec& before) {
    nb::object pp = pending_path(root);
    auto text = lg::read_if_exists(path_of(pp));
    if (!text) return;
    nb::object rec;
    try {
        rec = qh7py::json::loads(decode_strict(*text, "utf-8"), JSON_DEPTH);
        nb::object files = rec["files"], stored = rec["stored"];
        nb::object archives = rec.attr("get")("archives");  // absent from records of older versions
        int64_t version = nb::cast<int64_t>(rec["version"]);
        std::unordered_set<std::string> live = active_stored(lib, root), later;
        bool scanned = false;
        std::vector<nb::object> spent;
        for (size_t i = 0; i < nb::len(files); ++i) {
            std::string st = utf8_of(stored[nb::int_(i)]);
            nb::object arc = archives.is_none() ? nb::object() : nb::object(archives[nb::int_(i)]);
            if (live.count(st)) {
                if (arc.is_valid() && is_file(files[nb::int_(i)])) spent.push_back(arc);
                continue;
            }
            if (!scanned) {
                later = added_after(root, version);
                scanned = true;
            }
            if (later.count(st)) continue;  // published, and removed by a later commit since
            remove_rebuilt(files[nb::int_(i)], before);
        }
        if (!spent.empty()) {
            make_log_durable(lib, root);
            for (nb::object& arc : spent) drop_archive(arc);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
            !e.matches(PyExc_IndexError) && !e.matches(PyExc_OSError))
            throw;
        raise(PyExc_RuntimeError, concat("the record of an interrupted rehydration cannot be settled, left as it is: ",
                                         concat(pp, concat(" (", concat(nb::str(e.value()), nb::str(")"))))));
    }
    imp("os").attr("remove")(pp);
}

// Whether a sidecar, as load_schema gives it, can drive the typed restore of its archive: a map
// whose "header" is false and whose "columns" are maps that each hold a text "name" and "type".
bool usable_sidecar(nb::handle side) {
    if (!PyDict_Check(side.ptr())) return false;
    PyObject* header = PyDict_GetItemString(side.ptr(), "header");  // borrowed
    PyObject* cols = PyDict_GetItemString(side.ptr(), "columns");   // borrowed
    if (header != Py_False || !cols || !PyList_Check(cols)) return false;
    for (nb::handle c : nb::handle(cols)) {
        if (!PyDict_Check(c.ptr())) return false;
        for (const char* key : {"name", "type"}) {
            PyObject* v = PyDict_GetItemString(c.ptr(), key);
            if (!v || !PyUnicode_Check(v)) return false;
        }
    }
    return true;
}

// Writes a sidecar in the form the Parquet bridge writes, durably (it outlives the run).
void write_sidecar(nb::handle path, nb::handle side) {
    std::string p = path_of(path), text = utf8_of(imp("json").attr("dumps")(side));
    nb::gil_scoped_release nogil;
    qh7::io::write_atomic(p, text, true);
    qh7::io::sync_dir_of(p);
}

// The sidecar of an archive about to be rebuilt into a data file. The archive holds the rows as
// CSV text without a header line; the sidecar gives their names and types. One that is missing,
// does not read (an empty file, say, where a power cut struck as it was written) or cannot drive
// a typed restore is named and made again from what the table records: its schema's columns
// less the partition columns, which a data file does not hold. Returns the rebuilt sidecar, for
// its row count once the rows are read, or None when the archive's own one serves.
nb::object check_sidecar(nb::handle dt, nb::handle archive, nb::handle log) {
    try {
        if (usable_sidecar(imp("parquet_bridge").attr("load_schema")(archive))) return nb::none();
    } catch (nb::python_error& e) {
        // JSONDecodeError and UnicodeDecodeError are value errors
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
    }
    nb::str sp = concat(archive, nb::str(SIDECAR));
    emit(log, concat("  !! sidecar missing or damaged, rebuilt from the table's schema: ", sp));
    nb::object schema = imp("pyarrow").attr("schema")(dt.attr("schema")().attr("to_arrow")());
    nb::object partition = dt.attr("metadata")().attr("partition_columns");
    nb::list cols;
    for (nb::handle f : nb::iter(schema)) {
        if (PySequence_Contains(partition.ptr(), nb::object(f.attr("name")).ptr()) == 1) continue;
        nb::dict e;
        e["name"] = f.attr("name");
        e["type"] = qh7py::ops::str_of(f.attr("type"));
        cols.append(e);
    }
    nb::dict side;
    side["columns"] = cols;
    side["rows"] = 0;
    side["header"] = false;
    side["cluster_by"] = nb::none();
    write_sidecar(sp, side);
    return side;
}

// The rows of an archive as its sidecar types them. A sidecar that does not fit them (other
// columns than the rows hold, a type their cells do not read as) is named with its archive.
nb::object rows_of(nb::handle archive) {
    try {
        return imp("parquet_bridge").attr("from_qh7")(archive, nb::arg("as_table") = true);
    } catch (nb::python_error& e) {
        if (!e.matches(imp("pyarrow").attr("ArrowInvalid"))) throw;
        std::string why = utf8_of(nb::str(e.value()));
        why = why.substr(0, why.find('\n'));
        // "CSV parse error: Expected N columns, got M: <the row>": the counts, not the row's cells
        size_t got = why.find(", got ");
        if (why.rfind("CSV parse error: Expected ", 0) == 0 && got != std::string::npos) {
            size_t end = why.find_first_not_of("0123456789", got + 6);
            std::string named = why.substr(26, why.find(' ', 26) - 26);
            std::string held = why.substr(got + 6, end == std::string::npos ? std::string::npos : end - got - 6);
            why = "it names " + named + " columns where the archive's rows hold " + held;
        } else if (why.size() > 300) {
            why = why.substr(0, 300) + "...";
        }
        nb::str sp = concat(archive, nb::str(SIDECAR));
        raise(PyExc_RuntimeError,
              concat(concat("the sidecar ", sp),
                     concat(" does not fit the rows of its archive ",
                            concat(archive, utf8_str(": " + why + "; nothing was rehydrated")))));
    }
}

// Writes the Parquet files of the table's active data files that only their archives hold
// back under new names, then records them in one Delta commit made by the Delta library: the
// originals' entries removed and the rebuilt files added with their real sizes and statistics,
// neither as a change of the table's data. An active file that is itself a rebuilt one whose
// file is gone is rebuilt again from the archive it came from. Until that commit the rebuilt
// files are referenced by nothing: when anything fails before the commit is asked for, they
// are removed again and the table is as it was. Once it is asked for, they stay unless the log
// shows that it was not made.
nb::object rehydrate(nb::object table_path, nb::object log) {
    g_progress = Progress{};
    g_progress.job = Progress::Rehydrate;
    Active a = active_of(table_path);  // not a table: that error first
    refuse_unmodelled(table_path, "rehydrated");
    std::unique_ptr<dq::RunLock> lock = run_lock(table_path);
    nb::str root = abspath(text_path(table_path));
    nb::object lib;
    auto need_lib = [&] {
        if (lib.is_valid()) return;
        try {
            lib = imp("deltalake");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            raise(PyExc_RuntimeError, nb::str("rehydrate needs the deltalake library: the table's log must record the "
                                              "rebuilt data files, and only that library writes it"));
        }
    };
    if (is_file(pending_path(root))) {
        need_lib();
        settle_pending(lib, root, lock->taken());
    }
    a = active_of(table_path);  // as it is once no other run is at work on it
    nb::str suffix(dq::QH7_SUFFIX.data(), dq::QH7_SUFFIX.size());
    struct Todo {
        nb::str file, archive;
        std::string origin;  // the stored name the rebuilt file's name is made from ("": the file's own)
    };
    std::vector<Todo> todo;
    for (nb::handle f : a.files) {
        nb::str src = concat(f, suffix);
        if (!within(a, f, src)) continue;
        if (is_file(src)) remove_stale_work(src, lock->taken());
        if (is_file(f)) continue;
        if (is_file(src)) {
            todo.push_back({nb::borrow<nb::str>(f), src, std::string()});
            continue;
        }
        // A rebuilt file that the log names but that is gone: made again from its archive.
        nb::object dir = ospath().attr("dirname")(f);
        for (const std::string& origin : dq::rehydrated_origins(utf8_of(basename(f)))) {
            nb::str arc = concat(nb::borrow<nb::str>(ospath().attr("join")(dir, utf8_str(origin))), suffix);
            if (!within(a, f, arc) || !is_file(arc)) continue;
            remove_stale_work(arc, lock->taken());
            todo.push_back({nb::borrow<nb::str>(f), arc, origin});
            break;
        }
    }
    if (todo.empty()) {
        emit(log, utf8_str(dq::rehydrated_totals(0)));
        return nb::int_(0);
    }
    g_progress.of = int64_t(todo.size());
    need_lib();
    nb::object dt = lib.attr("DeltaTable")(root);
    int64_t version = nb::cast<int64_t>(dt.attr("version")());
    nb::object adds = imp("pyarrow").attr("table")(dt.attr("get_add_actions")(nb::arg("flatten") = false));
    nb::object names = adds.attr("column_names");
    auto has = [&](const char* c) { return PySequence_Contains(names.ptr(), nb::str(c).ptr()) == 1; };
    nb::object paths = adds.attr("column")("path").attr("to_pylist")();
    nb::object parts = has("partition") ? adds.attr("column")("partition").attr("to_pylist")() : nb::none();
    nb::object dvs = has("deletion_vector") ? adds.attr("column")("deletion_vector").attr("to_pylist")() : nb::none();
    nb::dict by_local;  // local path -> row of the add actions
    nb::object join = ospath().attr("join"), sep = imp("os").attr("sep");
    Py_ssize_t row = 0;
    for (nb::handle p : nb::iter(paths)) {
        nb::str local = local_or_raise(p, true);
        nb::object full = PyUnicode_GET_LENGTH(local.ptr()) && utf8_of(local)[0] == '/'
                              ? nb::object(local) : join(root, local.attr("replace")("/", sep));
        by_local[abspath(full)] = nb::int_(row++);
    }

    std::vector<Rebuilt> done;
    bool asked = false;  // the commit has been asked for
    auto undo = [&] {
        for (Rebuilt& r : done) remove_quietly(r.written);
        remove_quietly(pending_path(root));
    };
    try {
        nb::object secrets = imp("secrets");
        for (Todo& t : todo) {
            checkpoint();
            nb::str& f = t.file;
            PyObject* at_p = PyDict_GetItemWithError(by_local.ptr(), f.ptr());  // borrowed
            if (!at_p) {
                if (PyErr_Occurred()) throw nb::python_error();
                raise(PyExc_RuntimeError, concat("data file is not in the table's log: ", f));
            }
            nb::object at = nb::borrow(at_p);
            if (!dvs.is_none() && !nb::object(dvs[at]).is_none())
                raise(PyExc_RuntimeError, concat("data file has a deletion vector, not rehydrated: ", f));
            Rebuilt r;
            // The library reports the log's URI-encoded path and encodes the paths of the actions
            // it is given: those take the plain relative path.
            std::string stored_s = dq::percent_decode(utf8_of(paths[at]));
            r.stored = utf8_str(stored_s);
            nb::dict pv;
            if (!parts.is_none()) {
                nb::object pmap = parts[at];
                if (!pmap.is_none())
                    for (nb::handle item : nb::iter(pmap.attr("items")())) pv[item[0]] = partition_text(item[1]);
            }
            r.partition = pv;
            size_t cut = stored_s.rfind('/');
            std::string dir = cut == std::string::npos ? std::string() : stored_s.substr(0, cut + 1);
            std::string last = !t.origin.empty() ? t.origin : cut == std::string::npos ? stored_s : stored_s.substr(cut + 1);
            std::string fresh = dq::fitted_rehydrated_name(last, utf8_of(secrets.attr("token_hex")(8)), NAME_MAX);
            r.new_stored = utf8_str(dir + fresh);
            r.written = nb::borrow<nb::str>(join(ospath().attr("dirname")(f), utf8_str(fresh)));
            r.name = basename(f);
            r.archive = t.archive;
            nb::object side = check_sidecar(dt, t.archive, log);
            nb::object table = rows_of(t.archive);
            if (!side.is_none()) {
                side["rows"] = table.attr("num_rows");
                write_sidecar(concat(t.archive, nb::str(SIDECAR)), side);
            }
            r.stats = stats_json(table);
            checkpoint();
            done.push_back(r);
            write_pending(root, version, done);
            write_parquet(table, r.written);
        }
        checkpoint();
        // The rebuilt files are on disk, names included, before a commit names them.
        for (Rebuilt& r : done) {
            std::string w = path_of(r.written);
            nb::gil_scoped_release nogil;
            qh7::io::make_durable(w);
        }
        nb::object tx = imp("deltalake.transaction");
        int64_t now_ms = int64_t(nb::cast<double>(imp("time").attr("time")()) * 1000);
        nb::list actions;
        for (Rebuilt& r : done)
            actions.append(tx.attr("RemoveAction")(r.stored, false, now_ms, nb::none(), r.partition));
        for (Rebuilt& r : done)
            actions.append(tx.attr("AddAction")(r.new_stored, size_of(r.written), r.partition, now_ms, false,
                                                utf8_str(r.stats)));
        nb::dict meta;
        meta["userMetadata"] = "delta-qh7 rehydrate";
        nb::object partition_by = dt.attr("metadata")().attr("partition_columns");
        if (!truthy(partition_by)) partition_by = nb::none();
        nb::object props = lib.attr("CommitProperties")(nb::arg("custom_metadata") = meta);
        checkpoint();
        asked = true;
        g_progress.commit = Progress::Unknown;
        dt.attr("create_write_transaction")(actions, "append", dt.attr("schema")(),
                                            nb::arg("partition_by") = partition_by,
                                            nb::arg("commit_properties") = props);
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
            std::unordered_set<std::string> live = active_stored(lib, root);
            bool any = false, all = true;
            for (Rebuilt& r : done) {
                bool in = live.count(utf8_of(r.new_stored)) > 0;
                any = any || in;
                all = all && in;
            }
            if (all) {
                settled = true;
            } else if (!any) {
                std::unordered_set<std::string> later = added_after(root, version);
                bool named = false;
                for (Rebuilt& r : done) named = named || later.count(utf8_of(r.new_stored)) > 0;
                published = named;
            }
        } catch (...) {
        }
        if (!published) {
            undo();
            g_progress.commit = Progress::NotAsked;
        } else if (settled) {
            // published: its archives go as after a clean run (the record stays for the next
            // run to settle when that cannot be done now)
            try {
                make_log_durable(lib, root);
                for (Rebuilt& r : done) drop_archive(r.archive);
                remove_quietly(pending_path(root));
            } catch (nb::python_error&) {
            } catch (const qh7::OSError&) {
            }
            g_progress.commit = Progress::Made;
            g_progress.done = int64_t(done.size());
        }
        throw;
    }
    g_progress.commit = Progress::Made;
    g_progress.done = int64_t(done.size());
    // The commit on disk, then the archives it made redundant, then the record: a run killed
    // in between leaves the record, whose settling removes what is left of them.
    make_log_durable(lib, root);
    for (Rebuilt& r : done) drop_archive(r.archive);
    remove_quietly(pending_path(root));
    for (Rebuilt& r : done) emit(log, concat("  rehydrated ", r.name));
    emit(log, utf8_str(dq::rehydrated_totals(int64_t(done.size()))));
    return nb::int_(done.size());
}

// ---------------------------------------------------------------- command line
nb::object build_parser() {
    nb::object argparse = imp("argparse");
    nb::object p = argparse.attr("ArgumentParser")(nb::arg("prog") = "delta-qh7",
                                                   nb::arg("description") = "Delta-Lake-aware QH-7 cold tiering");
    nb::object sub = p.attr("add_subparsers")(nb::arg("dest") = "cmd", nb::arg("required") = true);
    nb::object t = sub.attr("add_parser")("tier");
    t.attr("add_argument")("table");
    t.attr("add_argument")("--delete-original", nb::arg("action") = "store_true");
    t.attr("add_argument")("--dry-run", nb::arg("action") = "store_true");
    t.attr("add_argument")("--row-group", nb::arg("type") = qh7py::int_arg(1), nb::arg("default") = nb::none());
    sub.attr("add_parser")("rehydrate").attr("add_argument")("table");
    sub.attr("add_parser")("list").attr("add_argument")("table");
    return p;
}

void list_files(nb::object table) {
    nb::str suffix(dq::QH7_SUFFIX.data(), dq::QH7_SUFFIX.size());
    for (nb::handle f : nb::iter(mod_attr("active_data_files")(table))) {
        nb::str fs = text_path(f);
        bool archived = is_file(concat(fs, suffix)) && !is_file(fs);
        emit(nb::none(), concat(archived ? "[qh7] " : "[pq ] ", fs));
    }
}

// The one line a stop request ends the command line with: what the run put in place.
std::string stopped_line() {
    const Progress& p = g_progress;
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

void main_py(nb::object argv) {
    nb::object args = build_parser().attr("parse_args")(argv);
    std::string cmd = utf8_of(args.attr("cmd"));
    nb::object table = args.attr("table");
    g_progress = Progress{};
    // Ctrl-C and SIGTERM end the work within moments, between the steps of one data file.
    qh7py::StopOnSignal stop_on_signal;
    try {
        if (cmd == "tier") {
            mod_attr("tier_table")(table, nb::arg("delete_original") = args.attr("delete_original"),
                                   nb::arg("dry_run") = args.attr("dry_run"),
                                   nb::arg("row_group") = args.attr("row_group"));
        } else if (cmd == "rehydrate") {
            mod_attr("rehydrate")(table);
        } else {
            list_files(table);
        }
    } catch (nb::python_error& e) {
        // The one error the command line catches: a stop request ends it with one line.
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        // a signal still pending for the interpreter is this one: taken now, it cannot raise again
        if (PyErr_CheckSignals() != 0) PyErr_Clear();
        int sig = qh7py::stopped_by();
        try {
            imp("sys").attr("stdout").attr("flush")();
        } catch (nb::python_error&) {
        }
        print_err(stopped_line());
        system_exit(sig == SIGTERM ? 143 : 130);
    }
}

}  // namespace

QH7_MODULE(delta_qh7, m) {
    g_module = m.ptr();
    install(m);
    qh7py::json::install();
    m.attr("parquet_bridge") = imp("parquet_bridge");
    m.attr("QH7_SUFFIX") = nb::str(dq::QH7_SUFFIX.data(), dq::QH7_SUFFIX.size());
    m.attr("LEDGER_NAME") = nb::str(dq::LEDGER_NAME.data(), dq::LEDGER_NAME.size());
    m.def("active_data_files", &active_data_files, nb::arg("table_path"));
    m.def("_active_from_log", &active_from_log, nb::arg("table_path"));
    m.def("_ledger_path", &ledger_path, nb::arg("table_path"));
    m.def("_append_ledger", &append_ledger, nb::arg("table_path"), nb::arg("recs"));
    m.def("_sha256_file", &sha256_file, nb::arg("p"));
    m.def("tier_table", &tier_table, nb::arg("table_path"), nb::kw_only(), nb::arg("delete_original").none() = false,
          nb::arg("dry_run").none() = false, nb::arg("row_group").none() = nb::none(), nb::arg("log").none() = nb::none());
    m.def("rehydrate", &rehydrate, nb::arg("table_path"), nb::arg("log").none() = nb::none());
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
    qh7py::def_entry(m, "delta-qh7");
}
