// Bindings shared by the two JSON document modules (exact_json_v3 and exact_json_v2): the
// codec class, cdump and leaf_content, the self-check blob and command. V is 3 or 2; each
// module instantiates its own, so the bound type names differ.
#pragma once
#include <nanobind/nanobind.h>
#include <algorithm>
#include <climits>
#include <memory>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/pool.hpp"
#include "common/stream_blob.hpp"
#include "common/textfmt.hpp"
#include "common/utf8.hpp"
#include "common/xz.hpp"
#include "exact_json_v3.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "common/stop.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"

namespace qh7py::jsondoc {
namespace nb = nanobind;
namespace D = qh7::jsondoc;
namespace J = qh7::json;

template <int V>
struct JsonDocCodec {
    static constexpr const D::Config& cfg() { return V == 3 ? D::V3 : D::V2; }
    static constexpr const char* module() { return V == 3 ? "exact_json_v3" : "exact_json_v2"; }
    // The shredding state of the last encoding call, replaced whole at the end of each call.
    std::shared_ptr<D::Model> model = std::make_shared<D::Model>(cfg());
};

// ---------------------------------------------------------------- texts

template <int V>
nb::str text_str(std::string_view s) {
    if constexpr (V == 3) {
        return latin1_str(s);
    } else {
        PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr);
        if (!o) throw nb::python_error();
        return nb::steal<nb::str>(o);
    }
}

template <int V>
std::string text_of(nb::handle s) {
    if constexpr (V == 3) {
        return latin1_of(s);
    } else {
        if (!PyUnicode_Check(s.ptr())) {
            PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(s.ptr())->tp_name);
            throw nb::python_error();
        }
        Py_ssize_t n;
        const char* d = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
        if (!d) throw nb::python_error();
        return std::string(d, size_t(n));
    }
}

template <int V>
nb::str cdump(nb::handle v) {
    return qh7py::json::dumps(v, J::Format::compact(false), JsonDocCodec<V>::cfg().max_depth);
}

inline nb::object leaf_content(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0 || PyUnicode_READ_CHAR(text.ptr(), 0) != '"') return nb::borrow(text);
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    nb::object hold = nb::steal(b);
    std::string out;
    try {
        out = D::leaf_unescaped(std::string_view(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b))));
    } catch (const J::ParseError& e) {
        qh7py::json::raise_decode_error(e, text);
    }
    PyObject* o = PyUnicode_DecodeUTF8(out.data(), Py_ssize_t(out.size()), "surrogatepass");
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// ---------------------------------------------------------------- results

inline nb::dict streams_dict(const D::Streams& s) {
    nb::dict d;
    for (auto& [name, body] : s) d[name.c_str()] = to_bytes(body);
    return d;
}

template <int V>
nb::dict stats_dict(const D::Stats& st) {
    nb::dict d;
    d["lines"] = st.lines;
    d["structured"] = st.structured;
    d["verbatim"] = st.verbatim;
    d["columns"] = st.columns;
    d["keys"] = st.keys;
    if constexpr (V == 3) d["derived"] = st.derived;
    return d;
}

// lines[:max_lines] as a slice takes it: false when max_lines is None.
inline bool line_limit(nb::handle max_lines, long long& limit) {
    if (max_lines.is_none()) return false;
    PyObject* idx = PyNumber_Index(max_lines.ptr());
    if (!idx) {
        PyErr_Clear();
        raise_from(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    }
    int overflow = 0;
    limit = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (overflow) limit = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return true;
}

// ---------------------------------------------------------------- encode / decode

template <int V>
nb::tuple encode_lines(JsonDocCodec<V>& self, nb::handle lines, nb::handle trailing_nl) {
    bool tnl = PyObject_IsTrue(trailing_nl.ptr());
    // A tuple keeps every line alive while the GIL is released, whatever the caller's list does.
    nb::object seq = nb::steal(PySequence_Tuple(lines.ptr()));
    if (!seq.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    std::vector<std::string_view> views;
    views.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = PyTuple_GET_ITEM(seq.ptr(), i);
        if (PyUnicode_Check(o) && PyUnicode_KIND(o) == PyUnicode_1BYTE_KIND) {
            views[size_t(i)] = std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(o)),
                                                size_t(PyUnicode_GET_LENGTH(o)));
        } else {
            latin1_of(o);  // raises: not a str, or a character above U+00FF
        }
        // The streams join lines with line feeds: a line holding one could not come back.
        if (views[size_t(i)].find('\n') != std::string_view::npos)
            raise_from(PyExc_ValueError, "encode_lines: line " + std::to_string(i) + " holds a line feed");
    }
    auto model = std::make_shared<D::Model>(JsonDocCodec<V>::cfg());
    D::Streams out;
    D::Stats st;
    {
        nb::gil_scoped_release nogil;
        D::encode_lines(views, tnl, *model, out, st);
    }
    self.model = std::move(model);
    return nb::make_tuple(streams_dict(out), stats_dict<V>(st));
}

