// Bindings of qh7_duckdb: Arrow tables from queryable archives (column references resolved,
// projection and predicates pushed down to the reader, text cells turned into typed columns
// handed to Arrow without a copy), DuckDB registration, the schema listing and the command.
//
// The reader class is the module attribute `QH7Reader` and `read_qh7` is looked up on the module
// at call time, so a caller can replace either.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "py/kit.hpp"
#include "qh7_duckdb.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace ar = qh7::arrow;

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter

nb::object mod_attr(const char* name) {
    PyObject* v = PyObject_GetAttrString(g_module, name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object pyarrow() { return nb::module_::import_("pyarrow"); }

// ---------------------------------------------------------------- capsules

void schema_capsule_free(PyObject* cap) {
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(cap, "arrow_schema"));
    if (!s) {
        PyErr_Clear();
        return;
    }
    if (s->release) s->release(s);
    delete s;
}

void array_capsule_free(PyObject* cap) {
    auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(cap, "arrow_array"));
    if (!a) {
        PyErr_Clear();
        return;
    }
    if (a->release) a->release(a);
    delete a;
}

// One finished column, offered to Arrow through the PyCapsule protocol; the first consumer takes
// the buffers (no copy), after which the object is empty.
class Qh7DuckdbColumn {
public:
    explicit Qh7DuckdbColumn(ar::Column& c) : schema_(new ArrowSchema), array_(new ArrowArray) {
        c.export_to(schema_.get(), array_.get());
    }
    ~Qh7DuckdbColumn() {
        if (schema_ && schema_->release) schema_->release(schema_.get());
        if (array_ && array_->release) array_->release(array_.get());
    }
    Qh7DuckdbColumn(const Qh7DuckdbColumn&) = delete;
    Qh7DuckdbColumn& operator=(const Qh7DuckdbColumn&) = delete;

    nb::tuple capsules(nb::handle requested_schema) {
        if (!requested_schema.is_none())
            raise_from(PyExc_NotImplementedError, "a requested schema is not supported");
        if (!schema_ || !array_) raise_from(PyExc_ValueError, "the column was already exported");
        PyObject* s = PyCapsule_New(schema_.get(), "arrow_schema", &schema_capsule_free);
        if (!s) throw nb::python_error();
        schema_.release();
        nb::object so = nb::steal(s);
        PyObject* a = PyCapsule_New(array_.get(), "arrow_array", &array_capsule_free);
        if (!a) throw nb::python_error();
        array_.release();
        nb::object ao = nb::steal(a);
        return nb::make_tuple(so, ao);
    }

private:
    std::unique_ptr<ArrowSchema> schema_;
    std::unique_ptr<ArrowArray> array_;
};

// ---------------------------------------------------------------- cells

// The zip(*rows) split, without building it: every row as a fast sequence, the width being
// the shortest row's length.
struct RowTable {
    std::vector<nb::object> keep;
    std::vector<PyObject**> items;
    Py_ssize_t width = 0;

    explicit RowTable(nb::handle rows) {
        PyObject* all = PySequence_Fast(rows.ptr(), "rows must be iterable");
        if (!all) throw nb::python_error();
        nb::object all_o = nb::steal(all);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(all);
        PyObject** rs = PySequence_Fast_ITEMS(all);
        keep.reserve(size_t(n) + 1);
        keep.push_back(all_o);
        items.reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* r = PySequence_Fast(rs[i], "zip argument must support iteration");
            if (!r) throw nb::python_error();
            keep.push_back(nb::steal(r));
            Py_ssize_t len = PySequence_Fast_GET_SIZE(r);
            if (i == 0 || len < width) width = len;
            items.push_back(PySequence_Fast_ITEMS(r));
        }
    }
    size_t rows() const { return items.size(); }
};

// UTF-8 of a str: the characters themselves for compact ASCII, else the interpreter's cached
// encoding (UnicodeEncodeError for a lone surrogate).
inline bool utf8_view(PyObject* s, std::string_view& out) {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(s)), size_t(PyUnicode_GET_LENGTH(s)));
        return true;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) return false;
    out = std::string_view(p, size_t(n));
    return true;
}

