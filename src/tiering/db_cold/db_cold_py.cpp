// Bindings of db_cold: cold rows of SQL tables into verified queryable archives, with a
// watermark cursor kept in a chained ledger, queries over those archives, and the db-cold
// command line.
//
// Other modules' functions (`qh7.compress`, `qh7.decompress`, `parquet_bridge.load_schema`) and
// this module's own `connect`, `dialect_for`, `archive`, `query`, `last_watermark`,
// `_ledger_path`, `_append_ledger`, `QH7Reader` and `LEDGER` are looked up at call time, so a
// caller can replace any of them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <Python.h>
#include <datetime.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/fileio.hpp"
#include "common/ledger.hpp"
#include "common/textfmt.hpp"
#include "common/sha256.hpp"
#include "common/stop.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"
#include "db_cold.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "py/stop_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace dc = qh7::dbcold;
namespace lg = qh7::ledger;

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter
using qh7py::ops::imp;
using qh7py::ops::truthy;
using qh7py::ops::equal;
using qh7py::ops::greater;
using qh7py::ops::str_of;
using qh7py::ops::put_utf8;
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }
constexpr size_t JSON_DEPTH = 1000;


[[noreturn]] void raise(PyObject* kind, const std::string& msg) {
    PyErr_SetObject(kind, utf8_str(msg).ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------- text forms
// str() of a datetime.date / datetime.datetime (exact types only: a subclass may print
// otherwise), written here because the interpreter's own is the slowest part of an export.
void put_2(std::string& out, int v) {
    out.push_back(char('0' + v / 10));
    out.push_back(char('0' + v % 10));
}

void put_date(std::string& out, int y, int m, int d) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%04d-", y);
    out.append(buf, size_t(n));
    put_2(out, m);
    out.push_back('-');
    put_2(out, d);
}

void put_micro(std::string& out, int us) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, ".%06d", us);
    out.append(buf, size_t(n));
}

bool put_datetime(std::string& out, PyObject* v) {
    if (PyDate_CheckExact(v)) {
        put_date(out, PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
        return true;
    }
    if (!PyDateTime_CheckExact(v)) return false;
    std::string s;
    put_date(s, PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
    s.push_back(' ');
    put_2(s, PyDateTime_DATE_GET_HOUR(v));
    s.push_back(':');
    put_2(s, PyDateTime_DATE_GET_MINUTE(v));
    s.push_back(':');
    put_2(s, PyDateTime_DATE_GET_SECOND(v));
    if (int us = PyDateTime_DATE_GET_MICROSECOND(v)) put_micro(s, us);
    if (PyDateTime_DATE_GET_TZINFO(v) != Py_None) {
        PyObject* off = PyObject_CallMethod(v, "utcoffset", nullptr);
        if (!off) throw nb::python_error();
        nb::object hold = nb::steal(off);
        if (off != Py_None) {
            if (!PyDelta_Check(off)) return false;
            long long total_us = (long long)PyDateTime_DELTA_GET_DAYS(off) * 86400000000LL +
                                 (long long)PyDateTime_DELTA_GET_SECONDS(off) * 1000000LL +
                                 PyDateTime_DELTA_GET_MICROSECONDS(off);
            s.push_back(total_us < 0 ? '-' : '+');
            if (total_us < 0) total_us = -total_us;
            long long secs = total_us / 1000000, us = total_us % 1000000;
            put_2(s, int(secs / 3600));
            s.push_back(':');
            put_2(s, int(secs / 60 % 60));
            if (secs % 60 || us) {
                s.push_back(':');
                put_2(s, int(secs % 60));
            }
            if (us) put_micro(s, int(us));
        }
    }
    out += s;
    return true;
}

// The text form of a driver value, one rule for the export, the identifier, the log lines and
// the cursor comparison: text unchanged, True/False, integers in decimal, floats as repr,
// None as "None", bytes-like as "\x" + hex, anything else (dates, times, decimals, UUIDs,
// intervals) as str().
void put_text(std::string& out, PyObject* v) {
    if (PyUnicode_Check(v)) return put_utf8(out, v);
    if (v == Py_None) {
        out += "None";
        return;
    }
    if (PyBool_Check(v)) {
        out += (v == Py_True) ? "True" : "False";
        return;
    }
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow) {
            qh7::json::put_int(out, x);
            return;
        }
        nb::object s = nb::steal(PyLong_Type.tp_repr(v));
        if (!s.is_valid()) throw nb::python_error();
        return put_utf8(out, s.ptr());
    }
    if (PyFloat_Check(v)) {
        qh7::json::put_repr_double(out, PyFloat_AS_DOUBLE(v));
        return;
    }
    if (put_datetime(out, v)) return;
    if (PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v)) {
        View b{nb::handle(v)};
        out += "\\x";
        out += qh7::hex(b.sv());
        return;
    }
    nb::str s = str_of(v);
    put_utf8(out, s.ptr());
}

std::string text_of(nb::handle v) {
    std::string s;
    put_text(s, v.ptr());
    return s;
}

// A value the ledger JSON form writes as itself, or else its text form.
nb::object json_value(nb::handle v) {
    PyObject* p = v.ptr();
    if (p == Py_None || PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p)) return nb::borrow(v);
    return utf8_str(text_of(v));
}

bool is_number(nb::handle v) {
    PyObject* p = v.ptr();
    return (PyLong_Check(p) && !PyBool_Check(p)) || PyFloat_Check(p);
}

qh7::json::Format ledger_format(bool sorted) {
    qh7::json::Format f;
    f.sort_keys = sorted;
    return f;
}

std::string dumps(nb::handle v, bool sorted = false) {
    return qh7py::json::dumps_utf8(v, ledger_format(sorted), JSON_DEPTH);
}

nb::object loads_line(std::string_view line) {
    return qh7py::json::loads(decode_strict(line, "utf-8"), JSON_DEPTH);
}

// ---------------------------------------------------------------- dialects
struct DbColdDialect {
    nb::object ph;
    nb::object q;
};

void dialect_init(DbColdDialect* d, nb::object paramstyle, nb::object quote) {
    bool fmt = equal(paramstyle, nb::str("format")) || equal(paramstyle, nb::str("pyformat"));
    new (d) DbColdDialect{nb::str(fmt ? "%s" : "?"), std::move(quote)};
}

