// Bindings of db_cold: cold rows of SQL tables into verified queryable archives, with a
// watermark cursor kept in a chained ledger, queries over those archives, and the db-cold
// command line. The job itself is plain C++ (db_cold_job.cpp); here the driver, the values it
// hands over and the module's replaceable functions are put behind its interfaces.
//
// Other modules' functions (`qh7.compress`, `qh7.decompress`, `parquet_bridge.load_schema`) and
// this module's own `connect`, `dialect_for`, `archive`, `query`, `last_watermark`,
// `_ledger_path`, `_append_ledger`, `QH7Reader` and `LEDGER` are looked up at call time, so a
// caller can replace any of them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <Python.h>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "db_cold.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "py/stop_py.hpp"
#include "db_cold_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace dc = qh7::dbcold;

namespace dcpy {
// Holds the module object, set first in module init; calling it with a name fetches that attribute
// at the moment of the call, so a replaced function or constant is the one used.
tierpy::Module mod_attr;
}  // namespace dcpy

namespace {

using qh7py::ops::imp;
using qh7py::ops::truthy;
using qh7py::ops::equal;
using qh7py::ops::str_of;
using namespace dcpy;
using tierpy::dict_of;
using tierpy::raise;

// Gives a byte path back as the str Python uses for file names, the form every path handed to
// Python code here takes.
nb::str fs_str(const std::string& b) { return nb::borrow<nb::str>(qh7py::fs_str(b)); }

// ---------------------------------------------------------------- the job's driver and hooks
PyObject* g_usage_error = nullptr;  // db_cold.UsageError, a ValueError: the caller's bound is wrong
PyObject* g_interrupted = nullptr;  // db_cold.InterruptedRun, a RuntimeError

// The job's errors as the module's own classes.
template <class F>
auto mapped(F&& f) {
    // Each job error becomes the module's own class with the same message, and a document error
    // goes through tierpy's mapping; any other exception passes through unchanged.
    try {
        return f();
    } catch (const dc::UsageError& e) {
        raise(g_usage_error, e.message());
    } catch (const dc::InterruptedRun& e) {
        raise(g_interrupted, e.message());
    } catch (const qh7::json::DocError& e) {
        tierpy::raise_doc_error(e);
    }
}

// ---------------------------------------------------------------- ledger
nb::object ledger_path(nb::object out_dir) {
    // The folder and the ledger's name are both turned into file-system form before joining, and
    // LEDGER is read at each call, so replacing it moves the ledger for every later reader and
    // writer.
    std::string dir = path_of(out_dir);
    nb::object name = mod_attr("LEDGER");
    return fs_str(dc::join(dir, path_of(name)));
}

void append_ledger(nb::object out_dir, nb::object rec) {
    // The path is resolved through the module's `_ledger_path` while the GIL is still held, so a
    // replaced `_ledger_path` decides where the record goes.
    std::string p = path_of(mod_attr("_ledger_path")(out_dir));
    mapped([&] {
        nb::gil_scoped_release unlocked;
        // append_chained is handed two producers rather than finished text: one gives the record's
        // plain JSON, the other builds the ledger line from the record and the chain value that
        // append_chained passes in.
        dc::append_chained(p, [&] { return tierpy::dumps(rec, true); },
                           [&](const std::string& chain) { return tierpy::chained_line(rec, chain); });
        return 0;
    });
}

nb::object last_watermark(nb::object out_dir, nb::object table, nb::object watermark) {
    std::string path = path_of(mod_attr("_ledger_path")(out_dir));
    // A name that is no text matches no line (the ledger is still read, and its faults raised):
    // "\xff" is no text a strict UTF-8 ledger can hold.
    auto name = [](nb::handle v) { return PyUnicode_Check(v.ptr()) ? utf8_of(v) : std::string("\xff"); };
    // A str table or column is matched as UTF-8; any other object gets the marker, so it finds no
    // watermark, yet the ledger is still read and its faults still raised.
    std::string t = name(table), w = name(watermark);
    dc::Scalar s;
    // The ledger is read with the GIL released; the job's scalar comes back as a Python object
    // through `object_of`.
    s = mapped([&] {
        nb::gil_scoped_release unlocked;
        return dc::last_watermark(path, t, w);
    });
    return object_of(s, Held{});
}

void emit(nb::handle log, const std::string& line) {
    // With no `log` the line goes to standard output; otherwise `log` is called with the line as a
    // str.
    if (log.is_none()) print(line);
    else log(utf8_str(line));
}

// The hooks of readers (query, status): the ledger and the check decode.
dc::Hooks reader_hooks(nb::object out_dir) {
    // The hooks are returned to the caller, so `out_dir` is captured by value; a reference would
    // dangle once this function returns.
    dc::Hooks h;
    // The ledger path is worked out each time the job asks for it, through the module's
    // `_ledger_path` as it stands then.
    h.ledger_path = tierpy::held([out_dir] { return path_of(mod_attr("_ledger_path")(out_dir)); });
    h.decode_quietly = tierpy::decodes_quietly;
    return h;
}

// ---------------------------------------------------------------- archive job
nb::object archive(nb::object conn, nb::object table, nb::object watermark, nb::object before, nb::object out_dir,
                   nb::object delete_, nb::object batch, nb::object log) {
    // One `held` spans the whole call, shared by the connection wrapper and the conversion of
    // bounds, so what they keep outlives the job.
    Held held;
    // The caller's connection is wrapped for the job along with the batch size, table and
    // watermark column it will read with.
    std::unique_ptr<dc::Connection> pc = driver_connection(conn, batch, table, watermark, held);
    dc::Job job;
    job.table = utf8_of(str_of(table));
    job.watermark = utf8_of(str_of(watermark));
    // `before` may be None, which the binding allows; it is converted with the same `held` as the
    // watermark hook.
    job.before = scalar_of(before, &held);
    job.del = truthy(delete_);
    dc::Hooks h = reader_hooks(out_dir);
    // These hooks capture by reference, which is sound because `h` and the job end before this
    // function returns.
    h.last_watermark = tierpy::held([&] {
        // The module's `last_watermark` is called with the caller's original table and column
        // objects, not their UTF-8 copies, so a replacement sees what the caller passed.
        return scalar_of(mod_attr("last_watermark")(out_dir, table, watermark), &held);
    });
    h.append_ledger = tierpy::held([&](const dc::Record& rec) { mod_attr("_append_ledger")(out_dir, dict_of(rec)); });
    h.compress = tierpy::held([](const std::string& csv, const std::string& archive) {
        // `qh7` is imported at each call, so a replaced `qh7.compress` is honoured; the arguments
        // follow its positional order, with queryable output and quiet mode passed by keyword.
        nb::object qh7 = imp("qh7");
        qh7.attr("compress")("qcolumnar", utf8_str(csv), utf8_str(archive), 9, nb::none(), nb::none(), ",", true,
                             qh7.attr("B_XZ"), nb::none(), nb::arg("keep_queryable") = true, nb::arg("quiet") = true);
    });
    h.decompress = tierpy::decompress;
    h.log = tierpy::held([&](const std::string& line) { emit(log, line); });
    h.now = tierpy::whole_seconds;
    // The paths as the job writes them: the folder's file-system form.
    job.out_dir = path_of(out_dir);
    // The job runs with the GIL released; its hooks are wrapped by `tierpy::held`.
    std::optional<dc::Record> rec = mapped([&] {
        nb::gil_scoped_release unlocked;
        return dc::archive(*pc, h, job);
    });
    // An empty result means the job found nothing to archive; the caller still gets a dict naming
    // the table, with action "noop" and 0 rows.
    if (!rec) {
        nb::dict noop;
        noop["table"] = table;
        noop["action"] = "noop";
        noop["rows"] = 0;
        return noop;
    }
    // The record becomes a dict, then table and watermark are set to the caller's own objects,
    // replacing any values of those keys in the record.
    nb::dict out = dict_of(*rec);
    out["table"] = table;
    out["watermark"] = watermark;
    return out;
}

// ---------------------------------------------------------------- queries
void settle_for_readers(nb::object out_dir, const std::string* part) {
    // A null `part` settles the whole folder, as status does; query passes its table's file part.
    dc::Hooks h = reader_hooks(out_dir);
    std::string dir = path_of(out_dir);
    mapped([&] {
        nb::gil_scoped_release unlocked;
        // Settling touches only the job's files, so it runs with the GIL released.
        dc::settle_for_readers(h, dir, part);
        return 0;
    });
}

nb::object stat_of(nb::handle stats, const char* key) {
    // A real dict is read with a direct lookup that gives None for a missing key, as `.get` would;
    // any other object must offer `.get`.
    if (PyDict_Check(stats.ptr())) {
        PyObject* v = PyDict_GetItemString(stats.ptr(), key);  // borrowed
        return v ? nb::borrow(v) : nb::none();
    }
    return stats.attr("get")(key);
}

// An archive's reader (the module's `QH7Reader`), its sidecar, and the rows and statistics of
// its scans (kept in `got` and `stats`).
struct PyQueryArchive : dc::QueryArchive {
    nb::object reader, sidecar;
    nb::handle where;
    // `stats` and `got` alias the lists of the `query` call that builds this archive, so an
    // archive must not outlive that call.
    nb::list& stats;
    std::vector<nb::object>& got;
    std::string path;
    PyQueryArchive(const std::string& p, nb::handle load_schema, nb::handle w, nb::list& st, std::vector<nb::object>& g)
        : where(w), stats(st), got(g), path(p) {
        // The reader and the sidecar are both opened once, when the query's factory builds the
        // archive.
        reader = mod_attr("QH7Reader")(fs_str(p));
        sidecar = load_schema(fs_str(p));
    }
    std::vector<std::string> names() override {
        std::vector<std::string> out;
        nb::handle sc = sidecar;
        // Column names come from the sidecar only when it is present, truthy and its "header" is
        // the False object itself; e.g. {"header": False, "columns": [{"name": "id"}]} gives
        // ["id"], otherwise the reader's `column_names()` are used.
        if (!sc.is_none() && truthy(sc) && sc.attr("get")("header").is(nb::handle(Py_False))) {
            for (nb::handle c : nb::iter(sc["columns"])) out.push_back(utf8_of(nb::object(c["name"])));
        } else {
            for (nb::handle n : nb::iter(reader.attr("column_names")())) out.push_back(utf8_of(n));
        }
        return out;
    }
    // Each pred pairs a column index in this archive (`k`) with a position in the `where` dict's
    // items (`at`); `select` holds the column indices to project, or nothing for all columns.
    size_t scan(const std::vector<std::pair<size_t, size_t>>& preds,
                const std::optional<std::vector<size_t>>& select) override {
        nb::object pm = nb::none(), proj = nb::none();
        if (!preds.empty()) {
            nb::list items = nb::list(where.attr("items")());
            nb::dict d;
            nb::str eq("=");
            for (const auto& [k, at] : preds) {
                // `c` is that item's value: ("=", text) for an equality or a (lo, hi) pair for a
                // range.
                nb::object c = items[at][1];
                // An equality keeps its two parts, e.g. {"name": ("=", "x")} gives {k: ("=",
                // "x")}; any other value is copied whole as a tuple, e.g. [10, 20] gives {k: (10,
                // 20)}.
                if (equal(c[0], eq)) {
                    d[nb::int_(k)] = nb::make_tuple(eq, c[1]);
                } else {
                    nb::object t = nb::steal(PySequence_Tuple(c.ptr()));
                    if (!t.is_valid()) throw nb::python_error();
                    d[nb::int_(k)] = t;
                }
            }
            pm = d;
        }
        if (select) {
            nb::list pj;
            for (size_t k : *select) pj.append(k);
            proj = pj;
        }
        // The reader is given None for no predicates and None for all columns; it answers (rows,
        // stats).
        nb::object res = reader.attr("scan")(pm, proj);
        nb::object st = res[1];
        nb::list rows(res[0]);
        nb::dict rec;
        // The statistics name the archive by its last path part; a path with no '/' is used whole.
        size_t cut = path.rfind('/');
        rec["file"] = fs_str(cut == std::string::npos ? path : path.substr(cut + 1));
        for (const char* key : {"matched", "bytes_read", "total_block_bytes"}) rec[key] = stat_of(st, key);
        stats.append(rec);
        // Rows are kept in scan order, matching `stats`, so that `answer.taken[i]` in `query`
        // refers to the i-th archive scanned.
        got.push_back(rows);
        return nb::len(rows);
    }
};

nb::object query(nb::object out_dir, nb::object table, nb::object where, nb::object select, nb::object limit) {
    nb::object load_schema = imp("parquet_bridge").attr("load_schema");
    // The table's file part picks both what is settled and which archives are listed, so the two
    // always agree.
    std::string part = dc::file_part(utf8_of(str_of(table)));
    settle_for_readers(out_dir, &part);
    std::vector<std::string> found;
    {
        std::string dir = path_of(out_dir);
        nb::gil_scoped_release unlocked;
        // The folder listing runs with the GIL released; it happens after settling, so it sees the
        // settled state.
        found = dc::archives_of(dir, part);
    }
    std::vector<std::string> where_names;
    // Names follow the dict's iteration order, the same order `scan` indexes again through
    // `where.items()` with `at`.
    if (!where.is_none() && truthy(where))
        for (nb::handle item : nb::iter(where.attr("items")())) where_names.push_back(utf8_of(item[0]));
    std::optional<std::vector<std::string>> sel;
    if (!select.is_none() && truthy(select)) {
        sel.emplace();
        for (nb::handle name : nb::iter(select)) sel->push_back(utf8_of(name));
    }
    int overflow = 0;
    // A limit beyond 64 bits is clamped rather than raising: 2**70 becomes INT64_MAX and -2**70
    // becomes INT64_MIN.
    long long lim = PyLong_AsLongLongAndOverflow(nb::int_(limit).ptr(), &overflow);
    if (overflow) lim = overflow > 0 ? INT64_MAX : INT64_MIN;
    nb::list stats;
    std::vector<nb::object> got;  // each scanned archive's rows
    // Each archive is opened through the factory only when `dc::query` asks for it, and each scan
    // adds one entry to `stats` and one to `got`.
    dc::QueryAnswer answer = dc::query(
        found,
        [&](const std::string& path) { return std::make_unique<PyQueryArchive>(path, load_schema, where, stats, got); },
        where_names, sel, lim);
    nb::list rows;
    // `taken[i]` rows are kept from the front of the i-th scan, e.g. taken [3, 2] keeps the first
    // 3 rows of the first archive and the first 2 of the second.
    for (size_t i = 0; i < answer.taken.size(); ++i)
        for (size_t r = 0; r < answer.taken[i]; ++r) rows.append(got[i][r]);
    // When a selection was applied, the caller's own `select` object is returned as the column
    // list; otherwise it is the columns `dc::query` reports.
    if (answer.selection) return nb::make_tuple(rows, select, stats);
    nb::list cols;
    for (const std::string& c : answer.columns) cols.append(utf8_str(c));
    return nb::make_tuple(rows, cols, stats);
}

// ---------------------------------------------------------------- dialects
struct DbColdDialect {
    // The placeholder text chosen for the parameter style.
    nb::object ph;
    // The quote that `ident` puts around a name and refuses inside one.
    nb::object q;
};

void dialect_init(DbColdDialect* d, nb::object paramstyle, nb::object quote) {
    std::string style = PyUnicode_Check(paramstyle.ptr()) ? utf8_of(paramstyle) : std::string();
    // nanobind hands `__init__` raw storage, so the object is built in place; a paramstyle that is
    // not a str becomes an empty style for `placeholder_for`.
    new (d) DbColdDialect{utf8_str(dc::placeholder_for(style)), std::move(quote)};
}

nb::object dialect_ident(DbColdDialect& d, nb::object name) {
    // A name holding the quote is refused, and the NUL check is skipped once the quote is found;
    // e.g. with q '"' the name order becomes "order" in quotes.
    int has_q = PySequence_Contains(name.ptr(), d.q.ptr());
    if (has_q < 0) throw nb::python_error();
    int has_nul = has_q ? 0 : PySequence_Contains(name.ptr(), nb::str("\0", 1).ptr());
    if (has_nul < 0) throw nb::python_error();
    if (has_q || has_nul) raise(PyExc_ValueError, "invalid identifier: " + qh7py::repr(name));
    return tierpy::concat(tierpy::concat(d.q, name), d.q);
}

// The declared parameter style of the module that defines the connection's class, else of
// its nearest parent package that declares one; the quote follows the top-level family.
nb::object dialect_for(nb::handle conn) {
    // The search starts from the module that defines the connection's class; with no module
    // declaring `paramstyle` the style stays "qmark".
    std::string mod = module_of(conn);
    nb::object style = nb::str("qmark");
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    for (const std::string& name : dc::module_and_parents(mod)) {
        PyObject* m = modules ? PyDict_GetItemString(modules, name.c_str()) : nullptr;  // borrowed
        // Modules absent from sys.modules, or entries set to None, are skipped without importing
        // anything.
        if (!m || m == Py_None) continue;
        PyObject* ps = PyObject_GetAttrString(m, "paramstyle");
        if (ps) {
            style = nb::steal(ps);
            break;
        }
        // A module without `paramstyle` sets a Python error that must be cleared before the next
        // lookup.
        PyErr_Clear();
    }
    // With no '.' in the module name, find gives npos and the whole name is the top-level family.
    return mod_attr("Dialect")(style, utf8_str(dc::quote_for(mod.substr(0, mod.find('.')))));
}

nb::object env_password() {
    // A password read from the environment is turned into text the way file names are.
    const char* v = std::getenv("DB_COLD_PASSWORD");
    if (!v) return nb::none();
    return fs_str(std::string(v));
}

nb::object connect(nb::str dsn) {
    std::string s = utf8_of(dsn);
    dc::Server server = dc::server_of(s);
    if (server == dc::Server::Postgres) {
        nb::object psycopg = imp("psycopg");
        nb::object pw = env_password();
        // The environment password is used only when the DSN has no password key of its own; a
        // password in the DSN wins.
        if (!pw.is_none()) {
            nb::object params = imp("psycopg.conninfo").attr("conninfo_to_dict")(dsn);
            if (!truthy(params.attr("__contains__")("password")))
                return psycopg.attr("connect")(dsn, nb::arg("password") = pw);
        }
        return psycopg.attr("connect")(dsn);
    }
    if (server == dc::Server::MySQL) {
        nb::object driver;
        // `mysql.connector` is preferred; `pymysql` is tried only when that import fails with
        // ImportError, and any other error propagates.
        try {
            driver = imp("mysql.connector");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            driver = imp("pymysql");
        }
        dc::MysqlArgs a = dc::mysql_args(s);
        auto text_or_none = [](const std::optional<std::string>& t) -> nb::object {
            return t ? nb::object(utf8_str(*t)) : nb::none();
        };
        // A password in the DSN wins over the environment; the database name is always passed.
        nb::object password = a.password ? text_or_none(a.password) : env_password();
        return driver.attr("connect")(nb::arg("host") = text_or_none(a.host), nb::arg("port") = a.port,
                                      nb::arg("user") = text_or_none(a.user), nb::arg("password") = password,
                                      nb::arg("database") = utf8_str(a.database));
    }
    // Anything not recognised as Postgres or MySQL is treated as a SQLite path.
    return imp("sqlite3").attr("connect")(utf8_str(dc::sqlite_path(s)));
}

// ---------------------------------------------------------------- command line
// The `type=` of a --where item: the item as typed, once each side of a range reads as a whole
// number; a side that does not is the user's mistake, named by the parser (status 2) before any
// archive is read.
nb::object where_item(nb::handle item) {
    // A side reads as a whole number when `int()` accepts it; only ValueError counts as not a
    // number, and any other error propagates.
    auto why = dc::where_refusal(utf8_of(str_of(item)), [](std::string_view side) {
        try {
            nb::handle((PyObject*)&PyLong_Type)(utf8_str(side));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return false;
        }
        return true;
    });
    // argparse reports an ArgumentTypeError as a usage error naming the option.
    if (why) raise(imp("argparse").attr("ArgumentTypeError").ptr(), *why);
    // An accepted item is kept as typed; `cmd_query` parses it again later.
    return nb::borrow(item);
}

nb::object build_parser() {
    nb::object argparse = imp("argparse");
    // One epilog object is shared by the main parser and the archive subcommand.
    nb::str epilog(dc::PASSWORD_NOTE);
    nb::object p = argparse.attr("ArgumentParser")(nb::arg("prog") = "db-cold",
                                                   nb::arg("description") = "auto-tier cold DB rows into queryable QH-7",
                                                   nb::arg("epilog") = epilog);
    nb::object sub = p.attr("add_subparsers")(nb::arg("dest") = "cmd", nb::arg("required") = true);
    nb::object intt = nb::borrow(nb::handle((PyObject*)&PyLong_Type));
    nb::object a = sub.attr("add_parser")("archive", nb::arg("epilog") = epilog);
    a.attr("add_argument")("--dsn", nb::arg("required") = true,
                           nb::arg("help") = "postgresql://\u2026 | mysql://\u2026 | <sqlite path>");
    a.attr("add_argument")("--table", nb::arg("required") = true);
    a.attr("add_argument")("--watermark", nb::arg("required") = true,
                           nb::arg("help") = "monotonic cold-cut column (ts / id)");
    a.attr("add_argument")("--before", nb::arg("required") = true,
                           nb::arg("help") = "archive rows with watermark < this");
    a.attr("add_argument")("--out", nb::arg("required") = true, nb::arg("help") = "archive directory");
    a.attr("add_argument")("--delete", nb::arg("action") = "store_true",
                           nb::arg("help") = "delete archived rows from source");
    // `int` is passed as the type object itself, so argparse converts with `int()`.
    a.attr("add_argument")("--batch", nb::arg("type") = intt, nb::arg("default") = 100000);
    nb::object q = sub.attr("add_parser")("query");
    q.attr("add_argument")("--out", nb::arg("required") = true);
    q.attr("add_argument")("--table", nb::arg("required") = true);
    q.attr("add_argument")("--where", nb::arg("action") = "append", nb::arg("default") = nb::list(),
                           nb::arg("type") = nb::cpp_function(&where_item), nb::arg("help") = "col=VALUE  or  col=LO..HI");
    q.attr("add_argument")("--select", nb::arg("help") = "comma-separated columns");
    q.attr("add_argument")("--limit", nb::arg("type") = intt, nb::arg("default") = 50);
    nb::object s = sub.attr("add_parser")("status");
    s.attr("add_argument")("--out", nb::arg("required") = true);
    return p;
}

nb::object bound_of(nb::object side) {
    // An empty side is an open end of the range, given as None; any other side goes through
    // `int()`.
    if (nb::len(side) == 0) return nb::none();
    return nb::handle((PyObject*)&PyLong_Type)(side);
}

// The command line's source must be there: for a SQLite path, `connect` would make an empty
// database in its place and the job would report a table that does not exist, not the file.
void require_sqlite_source(nb::handle dsn) {
    std::string s = utf8_of(dsn);
    // Only SQLite sources are checked; for server DSNs the driver reports its own connection
    // faults.
    if (dc::server_of(s) != dc::Server::SQLite) return;
    std::string path = dc::sqlite_path(s);
    if (dc::sqlite_must_exist(path)) qh7py::require_file(utf8_str(path));
}

void cmd_archive(nb::object parser, nb::object args) {
    require_sqlite_source(args.attr("dsn"));
    // The module's `connect` is looked up at call time; no `log` is passed, so progress is
    // printed.
    nb::object conn = mod_attr("connect")(args.attr("dsn"));
    try {
        mod_attr("archive")(conn, args.attr("table"), args.attr("watermark"), args.attr("before"), args.attr("out"),
                            nb::arg("delete") = args.attr("delete"), nb::arg("batch") = args.attr("batch"));
    } catch (nb::python_error& e) {
        // The connection is closed before `parser.error`, which ends the run and would otherwise
        // skip the close.
        conn.attr("close")();
        // A bound that does not read as its column's type is the user's mistake: usage, status 2.
        if (!e.matches(g_usage_error)) throw;
        nb::object msg = str_of(e.value());
        parser.attr("error")(msg);
        return;
    } catch (...) {
        conn.attr("close")();
        throw;
    }
    conn.attr("close")();
}

void cmd_query(nb::object args) {
    // Repeated --where names leave the last item for that name, since each one is stored under its
    // name.
    nb::dict where;
    for (nb::handle item : nb::iter(args.attr("where"))) {
        dc::WhereItem w = dc::parse_where(utf8_of(item));
        where[utf8_str(w.name)] = w.range ? nb::make_tuple(bound_of(utf8_str(w.lo)), bound_of(utf8_str(w.hi)))
                                          : nb::make_tuple("=", utf8_str(w.value));
    }
    nb::object sel = args.attr("select");
    // A --select given as empty text counts as none, so all columns are returned.
    nb::object select = (!sel.is_none() && truthy(sel)) ? sel.attr("split")(",") : nb::none();
    nb::object res = mod_attr("query")(args.attr("out"), args.attr("table"),
                                       nb::len(where) ? nb::object(where) : nb::none(), select, args.attr("limit"));
    nb::object rows = res[0], cols = res[1], stats = res[2];
    // A cell as the reader gives it (text as written, NULL as None), printed: NULL as nothing.
    auto line = [](nb::handle cells) {
        std::vector<std::optional<std::string>> v;
        for (nb::handle c : nb::iter(cells)) v.push_back(c.is_none() ? std::nullopt : std::optional(utf8_of(str_of(c))));
        return dc::csv_line(v);
    };
    print(line(cols));
    for (nb::handle row : nb::iter(rows)) print(line(row));
    // The summary of rows and archives scanned goes to standard error, so standard output holds
    // only the CSV.
    print_err(dc::query_summary(nb::len(rows), nb::len(stats)));
}

void cmd_status(nb::object args) {
    // Status settles the whole folder before reading the ledger.
    settle_for_readers(args.attr("out"), nullptr);
    std::string path = path_of(mod_attr("_ledger_path")(args.attr("out")));
    bool any = mapped([&] {
        nb::gil_scoped_release unlocked;
        return dc::status_lines(path, [](const std::string& line) {
            // `status_lines` runs with the GIL released, so the GIL is taken back for each printed
            // line.
            nb::gil_scoped_acquire g;
            print(line);
        });
    });
    // `status_lines` returns false when it gave no line.
    if (!any) print("no archives yet");
}

void main_py(nb::object argv) {
    // Ctrl-C and SIGTERM stop the work under way within moments (the export, the in-process
    // compress and its check decode); an archive run then says in one line what it committed.
    qh7py::StopOnSignal stop_on_signal;
    // The note is reset before each run, so an interrupt before any commit reports "nothing
    // archived".
    dc::committed_note() = "nothing archived";
    nb::object parser = build_parser();
    nb::object args = parser.attr("parse_args")(argv);
    std::string cmd = utf8_of(args.attr("cmd"));
    // archive makes its folder; query and status read one that must be there.
    if (cmd != "archive") qh7py::require_dir(args.attr("out"));
    try {
        if (cmd == "archive") cmd_archive(parser, args);
        else if (cmd == "query") cmd_query(args);
        else cmd_status(args);
    } catch (nb::python_error& e) {
        // Ctrl-C ends an archive run through `end_interrupted` with what was committed; in query
        // or status the KeyboardInterrupt is raised again.
        if (e.matches(PyExc_KeyboardInterrupt) && cmd == "archive")
            tierpy::end_interrupted("db-cold: interrupted; " + dc::committed_note());
        // Only InterruptedRun becomes a one-line message on standard error with exit status 1;
        // every other Python error propagates.
        if (!e.matches(g_interrupted)) throw;
        print_err("db-cold: " + utf8_of(str_of(e.value())));
        system_exit(1);
    }
}

}  // namespace