// int(cell) by the interpreter: its value or its own error.
void int_slow(PyObject* cell, ar::Column& col, bool& overflow) {
    PyObject* v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), cell);
    if (!v) throw nb::python_error();
    int ovf = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &ovf);
    Py_DECREF(v);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (ovf) overflow = true;
    col.append_int(ovf ? 0 : int64_t(x));
}

void double_slow(PyObject* cell, ar::Column& col) {
    PyObject* v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), cell);
    if (!v) throw nb::python_error();
    double x = PyFloat_AsDouble(v);
    Py_DECREF(v);
    if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
    col.append_double(x);
}

// A text cell that is not a str: whatever Arrow's own conversion to text makes of it (bytes of
// UTF-8 pass, other kinds fail with Arrow's error).
void text_slow(PyObject* cell, ar::Column& col) {
    nb::list one;
    one.append(nb::handle(cell));
    nb::object pa = pyarrow();
    nb::object arr = pa.attr("array")(one, nb::arg("type") = pa.attr("string")());
    nb::object v = arr[0].attr("as_py")();
    if (v.is_none()) {
        col.append_null();
        return;
    }
    std::string_view sv;
    if (!utf8_view(v.ptr(), sv)) throw nb::python_error();
    col.append_text(sv);
}

enum class Word { INT, DOUBLE, TEXT };

// Column j of the rows, converted by its type word.
nb::object build_column(const RowTable& rt, Py_ssize_t j, Word w) {
    const size_t n = rt.rows();
    ar::Kind kind = w == Word::INT ? ar::Kind::INT64 : w == Word::DOUBLE ? ar::Kind::FLOAT64 : ar::Kind::UTF8;
    ar::Column col(kind, n);
    bool overflow = false;
    std::string_view sv;
    switch (w) {
    case Word::INT:
        for (size_t i = 0; i < n; ++i) {
            PyObject* cell = rt.items[i][j];
            if (cell == Py_None) {
                col.append_null();
                continue;
            }
            int64_t v;
            if (PyUnicode_Check(cell) && PyUnicode_IS_COMPACT_ASCII(cell)) {
                sv = std::string_view(static_cast<const char*>(PyUnicode_DATA(cell)),
                                      size_t(PyUnicode_GET_LENGTH(cell)));
                if (ar::parse_int_fast(sv, v)) {
                    col.append_int(v);
                    continue;
                }
            }
            int_slow(cell, col, overflow);
        }
        // What Arrow says of a whole number beyond 64 bits, once every cell has parsed.
        if (overflow) raise_from(PyExc_OverflowError, "Python int too large to convert to C long");
        break;
    case Word::DOUBLE:
        for (size_t i = 0; i < n; ++i) {
            PyObject* cell = rt.items[i][j];
            if (cell == Py_None) {
                col.append_null();
                continue;
            }
            double v;
            if (PyUnicode_Check(cell) && PyUnicode_IS_COMPACT_ASCII(cell)) {
                sv = std::string_view(static_cast<const char*>(PyUnicode_DATA(cell)),
                                      size_t(PyUnicode_GET_LENGTH(cell)));
                if (ar::parse_double_fast(sv, v)) {
                    col.append_double(v);
                    continue;
                }
            }
            double_slow(cell, col);
        }
        break;
    case Word::TEXT:
        for (size_t i = 0; i < n; ++i) {
            PyObject* cell = rt.items[i][j];
            if (cell == Py_None) {
                col.append_null();
            } else if (PyUnicode_Check(cell)) {
                if (!utf8_view(cell, sv)) throw nb::python_error();
                col.append_text(sv);
            } else {
                text_slow(cell, col);
            }
        }
        break;
    }
    auto* holder = new Qh7DuckdbColumn(col);
    nb::object h = nb::cast(holder, nb::rv_policy::take_ownership);
    return pyarrow().attr("array")(h);
}

