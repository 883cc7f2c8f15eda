// Bindings of delta_qh7: the active data files of a Delta table (through the Delta library when
// it is installed, else by replaying the JSON commits), their tiering into verified queryable
// archives beside them with a chained ledger in the table directory, their rehydration, and the
// delta-qh7 command line. The replay, the ledger and the tier run are plain C++
// (delta_qh7_job.cpp); here the Delta library, Arrow, the Parquet bridge and the module's
// replaceable functions are put behind their interface.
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
#include "common/paths.hpp"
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
#include "delta_qh7_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace dq = qh7::delta;
namespace lg = qh7::ledger;
namespace qp = qh7::paths;

namespace dqpy {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter
nb::object module_attr(const char* name) { return qh7py::ops::attr(g_module, name); }

nb::str concat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

// One output line: to `log` when given, else to standard output with its line end.
void emit(nb::handle log, nb::handle line) {
    if (log.is_none()) {
        qh7py::write_stdout(qh7py::utf8_of(concat(line, nb::str("\n"))));
    } else {
        log(line);
    }
}

std::string dumps(nb::handle v, bool sorted) {
    qh7::json::Format f;
    f.sort_keys = sorted;
    return qh7py::json::dumps_utf8(v, f, qh7::delta::JSON_DEPTH);
}

}  // namespace dqpy

namespace {

using dqpy::g_module;
using dqpy::concat;
using dqpy::emit;
using dqpy::dumps;
using namespace dqpy;
using qh7py::ops::imp;
using qh7py::ops::truthy;
using qh7py::ops::equal;
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }
constexpr size_t JSON_DEPTH = dq::JSON_DEPTH;
// What an archive's path is followed by to name its sidecar schema.
constexpr const char* SIDECAR = ".schema.json";

[[noreturn]] void raise(PyObject* kind, nb::handle msg) {
    PyErr_SetObject(kind, msg.ptr());
    throw nb::python_error();
}


nb::str concat(std::string_view a, nb::handle b) { return concat(utf8_str(a), b); }

// The kit's file-system text, as a str.
nb::str fs_str(const std::string& b) { return nb::borrow<nb::str>(qh7py::fs_str(b)); }

// A path argument as text: str as it is, bytes and path-like objects as os.fsdecode gives them.
nb::str text_path(nb::handle p) {
    PyObject* fs = PyOS_FSPath(p.ptr());
    if (!fs) throw nb::python_error();
    nb::object o = nb::steal(fs);
    if (PyBytes_Check(fs)) return fs_str(std::string(PyBytes_AS_STRING(fs), size_t(PyBytes_GET_SIZE(fs))));
    return nb::borrow<nb::str>(o);
}

nb::str abspath(nb::handle p) { return fs_str(qp::abspath(path_of(p))); }
bool is_file(nb::handle p) {
    try {
        return qp::is_file(path_of(p));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // an embedded NUL: no such file
        return false;
    }
}
// os.path.getsize, looked up at call time (a caller may stand in for it).
int64_t size_of(nb::handle p) { return nb::cast<int64_t>(imp("os.path").attr("getsize")(p)); }
nb::str basename(nb::handle p) { return fs_str(qp::basename(path_of(p))); }
nb::str dirname(nb::handle p) { return fs_str(qp::dirname(path_of(p))); }
nb::str join(nb::handle a, nb::handle b) { return fs_str(qp::join(path_of(a), path_of(b))); }

// The fully resolved form of a path (symlinks and ".." followed; parts that do not exist are
// kept as written) as bytes for the containment rule.
std::string resolved(nb::handle p) { return qp::realpath(path_of(p)); }

void remove_quietly(nb::handle p) {
    try {
        std::string s = path_of(p);
        ::unlink(s.c_str());
    } catch (nb::python_error&) {
    }
}


void emit(nb::handle log, const std::string& line) { emit(log, fs_str(line)); }

