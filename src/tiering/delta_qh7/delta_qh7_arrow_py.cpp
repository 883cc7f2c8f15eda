// Bindings of delta_qh7, the Arrow and Delta library side: the table's log as the library reads
// it, the proof that an archive holds a data file's rows (the reads that its INT96 check in
// delta_qh7.cpp makes), the statistics and the Parquet writing of a rebuilt data file, and the
// sidecars that type an archive's rows as the bridge loads them, with the table's schema that
// one is made again from (delta_qh7_rehydrate.cpp).
#include <nanobind/nanobind.h>
#include <Python.h>
#include <unistd.h>
#include <cerrno>
#include <unordered_set>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/tmpwrite.hpp"
#include "delta_qh7.hpp"
#include "delta_qh7_py.hpp"
#include "py/arrow_plain.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"

namespace dqpy {
namespace dq = qh7::delta;
using namespace qh7py;
using qh7py::ops::imp;
using qh7py::ops::truthy;
using qh7py::ops::equal;

namespace {

// The INT96 check's reads of data file f (pyarrow) and of its archive's table `got`; `want`,
// the file's plain read, takes the columns read at another unit.
struct PyInt96Reads : dq::Int96Reads {
    nb::handle f, got;
    nb::object& want;
    nb::object pq = imp("pyarrow.parquet"), pa = imp("pyarrow"), pc = imp("pyarrow.compute"), wide;
    PyInt96Reads(nb::handle file, nb::object& w, nb::handle g) : f(file), got(g), want(w) {}
    nb::object read_at(const std::string& name, const std::string& unit) {
        nb::list cols;
        cols.append(utf8_str(name));
        return pq.attr("read_table")(f, nb::arg("columns") = cols,
                                     nb::arg("coerce_int96_timestamp_unit") = utf8_str(unit)).attr("column")(0);
    }
    nb::object index(nb::handle table, const std::string& name) {
        return table.attr("schema").attr("get_field_index")(utf8_str(name));
    }
    std::vector<Column> columns() override {
        nb::object meta = pq.attr("ParquetFile")(f).attr("schema");
        std::vector<Column> out;
        for (size_t i = 0; i < nb::len(meta); ++i) {
            nb::object col = meta.attr("column")(i);
            if (utf8_of(col.attr("physical_type")) != "INT96") continue;
            out.push_back({utf8_of(col.attr("name")), utf8_of(col.attr("path")),
                           nb::cast<int64_t>(col.attr("max_repetition_level"))});
        }
        return out;
    }
    bool nested_holds(const std::string& root) override {
        if (!wide.is_valid()) wide = pq.attr("read_table")(f, nb::arg("coerce_int96_timestamp_unit") = "ms");
        nb::object w = wide.attr("column")(utf8_str(root));
        nb::object plain = want.attr("column")(utf8_str(root)).attr("cast")(w.attr("type"), nb::arg("safe") = false);
        return truthy(plain.attr("equals")(w));
    }
    bool in_both(const std::string& name) override {
        return nb::cast<int64_t>(index(want, name)) >= 0 && nb::cast<int64_t>(index(got, name)) >= 0;
    }
    std::optional<std::pair<int64_t, int64_t>> ms_range(const std::string& name) override {
        nb::object mm = pc.attr("min_max")(read_at(name, "ms").attr("cast")(pa.attr("int64")()));
        nb::object mn = mm["min"].attr("as_py")(), mx = mm["max"].attr("as_py")();
        if (mn.is_none()) return std::nullopt;
        return std::pair(nb::cast<int64_t>(mn), nb::cast<int64_t>(mx));
    }
    nb::object archive_type(const std::string& name) {
        return got.attr("schema").attr("field")(index(got, name)).attr("type");
    }
    std::string archive_unit(const std::string& name) override {
        nb::object type = archive_type(name);
        return truthy(pa.attr("types").attr("is_timestamp")(type)) ? utf8_of(type.attr("unit")) : "";
    }
    bool whole_at(const std::string& name, int64_t per) override {
        nb::object ns = want.attr("column")(index(want, name)).attr("cast")(pa.attr("int64")());
        nb::object whole = pc.attr("multiply")(pc.attr("divide")(ns, per), per);
        nb::object all = pc.attr("all")(pc.attr("equal")(whole, ns)).attr("as_py")();  // None: no value
        return all.is_none() || truthy(all);
    }
    void take_at(const std::string& name, const std::string& unit) override {
        nb::object type = archive_type(name), wi = index(want, name);
        nb::object values = read_at(name, unit).attr("cast")(type);
        want = want.attr("set_column")(wi, want.attr("schema").attr("field")(wi).attr("with_type")(type), values);
    }
};

bool int96_fits(nb::handle f, nb::object& want, nb::handle got) {
    PyInt96Reads reads(f, want, got);
    return dq::int96_fit(reads);
}

// Whether two tables have one schema and, column by column, the same values as the bridge
// compares them (floating-point values bit for bit, every NaN one value).
bool same_tables(nb::handle bridge, nb::handle got, nb::handle want) {
    if (!truthy(got.attr("schema").attr("equals")(want.attr("schema"), nb::arg("check_metadata") = false))) return false;
    nb::object same = bridge.attr("_same_values");
    for (int64_t i = 0, n = nb::cast<int64_t>(want.attr("num_columns")); i < n; ++i)
        if (!truthy(same(got.attr("column")(i), want.attr("column")(i)))) return false;
    return true;
}

}  // namespace

// The digest of data file f when the archive `out` holds its rows exactly (same count, same
// values), else None.
nb::object proven_digest(nb::handle f, nb::handle out) {
    nb::object bridge = imp("parquet_bridge");
    nb::object got = bridge.attr("from_qh7")(out, nb::arg("as_table") = true);
    // The source as the bridge reads it (INT96 instants at a unit that holds them), with view
    // columns under their plain types (same values), as the archive holds them.
    nb::object want = qh7py::plain_view_types(bridge.attr("_read_table")(f));
    bool ok = equal(got.attr("num_rows"), want.attr("num_rows")) && int96_fits(f, want, got) &&
              same_tables(bridge, got, want);
    got = nb::object();
    want = nb::object();
    return ok ? nb::object(mod_attr("_sha256_file")(f)) : nb::none();
}

// Writes the table as a Parquet file at `target` through a temporary name beside it, so the
// data file's path only ever holds a whole file.
void write_parquet(nb::handle table, nb::handle target) {
    qh7::io::TempFile tmp(path_of(target));
    int fd = ::dup(tmp.fd());
    if (fd < 0) throw qh7::OSError(errno, tmp.path());
    nb::object fobj;
    try {
        fobj = imp("io").attr("open")(fd, "wb");  // the file object owns its descriptor
    } catch (...) {
        ::close(fd);
        throw;
    }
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

// The statistics of a rebuilt data file for its "add" action, as JSON text (see dq::stats_json).
std::string stats_json(nb::handle table) {
    nb::object pa = imp("pyarrow"), pc = imp("pyarrow.compute");
    nb::object types = pa.attr("types");
    auto is = [&](const char* test, nb::handle t) { return truthy(types.attr(test)(t)); };
    auto as_int = [&](nb::handle v, const char* type) {
        return nb::cast<int64_t>(v.attr("cast")(pa.attr(type)()).attr("as_py")());
    };
    auto as_str = [](nb::handle v) { return utf8_of(qh7py::ops::str_of(v.attr("as_py")())); };
    int64_t rows = nb::cast<int64_t>(table.attr("num_rows"));
    nb::object schema = table.attr("schema");
    std::vector<dq::ColumnStats> cols;
    for (size_t i = 0; i < nb::len(schema); ++i) {
        nb::object field = schema.attr("field")(i);
        nb::object t = field.attr("type");
        dq::ColumnStats& c = cols.emplace_back();
        c.name = utf8_of(field.attr("name"));
        if (is("is_nested", t)) {
            c.kind = dq::ColumnStats::Nested;
            continue;
        }
        nb::object col = table.attr("column")(i);
        c.nulls = nb::cast<int64_t>(col.attr("null_count"));
        if (c.nulls >= rows) continue;
        nb::object mm = pc.attr("min_max")(col);
        nb::object lo = mm["min"], hi = mm["max"];
        if (is("is_integer", t) || is("is_decimal", t)) {
            c.kind = is("is_integer", t) ? dq::ColumnStats::Integer : dq::ColumnStats::Decimal;
            c.lo = as_str(lo);
            c.hi = as_str(hi);
        } else if (is("is_floating", t)) {
            c.kind = dq::ColumnStats::Floating;
            c.flo = nb::cast<double>(lo.attr("cast")(pa.attr("float64")()).attr("as_py")());
            c.fhi = nb::cast<double>(hi.attr("cast")(pa.attr("float64")()).attr("as_py")());
        } else if (is("is_string", t) || is("is_large_string", t)) {
            c.kind = dq::ColumnStats::Text;
            c.lo = utf8_of(lo.attr("as_py")());
            c.hi = utf8_of(hi.attr("as_py")());
        } else if (is("is_date32", t)) {
            c.kind = dq::ColumnStats::Date;
            c.ilo = as_int(lo, "int32");
            c.ihi = as_int(hi, "int32");
        } else if (is("is_timestamp", t) && !t.attr("tz").is_none()) {
            c.kind = dq::ColumnStats::ZonedTime;
            c.unit = utf8_of(t.attr("unit"));
            c.ilo = as_int(lo, "int64");
            c.ihi = as_int(hi, "int64");
        }
    }
    return dq::stats_json(rows, cols);
}

// A partition value as the log writes it: text, or null.
nb::object partition_text(nb::handle v) {
    if (v.is_none() || PyUnicode_Check(v.ptr())) return nb::borrow(v);
    if (PyBool_Check(v.ptr())) return nb::str(v.ptr() == Py_True ? "true" : "false");
    return qh7py::ops::str_of(v);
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

bool sidecar_serves(nb::handle archive) {
    try {
        return usable_sidecar(imp("parquet_bridge").attr("load_schema")(archive));
    } catch (nb::python_error& e) {
        // JSONDecodeError and UnicodeDecodeError are value errors
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        return false;
    }
}

dq::TableSchema table_schema(nb::handle dt) {
    nb::object schema = imp("pyarrow").attr("schema")(dt.attr("schema")().attr("to_arrow")());
    nb::object partition = dt.attr("metadata")().attr("partition_columns");
    dq::TableSchema out;
    for (nb::handle f : nb::iter(schema))
        out.columns.emplace_back(utf8_of(f.attr("name")), utf8_of(qh7py::ops::str_of(f.attr("type"))));
    for (nb::handle p : nb::iter(partition)) out.partition_by.push_back(utf8_of(qh7py::ops::str_of(p)));
    return out;
}

// The rows of an archive as its sidecar types them. A sidecar that does not fit them (other
// columns than the rows hold, a type their cells do not read as) is named with its archive.
nb::object rows_of(nb::handle archive) {
    try {
        return imp("parquet_bridge").attr("from_qh7")(archive, nb::arg("as_table") = true);
    } catch (nb::python_error& e) {
        if (!e.matches(imp("pyarrow").attr("ArrowInvalid"))) throw;
        raise(PyExc_RuntimeError, fs_str(dq::sidecar_misfit(path_of(archive), utf8_of(nb::str(e.value())))));
    }
}

// The log paths (decoded) of the table's active files, as the Delta library reads it now.
std::unordered_set<std::string> active_stored(nb::handle lib, nb::handle root) {
    nb::object dt = lib.attr("DeltaTable")(root);
    nb::object adds = imp("pyarrow").attr("table")(dt.attr("get_add_actions")(nb::arg("flatten") = false));
    std::unordered_set<std::string> out;
    for (nb::handle p : nb::iter(adds.attr("column")("path").attr("to_pylist")())) out.insert(dq::percent_decode(utf8_of(p)));
    return out;
}

}  // namespace dqpy