nb::object dialect_ident(DbColdDialect& d, nb::object name) {
    int has_q = PySequence_Contains(name.ptr(), d.q.ptr());
    if (has_q < 0) throw nb::python_error();
    int has_nul = has_q ? 0 : PySequence_Contains(name.ptr(), nb::str("\0", 1).ptr());
    if (has_nul < 0) throw nb::python_error();
    if (has_q || has_nul) raise(PyExc_ValueError, "invalid identifier: " + qh7py::repr(name));
    PyObject* a = PyUnicode_Concat(d.q.ptr(), name.ptr());
    if (!a) throw nb::python_error();
    nb::object left = nb::steal(a);
    PyObject* b = PyUnicode_Concat(left.ptr(), d.q.ptr());
    if (!b) throw nb::python_error();
    return nb::steal(b);
}

// The declared parameter style of the module that defines the connection's class, else of
// its nearest parent package that declares one; the quote follows the top-level family.
nb::object dialect_for(nb::handle conn) {
    nb::object modname = nb::borrow(nb::handle((PyObject*)Py_TYPE(conn.ptr())).attr("__module__"));
    std::string mod = PyUnicode_Check(modname.ptr()) ? utf8_of(modname) : std::string();
    std::string family = mod.substr(0, mod.find('.'));
    nb::object style = nb::str("qmark");
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    for (std::string name = mod; !name.empty();) {
        PyObject* m = modules ? PyDict_GetItemString(modules, name.c_str()) : nullptr;  // borrowed
        if (m && m != Py_None) {
            PyObject* ps = PyObject_GetAttrString(m, "paramstyle");
            if (ps) {
                style = nb::steal(ps);
                break;
            }
            PyErr_Clear();
        }
        size_t dot = name.rfind('.');
        name = dot == std::string::npos ? std::string() : name.substr(0, dot);
    }
    bool backquote = family == "mysql" || family == "pymysql" || family == "MySQLdb";
    return mod_attr("Dialect")(style, nb::str(backquote ? "`" : "\""));
}

nb::object env_password() {
    nb::object v = imp("os").attr("environ").attr("get")("DB_COLD_PASSWORD");
    return v;
}

nb::object connect(nb::str dsn) {
    std::string s = utf8_of(dsn);
    auto starts = [&](std::string_view p) { return s.compare(0, p.size(), p) == 0; };
    if (starts("postgresql://") || starts("postgres://")) {
        nb::object psycopg = imp("psycopg");
        nb::object pw = env_password();
        if (!pw.is_none()) {
            nb::object params = imp("psycopg.conninfo").attr("conninfo_to_dict")(dsn);
            if (!truthy(params.attr("__contains__")("password")))
                return psycopg.attr("connect")(dsn, nb::arg("password") = pw);
        }
        return psycopg.attr("connect")(dsn);
    }
    if (starts("mysql://")) {
        nb::object driver;
        try {
            driver = imp("mysql.connector");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            driver = imp("pymysql");
        }
        nb::object u = imp("urllib.parse").attr("urlparse")(dsn);
        nb::object host = u.attr("hostname");
        nb::object port = u.attr("port");
        if (port.is_none() || equal(port, nb::int_(0))) port = nb::int_(3306);
        nb::object user = u.attr("username");
        nb::object password = u.attr("password");
        if (password.is_none()) password = env_password();
        nb::object database = u.attr("path").attr("lstrip")("/");
        return driver.attr("connect")(nb::arg("host") = host, nb::arg("port") = port, nb::arg("user") = user,
                                      nb::arg("password") = password, nb::arg("database") = database);
    }
    nb::object path = dsn.attr("replace")("sqlite://", "", 1);
    return imp("sqlite3").attr("connect")(path);
}

// ---------------------------------------------------------------- ledger
nb::object ledger_path(nb::object out_dir) {
    return imp("os.path").attr("join")(out_dir, mod_attr("LEDGER"));
}

std::optional<std::string> read_ledger(nb::handle path) {
    return lg::read_if_exists(path_of(path));
}

void append_ledger(nb::object out_dir, nb::object rec) {
    nb::object path = mod_attr("_ledger_path")(out_dir);
    std::string p = path_of(path);
    std::string prev;
    if (auto text = lg::read_if_exists(p)) {
        decode_strict(*text, "utf-8");
        if (auto last = lg::last_nonblank(*text)) {
            nb::object chain = loads_line(*last)["chain"];
            if (!PyUnicode_Check(chain.ptr())) raise(PyExc_TypeError, "ledger chain value is not text");
            prev = utf8_of(chain);
        }
    }
    lg::Appender out(p);
    std::string body = dumps(rec, true);
    nb::dict line = nb::borrow<nb::dict>(nb::handle((PyObject*)&PyDict_Type)(rec));
    line["chain"] = utf8_str(lg::record_chain(prev, body));
    std::string text = dumps(line) + "\n";
    out.write(text);
    out.close();
    // The line and the ledger's name are on disk before the step that relies on them.
    nb::gil_scoped_release unlocked;
    qh7::io::make_durable(p);
}

// The higher of two archived watermarks: numbers by value, texts by code points, anything
// else by text forms; a tie keeps the earlier.
bool wm_above(nb::handle v, nb::handle cur) {
    if (is_number(v) && is_number(cur)) return greater(v, cur);
    if (PyUnicode_Check(v.ptr()) && PyUnicode_Check(cur.ptr())) return greater(v, cur);
    return text_of(v) > text_of(cur);
}

nb::object last_watermark(nb::object out_dir, nb::object table, nb::object watermark) {
    nb::object path = mod_attr("_ledger_path")(out_dir);
    auto text = read_ledger(path);
    if (!text) return nb::none();
    decode_strict(*text, "utf-8");
    nb::object result = nb::none();
    nb::str action("archived");
    for (std::string_view line : lg::split_lines(*text)) {
        if (lg::is_blank(line)) continue;
        nb::object rec = loads_line(line);
        nb::object get = rec.attr("get");
        if (!equal(get("table"), table) || !equal(get("watermark"), watermark) || !equal(get("action"), action))
            continue;
        nb::object wm = rec["wm_high"];
        if (result.is_none() || wm_above(wm, result)) result = wm;
    }
    return result;
}

// ---------------------------------------------------------------- archive job
PyObject* g_usage_error = nullptr;  // db_cold.UsageError, a ValueError: the caller's bound is wrong

// What the archive run under way has committed, as the line of an interrupt tells it.
std::string g_committed = "nothing archived";

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

