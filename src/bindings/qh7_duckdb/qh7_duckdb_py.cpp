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
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "py/pyops.hpp"
#include "py/json_py.hpp"
#include "qh7_duckdb.hpp"
#include "qh7_duckdb_rows.hpp"
#include "query/qh7reader/qh7reader.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace ar = qh7::arrow;

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter
constexpr size_t JSON_DEPTH = 1000;

nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }
using qh7py::ops::truthy;

nb::object pyarrow() { return nb::module_::import_("pyarrow"); }

// ---------------------------------------------------------------- capsules

// A capsule's structure freed with it (a capsule of another name frees nothing).
void schema_capsule_free(PyObject* cap) {
    if (auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(cap, "arrow_schema"))) ar::free_schema(s);
    else PyErr_Clear();
}

void array_capsule_free(PyObject* cap) {
    if (auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(cap, "arrow_array"))) ar::free_array(a);
    else PyErr_Clear();
}

// One finished column, offered to Arrow through the PyCapsule protocol; the first consumer takes
// the buffers (no copy), after which the object is empty.
class Qh7DuckdbColumn {
public:
    explicit Qh7DuckdbColumn(ar::Column& c) : col_(c) {}

    nb::tuple capsules(nb::handle requested_schema) {
        if (!requested_schema.is_none())
            raise_from(PyExc_NotImplementedError, "a requested schema is not supported");
        if (!col_.offered()) raise_from(PyExc_ValueError, "the column was already exported");
        PyObject* s = PyCapsule_New(col_.schema(), "arrow_schema", &schema_capsule_free);
        if (!s) throw nb::python_error();
        col_.schema_taken();
        nb::object so = nb::steal(s);
        PyObject* a = PyCapsule_New(col_.array(), "arrow_array", &array_capsule_free);
        if (!a) throw nb::python_error();
        col_.array_taken();
        nb::object ao = nb::steal(a);
        return nb::make_tuple(so, ao);
    }

private:
    ar::ExportedColumn col_;
};

// ---------------------------------------------------------------- cells

// The zip(*rows) split, without building it: every row's cells in place, the width being the
// shortest row's length.
//
// Borrowed: the caller's own list (or tuple) of tuples or lists, read where they lie. Valid only
// while no Python code runs, so the pass over it calls nothing in Python. `ok` is false when the
// rows are of another kind. Private: a copy of the row list with every row as a tuple, which no
// conversion can change (int() and float() may run code of a str subclass).
struct RowTable {
    nb::object hold;
    std::vector<nb::object> keep;
    std::vector<PyObject**> items;
    Py_ssize_t width = 0;
    bool ok = true;

    RowTable(nb::handle rows, bool borrowed) {
        if (borrowed) {
            if (!PyList_CheckExact(rows.ptr()) && !PyTuple_CheckExact(rows.ptr())) {
                ok = false;
                return;
            }
            hold = nb::borrow(rows);
        } else {
            PyObject* all = PyList_CheckExact(rows.ptr())
                                ? PyList_GetSlice(rows.ptr(), 0, PyList_GET_SIZE(rows.ptr()))
                                : PySequence_Fast(rows.ptr(), "rows must be iterable");
            if (!all) throw nb::python_error();
            hold = nb::steal(all);
        }
        Py_ssize_t n = PySequence_Fast_GET_SIZE(hold.ptr());
        PyObject** rs = PySequence_Fast_ITEMS(hold.ptr());
        items.reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* r = rs[i];
            Py_ssize_t len;
            if (PyTuple_CheckExact(r)) {
                items.push_back(&PyTuple_GET_ITEM(r, 0));
                len = PyTuple_GET_SIZE(r);
            } else if (borrowed && PyList_CheckExact(r)) {
                items.push_back(PySequence_Fast_ITEMS(r));
                len = PyList_GET_SIZE(r);
            } else if (borrowed) {
                ok = false;
                return;
            } else {
                r = PyList_CheckExact(r) ? PyList_AsTuple(r) : PySequence_Tuple(r);
                if (!r) throw nb::python_error();
                keep.push_back(nb::steal(r));
                items.push_back(&PyTuple_GET_ITEM(r, 0));
                len = PyTuple_GET_SIZE(r);
            }
            if (i == 0 || len < width) width = len;
        }
    }
    size_t rows() const { return items.size(); }
};

