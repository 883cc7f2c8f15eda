// Bindings of db_cold, the driver side: the text forms of the values a database driver hands
// over, and the connection behind the job's interface.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <datetime.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "common/stop.hpp"
#include "db_cold.hpp"
#include "db_cold_py.hpp"
#include "py/json_py.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"

namespace dcpy {
using namespace qh7py;
using qh7py::ops::imp;
using qh7py::ops::str_of;
using qh7py::ops::put_utf8;

// Fills the datetime C API pointer that the PyDate/PyDateTime macros in put_datetime read, so it
// must run before put_text meets any value; a failed import leaves a Python error set, which is
// raised here.
void import_datetime() {
    PyDateTime_IMPORT;  // the datetime C API is held per file that reads it
    if (!PyDateTimeAPI) throw nb::python_error();
}

// ---------------------------------------------------------------- text forms
// str() of a datetime.date / datetime.datetime (exact types only: a subclass may print
// otherwise), written in C++ because the interpreter's own is the slowest part of an export.
bool put_datetime(std::string& out, PyObject* v) {
    // The exact check matches only a plain date, never a datetime, so dates print as
    // year-month-day with no time.
    if (PyDate_CheckExact(v)) {
        dc::put_date(out, PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
        return true;
    }
    // False lets put_text try its later forms, ending with str(), for subclasses and every other
    // type.
    if (!PyDateTime_CheckExact(v)) return false;
    dc::DateTime t{PyDateTime_GET_YEAR(v),          PyDateTime_GET_MONTH(v),         PyDateTime_GET_DAY(v),
                   PyDateTime_DATE_GET_HOUR(v),     PyDateTime_DATE_GET_MINUTE(v),   PyDateTime_DATE_GET_SECOND(v),
                   PyDateTime_DATE_GET_MICROSECOND(v), std::nullopt};
    // A naive datetime keeps offset_us empty; only an aware one asks its tzinfo, whose utcoffset
    // may still answer None.
    if (PyDateTime_DATE_GET_TZINFO(v) != Py_None) {
        PyObject* off = PyObject_CallMethod(v, "utcoffset", nullptr);
        if (!off) throw nb::python_error();
        // Owning the new reference releases it on every exit, including the early false return
        // below.
        nb::object hold = nb::steal(off);
        if (off != Py_None) {
            // An offset that is no timedelta is left to put_text's str() form.
            if (!PyDelta_Check(off)) return false;
            // A timedelta stores negatives as negative days plus positive seconds: UTC-5 is
            // days=-1, seconds=68400, so -86400000000 + 68400000000 = -18000000000 microseconds.
            t.offset_us = (long long)PyDateTime_DELTA_GET_DAYS(off) * 86400000000LL +
                          (long long)PyDateTime_DELTA_GET_SECONDS(off) * 1000000LL + PyDateTime_DELTA_GET_MICROSECONDS(off);
        }
    }
    dc::put_datetime(out, t);
    return true;
}

// The text form of a driver value, one rule for the export, the identifier, the log lines and
// the cursor comparison: text unchanged, True/False, integers in decimal, floats as repr,
// None as "None", bytes-like as "\x" + hex, anything else (dates, times, decimals, UUIDs,
// intervals) as str().
void put_text(std::string& out, PyObject* v) {
    // Text goes first; bool is tested before int because PyLong_Check also accepts True and False.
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
        // -1 is also a valid result, so only a set error marks a failed conversion.
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow) {
            qh7::json::put_int(out, x);
            return;
        }
        // Beyond long long, int's own repr slot gives the decimal digits (2**70 gives
        // 1180591620717411303424), bypassing any __repr__ of an int subclass.
        nb::object s = nb::steal(PyLong_Type.tp_repr(v));
        if (!s.is_valid()) throw nb::python_error();
        return put_utf8(out, s.ptr());
    }
    if (PyFloat_Check(v)) {
        qh7::json::put_repr_double(out, PyFloat_AS_DOUBLE(v));
        return;
    }
    // Exact dates and datetimes come before the bytes and str() forms.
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
    // None, text, int and float (bool included, as an int subclass) stay themselves in the JSON;
    // every other value becomes its text form as a string.
    PyObject* p = v.ptr();
    if (p == Py_None || PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p)) return nb::borrow(v);
    return utf8_str(text_of(v));
}