void emit(nb::handle log, const std::string& line) {
    if (log.is_none()) print(line);
    else log(utf8_str(line));
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void rename_into(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw qh7::OSError(errno, from);
}

// A move a reader may have made already: done when the source is gone and the target is there.
void move_into(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    int e = errno;
    if (e == ENOENT && exists(to)) return;
    throw qh7::OSError(e, from);
}

// The end of a run whose ledger line is written: the archive's new names are on disk before
// its pending record goes, and that removal is on disk before the run reports its end, so
// that no power cut leaves the range in neither place a later run or reader looks.
void settle_moves(const std::string& archive, const std::string& pending) {
    nb::gil_scoped_release unlocked;
    qh7::io::sync_dir_of(archive);
    remove_quietly(pending);
    qh7::io::sync_dir_of(pending);
}

// The driver family of a connection: the top-level package of the module of its class.
std::string family_of(nb::handle conn) {
    nb::object modname = nb::borrow(nb::handle((PyObject*)Py_TYPE(conn.ptr())).attr("__module__"));
    std::string mod = PyUnicode_Check(modname.ptr()) ? utf8_of(modname) : std::string();
    return mod.substr(0, mod.find('.'));
}

// The range condition of a run: wq > ph AND wq < ph (the lower bound only with a cursor).
struct Range {
    std::string cond;
    nb::list params;
};

Range range_of(const std::string& wqs, const std::string& ph, nb::handle after, nb::handle before) {
    Range r;
    r.cond = wqs + " < " + ph;
    if (!after.is_none()) {
        r.cond = wqs + " > " + ph + " AND " + r.cond;
        r.params.append(after);
    }
    r.params.append(before);
    return r;
}

int64_t count_rows(nb::handle conn, const std::string& tqs, const std::string& cond, nb::handle params) {
    nb::object cur = conn.attr("cursor")();
    cur.attr("execute")(utf8_str("SELECT COUNT(*) FROM " + tqs + " WHERE " + cond), params);
    nb::object row = cur.attr("fetchone")();
    return nb::cast<int64_t>(nb::handle((PyObject*)&PyLong_Type)(row[0]));
}

// A text bound read as the kind of value its watermark column holds, so that a typo ("5O" for
// 50) is refused instead of comparing as text with every row; a bound of any other type is the
// caller's own and bound as it is. A column whose kind is text, or unknown, takes any text.
nb::object typed_before(nb::handle conn, const std::string& tqs, const std::string& wqs, nb::handle table,
                        nb::handle watermark, nb::object before) {
    if (!PyUnicode_Check(before.ptr())) return before;
    std::string family = family_of(conn);
    nb::object cur = conn.attr("cursor")();
    cur.attr("execute")(utf8_str("SELECT " + wqs + " FROM " + tqs + " WHERE 1 = 0"));
    nb::object desc = cur.attr("description");
    nb::object code = (desc.is_none() || nb::len(desc) == 0) ? nb::none() : nb::object(desc[0][1]);
    try {
        cur.attr("fetchall")();
    } catch (nb::python_error&) {
    }
    dc::WmKind kind = dc::WmKind::Text;
    if (family == "sqlite3") {
        nb::object c = conn.attr("cursor")();
        nb::list params;
        params.append(table);
        c.attr("execute")("SELECT name, type FROM pragma_table_info(?)", params);
        nb::object exact = nb::none(), folded = nb::none();
        std::string want = utf8_of(str_of(watermark));
        for (nb::handle row : nb::iter(c.attr("fetchall")())) {
            std::string name = utf8_of(str_of(row[0]));
            if (name == want && exact.is_none()) exact = nb::borrow(row[1]);
            if (folded.is_none() && utf8_of(str_of(row[0]).attr("casefold")()) == utf8_of(str_of(watermark).attr("casefold")()))
                folded = nb::borrow(row[1]);
        }
        nb::object decl = exact.is_none() ? folded : exact;
        if (!decl.is_none()) kind = dc::sqlite_kind(utf8_of(str_of(decl)));
    } else if (PyLong_Check(code.ptr())) {
        long t = PyLong_AsLong(code.ptr());
        if (t == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (family == "psycopg" || family == "psycopg2") kind = dc::postgres_kind(t);
        else if (family == "mysql" || family == "pymysql" || family == "MySQLdb") kind = dc::mysql_kind(t);
    }
    if (kind == dc::WmKind::Text) return before;
    std::string text = utf8_of(before);
    std::string_view s = dc::trim(text);
    nb::str st = utf8_str(s);
    bool ok = false;
    nb::object value;
    switch (kind) {
        case dc::WmKind::Integer:
            if ((ok = dc::reads_integer(s))) value = nb::handle((PyObject*)&PyLong_Type)(st);
            break;
        case dc::WmKind::Float:
            if ((ok = dc::reads_decimal(s))) value = nb::handle((PyObject*)&PyFloat_Type)(st);
            break;
        case dc::WmKind::Decimal:
            if ((ok = dc::reads_decimal(s))) {
                // SQLite binds no decimal objects; its numbers are integers and floats.
                if (family == "sqlite3")
                    value = dc::reads_integer(s) ? nb::handle((PyObject*)&PyLong_Type)(st)
                                                 : nb::handle((PyObject*)&PyFloat_Type)(st);
                else
                    value = imp("decimal").attr("Decimal")(st);
            }
            break;
        case dc::WmKind::Date:
        case dc::WmKind::Timestamp:
            try {
                imp("datetime").attr(kind == dc::WmKind::Date ? "date" : "datetime").attr("fromisoformat")(st);
                ok = true;
                value = st;  // the database reads its own text form
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
            break;
        default:
            break;
    }
    if (!ok) {
        std::string msg = "--before " + qh7py::repr(before) + " does not read as " + dc::kind_name(kind) +
                          ", the type of watermark column " + qh7py::repr(watermark);
        PyErr_SetObject(g_usage_error, utf8_str(msg).ptr());
        throw nb::python_error();
    }
    return value;
}

// Whether the ledger already holds the "archived" line of this archive (same name, same digest).
bool ledgered(nb::handle out_dir, nb::handle name, nb::handle digest) {
    auto text = read_ledger(mod_attr("_ledger_path")(out_dir));
    if (!text) return false;
    decode_strict(*text, "utf-8");
    for (std::string_view line : lg::split_lines(*text)) {
        if (lg::is_blank(line)) continue;
        nb::object rec = loads_line(line);
        if (!PyDict_Check(rec.ptr())) continue;
        nb::object get = rec.attr("get");
        if (equal(get("action"), nb::str("archived")) && equal(get("qh7"), name) && equal(get("sha256"), digest))
            return true;
    }
    return false;
}

// Before a run starts: what earlier runs of this table left in the archive directory.
//  - A run that wrote its pending record got as far as the delete or the ledger. When the ledger
//    has its line, or its rows have left the source (the delete committed), it is finished: its
//    ledger line written when missing, its archive and sidecar renamed into the query path.
//    When all its rows are still in the source it is undone (its files removed), and this run
//    archives the rows again. Anything else is reported and nothing is touched.
//  - Exports, decoded copies and temporary archives of runs that ended earlier are removed.
//  - With delete, a ledger line that says its rows left the source while they are still there
//    (the delete did not commit) has the delete finished, when the source still holds exactly
//    the rows archived; otherwise it is reported.
void recover(nb::handle conn, const std::string& tqs, const std::string& wqs, const std::string& ph, nb::handle table,
             nb::handle watermark, nb::handle out_dir, bool del, nb::handle log) {
    std::string part = dc::file_part(utf8_of(str_of(table)));
    nb::object join = imp("os.path").attr("join");
    std::vector<std::string> pending, stale;
    qh7::io::sweep_work(path_of(out_dir));  // the work files of dead runs (the safe writer's temporaries)
    for (nb::handle nm : nb::iter(imp("os").attr("listdir")(out_dir))) {
        std::string base;
        dc::RunFile k = dc::run_file(utf8_of(nm), part, &base);
        if (k == dc::RunFile::None) continue;
        std::string full = path_of(join(out_dir, nm));
        if (k == dc::RunFile::Pending) pending.push_back(full.substr(0, full.size() - dc::PENDING_SUFFIX.size()));
        else stale.push_back(full);
    }
    std::sort(pending.begin(), pending.end());
    for (const std::string& base : pending) {
        std::string pend = base + std::string(dc::PENDING_SUFFIX);
        std::string tmp = base + std::string(dc::TEMP_SUFFIX), fin = base + ".qh7";
        nb::object note;
        try {
            auto text = lg::read_if_exists(pend);
            note = loads_line(text ? *text : std::string());
            note = nb::make_tuple(note["record"], note["after"], note["before"], note["delete"]);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
            raise(PyExc_RuntimeError, "the record of an interrupted run cannot be read: " + pend +
                                          "; its archive is left as it is");
        }
        nb::object rec = note[0];
        if (!equal(rec["watermark"], watermark))
            raise(PyExc_RuntimeError, "an interrupted run over the watermark column " + text_of(rec["watermark"]) +
                                          " left " + pend + "; run again with that column to finish it");
        int64_t rows = nb::cast<int64_t>(rec["rows"]);
        bool in_ledger = ledgered(out_dir, rec["qh7"], rec["sha256"]);
        Range r = range_of(wqs, ph, note[1], note[2]);
        int64_t left = in_ledger ? 0 : count_rows(conn, tqs, r.cond, r.params);
        if (in_ledger || left == 0) {
            if (!exists(tmp) && !exists(fin))
                raise(PyExc_RuntimeError, "the archive of an interrupted run is missing: " + tmp);
            if (!in_ledger) {
                rec["deleted_from_source"] = truthy(note[3]) ? rows : 0;
                rec["ts"] = nb::handle((PyObject*)&PyLong_Type)(imp("time").attr("time")());
                mod_attr("_append_ledger")(out_dir, rec);
            }
            if (exists(tmp + ".schema.json")) rename_into(tmp + ".schema.json", fin + ".schema.json");
            if (exists(tmp)) rename_into(tmp, fin);
            settle_moves(fin, pend);
            emit(log, "  finished an interrupted run: " +
                          dc::archived_line(rows, utf8_of(str_of(rec["table"])), text_of(rec["wm_low"]),
                                            text_of(rec["wm_high"]), utf8_of(str_of(rec["qh7"])),
                                            text_of(rec["ratio"]), false, "").substr(2));
        } else if (left == rows) {
            remove_quietly(tmp);
            remove_quietly(tmp + ".schema.json");
            remove_quietly(pend);
        } else {
            raise(PyExc_RuntimeError, "an interrupted run archived " + std::to_string(rows) + " rows of " +
                                          utf8_of(str_of(table)) + " but the source still holds " +
                                          std::to_string(left) + " of them; left as it is: " + pend);
        }
    }
    for (const std::string& f : stale) remove_quietly(f);

    if (!del) return;
    auto text = read_ledger(mod_attr("_ledger_path")(out_dir));
    if (!text) return;
    decode_strict(*text, "utf-8");
    nb::str action("archived");
    for (std::string_view line : lg::split_lines(*text)) {
        if (lg::is_blank(line)) continue;
        nb::object rec = loads_line(line);
        if (!PyDict_Check(rec.ptr())) continue;
        nb::object get = rec.attr("get");
        if (!equal(get("table"), table) || !equal(get("watermark"), watermark) || !equal(get("action"), action) ||
            !truthy(get("deleted_from_source", 0)))
            continue;
        std::string cond = wqs + " >= " + ph + " AND " + wqs + " <= " + ph;
        nb::list params;
        params.append(rec["wm_low"]);
        params.append(rec["wm_high"]);
        int64_t left = count_rows(conn, tqs, cond, params);
        if (left == 0) continue;
        int64_t rows = nb::cast<int64_t>(rec["rows"]);
        std::string range = "[" + text_of(rec["wm_low"]) + ".." + text_of(rec["wm_high"]) + "]";
        // The delete is finished only for an archive that is on disk.
        std::string arc = path_of(join(out_dir, rec["qh7"]));
        {
            nb::gil_scoped_release unlocked;
            qh7::io::make_durable(arc);
        }
        if (left != rows)
            raise(PyExc_RuntimeError, "archived range " + range + " of " + utf8_of(str_of(table)) + " (" +
                                          utf8_of(str_of(rec["qh7"])) + ", " + std::to_string(rows) +
                                          " rows) still holds " + std::to_string(left) +
                                          " rows in the source; left as it is");
        nb::object dcur = conn.attr("cursor")();
        dcur.attr("execute")(utf8_str("DELETE FROM " + tqs + " WHERE " + cond), params);
        if (!equal(dcur.attr("rowcount"), nb::int_(rows))) {
            conn.attr("rollback")();
            raise(PyExc_RuntimeError, "delete of archived range " + range + " would remove " +
                                          utf8_of(str_of(dcur.attr("rowcount"))) + " rows but " +
                                          std::to_string(rows) + " were archived; rolled back -- source left intact");
        }
        conn.attr("commit")();
        emit(log, "  finished the delete of archived range " + range + " of " + utf8_of(str_of(table)) + ": " +
                      std::to_string(rows) + " rows removed from source");
    }
}

nb::object archive(nb::object conn, nb::object table, nb::object watermark, nb::object before, nb::object out_dir,
                   nb::object delete_, nb::object batch, nb::object log) {
    nb::object d = mod_attr("dialect_for")(conn);
    nb::object tq = d.attr("ident")(table);
    nb::object wq = d.attr("ident")(watermark);
    nb::object ph = d.attr("ph");
    bool del = truthy(delete_);
    std::string tqs = utf8_of(str_of(tq)), wqs = utf8_of(str_of(wq)), phs = utf8_of(str_of(ph));
    before = typed_before(conn, tqs, wqs, table, watermark, before);
    // The folder is made once the names and the bound are taken: a refused one creates nothing.
    imp("os").attr("makedirs")(out_dir, nb::arg("exist_ok") = true);
    recover(conn, tqs, wqs, phs, table, watermark, out_dir, del, log);
    nb::object last = mod_attr("last_watermark")(out_dir, table, watermark);
    Range range = range_of(wqs, phs, last, before);
    const std::string& cond = range.cond;
    nb::list& params = range.params;
    nb::object cur = conn.attr("cursor")();
    cur.attr("execute")(utf8_str("SELECT * FROM " + tqs + " WHERE " + cond + " ORDER BY " + wqs), params);

    nb::list cols;
    Py_ssize_t wpos = -1;
    for (nb::handle entry : nb::iter(cur.attr("description"))) {
        nb::object name = entry[0];
        if (wpos < 0 && equal(name, watermark)) wpos = Py_ssize_t(nb::len(cols));
        cols.append(name);
    }
    if (wpos < 0)
        raise(PyExc_ValueError, "watermark column " + qh7py::repr(watermark) + " is not among the result columns " + qh7py::repr(cols));

    std::string exp;
    int64_t n = 0;
    nb::object lo, hi;
    std::string cell;
    g_committed = "nothing archived";
    for (;;) {
        nb::object rows = cur.attr("fetchmany")(batch);
        nb::object seq = nb::steal(PySequence_Fast(rows.ptr(), "fetchmany must return a sequence"));
        if (!seq.is_valid()) throw nb::python_error();
        Py_ssize_t nr = PySequence_Fast_GET_SIZE(seq.ptr());
        if (nr == 0) break;
        for (Py_ssize_t r = 0; r < nr; ++r) {
            if ((r & 0xFFF) == 0) qh7::stop::check();  // a batch of rows takes a while to write out
            PyObject* row = PySequence_Fast_GET_ITEM(seq.ptr(), r);
            nb::object cells = nb::steal(PySequence_Fast(row, "a row must be a sequence"));
            if (!cells.is_valid()) throw nb::python_error();
            Py_ssize_t nc = PySequence_Fast_GET_SIZE(cells.ptr());
            size_t line_start = exp.size();
            for (Py_ssize_t c = 0; c < nc; ++c) {
                if (c) exp.push_back(',');
                PyObject* v = PySequence_Fast_GET_ITEM(cells.ptr(), c);
                if (v == Py_None) continue;  // NULL: the empty field
                if (PyUnicode_Check(v)) {
                    Py_ssize_t len = 0;
                    const char* p = PyUnicode_AsUTF8AndSize(v, &len);
                    if (!p) throw nb::python_error();
                    dc::put_value(exp, std::string_view(p, size_t(len)));
                } else {
                    cell.clear();
                    put_text(cell, v);
                    dc::put_value(exp, cell);
                }
            }
            if (nc == 1 && exp.size() == line_start) exp += "\"\"";
            exp.push_back('\n');
            if (wpos >= nc) raise(PyExc_IndexError, "tuple index out of range");
            nb::handle v = PySequence_Fast_GET_ITEM(cells.ptr(), wpos);
            if (!lo.is_valid()) lo = nb::borrow(v);
            hi = nb::borrow(v);
            ++n;
        }
    }
    if (n == 0) {
        emit(log, "  nothing cold to archive for " + utf8_of(str_of(table)) + " (< " + text_of(before) + ")");
        nb::dict noop;
        noop["table"] = table;
        noop["action"] = "noop";
        noop["rows"] = 0;
        return noop;
    }

    std::string table_s = utf8_of(str_of(table));
    std::string lo_s = text_of(lo), hi_s = text_of(hi);
    std::string key = table_s + ":" + lo_s + ":" + hi_s;
    std::string ident = utf8_of(imp("hashlib").attr("sha1")(to_bytes(key)).attr("hexdigest")()).substr(0, 12);
    std::string name = dc::file_part(table_s) + "__" + ident + ".qh7";
    std::string base_name = dc::file_part(table_s) + "__" + ident;
    nb::object join = imp("os.path").attr("join");
    nb::object base = join(out_dir, utf8_str(base_name));
    std::string base_s = path_of(base);
    std::string csv_p = base_s + ".csv", qh7_p = base_s + ".qh7", chk_p = base_s + ".chk";
    // The archive and its sidecar enter the query path (their final names) only after the ledger
    // line: a run that fails before leaves nothing that a query reads.
    std::string tmp_p = base_s + std::string(dc::TEMP_SUFFIX), pend_p = base_s + std::string(dc::PENDING_SUFFIX);

    qh7::io::write_atomic(csv_p, exp);
    nb::dict rec;
    int64_t deleted = 0;
    bool noted = false, deleting = false, in_ledger = false;
    try {
        nb::object qh7 = imp("qh7");
        qh7.attr("compress")("qcolumnar", utf8_str(csv_p), utf8_str(tmp_p), 9, nb::none(), nb::none(), ",", true,
                             qh7.attr("B_XZ"), nb::none(), nb::arg("keep_queryable") = true, nb::arg("quiet") = true);
        qh7.attr("decompress")(utf8_str(tmp_p), utf8_str(chk_p));
        std::string back;
        {
            auto b = lg::read_if_exists(chk_p);
            if (!b) throw qh7::OSError(ENOENT, chk_p);
            back = std::move(*b);
        }
        std::string digest = qh7::sha256_hex(exp);
        if (qh7::sha256_hex(back) != digest)
            raise(PyExc_RuntimeError, "archive failed byte-exact verification; source left intact");
        back.clear();
        back.shrink_to_fit();

        nb::dict sidecar;
        nb::list scols;
        for (nb::handle c : cols) {
            nb::dict e;
            e["name"] = c;
            scols.append(e);
        }
        sidecar["columns"] = scols;
        sidecar["rows"] = n;
        sidecar["header"] = false;
        qh7::io::write_atomic(tmp_p + ".schema.json", dumps(sidecar));

        int64_t qh7_bytes = nb::cast<int64_t>(imp("os").attr("stat")(utf8_str(tmp_p)).attr("st_size"));
        double raw_ratio = double(exp.size()) / double(qh7_bytes > 1 ? qh7_bytes : 1);
        nb::object ratio = imp("builtins").attr("round")(nb::float_(raw_ratio), 3);
        rec["table"] = table;
        rec["watermark"] = watermark;
        rec["action"] = "archived";
        rec["rows"] = n;
        rec["wm_low"] = json_value(lo);
        rec["wm_high"] = json_value(hi);
        rec["before"] = json_value(before);
        rec["csv_bytes"] = int64_t(exp.size());
        rec["qh7_bytes"] = qh7_bytes;
        rec["ratio"] = ratio;
        rec["qh7"] = utf8_str(name);
        rec["deleted_from_source"] = 0;
        rec["sha256"] = utf8_str(digest);
        rec["ts"] = 0;

        // What a later run needs when this one stops between the delete and the rename.
        nb::dict note;
        note["record"] = rec;
        note["after"] = json_value(last);
        note["before"] = json_value(before);
        note["delete"] = del;
        qh7::io::write_atomic(pend_p, dumps(note));
        noted = true;

        if (del) {
            // The rows leave the source only once their archive, its sidecar and this run's
            // record are on disk, names included.
            {
                nb::gil_scoped_release unlocked;
                qh7::io::sync_file(tmp_p);
                qh7::io::sync_file(tmp_p + ".schema.json");
                qh7::io::sync_file(pend_p);
                qh7::io::sync_dir_of(tmp_p);
            }
            deleting = true;
            nb::object dcur = conn.attr("cursor")();
            dcur.attr("execute")(utf8_str("DELETE FROM " + tqs + " WHERE " + cond), params);
            nb::object rc = dcur.attr("rowcount");
            if (!equal(rc, nb::int_(n))) {
                conn.attr("rollback")();
                deleting = false;
                raise(PyExc_RuntimeError, "delete would remove " + utf8_of(str_of(rc)) + " rows but " +
                                              std::to_string(n) + " were archived; rolled back -- source left intact");
            }
            conn.attr("commit")();
            deleted = n;
        }
        rec["deleted_from_source"] = deleted;
        rec["ts"] = nb::handle((PyObject*)&PyLong_Type)(imp("time").attr("time")());
        mod_attr("_append_ledger")(out_dir, rec);
        in_ledger = true;
        g_committed = std::to_string(n) + " rows of " + table_s + " archived as " + name;
        // A reader that met this run between the ledger line and here may have made the moves.
        move_into(tmp_p + ".schema.json", qh7_p + ".schema.json");
        move_into(tmp_p, qh7_p);
        settle_moves(qh7_p, pend_p);
        emit(log, dc::archived_line(n, table_s, lo_s, hi_s, name, text_of(ratio), del, std::to_string(deleted)));
    } catch (...) {
        remove_quietly(csv_p);
        remove_quietly(chk_p);
        if (deleting) {
            // The delete may or may not have committed: the next run counts the rows and finishes
            // or undoes this one from its pending record.
            g_committed = "the delete of " + std::to_string(n) + " archived rows of " + table_s +
                          " may not have committed; the next run finishes or undoes it (" + pend_p + ")";
            try {
                conn.attr("rollback")();
            } catch (nb::python_error&) {
            }
        } else if (!in_ledger) {
            remove_quietly(tmp_p);
            remove_quietly(tmp_p + ".schema.json");
            if (noted) remove_quietly(pend_p);
        }
        throw;
    }
    remove_quietly(csv_p);
    remove_quietly(chk_p);
    return rec;
}

// ---------------------------------------------------------------- unfinished runs, for readers
PyObject* g_interrupted = nullptr;  // db_cold.InterruptedRun, a RuntimeError

[[noreturn]] void refuse_unfinished(const std::string& table, const std::string& pend, const std::string& why) {
    raise(g_interrupted, "an archive run of " + table + " was interrupted " + why + " (" + pend +
                             "); run db-cold archive on " + table + " again to finish it");
}

nb::str fs_str(const std::string& b) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(b.data(), Py_ssize_t(b.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// Whether the decoded archive at `path` is the export whose digest the ledger records.
bool restores_to(const std::string& path, const std::string& check, nb::handle digest) {
    if (!PyUnicode_Check(digest.ptr())) return false;
    bool same = false;
    try {
        imp("qh7").attr("decompress")(fs_str(path), fs_str(check), nb::arg("quiet") = true);
        same = qh7::sha256_file_hex(check) == utf8_of(digest);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            remove_quietly(check);
            throw;
        }
    } catch (const qh7::OSError&) {
    }
    remove_quietly(check);
    return same;
}

// Before a query or status answers: the runs that stopped after their pending record (of the
// table whose file part is `part`; null: of every table). A run whose ledger line is written and
// whose temporary archive decodes to the recorded export has its archive and sidecar moved into
// the query path here. A run that deleted rows from the source without getting as far as its
// ledger line holds rows that neither the source nor an archive answers for: refused, and so is
// a ledgered run whose archive cannot be put in place. A run without delete left its rows in
// the source, and is the next archive run's to finish or undo.
void settle_for_readers(nb::handle out_dir, const std::string* part) {
    nb::object names;
    try {
        names = imp("os").attr("listdir")(out_dir);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_NotADirectoryError)) throw;
        return;
    }
    std::vector<std::string> bases;
    nb::object join = imp("os.path").attr("join");
    for (nb::handle nm : nb::iter(names)) {
        std::string n = utf8_of(nm);
        if (part ? dc::run_file(n, *part) != dc::RunFile::Pending : !dc::is_pending_name(n)) continue;
        std::string full = path_of(join(out_dir, nm));
        bases.push_back(full.substr(0, full.size() - dc::PENDING_SUFFIX.size()));
    }
    std::sort(bases.begin(), bases.end());
    for (const std::string& base : bases) {
        std::string pend = base + std::string(dc::PENDING_SUFFIX);
        std::string tmp = base + std::string(dc::TEMP_SUFFIX), fin = base + ".qh7";
        std::string table = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
        table = table.substr(0, table.size() - 14);
        nb::object rec;
        bool del = true;
        try {
            auto text = lg::read_if_exists(pend);
            if (!text) continue;  // finished meanwhile
            nb::object note = loads_line(*text);
            rec = note["record"];
            table = utf8_of(str_of(rec["table"]));
            del = truthy(note["delete"]);
            (void)nb::object(rec["qh7"]), (void)nb::object(rec["sha256"]);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
            refuse_unfinished(table, pend, "and its record cannot be read");
        }
        if (!ledgered(out_dir, rec["qh7"], rec["sha256"])) {
            if (!del) continue;
            refuse_unfinished(table, pend, "once its delete from the source had begun, before its ledger line");
        }
        try {
            if (exists(tmp)) {
                if (!restores_to(tmp, base + ".chk", rec["sha256"]))
                    refuse_unfinished(table, pend, "and its archive does not restore what the ledger records");
                if (exists(tmp + ".schema.json")) move_into(tmp + ".schema.json", fin + ".schema.json");
                move_into(tmp, fin);
            } else if (!exists(fin)) {
                refuse_unfinished(table, pend, "and its archive is missing");
            }
        } catch (const qh7::OSError& e) {
            refuse_unfinished(table, pend, "before its archive was put in place, which this reader cannot do (" +
                                               std::string(e.what()) + ")");
        }
        // The run is finished: its export and decoded copy go too.
        remove_quietly(base + ".csv");
        remove_quietly(base + ".chk");
        remove_quietly(pend);
    }
}

// ---------------------------------------------------------------- queries
nb::object stat_of(nb::handle stats, const char* key) {
    if (PyDict_Check(stats.ptr())) {
        PyObject* v = PyDict_GetItemString(stats.ptr(), key);  // borrowed
        return v ? nb::borrow(v) : nb::none();
    }
    return stats.attr("get")(key);
}

nb::object query(nb::object out_dir, nb::object table, nb::object where, nb::object select, nb::object limit) {
    nb::object load_schema = imp("parquet_bridge").attr("load_schema");
    nb::object os = imp("os");
    nb::object join = os.attr("path").attr("join");
    std::string part = dc::file_part(utf8_of(str_of(table)));
    settle_for_readers(out_dir, &part);
    nb::list paths;
    nb::object names;
    try {
        names = os.attr("listdir")(out_dir);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_NotADirectoryError)) throw;
        names = nb::list();
    }
    for (nb::handle nm : nb::iter(names))
        if (dc::is_archive_name(utf8_of(nm), part)) paths.append(join(out_dir, nm));
    paths.sort();

    bool have_where = !where.is_none() && truthy(where);
    bool have_select = !select.is_none() && truthy(select);
    nb::list rows, stats;
    nb::object columns = nb::none();
    nb::object basename = os.attr("path").attr("basename");
    nb::str eq("=");
    for (nb::handle path : paths) {
        nb::object reader = mod_attr("QH7Reader")(path);
        nb::object sc = load_schema(path);
        nb::object names_l;
        if (!sc.is_none() && truthy(sc) && sc.attr("get")("header").is(nb::handle(Py_False))) {
            names_l = nb::list();
            for (nb::handle c : nb::iter(sc["columns"])) nb::borrow<nb::list>(names_l).append(c["name"]);
        } else {
            names_l = reader.attr("column_names")();
        }
        if (columns.is_none() || nb::len(columns) == 0) columns = names_l;
        nb::dict idx;
        Py_ssize_t i = 0;
        for (nb::handle nm : nb::iter(names_l)) idx[nm] = nb::int_(i++);

        nb::object preds = nb::none();
        if (have_where) {
            nb::dict pm;
            for (nb::handle item : nb::iter(where.attr("items")())) {
                nb::object name = item[0], c = item[1];
                nb::object k = idx[name];
                if (equal(c[0], eq)) {
                    pm[k] = nb::make_tuple(eq, c[1]);
                } else {
                    nb::object t = nb::steal(PySequence_Tuple(c.ptr()));
                    if (!t.is_valid()) throw nb::python_error();
                    pm[k] = t;
                }
            }
            preds = pm;
        }
        nb::object proj = nb::none();
        if (have_select) {
            nb::list pj;
            for (nb::handle nm : nb::iter(select)) pj.append(idx[nm]);
            proj = pj;
        }
        nb::object res = reader.attr("scan")(preds, proj);
        nb::object got = res[0], st = res[1];
        nb::dict rec;
        rec["file"] = basename(path);
        rec["matched"] = stat_of(st, "matched");
        rec["bytes_read"] = stat_of(st, "bytes_read");
        rec["total_block_bytes"] = stat_of(st, "total_block_bytes");
        stats.append(rec);
        for (nb::handle row : nb::iter(got)) {
            rows.append(row);
            if (!greater(limit, nb::int_(nb::len(rows)))) {
                nb::object cols_out = columns;
                if (!proj.is_none()) {
                    // The selected names as this archive holds them: its column order may differ
                    // from the first archive's, and its projection indexes are its own.
                    nb::list picked;
                    for (nb::handle k : nb::iter(proj)) picked.append(names_l[k]);
                    cols_out = picked;
                }
                return nb::make_tuple(rows, cols_out, stats);
            }
        }
        reader = nb::object();
    }
    nb::object cols_out;
    if (have_select) cols_out = select;
    else if (!columns.is_none() && nb::len(columns) > 0) cols_out = columns;
    else cols_out = nb::list();
    return nb::make_tuple(rows, cols_out, stats);
}