// The interpreter's objects as the row conversion sees them (see qh7_duckdb_rows.hpp).
struct PyCells {
    using Cell = PyObject*;
    static const void* address(PyObject* cell) { return cell; }
    static ar::CellLook look(PyObject* cell) {
        if (cell == Py_None) return {ar::CellLook::NONE, {}, false};
        if (!PyUnicode_Check(cell)) return {};
        if (!PyUnicode_IS_COMPACT_ASCII(cell)) return {ar::CellLook::TEXT, {}, PyUnicode_GET_LENGTH(cell) == 0};
        return {ar::CellLook::ASCII, std::string_view(static_cast<const char*>(PyUnicode_DATA(cell)),
                                                      size_t(PyUnicode_GET_LENGTH(cell))),
                PyUnicode_GET_LENGTH(cell) == 0};
    }
    static bool utf8_quiet(PyObject* cell, std::string_view& out) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(cell, &n);  // C only: no Python code runs
        if (!p) {
            PyErr_Clear();
            return false;
        }
        out = std::string_view(p, size_t(n));
        return true;
    }
    // the interpreter's cached encoding (UnicodeEncodeError for a lone surrogate)
    static std::string_view utf8(PyObject* cell) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(cell, &n);
        if (!p) throw nb::python_error();
        return std::string_view(p, size_t(n));
    }
    // int(cell) by the interpreter: its value or its own error.
    static void int_slow(PyObject* cell, ar::Column& col, bool& overflow) {
        PyObject* v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), cell);
        if (!v) throw nb::python_error();
        int ovf = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &ovf);
        Py_DECREF(v);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (ovf) overflow = true;
        col.append_int(ovf ? 0 : int64_t(x));
    }
    static void double_slow(PyObject* cell, ar::Column& col) {
        PyObject* v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), cell);
        if (!v) throw nb::python_error();
        double x = PyFloat_AsDouble(v);
        Py_DECREF(v);
        if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
        col.append_double(x);
    }
    // A text cell that is not a str: whatever Arrow's own conversion to text makes of it (bytes
    // of UTF-8 pass, other kinds fail with Arrow's error).
    static void text_slow(PyObject* cell, ar::Column& col) {
        nb::list one;
        one.append(nb::handle(cell));
        nb::object pa = pyarrow();
        nb::object arr = pa.attr("array")(one, nb::arg("type") = pa.attr("string")());
        nb::object v = arr[0].attr("as_py")();
        if (v.is_none()) {
            col.append_null();
            return;
        }
        col.append_text(PyUnicode_IS_COMPACT_ASCII(v.ptr()) ? look(v.ptr()).ascii : utf8(v.ptr()));
    }
};

using ar::Word;

// A cell the fast paths leave to the interpreter: converted from the very text object `scan`
// makes of it, with the GIL (the builders run without it).
void slow_cell(std::string_view sv, ar::Word w, bool typed, ar::Column& col, bool& overflow) {
    nb::gil_scoped_acquire gil;
    nb::object cell = qpred::text_value(sv);
    ar::put_cell<PyCells>(cell.ptr(), w, typed, col, overflow);
}

nb::object to_arrow_array(ar::Column& col) {
    auto* holder = new Qh7DuckdbColumn(col);
    nb::object h = nb::cast(holder, nb::rv_policy::take_ownership);
    return pyarrow().attr("array")(h);
}

// ---------------------------------------------------------------- read_qh7