// ---------------------------------------------------------------- values for the job

dc::Scalar scalar_of(nb::handle v, Held* held) {
    // bool is tested before int for the same reason as in put_text; num is set only for floats.
    dc::Scalar s;
    PyObject* p = v.ptr();
    if (p == Py_None) s.kind = dc::Scalar::Null;
    else if (PyBool_Check(p)) s.kind = dc::Scalar::Bool;
    else if (PyLong_Check(p)) s.kind = dc::Scalar::Int;
    else if (PyFloat_Check(p)) s.kind = dc::Scalar::Float, s.num = PyFloat_AsDouble(p);
    else if (PyUnicode_Check(p)) s.kind = dc::Scalar::Text;
    else s.kind = dc::Scalar::Other;
    // text and json are filled for every kind, so the job can compare and record any value without
    // the interpreter.
    s.text = text_of(v);
    s.json = tierpy::dumps(json_value(v));
    // Keeping the object lets object_of hand the driver back the very value, such as a Decimal,
    // instead of its JSON form.
    if (held) s.ref = held->keep(v);
    return s;
}

nb::object object_of(const dc::Scalar& s, const Held& held) {
    // A kept object wins; otherwise the JSON is parsed back, so a value of kind Other without a
    // kept object returns as its text string.
    if (s.ref >= 0) return held.objects[size_t(s.ref)];
    if (s.kind == dc::Scalar::Null) return nb::none();
    return qh7py::json::loads(decode_strict(s.json, "utf-8"), tierpy::JSON_DEPTH);
}

nb::list params_of(const std::vector<dc::Scalar>& params, const Held& held) {
    nb::list out;
    for (const dc::Scalar& s : params) out.append(object_of(s, held));
    return out;
}

std::string module_of(nb::handle conn) {
    // __module__ is read from the connection's type; a non-text value yields the empty string,
    // which matches no family.
    nb::object modname = nb::borrow(nb::handle((PyObject*)Py_TYPE(conn.ptr())).attr("__module__"));
    return PyUnicode_Check(modname.ptr()) ? utf8_of(modname) : std::string();
}

