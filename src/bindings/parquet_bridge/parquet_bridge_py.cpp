// Bindings of parquet_bridge: Parquet and ORC files to queryable archives with a schema sidecar,
// archives back to their CSV or to a typed Arrow table, sidecar reading, and the command line.
//
// `qh7.compress`, `qh7.decompress` and this module's own `_read_table`, `load_schema` and
// `_type_from_str`, `to_qh7`, `from_qh7` are looked up at call time, so a caller can replace them.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <sys/stat.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "parquet_bridge.hpp"
#include "py/arrow_plain.hpp"
#include "py/damage_messages.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace pqb = qh7::pqb;

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter
constexpr size_t JSON_DEPTH = 1000;

using qh7py::ops::imp;
using qh7py::ops::truthy;
using qh7py::ops::str_of;
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }

// os.fsdecode(os.fspath(p)): a path as the text the interpreter names it by.
nb::object fspath(nb::handle p) {
    nb::object fs = nb::steal(PyOS_FSPath(p.ptr()));
    if (!fs.is_valid()) throw nb::python_error();
    if (PyBytes_Check(fs.ptr())) return fs_str(std::string_view(PyBytes_AS_STRING(fs.ptr()), size_t(PyBytes_GET_SIZE(fs.ptr()))));
    return fs;
}

// The path without its extension, by the interpreter's rule (os.path.splitext), plus `tail`.
nb::object root_plus(nb::handle path, const char* tail) { return fs_str(pqb::split_ext(path_of(path)).first + tail); }

nb::object concat(nb::handle a, const char* b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), nb::str(b).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

int64_t file_size(nb::handle path) { return qh7::io::file_size(path_of(path)); }

// A work file beside the archive `beside` for its rows in plain text (see pqb::work_beside).
nb::object work_beside(nb::handle beside, const char* ending) {
    return fs_str(pqb::work_beside(path_of(beside), ending, [] { return qh7py::temp_dir(); }));
}

using pqb::RemoveAtEnd;

// ---------------------------------------------------------------- types

nb::object pa_mod() { return imp("pyarrow"); }
nb::object pc_mod() { return imp("pyarrow.compute"); }

bool is_a(const char* test, nb::handle t) { return truthy(pa_mod().attr("types").attr(test)(t)); }

bool arrow_error(nb::python_error& e) { return e.matches(pa_mod().attr("ArrowException").ptr()); }

int64_t to_i64(nb::handle o) { return nb::cast<int64_t>(o); }

// The table with column i replaced by `values` of type `t`; its field keeps name and nullability.
nb::object set_typed(nb::handle table, nb::handle i, nb::handle t, nb::handle values) {
    return table.attr("set_column")(i, table.attr("schema").attr("field")(i).attr("with_type")(t), values);
}

// An Arrow type as pyarrow's tests tell it.
class PyType final : public pqb::TypeProbe {
public:
    explicit PyType(nb::object t) : t_(std::move(t)) {}
    std::string text() override { return utf8_of(str_of(t_)); }
    bool extension() override {
        int ext = PyObject_IsInstance(t_.ptr(), pa_mod().attr("ExtensionType").ptr());
        if (ext < 0) throw nb::python_error();
        return ext != 0;
    }
    bool is(const char* test) override { return is_a(test, t_); }
    std::unique_ptr<pqb::TypeProbe> value_type() override { return std::make_unique<PyType>(t_.attr("value_type")); }
    std::string unit() override { return utf8_of(t_.attr("unit")); }
    bool zoned() override { return !t_.attr("tz").is_none(); }

private:
    nb::object t_;
};

pqb::TypeInfo describe(nb::handle t) {
    PyType probe{nb::borrow(t)};
    return pqb::describe(probe);
}

// The integer type a date, time or instant is stored as.
nb::object storage_of(const pqb::TypeInfo& t) { return pa_mod().attr(pqb::narrow_storage(t) ? "int32" : "int64")(); }

// min and max of an integer column (none when it holds no value).
std::optional<pqb::Range> min_max(nb::handle col) {
    nb::object mm = pc_mod().attr("min_max")(col);
    nb::object lo = mm["min"].attr("as_py")(), hi = mm["max"].attr("as_py")();
    if (lo.is_none()) return std::nullopt;
    return pqb::Range{to_i64(lo), to_i64(hi)};
}

