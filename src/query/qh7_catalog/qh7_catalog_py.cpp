// Bindings of qh7_catalog: QH7Catalog over a directory, a file-name pattern or a list of paths.
// File-name patterns go through the interpreter's glob (a cold path, once per catalog).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <optional>
#include <string>
#include "common/paths.hpp"
#include "py/binding_kit.hpp"
#include "qh7_catalog.hpp"
#include "query/qh7_rangereader/qh7_rangereader_ref_py.hpp"

namespace nb = nanobind;
using namespace qh7py;

namespace {

nb::object mod(const char* name) { return nb::module_::import_(name); }

// True only for a str equal to s; an object of any other type is false without being compared.
bool is_str(nb::handle o, const char* s) { return nb::isinstance<nb::str>(o) && o.equal(nb::str(s)); }
// Only a tuple or a list counts as a predicate's range or operator form; file_can_match passes
// over any other predicate.
bool is_seq(nb::handle o) { return PyTuple_Check(o.ptr()) || PyList_Check(o.ptr()); }

// For a str of at least two characters starting with '"', drops the first and last characters, so
// '"12"' gives '12'; anything else is returned as it is.
nb::object unquoted(nb::handle x) {
    if (nb::isinstance<nb::str>(x) && PyUnicode_GetLength(x.ptr()) >= 2 && PyUnicode_ReadChar(x.ptr(), 0) == '"') {
        PyObject* s = PyUnicode_Substring(x.ptr(), 1, PyUnicode_GetLength(x.ptr()) - 1);
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }
    return nb::borrow(x);
}

// The double of one predicate operand, or None.
nb::object num(nb::handle x0) {
    nb::object x = unquoted(x0);
    if (nb::isinstance<nb::str>(x)) {
        // A text that float() would not accept is no number: only its ValueError becomes None, and
        // any other error propagates.
        PyObject* f = PyFloat_FromString(x.ptr());
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
            return nb::none();
        }
        return nb::steal(f);
    }
    // bool passes PyLong_Check, so True reads as 1.0.
    if (PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr())) {
        PyObject* f = PyNumber_Float(x.ptr());
        if (!f) throw nb::python_error();  // an integer too large for a double
        return nb::steal(f);
    }
    return nb::none();
}

// The operand as the scan compares it with an integer column: integers (and integer texts)
// exactly, anything else as its double; the interpreter compares ints and floats exactly.
nb::object exact(nb::handle x0) {
    // An int is returned as itself, keeping its exact value beyond what a double can hold.
    if (PyLong_Check(x0.ptr())) return nb::borrow(x0);
    nb::object x = unquoted(x0);
    if (nb::isinstance<nb::str>(x)) {
        // Base 10 only: '1.5' fails here and falls through to num, which gives 1.5.
        PyObject* i = PyLong_FromUnicodeObject(x.ptr(), 10);
        if (i) return nb::steal(i);
        PyErr_Clear();
    }
    // num is handed the original operand and unquotes it again.
    return num(x0);
}

// A column of the file of entry `e`, as its range reader resolves the reference (none for a
// column the file does not have).
nb::object idx(nb::handle e, nb::handle col) {
    // The entry's names and ncols are handed over as callbacks, so they are read from the entry
    // only when column_ref calls them.
    return qh7rangereader_py::column_ref(col, [&] { return nb::object(e["names"]); }, [&] { return nb::object(e["ncols"]); });
}