namespace {

// Wraps a DB-API cursor and the batch size passed to each fetchmany.
struct PyCursor : dc::RowCursor {
    nb::object cur, batch;
    // The job lets go of its cursor with the interpreter released.
    ~PyCursor() override {
        // The GIL is taken so the cursor and batch references drop while holding it.
        nb::gil_scoped_acquire g;
        cur = nb::object();
        batch = nb::object();
    }
    std::vector<std::string> columns() override {
        nb::gil_scoped_acquire g;
        std::vector<std::string> out;
        // The first item of each DB-API description entry is the column name.
        for (nb::handle entry : nb::iter(cur.attr("description"))) out.push_back(utf8_of(nb::object(entry[0])));
        return out;
    }
    // Appends each non-NULL cell's text to arena and its end offset to ends, so cell i spans
    // ends[i-1] to ends[i]; row (1, None, "ab") gives arena "1ab", ends 1,1,3, nulls 0,1,0. An
    // empty fetchmany answer returns false and ends the export.
    bool fetch(size_t wpos, dc::Batch& out) override {
        nb::gil_scoped_acquire g;
        nb::object rows = cur.attr("fetchmany")(batch);
        nb::object seq = nb::steal(PySequence_Fast(rows.ptr(), "fetchmany must return a sequence"));
        if (!seq.is_valid()) throw nb::python_error();
        Py_ssize_t nr = PySequence_Fast_GET_SIZE(seq.ptr());
        if (nr == 0) return false;
        for (Py_ssize_t r = 0; r < nr; ++r) {
            // Checks for a stop at rows 0, 4096, 8192 and so on.
            if ((r & 0xFFF) == 0) qh7::stop::check();  // a batch of rows takes a while to convert
            PyObject* row = PySequence_Fast_GET_ITEM(seq.ptr(), r);
            nb::object cells = nb::steal(PySequence_Fast(row, "a row must be a sequence"));
            if (!cells.is_valid()) throw nb::python_error();
            Py_ssize_t nc = PySequence_Fast_GET_SIZE(cells.ptr());
            out.widths.push_back(uint32_t(nc));
            for (Py_ssize_t c = 0; c < nc; ++c) {
                PyObject* v = PySequence_Fast_GET_ITEM(cells.ptr(), c);
                out.nulls.push_back(v == Py_None);
                if (v != Py_None) put_text(out.arena, v);
                out.ends.push_back(uint32_t(out.arena.size()));
            }
            // A row too short for the watermark records none; the archive loop refuses such a row.
            // Since the select orders by watermark, the first and last rows give the batch's low
            // and high.
            if (size_t(nc) > wpos) {
                nb::handle wv = PySequence_Fast_GET_ITEM(cells.ptr(), Py_ssize_t(wpos));
                if (r == 0) out.first_wm = scalar_of(wv, nullptr);
                if (r == nr - 1) out.last_wm = scalar_of(wv, nullptr);
            }
        }
        return true;
    }
};

// Every override takes the GIL itself, since the job calls in with the interpreter released. held
// is a reference and must outlive this object.
struct PyConnection : dc::Connection {
    nb::object conn, batch, table, watermark;
    Held& held;
    nb::object dialect;
    PyConnection(nb::object c, nb::object b, nb::object t, nb::object w, Held& h)
        : conn(std::move(c)), batch(std::move(b)), table(std::move(t)), watermark(std::move(w)), held(h) {}

    // The caller's own objects for its table and column names.
    nb::object name_of(const std::string& s) {
        // Hands the dialect the caller's own objects when the text matches, and a new str only
        // otherwise.
        if (PyUnicode_Check(table.ptr()) && utf8_of(table) == s) return table;
        if (PyUnicode_Check(watermark.ptr()) && utf8_of(watermark) == s) return watermark;
        return utf8_str(s);
    }
    nb::object& the_dialect() {
        // dialect_for is called once per connection and cached.
        if (!dialect.is_valid()) dialect = mod_attr("dialect_for")(conn);
        return dialect;
    }
    // Each statement gets a new cursor; parameters are turned back into Python objects through
    // held. The caller holds the GIL.
    nb::object run(const std::string& sql, const std::vector<dc::Scalar>& params) {
        nb::object cur = conn.attr("cursor")();
        cur.attr("execute")(utf8_str(sql), params_of(params, held));
        return cur;
    }