// ---------------------------------------------------------------- command line
constexpr const char* PASSWORD_NOTE =
    "A PostgreSQL or MySQL DSN without a password takes it from the environment variable DB_COLD_PASSWORD, "
    "so that it appears on no command line. --before is read as the watermark column's type (integer, "
    "decimal, date, timestamp); a value that does not read as it is refused before anything is exported.";

// The `type=` of a --where item: the item as typed, once each side of a range reads as a whole
// number; a side that does not is the user's mistake, named by the parser (status 2) before any
// archive is read.
nb::object where_item(nb::handle item) {
    nb::object value = nb::borrow(item).attr("partition")("=")[2];
    if (!truthy(value.attr("__contains__")(".."))) return nb::borrow(item);
    nb::object lh = value.attr("partition")("..");
    for (nb::object side : {nb::object(lh[0]), nb::object(lh[2])}) {
        if (nb::len(side) == 0) continue;
        try {
            nb::handle((PyObject*)&PyLong_Type)(side);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise(imp("argparse").attr("ArgumentTypeError").ptr(),
                  qh7py::repr(side) + " in " + utf8_of(str_of(item)) + " is not a whole number");
        }
    }
    return nb::borrow(item);
}

nb::object build_parser() {
    nb::object argparse = imp("argparse");
    nb::str epilog(PASSWORD_NOTE);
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
    if (nb::len(side) == 0) return nb::none();
    return nb::handle((PyObject*)&PyLong_Type)(side);
}