template <int V>
nb::tuple encode(JsonDocCodec<V>& self, nb::handle input_path, nb::handle max_lines) {
    std::string path = path_of(input_path);
    long long limit = 0;
    bool limited = line_limit(max_lines, limit);
    auto model = std::make_shared<D::Model>(JsonDocCodec<V>::cfg());
    std::string source;
    D::Streams out;
    D::Stats st;
    {
        nb::gil_scoped_release nogil;
        source = D::encode_file(path, limited ? std::optional<long long>(limit) : std::nullopt, V == 2, *model, out, st);
    }
    self.model = std::move(model);
    return nb::make_tuple(streams_dict(out), stats_dict<V>(st), to_bytes(source));
}

template <int V>
nb::bytes decode(JsonDocCodec<V>&, nb::handle streams) {
    uint64_t ceiling = max_decode_out(JsonDocCodec<V>::module());
    std::vector<nb::object> objs(8);
    std::vector<std::unique_ptr<View>> views;
    D::DecodeInput in{};
    for (size_t i = 0; i < 8; ++i) {
        if (V == 2 && i == 4) continue;  // no rules stream
        objs[i] = streams[nb::str(D::DECODE_NAMES[i])];
        views.push_back(std::make_unique<View>(objs[i]));
        in.s[i] = views.back()->sv();
    }
    std::string out;
    {
        nb::gil_scoped_release nogil;
        out = D::decode(in, JsonDocCodec<V>::cfg(), ceiling);
    }
    return to_bytes(out);
}

// ---------------------------------------------------------------- helpers on Python values

template <int V>
nb::int_ key_id(JsonDocCodec<V>& self, nb::handle k) {
    return nb::int_(self.model->key_id(text_of<V>(cdump<V>(k))));
}

template <int V>
nb::int_ col_id(JsonDocCodec<V>& self, nb::handle path) {
    return nb::int_(self.model->col_id(text_of<V>(path)));
}

inline nb::str derive(JsonDocCodec<3>& self, nb::handle rule_id, nb::handle source_ids) {
    Py_ssize_t r = PyNumber_AsSsize_t(rule_id.ptr(), PyExc_IndexError);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    if (r < 0 || size_t(r) >= D::rules().size()) raise_from(PyExc_IndexError, "list index out of range");
    std::vector<uint64_t> cols;
    for (nb::handle c : source_ids) {
        long long v = PyLong_AsLongLong(c.ptr());
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        cols.push_back(v < 0 ? UINT64_MAX : uint64_t(v));
    }
    if (cols.size() > D::rules()[size_t(r)].pieces.size()) raise_from(PyExc_IndexError, "list index out of range");
    return latin1_str(self.model->derive(size_t(r), cols));
}