// Decides from the entry's recorded bounds whether its file may hold a row matching every
// predicate in where. It gives false only when the file lacks a column, or when a range or '='
// value lies wholly outside that column's [min, max]. Any predicate it cannot judge leaves the
// file in.
bool file_can_match(nb::handle e, nb::handle where) {
    // None, or an empty mapping, means every file can match.
    if (where.is_none() || !nb::len(where)) return true;
    nb::object bounds = e["bounds"];
    nb::object coltypes = e["coltypes"];
    for (nb::handle kv : where.attr("items")()) {
        nb::object col = kv[0], pred = kv[1];
        nb::object i = idx(e, col);
        // A column the file lacks can satisfy no predicate on it, so the file cannot match.
        if (i.is_none()) return false;
        nb::object gb = bounds.attr("get")(i);
        bool dec = false, ints = false;
        // Outside the coltypes list no type is known, so dec and ints stay false and operands go
        // through exact.
        if (i >= nb::int_(0) && i < nb::int_(nb::len(coltypes))) {
            nb::object t = coltypes[i];
            // Type 2 (decimal) compares operands as doubles and type 1 (integer) exactly, the same
            // two codes zone_bounded treats as bounded.
            dec = is_int(t) && nb::cast<long>(t) == 2;
            ints = is_int(t) && nb::cast<long>(t) == 1;
        }
        auto value = [&](nb::handle x) { return dec ? num(x) : exact(x); };
        if (!is_seq(pred)) continue;
        Py_ssize_t n = nb::len(pred);
        // A pair whose first item is not '=' is a range (lo, hi); with bounds (5, 50) and range
        // (60, 90) the file is out, since 50 < 60.
        if (n == 2 && !is_str(pred[0], "=")) {
            // a text side compares as a text where the file's cells make the column text ("007"),
            // which no zone map orders: only an integer column's texts are surely its numbers
            auto text_side = [](nb::handle x) {
                nb::handle v = x;
                // A side given as a 2-tuple is judged by its second item.
                if (PyTuple_Check(x.ptr()) && PyTuple_GET_SIZE(x.ptr()) == 2) v = PyTuple_GET_ITEM(x.ptr(), 1);
                return PyUnicode_Check(v.ptr());
            };
            // Outside integer columns, a range with a text side is left unjudged and cannot
            // exclude the file.
            if (!ints && (text_side(pred[0]) || text_side(pred[1]))) continue;
            nb::object lo = value(pred[0]), hi = value(pred[1]);
            // A side without a number, or a column without bounds, leaves the file in.
            if (!gb.is_none() && !lo.is_none() && !hi.is_none() && (gb[1] < lo || gb[0] > hi))
                return false;
            continue;
        }
        // An empty tuple or list raises as indexing it would in the interpreter.
        if (!n) raise_from(PyExc_IndexError, "tuple index out of range");
        // ('=', v) excludes the file when v lies outside [min, max]; any other operator form is
        // passed over.
        if (is_str(pred[0], "=")) {
            if (n < 2) raise_from(PyExc_IndexError, "tuple index out of range");
            nb::object v = value(pred[1]);
            if (!gb.is_none() && !v.is_none() && (gb[1] < v || gb[0] > v)) return false;
        }
    }
    return true;
}

// A zone map's value as the catalog compares it: an int or a float; None is none.
std::optional<qh7::catalog::Zone> zone_of(nb::handle v) {
    // A float becomes a decimal Zone; anything else must be an int that fits i128, or a TypeError
    // is raised.
    if (v.is_none()) return std::nullopt;
    qh7::catalog::Zone z;
    if (PyFloat_Check(v.ptr())) {
        z.d = PyFloat_AS_DOUBLE(v.ptr());
        return z;
    }
    z.is_int = true;
    if (!is_int(v) || !int_to_i128(v, z.i)) raise_from(PyExc_TypeError, "a zone map's value is an int or a float");
    return z;
}
nb::object zone_obj(const qh7::catalog::Zone& z) { return z.is_int ? int_from_i128(z.i) : nb::float_(z.d); }

}  // namespace

// Holds one dict per archive kept, built once by __init__ and read by scan and schema.
struct QH7Catalog {
    nb::list entries;
};