    std::string family() override {
        nb::gil_scoped_acquire g;
        std::string mod = module_of(conn);
        // The package before the first dot: "psycopg2.extensions" gives "psycopg2"; a name with no
        // dot is kept whole.
        return mod.substr(0, mod.find('.'));
    }
    std::string quote(const std::string& name) override {
        nb::gil_scoped_acquire g;
        return utf8_of(str_of(the_dialect().attr("ident")(name_of(name))));
    }
    std::string placeholder() override {
        nb::gil_scoped_acquire g;
        return utf8_of(str_of(the_dialect().attr("ph")));
    }
    std::optional<long> first_column_type(const std::string& sql) override {
        nb::gil_scoped_acquire g;
        nb::object cur = conn.attr("cursor")();
        cur.attr("execute")(utf8_str(sql));
        nb::object desc = cur.attr("description");
        // The type code is read before draining; no description, or an empty one, gives no code.
        nb::object code = (desc.is_none() || nb::len(desc) == 0) ? nb::none() : nb::object(desc[0][1]);
        // The rows of the probe are drained with errors ignored; the code is already taken.
        try {
            cur.attr("fetchall")();
        } catch (nb::python_error&) {
        }
        if (!PyLong_Check(code.ptr())) return std::nullopt;
        long t = PyLong_AsLong(code.ptr());
        // A code too large for long is cleared and treated as unknown.
        if (t == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return t;
    }
    std::vector<Column> sqlite_columns(const std::string& sql, const std::string& name) override {
        nb::gil_scoped_acquire g;
        nb::object c = conn.attr("cursor")();
        nb::list params;
        params.append(name_of(name));
        c.attr("execute")(utf8_str(sql), params);
        std::vector<Column> out;
        for (nb::handle row : nb::iter(c.attr("fetchall")())) {
            nb::str n = str_of(row[0]);
            nb::object decl = row[1];
            // Names are casefolded in Python, as fold does, so typed_before's case-insensitive
            // match compares like with like; a NULL declared type stays empty.
            out.push_back(Column{utf8_of(n), utf8_of(n.attr("casefold")()),
                                 decl.is_none() ? std::nullopt : std::optional<std::string>(utf8_of(str_of(decl)))});
        }
        return out;
    }
    std::string fold(const std::string& text) override {
        nb::gil_scoped_acquire g;
        return utf8_of(str_of(name_of(text)).attr("casefold")());
    }
    int64_t count(const std::string& sql, const std::vector<dc::Scalar>& params) override {
        nb::gil_scoped_acquire g;
        nb::object row = run(sql, params).attr("fetchone")();
        // int() of the first cell turns whatever number type the driver returns into an integer.
        return nb::cast<int64_t>(nb::handle((PyObject*)&PyLong_Type)(row[0]));
    }
    dc::Scalar change(const std::string& sql, const std::vector<dc::Scalar>& params) override {
        nb::gil_scoped_acquire g;
        // rowcount becomes a Scalar that the job compares with the archived row count.
        return scalar_of(run(sql, params).attr("rowcount"), nullptr);
    }
    std::unique_ptr<dc::RowCursor> select(const std::string& sql, const std::vector<dc::Scalar>& params) override {
        nb::gil_scoped_acquire g;
        auto c = std::make_unique<PyCursor>();
        c->cur = run(sql, params);
        // The cursor shares the connection's batch size object.
        c->batch = batch;
        return c;
    }
    void commit() override {
        nb::gil_scoped_acquire g;
        conn.attr("commit")();
    }
    void rollback() override {
        nb::gil_scoped_acquire g;
        conn.attr("rollback")();
    }
    dc::Scalar number(dc::WmKind kind, const std::string& text) override {
        nb::gil_scoped_acquire g;
        nb::str st = utf8_str(text);
        // Integer and Float use int() and float(); every other kind builds a decimal.Decimal. The
        // result is kept in held so it binds as that object.
        nb::object v = kind == dc::WmKind::Integer ? nb::handle((PyObject*)&PyLong_Type)(st)
                       : kind == dc::WmKind::Float ? nb::handle((PyObject*)&PyFloat_Type)(st)
                                                   : imp("decimal").attr("Decimal")(st);
        return scalar_of(v, &held);
    }
    bool reads_iso(dc::WmKind kind, const std::string& text) override {
        nb::gil_scoped_acquire g;
        try {
            // Date is read with date.fromisoformat, every other kind with datetime.fromisoformat;
            // only ValueError means no, and other errors propagate.
            imp("datetime").attr(kind == dc::WmKind::Date ? "date" : "datetime").attr("fromisoformat")(utf8_str(text));
            return true;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return false;
        }
    }
};

}  // namespace

// held is stored by reference, so it must outlive the returned connection.
std::unique_ptr<dc::Connection> driver_connection(nb::object conn, nb::object batch, nb::object table,
                                                  nb::object watermark, Held& held) {
    return std::make_unique<PyConnection>(std::move(conn), std::move(batch), std::move(table), std::move(watermark),
                                          held);
}

}  // namespace dcpy