// _emit(value, path, tape): the value's nodes appended to the bytearray `tape`; dicts are
// objects, lists arrays, anything else a leaf with its cdump text.
template <int V>
void emit(JsonDocCodec<V>& self, nb::handle value, nb::handle path, nb::handle tape) {
    D::Model& m = *self.model;
    const size_t ceiling = JsonDocCodec<V>::cfg().max_depth;
    std::string t;
    struct Frame {
        nb::object items;
        Py_ssize_t i, n;
        uint32_t path, item_path;
        bool dict;
    };
    std::vector<Frame> st;
    auto one = [&](nb::handle v, uint32_t p) {
        if (PyDict_Check(v.ptr()) || PyList_Check(v.ptr())) {
            if (st.size() >= ceiling) throw J::DepthError(ceiling);
            bool dict = PyDict_Check(v.ptr());
            nb::object items = dict ? nb::steal(PyMapping_Items(v.ptr())) : nb::borrow(v);
            if (!items.is_valid()) throw nb::python_error();
            Py_ssize_t n = PyList_GET_SIZE(items.ptr());
            t.push_back(char(dict ? D::T_OBJECT : D::T_ARRAY));
            qh7::put_varint(t, uint64_t(n));
            uint32_t ip = dict ? 0 : m.child_text(p, "*");
            st.push_back({std::move(items), 0, n, p, ip, dict});
        } else {
            m.leaf(p, text_of<V>(cdump<V>(v)), t);
        }
    };
    auto flush = [&]() {
        if (!t.empty()) tape.attr("extend")(to_bytes(t));
        t.clear();
    };
    try {
        one(value, m.intern_path(text_of<V>(path)));
        while (!st.empty()) {
            Frame& f = st.back();
            if (f.i >= f.n || f.i >= PyList_GET_SIZE(f.items.ptr())) {
                st.pop_back();
                continue;
            }
            nb::object item = nb::borrow(PyList_GET_ITEM(f.items.ptr(), f.i));
            ++f.i;
            if (f.dict) {
                if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
                    raise_from(PyExc_ValueError, "items must return 2-tuples");
                nb::handle k = PyTuple_GET_ITEM(item.ptr(), 0);
                qh7::put_varint(t, m.key_id(text_of<V>(cdump<V>(k))));
                if (!PyUnicode_Check(k.ptr())) {
                    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%s\") to str", Py_TYPE(k.ptr())->tp_name);
                    throw nb::python_error();
                }
                uint32_t cp = m.child_text(f.path, text_of<V>(k));
                one(nb::handle(PyTuple_GET_ITEM(item.ptr(), 1)), cp);
            } else {
                one(item, f.item_path);
            }
        }
    } catch (...) {
        flush();
        throw;
    }
    flush();
}

// ---------------------------------------------------------------- state views

template <int V>
nb::dict view_key_vocab(JsonDocCodec<V>& self) {
    nb::dict d;
    const auto& keys = self.model->key_list();
    for (size_t i = 0; i < keys.size(); ++i) d[text_str<V>(keys[i])] = i;
    return d;
}

template <int V>
nb::list view_key_list(JsonDocCodec<V>& self) {
    nb::list l;
    for (auto& k : self.model->key_list()) l.append(text_str<V>(k));
    return l;
}

template <int V>
nb::dict view_path_map(JsonDocCodec<V>& self) {
    nb::dict d;
    const auto& cols = self.model->columns();
    for (size_t c = 0; c < cols.size(); ++c) d[text_str<V>(self.model->path_text(cols[c].path))] = c;
    return d;
}

template <int V>
nb::list view_columns(JsonDocCodec<V>& self) {
    nb::list l;
    for (auto& c : self.model->columns()) {
        nb::list cells;
        if (c.cells) {
            std::vector<std::string_view> parts;
            qh7::lines::split(c.blob, '\n', parts);
            for (auto p : parts) cells.append(text_str<V>(p));
        }
        l.append(cells);
    }
    return l;
}

inline nb::dict view_last_content(JsonDocCodec<3>& self) {
    nb::dict d;
    const auto& cols = self.model->columns();
    for (size_t c = 0; c < cols.size(); ++c) {
        if (!cols[c].cells) continue;
        d[nb::int_(c)] = leaf_content(latin1_str(std::string_view(cols[c].blob).substr(cols[c].last)));
    }
    return d;
}

// ---------------------------------------------------------------- self-check blob