QH7_MODULE(db_cold, m) {
    // Set before anything else, since every call-time lookup through `mod_attr` goes through it.
    mod_attr.m = m.ptr();
    install(m);
    qh7py::json::install();
    dcpy::import_datetime();
    m.attr("qh7") = imp("qh7");
    m.attr("QH7Reader") = imp("qh7reader").attr("QH7Reader");
    // The ledger's file name inside the archive folder; `_ledger_path` reads it at each call.
    m.attr("LEDGER") = ".db_cold_ledger.jsonl";
    g_usage_error = tierpy::def_error(m, "UsageError",
                                      "A value given by the caller that its database column cannot hold.",
                                      PyExc_ValueError);
    g_interrupted = tierpy::def_error(m, "InterruptedRun",
                                      "An archive run stopped where a reader cannot answer for its rows.",
                                      PyExc_RuntimeError);
    nb::class_<DbColdDialect>(m, "Dialect")
        .def("__init__", &dialect_init, nb::arg("paramstyle"), nb::arg("quote") = nb::str("\""))
        .def_rw("ph", &DbColdDialect::ph)
        .def_rw("q", &DbColdDialect::q)
        .def("ident", &dialect_ident, nb::arg("name"));
    m.def("dialect_for", &dialect_for, nb::arg("conn"));
    m.def("connect", &connect, nb::arg("dsn"));
    m.def("_ledger_path", &ledger_path, nb::arg("out_dir"));
    m.def("last_watermark", &last_watermark, nb::arg("out_dir"), nb::arg("table"), nb::arg("watermark"));
    m.def("_append_ledger", &append_ledger, nb::arg("out_dir"), nb::arg("rec"));
    // `delete`, `batch` and `log` are keyword-only and accept None; `before` is required but may
    // also be None.
    m.def("archive", &archive, nb::arg("conn"), nb::arg("table"), nb::arg("watermark"), nb::arg("before").none(),
          nb::arg("out_dir"), nb::kw_only(), nb::arg("delete").none() = false, nb::arg("batch").none() = 100000,
          nb::arg("log").none() = nb::none());
    // The binding's default limit is 1000, while the query command's --limit defaults to 50.
    m.def("query", &query, nb::arg("out_dir"), nb::arg("table"), nb::arg("where").none() = nb::none(),
          nb::arg("select").none() = nb::none(), nb::arg("limit").none() = 1000);
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
    qh7py::def_entry(m, "db-cold");
}