// Collects the paths, opens each as a RangeReader, reads its metadata and zone-map bounds into an
// entry dict, and closes it again before moving on.
static void init_catalog(QH7Catalog* self, nb::handle files) {
    nb::list paths;
    bool listed = false;
    if (nb::isinstance<nb::str>(files)) {
        nb::object pattern = nb::borrow(files);
        const std::string given = utf8_of(files);
        // A path containing a NUL byte is not tested as a folder. A folder becomes its escaped
        // '*.qh7' pattern, so brackets or stars in its name match literally.
        if (given.find('\0') == std::string::npos && qh7::paths::is_dir(given))
            pattern = utf8_str(qh7::catalog::folder_pattern(given));
        // Matches are sorted, so the entries come in path order; a pattern that matches nothing
        // gives an empty catalog.
        nb::object found = mod("builtins").attr("sorted")(mod("glob").attr("glob")(pattern));
        for (nb::handle p : found) paths.append(p);
    } else {
        listed = true;
        // A list of paths is taken in its own order, unsorted.
        for (nb::handle p : files) paths.append(p);
    }
    nb::object RR = mod("qh7_rangereader").attr("RangeReader");
    nb::object NQ = mod("qh7reader").attr("NotQueryable");
    nb::list entries;
    for (nb::handle p : paths) {
        nb::object r;
        try {
            r = RR(p);
        } catch (nb::python_error& err) {
            // A file listed by name must not vanish from a table silently.
            if (!listed && err.matches(NQ)) continue;
            throw;
        }
        try {
            nb::object meta = r.attr("_meta");
            nb::object ents = r.attr("_entries");
            nb::object ncols = meta["ncols"], nrg = meta["nrg"];
            nb::list coltypes;
            for (nb::handle t : meta["coltypes"]) coltypes.append(t);
            qh7::catalog::ZoneMaps z;
            z.kind = nb::cast<std::string>(r.attr("kind"));
            z.ncols = nb::cast<uint64_t>(ncols);
            z.groups = nb::cast<uint64_t>(nrg);
            for (nb::handle t : coltypes) z.coltypes.push_back(is_int(t) ? nb::cast<int>(t) : -1);
            // Entries are laid out by row group and then column, with min and max at items 2 and
            // 3; with 3 columns, group 1 column 2 is entry 5. The lambdas capture locals by
            // reference and are called only inside file_bounds below.
            z.zone = [&](uint64_t g, uint64_t c) {
                nb::object ent = ents[nb::int_(g * z.ncols + c)];
                return qh7::catalog::ZoneMaps::Span{zone_of(ent[2]), zone_of(ent[3])};
            };
            nb::bytes verb;
            z.verbatim = [&]() -> std::optional<std::string_view> {
                nb::object streams = r.attr("_streams");
                if (PySequence_Contains(streams.ptr(), nb::str("verbatim").ptr()) != 1) return std::nullopt;
                // verb keeps a reference to the bytes, so the returned view stays valid until
                // file_bounds returns, as ZoneMaps requires.
                verb = nb::borrow<nb::bytes>(streams["verbatim"]);
                return std::string_view(verb.c_str(), verb.size());
            };
            // Every line was stored as fields exactly when n_struct equals nlines.
            z.all_structured = [&] { return meta["n_struct"].equal(meta["nlines"]); };
            nb::dict bounds;
            for (auto& [c, b] : qh7::catalog::file_bounds(z))
                bounds[nb::int_(c)] = nb::make_tuple(zone_obj(b.first), zone_obj(b.second));
            nb::dict e;
            e["path"] = p;
            e["kind"] = r.attr("kind");
            e["ncols"] = ncols;
            e["names"] = r.attr("column_names")();
            e["coltypes"] = coltypes;
            e["rows"] = meta["nlines"];
            e["bounds"] = bounds;
            e["size"] = r.attr("file_size");
            entries.append(e);
        } catch (...) {
            r.attr("close")();
            throw;
        }
        r.attr("close")();
    }
    // Placement new builds the object in the storage nanobind gives __init__, and only after every
    // file has been read.
    new (self) QH7Catalog{entries};
}