template <int V>
nb::tuple serialize(nb::handle streams, nb::handle preset) {
    using qh7::blob::Names;
    uint32_t p = xz_preset(preset);
    std::vector<std::string> names;
    std::vector<nb::object> objs;
    std::vector<std::unique_ptr<View>> views;
    nb::object items = nb::steal(PyMapping_Items(streams.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle kv : items) {
        if (!PyTuple_Check(kv.ptr()) || PyTuple_GET_SIZE(kv.ptr()) != 2)
            raise_from(PyExc_ValueError, "items must return 2-tuples");
        nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0), v = PyTuple_GET_ITEM(kv.ptr(), 1);
        names.push_back(V == 3 ? latin1_of(k) : text_of<2>(k));
        objs.push_back(nb::borrow(v));
        if (!PyObject_CheckBuffer(v.ptr()))
            raise_from(PyExc_TypeError, std::string("a bytes-like object is required, not '") + Py_TYPE(v.ptr())->tp_name + "'");
        views.push_back(std::make_unique<View>(v));
    }
    std::vector<std::pair<std::string_view, std::string_view>> in;
    for (size_t i = 0; i < names.size(); ++i) in.emplace_back(names[i], views[i]->sv());
    std::vector<qh7::blob::Sizes> sizes;
    std::string blob;
    {
        nb::gil_scoped_release nogil;
        blob = qh7::blob::serialize(in, p, qh7::hardware_workers(), sizes);
    }
    nb::dict sz;
    for (auto& e : sizes) sz[text_str<V>(e.name)] = nb::make_tuple(e.raw_len, e.comp_len);
    return nb::make_tuple(to_bytes(blob), sz);
}

template <int V>
nb::dict deserialize(nb::handle blob) {
    View v(blob);
    std::vector<std::pair<std::string, std::string>> entries;
    qh7::DecodeGuard guard(JsonDocCodec<V>::cfg().codec, max_decode_out(JsonDocCodec<V>::module()));
    {
        nb::gil_scoped_release nogil;
        entries = qh7::blob::deserialize(v.sv(), V == 3 ? qh7::blob::Names::Latin1 : qh7::blob::Names::Utf8, &guard);
    }
    nb::dict d;
    for (auto& [n, b] : entries) d[text_str<V>(n)] = to_bytes(b);
    return d;
}

// ---------------------------------------------------------------- self-check command

template <int V>
nb::tuple run(nb::handle input_path, nb::handle preset, nb::handle max_lines) {
    if (!max_lines.is_none()) {
        int z = PyObject_RichCompareBool(max_lines.ptr(), nb::int_(0).ptr(), Py_EQ);
        if (z < 0) throw nb::python_error();
        if (z) max_lines = nb::none();
    }
    JsonDocCodec<V> enc;
    nb::tuple res = encode<V>(enc, input_path, max_lines);
    nb::object streams = res[0];
    nb::dict stats = nb::cast<nb::dict>(res[1]);
    nb::bytes raw = nb::cast<nb::bytes>(res[2]);
    nb::tuple ser = serialize<V>(streams, preset);
    nb::bytes blob = nb::cast<nb::bytes>(ser[0]);
    nb::object back = deserialize<V>(blob);
    JsonDocCodec<V> dec;
    nb::bytes decoded = decode<V>(dec, back);
    std::string_view rv(raw.c_str(), raw.size()), dv(decoded.c_str(), decoded.size());
    uint32_t p = xz_preset(preset);
    std::string path = path_of(input_path);
    long long lim = 0;
    const bool limited = line_limit(max_lines, lim);
    D::RunReport r;
    r.v2 = V == 2;
    {
        nb::gil_scoped_release nogil;
        D::fill_report(r, path, limited ? std::optional<long long>(lim) : std::nullopt, rv, dv, p);
    }
    r.blob_len = blob.size();
    r.stats.lines = nb::cast<uint64_t>(stats["lines"]);
    r.stats.structured = nb::cast<uint64_t>(stats["structured"]);
    r.stats.verbatim = nb::cast<uint64_t>(stats["verbatim"]);
    r.stats.columns = nb::cast<uint64_t>(stats["columns"]);
    r.stats.keys = nb::cast<uint64_t>(stats["keys"]);
    if constexpr (V == 3) r.stats.derived = nb::cast<uint64_t>(stats["derived"]);
    for (auto [k, v] : nb::cast<nb::dict>(ser[1])) {
        nb::tuple t = nb::cast<nb::tuple>(v);
        r.sizes.push_back({utf8_of(k), nb::cast<uint64_t>(t[0]), nb::cast<uint64_t>(t[1])});
    }
    for (auto& line : D::report_lines(r)) print(line);
    return nb::make_tuple(nb::bool_(r.ok), r.blob_len, r.xz_len);
}

