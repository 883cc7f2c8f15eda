// Bindings of parquet_bridge: Parquet and ORC files to queryable archives with a schema sidecar,
// archives back to their CSV or to a typed Arrow table, sidecar reading, and the command line.
//
// `qh7.compress`, `qh7.decompress` and this module's own `_read_table`, `load_schema` and
// `_type_from_str`, `to_qh7`, `from_qh7` are looked up at call time, so a caller can replace them.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"
#include "parquet_bridge.hpp"
#include "py/arrow_plain.hpp"
#include "py/frontdoor.hpp"
#include "py/kit.hpp"

namespace nb = nanobind;
using namespace qh7py;

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter

const char* const USAGE =
    "\n"
    "parquet_bridge -- re-encode a Parquet or ORC file as a QH-7 container of domain qcolumnar,\n"
    "smaller than Parquet with zstd, queryable and value-exact; and restore it again.\n"
    "\n"
    "Honest contract -- VALUE-exact, not byte-exact-Parquet:\n"
    "  The archive restores a deterministic CSV rendering of the table byte for byte, not the\n"
    "  Parquet bytes (their page compression and footer are not reproduced). The Arrow schema\n"
    "  stored beside it brings the column types back; floating-point columns pass through their\n"
    "  exact text.\n"
    "\n"
    "CLI:\n"
    "    python -m parquet_bridge to   table.parquet  table.qh7\n"
    "    python -m parquet_bridge from table.qh7      table.csv      # value-exact CSV\n";