// The command line's source must be there: for a SQLite path, `connect` would make an empty
// database in its place and the job would report a table that does not exist, not the file.
void require_sqlite_source(nb::handle dsn) {
    std::string s = utf8_of(dsn);
    for (std::string_view server : {"postgresql://", "postgres://", "mysql://"})
        if (s.compare(0, server.size(), server) == 0) return;
    nb::object path = nb::borrow(dsn).attr("replace")("sqlite://", "", 1);
    std::string p = utf8_of(path);
    if (!p.empty() && p != ":memory:") qh7py::require_file(path);
}

void cmd_archive(nb::object parser, nb::object args) {
    require_sqlite_source(args.attr("dsn"));
    nb::object conn = mod_attr("connect")(args.attr("dsn"));
    try {
        mod_attr("archive")(conn, args.attr("table"), args.attr("watermark"), args.attr("before"), args.attr("out"),
                            nb::arg("delete") = args.attr("delete"), nb::arg("batch") = args.attr("batch"));
    } catch (nb::python_error& e) {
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

// A cell as printed: the reader hands cells over as Latin-1 text of the archived bytes (one
// character per byte), which are the export's UTF-8; other values print as str() does.
// A cell as the reader gives it (text as written, NULL as None), printed: NULL as nothing.
std::string cell_text(nb::handle c) {
    if (c.is_none()) return std::string();
    return utf8_of(str_of(c));
}

void cmd_query(nb::object args) {
    nb::dict where;
    for (nb::handle item : nb::iter(args.attr("where"))) {
        nb::object parts = item.attr("partition")("=");
        nb::object name = parts[0], value = parts[2];
        if (truthy(value.attr("__contains__")(".."))) {
            nb::object lh = value.attr("partition")("..");
            where[name] = nb::make_tuple(bound_of(lh[0]), bound_of(lh[2]));
        } else {
            where[name] = nb::make_tuple("=", value);
        }
    }
    nb::object sel = args.attr("select");
    nb::object select = (!sel.is_none() && truthy(sel)) ? sel.attr("split")(",") : nb::none();
    nb::object res = mod_attr("query")(args.attr("out"), args.attr("table"),
                                       nb::len(where) ? nb::object(where) : nb::none(), select, args.attr("limit"));
    nb::object rows = res[0], cols = res[1], stats = res[2];
    // Names and cells as RFC 4180 writes them: one holding a comma, a quote or a line break is
    // quoted, so every printed line reads back as the row it was.
    auto csv_line = [](nb::handle cells) {
        std::string line;
        bool first = true;
        for (nb::handle c : nb::iter(cells)) {
            if (!first) line.push_back(',');
            first = false;
            qh7::fmt::append_csv_field(line, cell_text(c));
        }
        return line;
    };
    print(csv_line(cols));
    for (nb::handle row : nb::iter(rows)) print(csv_line(row));
    print_err("-- " + std::to_string(nb::len(rows)) + " rows from " + std::to_string(nb::len(stats)) + " archive(s)");
}

void cmd_status(nb::object args) {
    settle_for_readers(args.attr("out"), nullptr);
    nb::object path = mod_attr("_ledger_path")(args.attr("out"));
    auto text = read_ledger(path);
    if (!text) {
        print("no archives yet");
        return;
    }
    decode_strict(*text, "utf-8");
    nb::object fmt = imp("builtins").attr("format");
    nb::str action("archived");
    for (std::string_view line : lg::split_lines(*text)) {
        if (lg::is_blank(line)) continue;
        nb::object rec = loads_line(line);
        if (!equal(rec.attr("get")("action"), action)) continue;
        print(dc::status_line(utf8_of(str_of(rec["table"])), text_of(rec["wm_low"]), text_of(rec["wm_high"]),
                              utf8_of(fmt(rec["rows"], ",")), dumps(rec["ratio"]), utf8_of(str_of(rec["qh7"]))));
    }
}

void main_py(nb::object argv) {
    // Ctrl-C and SIGTERM stop the work under way within moments (the export, the in-process
    // compress and its check decode); an archive run then says in one line what it committed.
    qh7py::StopOnSignal stop_on_signal;
    g_committed = "nothing archived";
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
        if (e.matches(PyExc_KeyboardInterrupt) && cmd == "archive") {
            if (PyErr_CheckSignals() != 0) PyErr_Clear();  // this interrupt, still pending
            print_err("db-cold: interrupted; " + g_committed);
            system_exit(qh7py::stopped_by() == SIGTERM ? 143 : 130);
        }
        if (!e.matches(g_interrupted)) throw;
        print_err("db-cold: " + utf8_of(str_of(e.value())));
        system_exit(1);
    }
}

}  // namespace