nb::object resolve(nb::handle col, nb::handle names) {
    if (PyUnicode_Check(col.ptr())) {
        for (size_t i = 0, n = nb::len(names); i < n; ++i)
            if (nb::object(names[i]).equal(col)) return nb::int_(i);
        qh7py::raise_from(PyExc_ValueError, "unknown column " + qh7py::repr(col));
    }
    if (PyLong_Check(col.ptr())) return nb::borrow(col);
    PyObject* v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), col.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object effective_names(nb::handle names, Py_ssize_t n) {
    if (!names.is_none() && truthy(names)) return nb::borrow(names);
    nb::list gen;
    for (Py_ssize_t i = 0; i < n; ++i) gen.append(utf8_str(ar::default_name(size_t(i))));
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

// The interpreter's int() within 64 bits and float(), for the number forms the fast paths leave.
const ar::NumberKind::Judges& judges() {
    static const ar::NumberKind::Judges j{
        [](std::string_view sv) {
            nb::str cell(sv.data(), sv.size());
            PyObject* o = PyLong_FromUnicodeObject(cell.ptr(), 10);
            int overflow = 1;
            if (o) {
                PyLong_AsLongLongAndOverflow(o, &overflow);
                Py_DECREF(o);
            } else {
                PyErr_Clear();
            }
            return !overflow;
        },
        [](std::string_view sv) {
            nb::str cell(sv.data(), sv.size());
            PyObject* f = PyFloat_FromString(cell.ptr());
            if (!f) {
                PyErr_Clear();
                return false;
            }
            Py_DECREF(f);
            return true;
        }};
    return j;
}

// The kind of column j of `rows` (see ar::NumberKind); `empty` for a column with no cell.
Word number_kind(nb::handle rows, Py_ssize_t j, Word empty) {
    ar::NumberKind kind(empty, judges());
    for (nb::handle row : rows) {
        nb::object cell_o;
        if (PyTuple_Check(row.ptr())) {
            if (PyTuple_GET_SIZE(row.ptr()) <= j) continue;  // a short row: the conversion says so
            cell_o = nb::borrow(PyTuple_GET_ITEM(row.ptr(), j));
        } else {
            Py_ssize_t len = PyObject_Length(row.ptr());
            if (len < 0) throw nb::python_error();
            if (len <= j) continue;
            cell_o = nb::borrow(row)[nb::int_(j)];
        }
        PyObject* cell = cell_o.ptr();
        if (cell == Py_None) continue;
        if (!PyUnicode_Check(cell) || !PyUnicode_IS_COMPACT_ASCII(cell)) {
            kind.other();
            break;
        }
        if (!kind.add(PyCells::look(cell).ascii)) break;
    }
    return kind.result();
}

// The archive's word of column c (int, dec or text), the kind of a column without cells.
Word archive_word(nb::handle coltypes, nb::handle c) {
    nb::object t = item(coltypes, c);
    return PyUnicode_Check(t.ptr()) ? ar::archive_word(utf8_of(t)) : Word::TEXT;
}

// The words of the columns `cols` from what the reader knows of their cells (`_column_traits`: the
// archive's record of them, or one scan of its own, kept for its later calls), by number_kind's
// rule; false when the reader offers none.
bool traits_words(nb::handle reader, nb::handle coltypes, const std::vector<nb::object>& cols, std::vector<Word>& out) {
    if (!nb::hasattr(reader, "_column_traits")) return false;
    nb::object traits = reader.attr("_column_traits")();
    out.assign(cols.size(), Word::TEXT);
    for (size_t k = 0; k < cols.size(); ++k) {
        nb::object t = item(traits, cols[k]);
        auto flag = [&](const char* n) { return truthy(t[nb::str(n)]); };
        bool any = flag("any");
        out[k] = any ? ar::traits_word(true, flag("ints"), flag("exact"), Word::TEXT) : archive_word(coltypes, cols[k]);
    }
    return true;
}

// The words of the columns `cols` (indexes) from all of their cells: the reader's traits, else
// the cells read whole by one scan of those columns without predicates.
std::vector<Word> archive_words(nb::handle reader, nb::handle coltypes, const std::vector<nb::object>& cols) {
    std::vector<Word> out(cols.size(), Word::TEXT);
    if (traits_words(reader, coltypes, cols, out)) return out;
    nb::list numeric;  // distinct number columns, in order
    std::vector<Py_ssize_t> at(cols.size(), -1);
    for (size_t k = 0; k < cols.size(); ++k) {
        out[k] = archive_word(coltypes, cols[k]);
        Py_ssize_t pos = -1;
        for (size_t i = 0; i < nb::len(numeric) && pos < 0; ++i)
            if (nb::object(numeric[i]).equal(cols[k])) pos = Py_ssize_t(i);
        if (pos < 0) {
            pos = Py_ssize_t(nb::len(numeric));
            numeric.append(cols[k]);
        }
        at[k] = pos;
    }
    if (!nb::len(numeric)) return out;
    nb::object res = reader.attr("scan")(nb::none(), numeric);
    nb::object rows = res[nb::int_(0)];
    for (size_t k = 0; k < cols.size(); ++k)
        if (at[k] >= 0) out[k] = number_kind(rows, at[k], out[k]);
    return out;
}

// An archive opened by the module's reader class: the reader, its column count and types, and
// the names its columns go by (the caller's, else c0, c1, ...).
struct Opened {
    nb::object reader, coltypes, eff;
    Py_ssize_t n;
    Opened(nb::handle path, nb::handle names) : reader(mod_attr("QH7Reader")(path)) {
        nb::object schema = reader.attr("schema");
        n = column_count(schema);
        coltypes = schema[nb::str("coltypes")];
        eff = effective_names(names, n);
    }
};

nb::tuple read_qh7(nb::object path, nb::object columns, nb::object where, nb::object names, nb::object types) {
    auto [reader, coltypes, eff, n] = Opened(path, names);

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
        // bounds typed here, where the columns have the names the caller knows them by
        nb::object numeric = nb::getattr(reader, "_numeric", nb::none());
        if (!numeric.is_none())
            preds = qh7py::qpred::typed_predicates(
                preds, [&](nb::handle key) { return truthy(numeric(key)); }, false, [&](nb::handle key) {
                    // a mistake names the column as the archive does when the caller gave no names
                    nb::object label_names = eff;
                    if ((names.is_none() || !truthy(names)) && nb::hasattr(reader, "column_names")) {
                        nb::object own = reader.attr("column_names")();
                        if (!own.is_none() && truthy(own)) label_names = own;
                    }
                    return qh7py::qpred::column_label(label_names, key, key);
                });
    }

    nb::object rows, stats;
    // The module's own reader hands its cells over as they are: no text object is made of each
    // (they would hold several times the table at once).
    nb::object cells;
    if (nb::hasattr(reader, "_scan_cells")) {
        nb::object r = reader.attr("_scan_cells")(preds, proj);
        if (!r.is_none()) {
            cells = r[0];
            stats = r[1];
        }
    }
    if (!cells.is_valid()) {
        nb::object res = reader.attr("scan")(preds, proj);
        {
            PyObject* pair = PySequence_Fast(res.ptr(), "scan must return (rows, stats)");
            if (!pair) throw nb::python_error();
            nb::object po = nb::steal(pair);
            // the interpreter's words for an unpacking of anything but a pair
            if (Py_ssize_t got = PySequence_Fast_GET_SIZE(pair); got < 2)
                raise_from(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
            else if (got > 2)
                raise_from(PyExc_ValueError, "too many values to unpack (expected 2)");
            rows = nb::borrow(PySequence_Fast_GET_ITEM(pair, 0));
            stats = nb::borrow(PySequence_Fast_GET_ITEM(pair, 1));
        }
    }

    nb::list out;
    if (proj.is_none()) {
        for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::int_(i));
    } else {
        out = nb::borrow<nb::list>(proj);
    }
    const Py_ssize_t m = Py_ssize_t(nb::len(out));
    std::vector<nb::object> col_names;
    std::vector<Word> words;
    std::vector<nb::object> typed;  // columns the archive types, by output position
    std::vector<Py_ssize_t> typed_at;
    for (Py_ssize_t j = 0; j < m; ++j) {
        nb::object c = out[size_t(j)];
        nb::object name = item(eff, c);
        Word w = Word::TEXT;
        nb::object over = nb::none();
        if (!types.is_none()) over = types.attr("get")(name);
        if (!over.is_none() && truthy(over)) {
            w = PyUnicode_Check(over.ptr()) ? ar::override_word(utf8_of(over)) : Word::TEXT;
        } else {
            typed.push_back(c);
            typed_at.push_back(j);
        }
        col_names.push_back(name);
        words.push_back(w);
    }
    if (!typed.empty()) {
        // A column's type comes from the archive, never from the rows a predicate kept: without
        // predicates the rows are the whole column (their positions are the output's own).
        std::vector<Word> aw;
        const bool recorded = traits_words(reader, coltypes, typed, aw);
        if (!recorded && cells.is_valid()) {
            // typed from the cells themselves: as the rows `scan` gives
            rows = reader.attr("_cells_rows")(cells);
            cells = nb::object();
        }
        if (recorded) {
        } else if (preds.is_none()) {
            for (size_t k = 0; k < typed.size(); ++k) {
                aw.push_back(number_kind(rows, typed_at[k], archive_word(coltypes, typed[k])));
            }
        } else {
            aw = archive_words(reader, coltypes, typed);
        }
        for (size_t k = 0; k < typed.size(); ++k) words[size_t(typed_at[k])] = aw[k];
    }
    std::vector<char> by_cells(words.size(), 0);  // typed from the cells, not by `types=`
    for (Py_ssize_t j : typed_at) by_cells[size_t(j)] = 1;
    reader = nb::object();
    std::vector<ar::Column> built;
    bool done = false;
    if (cells.is_valid()) {
        void* p = PyCapsule_GetPointer(cells.ptr(), qh7::reader::SCAN_CELLS_CAPSULE);
        if (!p) throw nb::python_error();
        auto& sc = *static_cast<qh7::reader::ScanCells*>(p);
        ar::check_width(sc.matched, sc.rows.width, size_t(m));
        const long workers = decode_workers();
        {
            nb::gil_scoped_release rel;
            built = ar::build_from_scan(sc, words, by_cells, workers, slow_cell);
        }
        cells = nb::object();  // the cells go before the arrays are handed to Arrow
        done = true;
    }
    if (!done) {
        RowTable rt(rows, true);
        if (rt.ok) {
            ar::check_width(rt.rows(), size_t(rt.width), size_t(m));
            built = ar::fresh_columns(words, rt.rows());
            done = ar::build_row_major<PyCells>(rt.items, words, by_cells, built);
        }
    }
    if (!done) {
        RowTable rt(rows, false);
        ar::check_width(rt.rows(), size_t(rt.width), size_t(m));
        built = ar::fresh_columns(words, rt.rows());
        for (Py_ssize_t j = 0; j < m; ++j)
            ar::build_column<PyCells>(rt.items, size_t(j), words[size_t(j)], by_cells[size_t(j)], built[size_t(j)]);
    }
    nb::dict cols;
    for (Py_ssize_t j = 0; j < m; ++j) cols[col_names[size_t(j)]] = to_arrow_array(built[size_t(j)]);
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
    auto [reader, coltypes, eff, n] = Opened(path, names);
    // the types read_qh7 gives these columns without overrides, decided from the archive
    std::vector<nb::object> all;
    for (Py_ssize_t i = 0; i < n; ++i) all.push_back(nb::int_(i));
    std::vector<Word> words = archive_words(reader, coltypes, all);
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object idx = nb::int_(i);
        nb::object t = item(coltypes, idx);
        Word w = words[size_t(i)];
        const char* duck = ar::duckdb_type(w);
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
    const char* usage = "usage: python -m qh7_duckdb <file.qh7> [SQL]";
    qh7py::check_plain_args(nb::steal(PySequence_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX)), "qh7_duckdb", usage);
    if (nb::len(args) < 2) {
        print(usage);
        return 2;
    }
    nb::object duckdb = nb::module_::import_("duckdb");
    nb::object path = args[1];
    nb::object listing = mod_attr("schema_of")(path);
    print("schema: " + qh7py::json::dumps_utf8(listing, qh7::json::Format::indented(0), JSON_DEPTH));
    nb::object con = duckdb.attr("connect")(":memory:");
    mod_attr("attach_qh7")(con, "t", path);
    nb::object sql = nb::len(args) > 2 ? nb::object(args[2]) : nb::object(nb::str("SELECT count(*) FROM t"));
    nb::object rows = con.attr("execute")(sql).attr("fetchall")();
    print(qh7py::repr(rows));
    return 0;
}

}  // namespace

QH7_MODULE(qh7_duckdb, m) {
    g_module = m.ptr();
    install(m);
    qh7py::json::install();
    qh7py::put_own_directory_first(m);
    nb::module_::import_("pyarrow");
    m.attr("QH7Reader") = nb::module_::import_("qh7reader").attr("QH7Reader");

    nb::class_<Qh7DuckdbColumn>(m, "Qh7DuckdbColumn")
        .def("__arrow_c_array__", &Qh7DuckdbColumn::capsules, nb::arg("requested_schema").none() = nb::none());

    m.def("_resolve", &resolve, nb::arg("col").none(), nb::arg("names"));
    auto opt = [](const char* name) { return nb::arg(name).none() = nb::none(); };  // none unless given
    m.def("read_qh7", &read_qh7, nb::arg("path"), opt("columns"), opt("where"), opt("names"), opt("types"));
    m.def("attach_qh7", &attach_qh7, nb::arg("con"), nb::arg("name"), nb::arg("path"), opt("columns"), opt("where"),
          opt("names"), opt("types"));
    m.def("schema_of", &schema_of, nb::arg("path"), nb::arg("names").none() = nb::none());
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
    qh7py::def_entry(m, "qh7_duckdb");
}