// Opens only the entries file_can_match keeps, scans each with the same where and select, and
// joins their rows in entry order. The stats sum the per-file bytes read and the per-file matches.
static nb::tuple scan(QH7Catalog& c, nb::handle where, nb::handle select) {
    nb::list rows;
    Py_ssize_t total = Py_ssize_t(nb::len(c.entries)), scanned = 0, skipped = 0;
    nb::object bytes = nb::int_(0), size = nb::int_(0), matched = nb::int_(0), outside = nb::int_(0);
    // total_size counts every file, skipped ones included, for comparison with file_bytes_read.
    for (nb::handle e : c.entries) size = size + e["size"];
    nb::object RR = mod("qh7_rangereader").attr("RangeReader");
    for (nb::handle e : c.entries) {
        if (!file_can_match(e, where)) {
            ++skipped;
            continue;
        }
        // A reader is opened again for each scan, since __init__ closed the one it read the
        // metadata from.
        nb::object r = RR(e["path"]);
        nb::object res;
        try {
            nb::kwargs kw;
            kw["where"] = where;
            kw["select"] = select;
            res = r.attr("scan")(**kw);
        } catch (...) {
            r.attr("close")();
            throw;
        }
        r.attr("close")();
        nb::object part = res[0], st = res[1];
        rows.attr("extend")(part);
        ++scanned;
        bytes = bytes + st["file_bytes_read"];
        matched = matched + st["matched"];
        // lines of a scanned table in none of its rows (JSON lines kept verbatim take part)
        if (e["kind"].equal(nb::str("qcolumnar"))) outside = outside + st.attr("get")("verbatim_lines", 0);
    }
    nb::dict st;
    st["files_total"] = nb::int_(total);
    st["files_scanned"] = nb::int_(scanned);
    st["files_skipped"] = nb::int_(skipped);
    st["file_bytes_read"] = bytes;
    st["total_size"] = size;
    st["matched"] = matched;
    st["verbatim_lines"] = outside;
    return nb::make_tuple(rows, st);
}

// Describes the catalog by its first entry's kind, column count and names, with rows summed over
// all entries; an empty catalog gives an empty dict.
static nb::dict schema(QH7Catalog& c) {
    nb::dict s;
    if (!nb::len(c.entries)) return s;
    nb::object first = c.entries[0];
    nb::object total = nb::int_(0);
    for (nb::handle e : c.entries) total = total + e["rows"];
    s["files"] = nb::int_(nb::len(c.entries));
    s["kind"] = first["kind"];
    s["columns"] = first["ncols"];
    s["names"] = first["names"];
    s["total_rows"] = total;
    return s;
}

QH7_MODULE(qh7_catalog, m) {
    install(m);
    m.attr("__doc__") =
        "Multi-file / partitioned scan with a zone-map catalog.\n\n"
        "    cat = QH7Catalog('data/daily')          # a directory, a pattern or a list of paths\n"
        "    rows, stats = cat.scan(where={'ts': (100, 200)}, select=['ts', 'price'])\n"
        "    # files whose recorded bounds cannot match are never opened\n";
    // Both modules are imported at load, so a missing one fails here and not at the first catalog.
    mod("qh7_rangereader");
    mod("qh7reader");
    m.def("_num", &num, nb::arg("x").none());
    // dynamic_attr lets instances take attributes beyond those defined here.
    nb::class_<QH7Catalog> cls(m, "QH7Catalog", nb::dynamic_attr());
    cls.def("__init__", &init_catalog, nb::arg("files"));
    cls.def_prop_ro("entries", [](QH7Catalog& c) { return c.entries; });
    cls.def("scan", &scan, nb::arg("where").none() = nb::none(), nb::arg("select").none() = nb::none());
    cls.def("schema", &schema);
    cls.def("_idx", [](QH7Catalog&, nb::handle e, nb::handle col) { return idx(e, col); }, nb::arg("e"),
            nb::arg("col").none());
    cls.def("_file_can_match", [](QH7Catalog&, nb::handle e, nb::handle where) { return file_can_match(e, where); },
            nb::arg("e"), nb::arg("where").none());
}