// Whether every value of the integer column is a multiple of `step` (true when it holds none).
bool all_multiples(nb::handle col, int64_t step) {
    nb::object pc = pc_mod();
    nb::object whole = pc.attr("multiply")(pc.attr("divide")(col, step), step);
    nb::object all = pc.attr("all")(pc.attr("equal")(whole, col)).attr("as_py")();
    return all.is_none() || truthy(all);
}

// ---------------------------------------------------------------- reading

// The number of Parquet leaf columns a top-level field of type t spans.
int64_t leaves_of(nb::handle t) {
    int64_t n = to_i64(t.attr("num_fields"));
    if (n == 0) return 1;
    int64_t sum = 0;
    for (int64_t j = 0; j < n; ++j) sum += leaves_of(t.attr("field")(j).attr("type"));
    return sum;
}

// The reads and casts of the exact INT96 reading, on the file read at milliseconds.
class PyInt96 final : public pqb::Int96Reads {
public:
    PyInt96(nb::handle path, nb::object table)
        : table(std::move(table)),
          file_(imp("pyarrow.parquet").attr("ParquetFile")(path, nb::arg("coerce_int96_timestamp_unit") = "ms")),
          meta_(file_.attr("schema")), int64_(pa_mod().attr("int64")()) {}
    nb::object table;

    std::vector<pqb::ParquetLeaf> leaves() override {
        std::vector<pqb::ParquetLeaf> out;
        for (size_t i = 0; i < nb::len(meta_); ++i) {
            nb::object col = meta_.attr("column")(i);
            pqb::ParquetLeaf l;
            l.physical = utf8_of(col.attr("physical_type"));
            if (l.physical == "INT96") {  // (only those are looked at)
                l.path = utf8_of(col.attr("path"));
                nb::object name = col.attr("name");
                l.name = utf8_of(name);
                l.label = qh7py::repr(name);
                l.max_repetition = to_i64(col.attr("max_repetition_level"));
            }
            out.push_back(std::move(l));
        }
        return out;
    }
    std::vector<int64_t> field_leaves() override {
        std::vector<int64_t> out;
        nb::object fields = file_.attr("schema_arrow");
        for (int64_t f = 0, n = to_i64(fields.attr("__len__")()); f < n; ++f)
            out.push_back(leaves_of(fields.attr("field")(f).attr("type")));
        return out;
    }
    int64_t columns() override { return to_i64(table.attr("num_columns")); }
    std::string column_name(int64_t f) override { return utf8_of(table.attr("schema").attr("field")(f).attr("name")); }
    std::optional<pqb::Range> read_ms(int64_t leaf) override {
        nb::list at;
        at.append(leaf);
        ms_ = file_.attr("reader").attr("read_all")(nb::arg("column_indices") = at).attr("column")(0).attr("cast")(int64_);
        return min_max(ms_);
    }
    pqb::Range sub_ms(int64_t f) override {
        nb::object pc = pc_mod();
        nb::object ns = table.attr("column")(f).attr("cast")(int64_);
        sub_ = pc.attr("subtract")(ns, pc.attr("multiply")(ms_, 1000000));
        auto r = min_max(sub_);
        return r ? *r : pqb::Range{0, 0};
    }
    bool sub_whole_us() override { return all_multiples(sub_, 1000); }
    void set_us(int64_t f) override {
        nb::object pc = pc_mod();
        put(f, pc.attr("add")(pc.attr("multiply")(ms_, 1000), pc.attr("divide")(sub_, 1000)), "us");
    }
    void set_ms(int64_t f) override { put(f, ms_, "ms"); }

private:
    void put(int64_t f, nb::handle values, const char* unit) {
        nb::object type = pa_mod().attr("timestamp")(unit);
        table = set_typed(table, nb::int_(f), type, values.attr("cast")(type));
    }
    nb::object file_, meta_, int64_, ms_, sub_;
};