// The command: input path, preset and line limit, each positional with its default. The
// status is 0 only when the round trip is byte-exact.
template <int V>
int cli(nb::handle argv) {
    nb::list args = nb::steal<nb::list>(PySequence_List(argv.ptr()));
    const std::string prog = V == 3 ? "exact_json_v3" : "exact_json_v2";
    const std::string usage = "usage: python -m " + prog + " [FILE [PRESET [MAX_LINES]]]";
    const std::string help =
        usage + "\n\nSelf-check of the " + (V == 3 ? "shred-and-derive" : "shredding") +
        " JSON codec: encodes FILE (default\n2024-01-01-12.json/2024-01-01-12.json; its first MAX_LINES lines, "
        "0 or none for all),\npacks the streams into one blob of xz-compressed streams, unpacks and decodes them, "
        "compares\nthe result with the input byte for byte, and reports the sizes against plain xz at PRESET\n"
        "(default 9). Exits 1 when the round trip is not byte-exact.";
    qh7py::check_plain_args(args, prog, usage, {}, help);
    size_t n = nb::len(args);
    nb::object input = n > 0 ? nb::object(args[0]) : nb::object(nb::str("2024-01-01-12.json/2024-01-01-12.json"));
    // a word that is no whole number is a usage error naming it (status 2)
    auto number = [&](size_t i, const char* name) { return qh7py::plain_number(args[i], "int", name, prog, usage); };
    nb::object preset = n > 1 ? number(1, "PRESET") : nb::object(nb::int_(9));
    nb::object limit = n > 2 ? number(2, "MAX_LINES") : nb::none();
    nb::tuple r = run<V>(input, preset, limit);
    return nb::cast<bool>(r[0]) ? 0 : 1;
}

// The command under Ctrl-C or SIGTERM: the encode and the check decode look at the stop flag, so
// the run ends within moments, with one line.
template <int V>
int cli_stoppable(nb::handle argv) {
    qh7py::StopOnSignal stop_on_signal;
    try {
        return cli<V>(argv);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        qh7py::exit_stopped(V == 3 ? "exact_json_v3" : "exact_json_v2", "round trip not checked");
    } catch (const qh7::Interrupted&) {
        qh7py::exit_stopped(V == 3 ? "exact_json_v3" : "exact_json_v2", "round trip not checked");
    }
}

// ---------------------------------------------------------------- module

template <int V>
void bind_common(nb::module_& m) {
    install(m);
    qh7py::json::install();
    nb::module_::import_("qh7_core");
    nb::module_::import_("exact_ssh");
    init_max_decode_out(m);
    m.attr("T_LEAF") = int(D::T_LEAF);
    m.attr("T_OBJECT") = int(D::T_OBJECT);
    m.attr("T_ARRAY") = int(D::T_ARRAY);
    m.def("cdump", &cdump<V>, nb::arg("value").none(), "Canonical compact JSON text of a value.");
    m.def("serialize", &serialize<V>, nb::arg("streams"), nb::arg("preset") = 9,
          "xz-compress each stream on its own and pack them into one blob. Returns (blob, sizes).");
    m.def("deserialize", &deserialize<V>, nb::arg("blob"));
    m.def("run", &run<V>, nb::arg("input_path"), nb::arg("preset") = 9, nb::arg("max_lines").none() = nb::none());
    m.def("_cli", &cli_stoppable<V>, nb::arg("argv"));
    qh7py::def_entry(m, V == 3 ? "exact_json_v3" : "exact_json_v2", "_cli");
}

template <int V>
nb::class_<JsonDocCodec<V>> bind_codec(nb::module_& m, const char* name) {
    using C = JsonDocCodec<V>;
    auto cls = nb::class_<C>(m, name);
    cls.def(nb::init<>())
        .def("encode", &encode<V>, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none())
        .def("decode", &decode<V>, nb::arg("streams"))
        .def("_key_id", &key_id<V>, nb::arg("k"))
        .def("_col_id", &col_id<V>, nb::arg("path"))
        .def("_emit", &emit<V>, nb::arg("value").none(), nb::arg("path"), nb::arg("tape"))
        .def_prop_ro("key_vocab", &view_key_vocab<V>)
        .def_prop_ro("key_list", &view_key_list<V>)
        .def_prop_ro("path_map", &view_path_map<V>)
        .def_prop_ro("columns", &view_columns<V>);
    return cls;
}

}  // namespace qh7py::jsondoc
