// Bindings of delta_qh7, the Arrow and Delta library side: the table's log as the library reads
// it, the proof that an archive holds a data file's rows
// (INT96 instants included), the statistics and the Parquet writing of a rebuilt data file, and
// the sidecars that type an archive's rows.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/tmpwrite.hpp"
#include "delta_qh7.hpp"
#include "delta_qh7_py.hpp"
#include "py/arrow_plain.hpp"
#include "py/json_py.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"

namespace dqpy {
namespace dq = qh7::delta;
namespace qp = qh7::paths;
using namespace qh7py;
using qh7py::ops::imp;
using qh7py::ops::truthy;
using qh7py::ops::equal;

namespace {
constexpr size_t JSON_DEPTH = dq::JSON_DEPTH;
nb::object mod_attr(const char* name) { return module_attr(name); }
}  // namespace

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

// Writes a sidecar in the form the Parquet bridge writes, durably (it outlives the run).
void write_sidecar(nb::handle path, nb::handle side) {
    std::string p = path_of(path), text = dumps(side, false);
    nb::gil_scoped_release nogil;
    qh7::io::write_atomic(p, text, true);
    qh7::io::fsync_dir_of(p);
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