nb::object read_table(nb::object path) {
    if (pqb::lower_ascii(pqb::split_ext(path_of(fspath(path))).second) == ".orc") return imp("pyarrow.orc").attr("read_table")(path);
    nb::object table = imp("pyarrow.parquet").attr("read_table")(path);
    PyInt96 reads(path, std::move(table));
    pqb::exact_int96(reads);
    return reads.table;
}

nb::object type_from_str(nb::object s) {
    if (!PyUnicode_Check(s.ptr())) return nb::none();
    auto spec = pqb::parse_type(utf8_of(s));
    if (!spec) return nb::none();
    nb::object pa = pa_mod();
    const std::string& f = spec->factory;
    if (f == "dictionary" || f == "dictionary?") {
        nb::object values = mod_attr("_type_from_str")(utf8_str(spec->values));
        nb::object indices = mod_attr("_type_from_str")(utf8_str(spec->indices));
        if (f == "dictionary" && !values.is_none() && !indices.is_none() && is_a("is_integer", indices))
            return pa.attr("dictionary")(indices, values, nb::arg("ordered") = spec->ordered);
        return nb::none();
    }
    if (spec->width >= 0) return pa.attr("binary")(spec->width);
    if (spec->precision > 0) return pa.attr(f.c_str())(spec->precision, spec->scale);
    if (!spec->unit.empty()) return pa.attr(f.c_str())(utf8_str(spec->unit));
    return pa.attr(f.c_str())();
}

// The type a restored column is read as: the sidecar's type; a timestamp whose text carries a
// zone keeps that zone, because its written text has an offset that a type without zone refuses.
nb::object restore_type(nb::handle text, nb::object t) {
    if (!is_a("is_timestamp", t)) return t;
    auto zone = pqb::timestamp_zone(utf8_of(text));
    if (!zone) return t;
    try {
        return pa_mod().attr("timestamp")(t.attr("unit"), nb::arg("tz") = utf8_str(*zone));
    } catch (nb::python_error&) {
        return t;
    }
}