bool is_str_equal(nb::handle o, const char* s) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), s) == 0;
}

// ---------------------------------------------------------------- read_qh7

nb::object resolve(nb::handle col, nb::handle names) {
    if (PyUnicode_Check(col.ptr())) return names.attr("index")(col);
    if (PyLong_Check(col.ptr())) return nb::borrow(col);
    PyObject* v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), col.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

bool truthy(nb::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

nb::object effective_names(nb::handle names, Py_ssize_t n) {
    if (!names.is_none() && truthy(names)) return nb::borrow(names);
    nb::list gen;
    for (Py_ssize_t i = 0; i < n; ++i) gen.append(nb::str(("c" + std::to_string(i)).c_str()));
    return gen;
}

Py_ssize_t column_count(nb::handle schema) {
    nb::object n = schema[nb::str("columns")];
    PyObject* idx = PyNumber_Index(n.ptr());
    if (!idx) throw nb::python_error();
    Py_ssize_t v = PyLong_AsSsize_t(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object item(nb::handle seq, nb::handle key) {
    PyObject* v = PyObject_GetItem(seq.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::tuple read_qh7(nb::object path, nb::object columns, nb::object where, nb::object names, nb::object types) {
    nb::object reader = mod_attr("QH7Reader")(path);
    nb::object schema = reader.attr("schema");
    Py_ssize_t n = column_count(schema);
    nb::object coltypes = schema[nb::str("coltypes")];
    nb::object eff = effective_names(names, n);

    nb::object proj = nb::none();
    if (!columns.is_none()) {
        nb::list p;
        for (nb::handle c : columns) p.append(resolve(c, eff));
        proj = p;
    }
    nb::object preds = nb::none();
    if (!where.is_none() && truthy(where)) {
        nb::dict d;
        PyObject* its = PyMapping_Items(where.ptr());
        if (!its) throw nb::python_error();
        nb::object items = nb::steal(its);
        for (nb::handle kv : items) d[resolve(kv[0], eff)] = kv[1];
        preds = d;
    }

    nb::object res = reader.attr("scan")(preds, proj);
    nb::object rows, stats;
    {
        PyObject* pair = PySequence_Fast(res.ptr(), "scan must return (rows, stats)");
        if (!pair) throw nb::python_error();
        nb::object po = nb::steal(pair);
        if (PySequence_Fast_GET_SIZE(pair) != 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)",
                         PySequence_Fast_GET_SIZE(pair));
            throw nb::python_error();
        }
        rows = nb::borrow(PySequence_Fast_GET_ITEM(pair, 0));
        stats = nb::borrow(PySequence_Fast_GET_ITEM(pair, 1));
    }
    reader = nb::object();

    nb::list out;
    if (proj.is_none()) {
        for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::int_(i));
    } else {
        out = nb::borrow<nb::list>(proj);
    }
    const Py_ssize_t m = Py_ssize_t(nb::len(out));
    RowTable rt(rows);
    if (rt.rows() > 0 && m > rt.width) raise_from(PyExc_IndexError, "list index out of range");

    nb::dict cols;
    for (Py_ssize_t j = 0; j < m; ++j) {
        nb::object c = out[size_t(j)];
        nb::object name = item(eff, c);
        Word w;
        nb::object over = nb::none();
        if (!types.is_none()) over = types.attr("get")(name);
        if (!over.is_none() && truthy(over)) {
            w = is_str_equal(over, "int") ? Word::INT
                : (is_str_equal(over, "double") || is_str_equal(over, "float")) ? Word::DOUBLE
                                                                                 : Word::TEXT;
        } else {
            nb::object t = item(coltypes, c);
            w = is_str_equal(t, "int") ? Word::INT : is_str_equal(t, "dec") ? Word::DOUBLE : Word::TEXT;
        }
        cols[name] = build_column(rt, j, w);
    }
    nb::object table = pyarrow().attr("table")(cols);
    return nb::make_tuple(table, stats);
}

// ---------------------------------------------------------------- DuckDB and schema

nb::object attach_qh7(nb::object con, nb::object name, nb::object path, nb::object columns, nb::object where,
                      nb::object names, nb::object types) {
    nb::object res = mod_attr("read_qh7")(path, columns, where, names, types);
    nb::object table = res[0], stats = res[1];
    con.attr("register")(name, table);
    return stats;
}

nb::list schema_of(nb::object path, nb::object names) {
    nb::object reader = mod_attr("QH7Reader")(path);
    nb::object schema = reader.attr("schema");
    Py_ssize_t n = column_count(schema);
    nb::object coltypes = schema[nb::str("coltypes")];
    nb::object eff = effective_names(names, n);
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object idx = nb::int_(i);
        nb::object t = item(coltypes, idx);
        const char* duck = is_str_equal(t, "int") ? "BIGINT" : is_str_equal(t, "dec") ? "DOUBLE" : "VARCHAR";
        nb::dict e;
        e["name"] = item(eff, idx);
        e["qh7_type"] = t;
        e["duckdb_type"] = duck;
        out.append(e);
    }
    return out;
}

int main_py(nb::object argv) {
    if (argv.is_none()) argv = nb::module_::import_("sys").attr("argv");
    PyObject* al = PySequence_List(argv.ptr());
    if (!al) throw nb::python_error();
    nb::list args = nb::steal<nb::list>(al);
    if (nb::len(args) < 2) {
        print("usage: python -m qh7_duckdb <file.qh7> [SQL]");
        return 2;
    }
    nb::object duckdb = nb::module_::import_("duckdb");
    nb::object path = args[1];
    nb::object listing = mod_attr("schema_of")(path);
    nb::object text = nb::module_::import_("json").attr("dumps")(listing, nb::arg("indent") = 0);
    print("schema: " + utf8_of(text));
    nb::object con = duckdb.attr("connect")(":memory:");
    mod_attr("attach_qh7")(con, "t", path);
    nb::object sql = nb::len(args) > 2 ? nb::object(args[2]) : nb::object(nb::str("SELECT count(*) FROM t"));
    nb::object rows = con.attr("execute")(sql).attr("fetchall")();
    print(qh7py::repr(rows));
    return 0;
}

// The directory holding this package, at the front of the module search path (once).
void put_own_directory_first(nb::module_& m) {
    nb::object os_path = nb::module_::import_("os").attr("path");
    nb::object file = nb::getattr(m, "__file__", nb::none());
    if (file.is_none()) file = m.attr("__spec__").attr("origin");
    nb::object here = os_path.attr("dirname")(os_path.attr("dirname")(os_path.attr("abspath")(file)));
    nb::list sys_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("path"));
    if (nb::len(sys_path) > 0 && nb::object(sys_path[0]).equal(here)) return;
    sys_path.insert(0, here);
}

}  // namespace

QH7_MODULE(qh7_duckdb, m) {
    g_module = m.ptr();
    install(m);
    put_own_directory_first(m);
    nb::module_::import_("pyarrow");
    m.attr("QH7Reader") = nb::module_::import_("qh7reader").attr("QH7Reader");

    nb::class_<Qh7DuckdbColumn>(m, "Qh7DuckdbColumn")
        .def("__arrow_c_array__", &Qh7DuckdbColumn::capsules, nb::arg("requested_schema").none() = nb::none());

    m.def("_resolve", &resolve, nb::arg("col").none(), nb::arg("names"));
    m.def("read_qh7", &read_qh7, nb::arg("path"), nb::arg("columns").none() = nb::none(),
          nb::arg("where").none() = nb::none(), nb::arg("names").none() = nb::none(),
          nb::arg("types").none() = nb::none());
    m.def("attach_qh7", &attach_qh7, nb::arg("con"), nb::arg("name"), nb::arg("path"),
          nb::arg("columns").none() = nb::none(), nb::arg("where").none() = nb::none(),
          nb::arg("names").none() = nb::none(), nb::arg("types").none() = nb::none());
    m.def("schema_of", &schema_of, nb::arg("path"), nb::arg("names").none() = nb::none());
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
}
