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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "delta_qh7.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "py/stop_py.hpp"
#include "delta_qh7_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace dq = qh7::delta;
namespace qp = qh7::paths;

namespace dqpy {
tierpy::Module mod_attr;
}  // namespace dqpy

namespace {

using namespace dqpy;
using qh7py::ops::imp;
using qh7py::ops::truthy;

using tierpy::concat;
nb::str concat(std::string_view a, nb::handle b) { return concat(qh7py::utf8_str(a), b); }

// The kit's file-system text, as a str.
nb::str fs_str(const std::string& b) { return nb::borrow<nb::str>(qh7py::fs_str(b)); }

// One output line: to `log` when given, else to standard output with its line end.
void emit(nb::handle log, nb::handle line) {
    if (log.is_none()) qh7py::write_stdout(qh7py::utf8_of(concat(line, nb::str("\n"))));
    else log(line);
}
void emit(nb::handle log, const std::string& line) { emit(log, fs_str(line)); }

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

// The Delta library; no object when it is not installed.
nb::object deltalake() {
    try {
        return imp("deltalake");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::object();
    }
}

// The errors of the plain code that the interpreter words its own way.
template <class F>
auto mapped(F&& f) {
    try {
        return f();
    } catch (const dq::NoLog& e) {
        raise(PyExc_FileNotFoundError, utf8_str(e.message()));
    } catch (const qh7::json::DocError& e) {
        tierpy::raise_doc_error(e);
    }
}

// ---------------------------------------------------------------- active file set
// A data file's path as the library reports it, which must be text.
void require_text(nb::handle p) {
    if (!PyUnicode_Check(p.ptr())) raise(PyExc_TypeError, concat("data file path is not text: ", utf8_str(qh7py::repr(p))));
}

nb::str local_or_raise(nb::handle text, bool decode_plain) {
    require_text(text);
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
    nb::object lib = deltalake();
    if (!lib.is_valid()) return mod_attr("_active_from_log")(table);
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

// The table's protocol as the Delta library reads it; nothing when the library is not there or
// cannot open the table.
std::optional<dq::Protocol> library_protocol(nb::handle root) {
    nb::gil_scoped_acquire g;
    nb::object lib = deltalake(), dt;
    if (!lib.is_valid()) return std::nullopt;
    try {
        dt = lib.attr("DeltaTable")(root);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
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

// The table's protocol, by the library or else the JSON commits; called with the interpreter
// released.
dq::Protocol protocol_of(nb::handle root, const std::string& root_path) {
    return dq::table_protocol(root_path, [&] { return library_protocol(root); });
}

// The table's active files (the module's `active_data_files`, looked up when called) as
// local paths.
std::vector<std::string> active_paths(nb::handle table_path) {
    std::vector<std::string> out;
    for (nb::handle f : nb::iter(mod_attr("active_data_files")(table_path))) out.push_back(path_of(text_path(f)));
    return out;
}

// ---------------------------------------------------------------- ledger
nb::object ledger_path(nb::object table_path) {
    return fs_str(qp::join(path_of(abspath(text_path(table_path))), path_of(mod_attr("LEDGER_NAME"))));
}

void append_ledger(nb::object table_path, nb::object recs) {
    nb::list items = nb::steal<nb::list>(PySequence_List(recs.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    if (nb::len(items) == 0) return;
    std::string p = path_of(mod_attr("_ledger_path")(table_path));
    tierpy::LedgerTexts t{items};
    size_t n = nb::len(items);
    mapped([&] {
        nb::gil_scoped_release nogil;
        dq::append_records(p, n, [&](size_t i) { return t.sorted(i); },
                           [&](size_t i, const std::string& chain) { return t.line(i, chain); });
        return 0;
    });
}

// ---------------------------------------------------------------- the runs
// What both runs call of the module's replaceable functions, the output and the stop check,
// with the interpreter taken (the run itself goes on without it).
template <class Side>
struct PyTable : Side {
    nb::object table_path, log_, root;
    std::string root_path;
    PyTable(nb::object t, nb::object log)
        : table_path(t), log_(log), root(abspath(text_path(t))), root_path(path_of(root)) {}
    std::vector<std::string> active_files() override {
        nb::gil_scoped_acquire g;
        return active_paths(table_path);
    }
    dq::Protocol protocol() override { return protocol_of(root, root_path); }
    void log(const std::string& line) override {
        nb::gil_scoped_acquire g;
        emit(log_, line);
    }
    // KeyboardInterrupt when a stop was asked for (SIGINT, and SIGTERM while the command line's
    // stop scope lives), so a stop is taken between the steps of one data file.
    void checkpoint() override {
        nb::gil_scoped_acquire g;
        qh7py::check_stop();
    }
    // The interpreter's own os.path.getsize, looked up at call time: a caller may stand in for it.
    int64_t size_of(const std::string& p) override {
        nb::gil_scoped_acquire g;
        return nb::cast<int64_t>(imp("os.path").attr("getsize")(fs_str(p)));
    }
};

// The tier run's side: besides those, the ledger, the bridge and the library.
struct PyTierSide : PyTable<dq::TierSide> {
    nb::object row_group;
    PyTierSide(nb::object t, nb::object log, nb::object rg) : PyTable(t, log), row_group(rg) {}
    std::string ledger_path() override {
        nb::gil_scoped_acquire g;
        return path_of(mod_attr("_ledger_path")(table_path));
    }
    void append_ledger(const qh7::json::Members& rec) override {
        nb::gil_scoped_acquire g;
        nb::list one;
        one.append(tierpy::dict_of(rec));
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
        return tierpy::dumps(fs_str(p));
    }
    int64_t now() override { return tierpy::whole_seconds(); }
};

nb::object tier_table(nb::object table_path, nb::object delete_arg, nb::object dry_arg, nb::object row_group,
                      nb::object log) {
    bool delete_original = truthy(delete_arg), dry_run = truthy(dry_arg);
    PyTierSide side(table_path, log, row_group);
    std::string table = path_of(text_path(table_path));
    std::vector<qh7::json::Members> recs = mapped([&] {
        nb::gil_scoped_release nogil;
        return dq::tier_table(side, table, delete_original, dry_run);
    });
    nb::list records;
    for (const auto& rec : recs) records.append(tierpy::dict_of(rec));
    return records;
}

// The rehydration's side: besides those, the Delta library and Arrow.
struct PyRehydrateSide : PyTable<dq::RehydrateSide> {
    nb::object lib, dt, rows;
    using PyTable::PyTable;
    bool open_library() override {
        nb::gil_scoped_acquire g;
        lib = deltalake();
        return lib.is_valid();
    }
    int64_t open_table() override {
        nb::gil_scoped_acquire g;
        dt = lib.attr("DeltaTable")(root);
        return nb::cast<int64_t>(dt.attr("version")());
    }
    std::vector<dq::AddRow> add_actions() override {
        nb::gil_scoped_acquire g;
        nb::object adds = imp("pyarrow").attr("table")(dt.attr("get_add_actions")(nb::arg("flatten") = false));
        nb::object names = adds.attr("column_names");
        auto column = [&](const char* c) {
            if (PySequence_Contains(names.ptr(), nb::str(c).ptr()) != 1) return nb::object(nb::none());
            return nb::object(adds.attr("column")(c).attr("to_pylist")());
        };
        nb::object parts = column("partition"), dvs = column("deletion_vector");
        std::vector<dq::AddRow> out;
        size_t i = 0;
        for (nb::handle p : nb::iter(adds.attr("column")("path").attr("to_pylist")())) {
            require_text(p);
            dq::AddRow r;
            r.path = utf8_of(p);
            nb::object pmap = parts.is_none() ? nb::none() : nb::object(parts[nb::int_(i)]);
            if (!pmap.is_none())
                for (nb::handle item : nb::iter(pmap.attr("items")())) {
                    nb::object v = partition_text(item[1]);
                    r.partition.emplace_back(utf8_of(item[0]), v.is_none() ? std::nullopt
                                                                           : std::optional<std::string>(utf8_of(v)));
                }
            r.deletion_vector = !dvs.is_none() && !nb::object(dvs[nb::int_(i)]).is_none();
            out.push_back(std::move(r));
            ++i;
        }
        return out;
    }
    std::unordered_set<std::string> active_stored() override {
        nb::gil_scoped_acquire g;
        return dqpy::active_stored(lib, root);
    }
    int64_t fresh_version() override {
        nb::gil_scoped_acquire g;
        return nb::cast<int64_t>(lib.attr("DeltaTable")(root).attr("version")());
    }
    std::string token() override {
        nb::gil_scoped_acquire g;
        return utf8_of(imp("secrets").attr("token_hex")(8));
    }
    bool sidecar_serves(const std::string& archive) override {
        nb::gil_scoped_acquire g;
        return dqpy::sidecar_serves(fs_str(archive));
    }
    dq::TableSchema table_schema() override {
        nb::gil_scoped_acquire g;
        return dqpy::table_schema(dt);
    }
    int64_t read_rows(const std::string& archive) override {
        nb::gil_scoped_acquire g;
        rows = rows_of(fs_str(archive));
        return nb::cast<int64_t>(rows.attr("num_rows"));
    }
    std::string rows_stats() override {
        nb::gil_scoped_acquire g;
        return stats_json(rows);
    }
    void write_rows(const std::string& target) override {
        nb::gil_scoped_acquire g;
        write_parquet(rows, fs_str(target));
    }
    int64_t now_ms() override {
        nb::gil_scoped_acquire g;
        return int64_t(nb::cast<double>(imp("time").attr("time")()) * 1000);
    }
    void commit(const std::vector<dq::Rebuilt>& done, int64_t now_ms) override {
        nb::gil_scoped_acquire g;
        nb::object tx = imp("deltalake.transaction");
        auto partition = [](const dq::Partition& p) {
            nb::dict d;
            for (const auto& [k, v] : p) d[utf8_str(k)] = v ? nb::object(utf8_str(*v)) : nb::none();
            return d;
        };
        nb::list actions;
        for (const dq::Rebuilt& r : done)
            actions.append(tx.attr("RemoveAction")(utf8_str(r.stored), false, now_ms, nb::none(), partition(r.partition)));
        for (const dq::Rebuilt& r : done)
            actions.append(tx.attr("AddAction")(utf8_str(r.new_stored), r.size, partition(r.partition), now_ms, false,
                                                utf8_str(r.stats)));
        nb::dict meta;
        meta["userMetadata"] = "delta-qh7 rehydrate";
        nb::object partition_by = dt.attr("metadata")().attr("partition_columns");
        if (!truthy(partition_by)) partition_by = nb::none();
        nb::object props = lib.attr("CommitProperties")(nb::arg("custom_metadata") = meta);
        dt.attr("create_write_transaction")(actions, "append", dt.attr("schema")(),
                                            nb::arg("partition_by") = partition_by,
                                            nb::arg("commit_properties") = props);
    }
};

nb::object rehydrate(nb::object table_path, nb::object log) {
    PyRehydrateSide side(table_path, log);
    std::string table = path_of(text_path(table_path));
    int64_t n = mapped([&] {
        nb::gil_scoped_release nogil;
        return dq::rehydrate(side, table);
    });
    return nb::int_(n);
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
        tierpy::end_interrupted(dq::stopped_line(), /*flush=*/true);
    }
}

}  // namespace

QH7_MODULE(delta_qh7, m) {
    mod_attr.m = m.ptr();
    install(m);
    qh7py::json::install();
    m.attr("parquet_bridge") = imp("parquet_bridge");
    m.attr("QH7_SUFFIX") = nb::str(dq::QH7_SUFFIX.data(), dq::QH7_SUFFIX.size());
    m.attr("LEDGER_NAME") = nb::str(dq::LEDGER_NAME.data(), dq::LEDGER_NAME.size());
    m.def("active_data_files", &active_data_files, nb::arg("table_path"));
    m.def("_active_from_log", &active_from_log, nb::arg("table_path"));
    m.def("_ledger_path", &ledger_path, nb::arg("table_path"));
    m.def("_append_ledger", &append_ledger, nb::arg("table_path"), nb::arg("recs"));
    m.def("_sha256_file", &tierpy::sha256_file, nb::arg("p"));
    m.def("tier_table", &tier_table, nb::arg("table_path"), nb::kw_only(), nb::arg("delete_original").none() = false,
          nb::arg("dry_run").none() = false, nb::arg("row_group").none() = nb::none(), nb::arg("log").none() = nb::none());
    m.def("rehydrate", &rehydrate, nb::arg("table_path"), nb::arg("log").none() = nb::none());
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
    qh7py::def_entry(m, "delta-qh7");
}