// The errors of the plain code that the interpreter words its own way.
template <class F>
auto mapped(F&& f) {
    try {
        return f();
    } catch (const dq::NoLog& e) {
        raise(PyExc_FileNotFoundError, utf8_str(e.message()));
    } catch (const qh7::json::DocError& e) {
        // The interpreter's own reading of the line raises its error with its position.
        qh7py::json::loads(decode_strict(e.doc, "utf-8"), JSON_DEPTH);
        raise(PyExc_ValueError, utf8_str(e.what()));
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
    std::string table = path_of(text_path(table_path));
    std::vector<std::string> files = mapped([&] {
        nb::gil_scoped_release nogil;
        return dq::active_from_log(table, [](std::string_view warning) {
            nb::gil_scoped_acquire g;
            print_err(std::string(warning));
        });
    });
    nb::list out;
    for (const std::string& f : files) out.append(fs_str(f));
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

dq::Protocol protocol_from_log(nb::handle root) {
    std::string r = path_of(root);
    return mapped([&] {
        nb::gil_scoped_release nogil;
        return dq::protocol_from_log(r);
    });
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


// ---------------------------------------------------------------- ledger
nb::object ledger_path(nb::object table_path) {
    return join(abspath(text_path(table_path)), mod_attr("LEDGER_NAME"));
}


void append_ledger(nb::object table_path, nb::object recs) {
    nb::list items = nb::steal<nb::list>(PySequence_List(recs.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    if (nb::len(items) == 0) return;
    std::string p = path_of(mod_attr("_ledger_path")(table_path));
    mapped([&] {
        nb::gil_scoped_release nogil;
        dq::append_records(
            p, nb::len(items),
            [&](size_t i) {
                nb::gil_scoped_acquire g;
                return dumps(items[i], true);
            },
            [&](size_t i, const std::string& chain) {
                nb::gil_scoped_acquire g;
                nb::dict line = nb::borrow<nb::dict>(nb::handle((PyObject*)&PyDict_Type)(items[i]));
                line["chain"] = utf8_str(chain);
                return dumps(line, false);
            });
        return 0;
    });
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
// The run lock of a table (see dq::RunLock), taken with the interpreter released.
std::unique_ptr<dq::RunLock> run_lock(nb::handle table_path) {
    std::string p = path_of(abspath(text_path(table_path)));
    nb::gil_scoped_release nogil;
    return std::make_unique<dq::RunLock>(p);
}

// The tier run's side: the module's replaceable functions, the bridge and the library, called
// with the interpreter taken (the run itself goes on without it).
struct PyTierSide : dq::TierSide {
    nb::object table_path, row_group;
    std::vector<std::string> active_files() override {
        nb::gil_scoped_acquire g;
        std::vector<std::string> out;
        for (nb::handle f : nb::iter(mod_attr("active_data_files")(table_path))) out.push_back(path_of(text_path(f)));
        return out;
    }
    dq::Protocol protocol() override {
        nb::gil_scoped_acquire g;
        return protocol_of(abspath(text_path(table_path)));
    }
    std::string ledger_path() override {
        nb::gil_scoped_acquire g;
        return path_of(mod_attr("_ledger_path")(table_path));
    }
    void append_ledger(const qh7::json::Members& rec) override {
        nb::gil_scoped_acquire g;
        nb::dict d;
        for (const auto& [k, v] : rec) d[utf8_str(k)] = qh7py::json::loads(decode_strict(v, "utf-8"), JSON_DEPTH);
        nb::list one;
        one.append(d);
        mod_attr("_append_ledger")(table_path, one);
    }
    std::optional<std::string> to_qh7(const std::string& f, const std::string& out) override {
        nb::gil_scoped_acquire g;
        try {
            imp("parquet_bridge").attr("to_qh7")(fs_str(f), fs_str(out), nb::arg("row_group") = row_group);
        } catch (nb::python_error& e) {
            // the bridge refuses a column it cannot archive exactly, before it writes anything
            if (!e.matches(PyExc_ValueError)) throw;
            return utf8_of(qh7py::ops::str_of(e.value()));
        }
        return std::nullopt;
    }
    std::optional<std::string> proven_digest(const std::string& f, const std::string& out, bool quiet) override {
        nb::gil_scoped_acquire g;
        nb::object digest;
        try {
            digest = ::proven_digest(fs_str(f), fs_str(out));
        } catch (nb::python_error& e) {
            if (!quiet || !e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
        if (digest.is_none()) return std::nullopt;
        return utf8_of(digest);
    }
    std::string path_json(const std::string& p) override {
        nb::gil_scoped_acquire g;
        return dumps(fs_str(p), false);
    }
    void log(const std::string& line) override {
        nb::gil_scoped_acquire g;
        emit(log_, line);
    }
    void checkpoint() override {
        nb::gil_scoped_acquire g;
        ::checkpoint();
    }
    int64_t now() override {
        nb::gil_scoped_acquire g;
        return nb::cast<int64_t>(nb::handle((PyObject*)&PyLong_Type)(imp("time").attr("time")()));
    }
    // The interpreter's own os.path.getsize and os.remove, looked up at call time: a caller
    // (and the tests that stop a run at the removal of an original) may stand in for them.
    int64_t size_of(const std::string& p) override {
        nb::gil_scoped_acquire g;
        return ::size_of(fs_str(p));
    }
    void remove(const std::string& p) override {
        nb::gil_scoped_acquire g;
        imp("os").attr("remove")(fs_str(p));
    }
    nb::object log_;
};

nb::object tier_table(nb::object table_path, nb::object delete_arg, nb::object dry_arg, nb::object row_group,
                      nb::object log) {
    bool delete_original = truthy(delete_arg), dry_run = truthy(dry_arg);
    PyTierSide side;
    side.table_path = table_path;
    side.row_group = row_group;
    side.log_ = log;
    std::string table = path_of(text_path(table_path));
    std::vector<qh7::json::Members> recs = mapped([&] {
        nb::gil_scoped_release nogil;
        return dq::tier_table(side, table, delete_original, dry_run);
    });
    nb::list records;
    for (const auto& rec : recs) {
        nb::dict d;
        for (const auto& [k, v] : rec) d[utf8_str(k)] = qh7py::json::loads(decode_strict(v, "utf-8"), JSON_DEPTH);
        records.append(d);
    }
    return records;
}

// ---------------------------------------------------------------- rehydration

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

nb::object pending_path(nb::handle root) { return join(root, nb::str(PENDING_NAME)); }

void write_pending(nb::handle root, int64_t version, const std::vector<Rebuilt>& done) {
    std::vector<std::string> files, stored, archives;
    for (const Rebuilt& r : done) {
        files.push_back(path_of(r.written));
        stored.push_back(utf8_of(r.new_stored));
        archives.push_back(path_of(r.archive));
    }
    std::string p = path_of(pending_path(root));
    nb::gil_scoped_release nogil;
    dq::write_pending(p, version, files, stored, archives);
}

// The log paths (decoded) that the JSON commits after `version` add.
std::unordered_set<std::string> added_after(nb::handle root, int64_t version) {
    std::string r = path_of(root);
    return mapped([&] {
        nb::gil_scoped_release nogil;
        return dq::added_after(r, version);
    });
}

void remove_rebuilt(nb::handle file, const timespec& before) { dq::remove_rebuilt(path_of(file), before); }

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
    std::string pending = path_of(pp);
    if (::unlink(pending.c_str()) != 0) throw qh7::OSError(errno, pending);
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
    dq::progress() = dq::Progress{};
    dq::progress().job = dq::Progress::Rehydrate;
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
    std::vector<dq::Todo> todo;
    {
        std::vector<std::string> files;
        for (nb::handle f : a.files) files.push_back(path_of(f));
        timespec before = lock->taken();
        nb::gil_scoped_release nogil;
        todo = dq::rehydrate_todo(files, a.root, before);
    }
    if (todo.empty()) {
        emit(log, utf8_str(dq::rehydrated_totals(0)));
        return nb::int_(0);
    }
    dq::progress().of = int64_t(todo.size());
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
    Py_ssize_t row = 0;
    for (nb::handle p : nb::iter(paths)) {
        nb::str local = local_or_raise(p, true);
        nb::object full = PyUnicode_GET_LENGTH(local.ptr()) && utf8_of(local)[0] == '/'
                              ? nb::object(local) : nb::object(join(root, local));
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
        for (dq::Todo& t : todo) {
            checkpoint();
            nb::str f = fs_str(t.file);
            nb::str t_archive = fs_str(t.archive);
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
            r.written = join(dirname(f), utf8_str(fresh));
            r.name = basename(f);
            r.archive = t_archive;
            nb::object side = check_sidecar(dt, t_archive, log);
            nb::object table = rows_of(t_archive);
            if (!side.is_none()) {
                side["rows"] = table.attr("num_rows");
                write_sidecar(concat(t_archive, nb::str(SIDECAR)), side);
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
        dq::progress().commit = dq::Progress::Unknown;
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
            dq::progress().commit = dq::Progress::NotAsked;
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
            dq::progress().commit = dq::Progress::Made;
            dq::progress().done = int64_t(done.size());
        }
        throw;
    }
    dq::progress().commit = dq::Progress::Made;
    dq::progress().done = int64_t(done.size());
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

void main_py(nb::object argv) {
    nb::object args = build_parser().attr("parse_args")(argv);
    std::string cmd = utf8_of(args.attr("cmd"));
    nb::object table = args.attr("table");
    dq::progress() = dq::Progress{};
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
        print_err(dq::stopped_line());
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