nb::object load_schema(nb::object qh7_path) {
    nb::object sp = concat(fspath(qh7_path), ".schema.json");
    struct stat st{};
    if (::stat(path_of(sp).c_str(), &st) != 0) return nb::none();
    nb::object f = imp("builtins").attr("open")(sp, "r", nb::arg("encoding") = "utf-8");
    nb::object text;
    try {
        text = f.attr("read")(1048576);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return qh7py::json::loads(text, JSON_DEPTH);
}

// The type the CSV reader is asked for (see pqb::read_as).
nb::object readable(nb::object t, bool integer_text) {
    pqb::TypeInfo i = describe(t);
    nb::object pa = pa_mod();
    switch (pqb::read_as(i, integer_text)) {
    case pqb::ReadAs::SELF: return t;
    case pqb::ReadAs::VALUE: return t.attr("value_type");
    case pqb::ReadAs::FLOAT64: return pa.attr("float64")();
    case pqb::ReadAs::STRING: return pa.attr("string")();
    case pqb::ReadAs::INT32: return pa.attr("int32")();
    case pqb::ReadAs::INT64: return pa.attr("int64")();
    }
    return t;
}

// ---------------------------------------------------------------- the one typing rule

// A column of text cells read without a sidecar takes the type the system gives every such
// column: int64 where every cell but the NULL ones is an integer within 64 bits in a number's
// form (so "03795" is text), else float64 where every one is a number that float64 holds as
// written, else text.
nb::object inferred_type(nb::handle col) {
    std::vector<std::unique_ptr<View>> held;  // the buffers, while the chunks are read
    std::vector<pqb::TextChunk> chunks;
    for (nb::handle chunk : col.attr("chunks")) {
        nb::object bufs = chunk.attr("buffers")();
        const char* at[3];  // validity, offsets, bytes (no buffer: none)
        for (int k = 0; k < 3; ++k) {
            nb::object b = bufs[k];
            held.push_back(b.is_none() ? nullptr : std::make_unique<View>(b));
            at[k] = held.back() ? held.back()->sv().data() : nullptr;
        }
        chunks.push_back({reinterpret_cast<const uint8_t*>(at[0]), reinterpret_cast<const int32_t*>(at[1]), at[2],
                          to_i64(chunk.attr("offset")), to_i64(chunk.attr("__len__")())});
    }
    switch (pqb::infer_text(chunks)) {
    case pqb::Inferred::INT64: return pa_mod().attr("int64")();
    case pqb::Inferred::FLOAT64: return pa_mod().attr("float64")();
    case pqb::Inferred::TEXT: break;
    }
    return nb::none();
}

// The table with its text column i cast to the type the one typing rule gives it, if any.
nb::object infer_column(nb::object table, nb::handle i) {
    nb::object col = table.attr("column")(i);
    nb::object t = inferred_type(col);
    return t.is_none() ? table : set_typed(table, i, t, col.attr("cast")(t));
}

// ---------------------------------------------------------------- reading an archive's CSV back

// The writer renders a null as an unquoted empty field (a one-column null row as an empty line)
// and quotes every string: exactly those fields are nulls, and no line is skipped.
nb::object csv_convert(nb::handle types) {
    nb::object csv = imp("pyarrow.csv");
    nb::list nulls;
    nulls.append(nb::str(""));
    nb::dict kw;
    if (!types.is_none() && nb::len(types) > 0) kw["column_types"] = types;
    kw["strings_can_be_null"] = true;
    kw["quoted_strings_can_be_null"] = false;
    kw["null_values"] = nulls;
    return csv.attr("ConvertOptions")(**kw);
}

nb::object csv_parse() {
    return imp("pyarrow.csv").attr("ParseOptions")(nb::arg("ignore_empty_lines") = false,
                                                 nb::arg("newlines_in_values") = true);
}

// The table that the CSV text at `csv_path` holds, read as the sidecar `sch` says (none: no
// sidecar). With a sidecar every column takes its recorded type (read as a type the reader
// converts text to, then cast), its integer text form where one is recorded, and not null where
// that is recorded; a recorded type this reader does not know gives way to the one typing rule.
// Without one the first line gives the names and the one typing rule the types.
nb::object read_back(nb::object csv_path, nb::object sch) {
    nb::object pa = pa_mod();
    nb::object csv = imp("pyarrow.csv");
    if (sch.is_none() || !truthy(sch)) {
        nb::object reader = csv.attr("open_csv")(csv_path, nb::arg("parse_options") = csv_parse());
        nb::object names = reader.attr("schema").attr("names");
        reader.attr("close")();
        nb::dict text;
        for (nb::handle n : names) text[n] = pa.attr("string")();
        nb::object table = csv.attr("read_csv")(csv_path, nb::arg("parse_options") = csv_parse(),
                                                nb::arg("convert_options") = csv_convert(text));
        for (int64_t i = 0, n = to_i64(table.attr("num_columns")); i < n; ++i) table = infer_column(table, nb::int_(i));
        return table;
    }
    nb::object ro = nb::none();
    nb::object names = nb::none();
    nb::dict tmap;   // the types the columns are read as
    nb::dict want;   // the types they end as, where those differ
    nb::list nonnull;
    nb::object header = sch.attr("get")("header");
    if (header.ptr() == Py_False) {
        nb::list l;
        for (nb::handle c : nb::object(sch[nb::str("columns")])) l.append(c[nb::str("name")]);
        names = l;
        ro = csv.attr("ReadOptions")(nb::arg("column_names") = names);
    }
    nb::dict untyped;  // columns whose recorded type is none this reader knows: the typing rule's
    for (nb::handle c : nb::object(sch[nb::str("columns")])) {
        nb::object text = c[nb::str("type")];
        nb::object t = mod_attr("_type_from_str")(text);
        if (t.is_none()) {
            if (header.ptr() == Py_False) untyped[c[nb::str("name")]] = pa.attr("string")();
            continue;
        }
        nb::object name = c[nb::str("name")];
        if (untyped.contains(name)) PyDict_DelItem(untyped.ptr(), name.ptr());
        if (PyUnicode_Check(text.ptr())) t = restore_type(text, t);
        nb::object form = c.attr("get")("text");
        nb::object r = readable(t, PyUnicode_Check(form.ptr()) && utf8_of(form) == "integer");
        tmap[name] = r;
        if (!r.equal(t)) want[name] = t;
        else if (want.contains(name)) PyDict_DelItem(want.ptr(), name.ptr());
        if (c.attr("get")("nullable").ptr() == Py_False) nonnull.append(name);
    }
    for (auto [n, t] : untyped) tmap[n] = t;
    nb::object table;
    if (!names.is_none() && file_size(csv_path) == 0) {
        // A table without rows writes no line at all, which the CSV reader refuses: the columns
        // are made empty with their recorded types (no type: nothing to infer from, null).
        nb::list arrays;
        for (nb::handle n : names) {
            nb::object t = tmap.contains(n) && !untyped.contains(n) ? nb::object(tmap[n]) : pa.attr("null")();
            arrays.append(pa.attr("array")(nb::list(), nb::arg("type") = t));
        }
        table = pa.attr("Table").attr("from_arrays")(arrays, nb::arg("names") = names);
    } else {
        table = csv.attr("read_csv")(csv_path, nb::arg("read_options") = ro, nb::arg("parse_options") = csv_parse(),
                                     nb::arg("convert_options") = csv_convert(tmap));
    }
    for (auto item : untyped) {
        nb::object i = table.attr("schema").attr("get_field_index")(item.first);
        if (to_i64(i) >= 0) table = infer_column(table, i);
    }
    for (auto [n, t] : want) {
        nb::object i = table.attr("schema").attr("get_field_index")(n);
        if (to_i64(i) < 0) continue;
        nb::object col = table.attr("column")(i);
        if (is_a("is_dictionary", t)) col = col.attr("dictionary_encode")();
        if (!col.attr("type").equal(t)) col = col.attr("cast")(t);
        table = set_typed(table, i, t, col);
    }
    if (nb::len(nonnull) > 0) {
        nb::list fields;
        for (nb::handle f : table.attr("schema")) {
            int in = PySequence_Contains(nonnull.ptr(), f.attr("name").ptr());
            if (in < 0) throw nb::python_error();
            fields.append(in ? f.attr("with_nullable")(false) : nb::borrow(f));
        }
        table = table.attr("cast")(pa.attr("schema")(fields));
    }
    return table;
}

// Whether two columns hold the same values of the same type: floating-point values bit for bit
// (so -0.0 is not 0.0) with every NaN one value, dictionaries by the values they stand for.
bool same_values(nb::object a, nb::object b) {
    nb::object pa = pa_mod(), pc = pc_mod();
    nb::object t = a.attr("type");
    if (!t.equal(b.attr("type")) || !a.attr("__len__")().equal(b.attr("__len__")())) return false;
    if (is_a("is_dictionary", t)) {
        nb::object v = t.attr("value_type");
        return same_values(a.attr("cast")(v), b.attr("cast")(v));
    }
    if (is_a("is_floating", t)) {
        const char* bits = is_a("is_float64", t) ? "int64" : "int32";
        if (is_a("is_float16", t)) {
            a = a.attr("cast")(pa.attr("float32")());
            b = b.attr("cast")(pa.attr("float32")());
        }
        nb::object na = pc.attr("is_nan")(a), nb_ = pc.attr("is_nan")(b);
        if (!truthy(na.attr("equals")(nb_))) return false;
        nb::object zero = pa.attr("scalar")(0, nb::arg("type") = a.attr("type"));
        a = pc.attr("if_else")(na, zero, a).attr("combine_chunks")().attr("view")(pa.attr(bits)());
        b = pc.attr("if_else")(nb_, zero, b).attr("combine_chunks")().attr("view")(pa.attr(bits)());
    }
    return truthy(a.attr("equals")(b));
}

// ---------------------------------------------------------------- to_qh7

// The source table's columns as the checks before writing look at them.
class PyColumns final : public pqb::SourceColumns {
public:
    explicit PyColumns(const nb::object& table) : table_(table) {}  // the table as it is when asked
    int64_t count() override { return to_i64(table_.attr("num_columns")); }
    pqb::FieldInfo field(int64_t i) override {
        nb::object f = table_.attr("schema").attr("field")(i);
        nb::object name = f.attr("name");
        return {utf8_of(name), qh7py::repr(name), describe(f.attr("type")), truthy(f.attr("nullable"))};
    }
    bool binary_is_utf8(int64_t i) override {
        nb::object pa = pa_mod();
        nb::object t = table_.attr("schema").attr("field")(i).attr("type");
        nb::object vt = is_a("is_dictionary", t) ? nb::object(t.attr("value_type")) : nb::borrow(t);
        try {
            nb::object c = table_.attr("column")(i);
            if (!vt.is(t)) c = c.attr("cast")(vt);
            if (is_a("is_fixed_size_binary", vt)) c = c.attr("cast")(pa.attr("binary")());
            c.attr("cast")(pa.attr("string")());
        } catch (nb::python_error& e) {
            if (!e.matches(pa.attr("ArrowInvalid").ptr())) throw;
            return false;
        }
        return true;
    }
    std::optional<pqb::Range> storage_range(int64_t i) override {
        nb::object t = table_.attr("schema").attr("field")(i).attr("type");
        storage_ = table_.attr("column")(i).attr("cast")(storage_of(describe(t)));
        return min_max(storage_);
    }
    bool storage_multiples(int64_t, int64_t step) override { return all_multiples(storage_, step); }

private:
    const nb::object& table_;
    nb::object storage_;
};

nb::dict to_qh7(nb::object src, nb::object out, nb::object row_group, nb::object cluster_by) {
    nb::object csv = imp("pyarrow.csv");
    if (out.is_none()) out = root_plus(fspath(src), ".qh7");
    nb::object out_s = fspath(out);
    nb::object table = qh7py::plain_view_types(mod_attr("_read_table")(src));
    std::optional<std::vector<std::string>> cluster;
    if (!cluster_by.is_none() && truthy(cluster_by)) {
        cluster.emplace();
        for (nb::handle c : nb::list(cluster_by)) cluster->push_back(utf8_of(c));
    }
    PyColumns source(table);
    nb::object written = table, back;  // the table as its CSV text is written, and as read back
    pqb::WriteCalls calls;
    calls.names = [&] {
        std::vector<std::string> names;
        for (nb::handle n : table.attr("column_names")) names.push_back(utf8_of(n));
        return names;
    };
    calls.sort_by = [&](const std::vector<std::string>& by) {
        nb::list keys;
        for (const std::string& c : by) keys.append(nb::make_tuple(utf8_str(c), "ascending"));
        written = table = table.attr("sort_by")(keys);
    };
    calls.rows = [&] { return to_i64(table.attr("num_rows")); };
    calls.integer_text = [&](int64_t i) {
        nb::object st = storage_of(describe(table.attr("schema").attr("field")(i).attr("type")));
        written = set_typed(written, nb::int_(i), st, table.attr("column")(i).attr("cast")(st));
    };
    calls.write_csv = [&](const std::string& tmp) {
        csv.attr("write_csv")(written, fs_str(tmp), csv.attr("WriteOptions")(nb::arg("include_header") = false));
        written = nb::object();
    };
    calls.read_back = [&](const std::string& tmp, const std::string& side) -> int64_t {
        try {
            back = read_back(fs_str(tmp), qh7py::json::loads(utf8_str(side), JSON_DEPTH));
        } catch (nb::python_error& e) {
            if (!arrow_error(e)) throw;
            int64_t at = pqb::csv_error_column(utf8_of(str_of(e.value())));
            if (at < 0 || at >= to_i64(table.attr("num_columns"))) throw;
            return at;
        }
        return -1;
    };
    calls.back_size = [&] { return std::pair{to_i64(back.attr("num_columns")), to_i64(back.attr("num_rows"))}; };
    calls.same_column = [&](int64_t i) {
        nb::object f = table.attr("schema").attr("field")(i), g = back.attr("schema").attr("field")(i);
        return g.attr("name").equal(f.attr("name")) && g.attr("type").equal(f.attr("type")) &&
               truthy(g.attr("nullable")) == truthy(f.attr("nullable")) &&
               same_values(back.attr("column")(i), table.attr("column")(i));
    };
    calls.compress = [&](const std::string& tmp) {
        back = nb::object();
        imp("qh7").attr("compress")("qcolumnar", fs_str(tmp), out, nb::arg("preset") = 9,
                                    nb::arg("row_group") = row_group, nb::arg("quote_aware") = true,
                                    nb::arg("keep_queryable") = true);
    };
    calls.temp_dir = [] { return qh7py::temp_dir(); };
    pqb::write_archive(source, path_of(out_s), cluster, calls);

    nb::object schema_path = concat(out_s, ".schema.json");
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
    try {
        imp("qh7").attr("decompress")(qh7_path, out);
    } catch (nb::python_error& e) {
        // a file that holds no archive is said as qh7.decompress says it; a damaged one as
        // every door says it
        if (e.matches(imp("qh7").attr("QH7Error")) && utf8_of(str_of(e.value())).starts_with("not an QH-7 file")) throw;
        std::string w = qh7damage::words_of_current();
        if (w.empty()) throw;
        throw qh7::QH7Error(w);
    }
    if (!as_table) return out;
    return read_back(out, mod_attr("load_schema")(qh7_path));
}

// ---------------------------------------------------------------- command line

int main_py(nb::object argv) {
    if (argv.is_none()) argv = imp("sys").attr("argv");
    std::vector<std::string> args;
    for (nb::handle a : argv) args.push_back(utf8_of(str_of(a)));
    auto text_or_none = [](const std::optional<std::string>& s) { return s ? nb::object(utf8_str(*s)) : nb::none(); };
    pqb::CommandCalls calls;
    calls.check_words = [](const std::vector<std::string>& w) {
        nb::list words;
        for (const std::string& s : w) words.append(utf8_str(s));
        qh7py::check_plain_args(words, "parquet_bridge", pqb::USAGE_LINE, {"--cluster-by"}, pqb::USAGE);
    };
    calls.refuse_same_file = [](const std::string& src, const std::optional<std::string>& out,
                                const std::string& fallback) {
        qh7py::refuse_same_file("parquet_bridge", utf8_str(src), out ? nb::object(utf8_str(*out)) : fs_str(fallback));
    };
    calls.to_qh7 = [&](const std::string& src, const std::optional<std::string>& out,
                       const std::optional<std::vector<std::string>>& cluster_by) {
        nb::object cluster = nb::none();
        if (cluster_by) {
            nb::list l;
            for (auto& n : *cluster_by) l.append(utf8_str(n));
            cluster = l;
        }
        nb::object info = mod_attr("to_qh7")(utf8_str(src), text_or_none(out), nb::arg("cluster_by") = cluster);
        pqb::ToReport r;
        r.ratio = PyFloat_AsDouble(nb::object(info["ratio"]).ptr());
        if (r.ratio == -1.0 && PyErr_Occurred()) throw nb::python_error();
        r.out = utf8_of(str_of(nb::object(info["out"])));
        r.rows = nb::cast<int64_t>(info["rows"]);
        r.cols = nb::cast<int64_t>(info["cols"]);
        r.source_bytes = nb::cast<int64_t>(info["source_bytes"]);
        r.qh7_bytes = nb::cast<int64_t>(info["qh7"]);
        return r;
    };
    calls.from_qh7 = [&](const std::string& src, const std::optional<std::string>& out) {
        return utf8_of(str_of(mod_attr("from_qh7")(utf8_str(src), text_or_none(out))));
    };
    calls.print = [](const std::string& line) { print(line); };
    return pqb::run_command(args, calls);
}

}  // namespace

QH7_MODULE(parquet_bridge, m) {
    g_module = m.ptr();
    install(m);
    qh7py::json::install();
    m.attr("__doc__") = pqb::USAGE;
    imp("qh7");
    m.def("_read_table", &read_table, nb::arg("path"));
    m.def("_type_from_str", &type_from_str, nb::arg("s").none());
    m.def("_same_values", &same_values, nb::arg("a"), nb::arg("b"));
    m.def("load_schema", &load_schema, nb::arg("qh7_path"));
    m.def("to_qh7", &to_qh7, nb::arg("src"), nb::arg("out").none() = nb::none(),
          nb::arg("row_group").none() = nb::none(), nb::arg("cluster_by").none() = nb::none());
    m.def("from_qh7", &from_qh7, nb::arg("qh7_path"), nb::arg("out").none() = nb::none(),
          nb::arg("as_table") = false);
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
    qh7py::def_entry(m, "parquet_bridge");
}