nb::object mod_attr(const char* name) {
    PyObject* v = PyObject_GetAttrString(g_module, name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object imp(const char* name) { return nb::module_::import_(name); }

bool truthy(nb::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

nb::str fspath(nb::handle p) {
    PyObject* fs = PyOS_FSPath(p.ptr());
    if (!fs) throw nb::python_error();
    nb::object o = nb::steal(fs);
    if (PyBytes_Check(fs)) return nb::borrow<nb::str>(imp("os").attr("fsdecode")(o));
    return nb::borrow<nb::str>(o);
}

nb::str str_of(nb::handle o) {
    PyObject* r = PyObject_Str(o.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str concat(nb::handle a, const char* b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), nb::str(b).ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

int64_t file_size(nb::handle path) {
    nb::object st = imp("os").attr("stat")(path);
    return nb::cast<int64_t>(st.attr("st_size"));
}

// A work file (common/workfile.hpp) beside the archive `beside` for its rows in plain text, named
// for it: a run killed meanwhile leaves it where the next run in that folder removes it. In the
// system's temporary folder when that folder takes no new file. The caller removes it.
nb::str work_beside(nb::handle beside, const char* ending) {
    nb::object osp = imp("os.path");
    std::string at = path_of(osp.attr("abspath")(beside));
    std::string end = "." + path_of(osp.attr("basename")(beside)) + ending;
    if (end.size() > qh7::io::WORK_ENDING_ROOM) end = end.substr(end.size() - qh7::io::WORK_ENDING_ROOM);
    std::string tmpdir = path_of(imp("tempfile").attr("gettempdir")());
    qh7::io::WorkPath w;
    try {
        w = qh7::io::WorkPath::create(qh7::io::folder_of(at), end);
    } catch (const qh7::OSError&) {
        w = qh7::io::WorkPath::create(tmpdir, end);
    }
    return nb::borrow<nb::str>(imp("os").attr("fsdecode")(nb::bytes(w.release().c_str())));
}

// Removes the file when the guarded section ends, however it ends; a failure to remove is
// ignored.
struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// ---------------------------------------------------------------- reading

nb::object read_table(nb::object path) {
    nb::object pq = imp("pyarrow.parquet");
    nb::object orc = imp("pyarrow.orc");
    nb::object ext = imp("os").attr("path").attr("splitext")(fspath(path))[1].attr("lower")();
    if (ext.equal(nb::str(".orc"))) return orc.attr("read_table")(path);
    return pq.attr("read_table")(path);
}

nb::object type_from_str(nb::object s) {
    if (!PyUnicode_Check(s.ptr())) return nb::none();
    nb::object pa = imp("pyarrow");
    std::string t = utf8_of(s);
    static const char* const plain[][2] = {
        {"int8", "int8"},       {"int16", "int16"},   {"int32", "int32"},     {"int64", "int64"},
        {"uint8", "uint8"},     {"uint16", "uint16"}, {"uint32", "uint32"},   {"uint64", "uint64"},
        {"float", "float32"},   {"double", "float64"}, {"halffloat", "float16"}, {"string", "string"},
        {"large_string", "large_string"}, {"bool", "bool_"}, {"date32[day]", "date32"}, {"date64[ms]", "date64"},
    };
    for (auto& p : plain)
        if (t == p[0]) return pa.attr(p[1])();
    if (t.size() >= 11 && t.starts_with("timestamp[") && t.ends_with("]")) {
        nb::str inner = nb::borrow<nb::str>(s[nb::slice(nb::int_(10), nb::int_(-1), nb::none())]);
        nb::object unit = inner.attr("split")(",", 1)[0].attr("strip")();
        for (const char* u : {"s", "ms", "us", "ns"})
            if (unit.equal(nb::str(u))) return pa.attr("timestamp")(u);
    }
    // "decimal128(10, 2)" / "decimal256(40, 5)": read back as the same decimal, so that values
    // compare as the numbers they are.
    for (const char* d : {"decimal128(", "decimal256("}) {
        std::string_view p(d);
        if (t.size() > p.size() + 1 && t.starts_with(p) && t.ends_with(")")) {
            std::string inner = t.substr(p.size(), t.size() - p.size() - 1);
            int prec = 0, scale = 0;
            char tail = 0;
            if (std::sscanf(inner.c_str(), "%d , %d%c", &prec, &scale, &tail) == 2 && prec > 0)
                return pa.attr(d[7] == '1' ? "decimal128" : "decimal256")(prec, scale);
        }
    }
    return nb::none();
}

// The type a restored column is read as: the sidecar's type; a timestamp whose text carries a
// zone keeps that zone, because its written text has an offset that a type without zone refuses.
nb::object restore_type(nb::handle text, nb::object t) {
    nb::object pa = imp("pyarrow");
    if (!truthy(pa.attr("types").attr("is_timestamp")(t))) return t;
    nb::str s = nb::borrow<nb::str>(text);
    nb::object parts = s[nb::slice(nb::int_(10), nb::int_(-1), nb::none())].attr("split")(",", 1);
    if (nb::len(parts) < 2) return t;
    nb::object zone = parts[1].attr("strip")();
    if (!truthy(zone.attr("startswith")("tz="))) return t;
    zone = zone[nb::slice(nb::int_(3), nb::none(), nb::none())].attr("strip")();
    if (!truthy(zone)) return t;
    try {
        return pa.attr("timestamp")(t.attr("unit"), nb::arg("tz") = zone);
    } catch (nb::python_error&) {
        return t;
    }
}

nb::object load_schema(nb::object qh7_path) {
    nb::str sp = concat(fspath(qh7_path), ".schema.json");
    if (!truthy(imp("os").attr("path").attr("exists")(sp))) return nb::none();
    nb::object f = imp("builtins").attr("open")(sp, "r", nb::arg("encoding") = "utf-8");
    nb::object text;
    try {
        text = f.attr("read")(1048576);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return imp("json").attr("loads")(text);
}

// ---------------------------------------------------------------- to_qh7

nb::dict to_qh7(nb::object src, nb::object out, nb::object row_group, nb::object cluster_by) {
    imp("pyarrow");
    nb::object csv = imp("pyarrow.csv");
    if (out.is_none()) out = concat(imp("os").attr("path").attr("splitext")(fspath(src))[0], ".qh7");
    nb::str out_s = fspath(out);
    nb::object table = qh7py::plain_view_types(mod_attr("_read_table")(src));
    const bool clustered = !cluster_by.is_none() && truthy(cluster_by);
    nb::list cluster;
    if (clustered) {
        for (nb::handle c : cluster_by) cluster.append(c);
        nb::object names = table.attr("column_names");
        nb::list missing;
        for (nb::handle c : cluster) {
            int in = PySequence_Contains(names.ptr(), c.ptr());
            if (in < 0) throw nb::python_error();
            if (!in) missing.append(c);
        }
        if (nb::len(missing) > 0)
            raise_from(PyExc_ValueError, "cluster_by columns not in table: " + qh7py::repr(missing));
        nb::list keys;
        for (nb::handle c : cluster) keys.append(nb::make_tuple(c, "ascending"));
        table = table.attr("sort_by")(keys);
    }

    {
        // The rows in plain text, beside the archive they become.
        nb::str tmp = work_beside(out, ".parqcsv");
        RemoveAtEnd guard{path_of(tmp)};
        csv.attr("write_csv")(table, tmp, csv.attr("WriteOptions")(nb::arg("include_header") = false));
        imp("qh7").attr("compress")("qcolumnar", tmp, out, nb::arg("preset") = 9, nb::arg("row_group") = row_group,
                                    nb::arg("quote_aware") = true, nb::arg("keep_queryable") = true);
    }

    nb::str schema_path = concat(out_s, ".schema.json");
    nb::list cols;
    for (nb::handle f : table.attr("schema")) {
        nb::dict e;
        e["name"] = f.attr("name");
        e["type"] = str_of(f.attr("type"));
        cols.append(e);
    }
    nb::dict side;
    side["columns"] = cols;
    side["rows"] = table.attr("num_rows");
    side["header"] = false;
    side["cluster_by"] = clustered ? nb::object(cluster) : nb::none();
    std::string text = utf8_of(imp("json").attr("dumps")(side));
    qh7::io::write_atomic(path_of(schema_path), text);

    int64_t src_bytes = file_size(src), qh7_bytes = file_size(out);
    nb::dict r;
    r["rows"] = table.attr("num_rows");
    r["cols"] = table.attr("num_columns");
    r["source_bytes"] = src_bytes;
    r["qh7"] = qh7_bytes;
    if (qh7_bytes) r["ratio"] = double(src_bytes) / double(qh7_bytes);
    else r["ratio"] = 0;
    r["out"] = out;
    r["schema_path"] = schema_path;
    return r;
}

// ---------------------------------------------------------------- from_qh7

nb::object from_qh7(nb::object qh7_path, nb::object out, bool as_table) {
    RemoveAtEnd guard;
    if (out.is_none() && as_table) {
        // The decoded rows beside the archive.
        out = work_beside(fspath(qh7_path), ".qh7csv");
        guard.path = path_of(out);
    } else if (out.is_none()) {
        out = concat(fspath(qh7_path), ".csv");
    }
    imp("qh7").attr("decompress")(qh7_path, out);
    if (!as_table) return out;

    nb::object pa = imp("pyarrow");
    nb::object csv = imp("pyarrow.csv");
    nb::object sch = mod_attr("load_schema")(qh7_path);
    nb::object ro = nb::none(), po = nb::none(), co = nb::none();
    nb::object names = nb::none();
    nb::dict tmap;       // the types the columns are read as
    nb::list halves;     // 16-bit float columns: read as 64-bit floats, then narrowed
    if (!sch.is_none() && truthy(sch)) {
        nb::object header = sch.attr("get")("header");
        if (header.ptr() == Py_False) {
            nb::list l;
            for (nb::handle c : nb::object(sch[nb::str("columns")])) l.append(c[nb::str("name")]);
            names = l;
            ro = csv.attr("ReadOptions")(nb::arg("column_names") = names);
        }
        for (nb::handle c : nb::object(sch[nb::str("columns")])) {
            nb::object text = c[nb::str("type")];
            nb::object t = mod_attr("_type_from_str")(text);
            if (t.is_none()) continue;
            nb::object name = c[nb::str("name")];
            if (PyUnicode_Check(text.ptr())) t = restore_type(text, t);
            if (t.equal(pa.attr("float16")())) {
                halves.append(name);
                t = pa.attr("float64")();
            }
            tmap[name] = t;
        }
        // The writer renders a null as an unquoted empty field (a one-column null row as an empty
        // line) and quotes every string: exactly those fields are nulls, and no line is skipped.
        nb::list nulls;
        nulls.append(nb::str(""));
        nb::dict kw;
        if (nb::len(tmap) > 0) kw["column_types"] = tmap;
        kw["strings_can_be_null"] = true;
        kw["quoted_strings_can_be_null"] = false;
        kw["null_values"] = nulls;
        co = csv.attr("ConvertOptions")(**kw);
        po = csv.attr("ParseOptions")(nb::arg("ignore_empty_lines") = false, nb::arg("newlines_in_values") = true);
    }
    nb::object table;
    if (!names.is_none() && file_size(out) == 0) {
        // A table without rows writes no line at all, which the CSV reader refuses: the columns
        // are made empty with their recorded types (no type: nothing to infer from, null).
        nb::list arrays;
        for (nb::handle n : names) {
            nb::object t = tmap.contains(n) ? nb::object(tmap[n]) : pa.attr("null")();
            arrays.append(pa.attr("array")(nb::list(), nb::arg("type") = t));
        }
        table = pa.attr("Table").attr("from_arrays")(arrays, nb::arg("names") = names);
    } else {
        table = csv.attr("read_csv")(out, nb::arg("read_options") = ro, nb::arg("parse_options") = po,
                                     nb::arg("convert_options") = co);
    }
    for (nb::handle n : halves) {
        nb::object i = table.attr("schema").attr("get_field_index")(n);
        if (nb::cast<int64_t>(i) < 0) continue;
        table = table.attr("set_column")(i, table.attr("schema").attr("field")(i).attr("with_type")(pa.attr("float16")()),
                                         table.attr("column")(i).attr("cast")(pa.attr("float16")()));
    }
    return table;
}

// ---------------------------------------------------------------- command line

int main_py(nb::object argv) {
    if (argv.is_none()) argv = imp("sys").attr("argv");
    std::vector<std::string> args;
    for (nb::handle a : argv) args.push_back(utf8_of(str_of(a)));
    nb::list words;
    for (size_t i = 1; i < args.size(); ++i) words.append(utf8_str(args[i]));
    const char* usage =
        "usage: python -m parquet_bridge to table.parquet [table.qh7] [--cluster-by a,b] | from table.qh7 [table.csv]";
    qh7py::check_plain_args(words, "parquet_bridge", usage, {"--cluster-by"}, USAGE);
    if (args.size() < 3) {
        print(USAGE);
        return 2;
    }
    const std::string cmd = args[1], src = args[2];
    qh7::pqb::Args a = qh7::pqb::take_cluster_by(args);
    nb::object out = a.rest.size() > 3 ? nb::object(utf8_str(a.rest[3])) : nb::none();
    nb::object cluster = nb::none();
    if (a.cluster) {
        nb::list l;
        for (auto& n : *a.cluster) l.append(utf8_str(n));
        cluster = l;
    }
    {
        // (the outputs named by default included: `to t.qh7` would write t.qh7)
        nb::object target = out;
        if (target.is_none() && cmd == "to")
            target = concat(imp("os").attr("path").attr("splitext")(utf8_str(src))[0], ".qh7");
        else if (target.is_none()) target = utf8_str(src + ".csv");
        qh7py::refuse_same_file("parquet_bridge", utf8_str(src), target);
    }
    if (cmd == "to") {
        // A Parquet or ORC file: a folder would read as a table of no rows.
        struct stat st{};
        if (::stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, utf8_str(src).ptr());
            throw nb::python_error();
        }
        nb::object info = mod_attr("to_qh7")(utf8_str(src), out, nb::arg("cluster_by") = cluster);
        double ratio = PyFloat_AsDouble(nb::object(info["ratio"]).ptr());
        if (ratio == -1.0 && PyErr_Occurred()) throw nb::python_error();
        print(qh7::pqb::to_line(src, utf8_of(str_of(nb::object(info["out"]))), nb::cast<int64_t>(info["rows"]),
                                nb::cast<int64_t>(info["cols"]), nb::cast<int64_t>(info["source_bytes"]),
                                nb::cast<int64_t>(info["qh7"]), ratio));
        return 0;
    }
    if (cmd == "from") {
        nb::object path = mod_attr("from_qh7")(utf8_str(src), out);
        print(src + " -> " + utf8_of(str_of(path)) + " (value-exact table CSV)");
        return 0;
    }
    print(USAGE);
    return 2;
}

}  // namespace

QH7_MODULE(parquet_bridge, m) {
    g_module = m.ptr();
    install(m);
    m.attr("__doc__") = USAGE;
    imp("qh7");
    m.def("_read_table", &read_table, nb::arg("path"));
    m.def("_type_from_str", &type_from_str, nb::arg("s").none());
    m.def("load_schema", &load_schema, nb::arg("qh7_path"));
    m.def("to_qh7", &to_qh7, nb::arg("src"), nb::arg("out").none() = nb::none(),
          nb::arg("row_group").none() = nb::none(), nb::arg("cluster_by").none() = nb::none());
    m.def("from_qh7", &from_qh7, nb::arg("qh7_path"), nb::arg("out").none() = nb::none(),
          nb::arg("as_table") = false);
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
    qh7py::def_entry(m, "parquet_bridge");
}