QH7_MODULE(db_cold, m) {
    g_module = m.ptr();
    install(m);
    qh7py::json::install();
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    m.attr("qh7") = imp("qh7");
    m.attr("QH7Reader") = imp("qh7reader").attr("QH7Reader");
    m.attr("LEDGER") = ".db_cold_ledger.jsonl";
    g_usage_error = PyErr_NewExceptionWithDoc("db_cold.UsageError",
                                              "A value given by the caller that its database column cannot hold.",
                                              PyExc_ValueError, nullptr);
    if (!g_usage_error) throw nb::python_error();
    m.attr("UsageError") = nb::handle(g_usage_error);
    g_interrupted = PyErr_NewExceptionWithDoc("db_cold.InterruptedRun",
                                              "An archive run stopped where a reader cannot answer for its rows.",
                                              PyExc_RuntimeError, nullptr);
    if (!g_interrupted) throw nb::python_error();
    m.attr("InterruptedRun") = nb::handle(g_interrupted);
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
    m.def("archive", &archive, nb::arg("conn"), nb::arg("table"), nb::arg("watermark"), nb::arg("before").none(),
          nb::arg("out_dir"), nb::kw_only(), nb::arg("delete").none() = false, nb::arg("batch").none() = 100000,
          nb::arg("log").none() = nb::none());
    m.def("query", &query, nb::arg("out_dir"), nb::arg("table"), nb::arg("where").none() = nb::none(),
          nb::arg("select").none() = nb::none(), nb::arg("limit").none() = 1000);
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
    qh7py::def_entry(m, "db-cold");
}
