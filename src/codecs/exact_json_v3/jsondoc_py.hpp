// Bindings shared by the two JSON document modules (exact_json_v3 and exact_json_v2): the
// codec class, cdump and leaf_content, the self-check blob and command. V is 3 or 2; each
// module instantiates its own, so the bound type names differ.
#pragma once
#include <nanobind/nanobind.h>
#include <memory>
#include <type_traits>
#include "common/lines.hpp"
#include "common/pool.hpp"
#include "common/stop.hpp"
#include "exact_json_v3.hpp"
#include "py/blob_py.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/pyops.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "standins/standin_py.hpp"

namespace qh7py::jsondoc {
namespace nb = nanobind;
namespace D = qh7::jsondoc;
namespace J = qh7::json;
using namespace qh7::standin::py;

template <int V>
struct JsonDocCodec {
    // Resolved at compile time: V == 3 selects V3, and any other V selects V2.
    static constexpr const D::Config& cfg() { return V == 3 ? D::V3 : D::V2; }
    static constexpr const char* module() { return cfg().module; }
    // The shredding state of the last encoding call, replaced whole at the end of each call.
    std::shared_ptr<D::Model> model = std::make_shared<D::Model>(cfg());
};

// ---------------------------------------------------------------- texts

// The codec's texts: Latin-1 (V3) or strict UTF-8 (V2).
template <int V>
nb::str text_str(std::string_view s) {
    // Under V3 each byte maps to the code point of the same value, so any byte string crosses
    // unchanged; under V2 invalid UTF-8 raises.
    return V == 3 ? latin1_str(s) : decode_strict(s, "utf-8");
}

template <int V>
std::string text_of(nb::handle s) {
    return V == 3 ? latin1_of(s) : encode_strict(s, "utf-8");
}

template <int V>
nb::str cdump(nb::handle v) {
    // Same compact canonical writer as the module's cdump, with nesting limited to the codec's
    // max_depth.
    return qh7py::json::dumps(v, J::Format::compact(false), JsonDocCodec<V>::cfg().max_depth);
}

inline nb::object leaf_content(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    // A text that is empty or does not begin with a quote (a number or literal leaf) is returned
    // as the same object.
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0 || PyUnicode_READ_CHAR(text.ptr(), 0) != '"') return nb::borrow(text);
    // surrogatepass turns lone surrogates into their three bytes, which is the form leaf_unescaped
    // expects; the decode below uses the same handler so they come back as surrogates.
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    // `hold` owns the bytes object, so it is released on every exit, including the parse-error
    // path, and stays alive while its buffer is read.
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

// ---------------------------------------------------------------- encode / decode

// The streams and stats an encode (run without the GIL into a fresh model) makes, the model the
// codec's from then on; with the text the streams stand for when the encode gives one.
template <int V, class Encode>
nb::tuple encoded(JsonDocCodec<V>& self, Encode encode) {
    // The encode runs into a new model, and self.model is swapped only after it returns; if it
    // throws, the codec keeps the model of its previous call.
    auto model = std::make_shared<D::Model>(JsonDocCodec<V>::cfg());
    D::Streams out;
    D::Stats st;
    std::optional<std::string> source;
    {
        nb::gil_scoped_release nogil;
        // The return type of the encode callback picks the result shape: a void callback gives
        // (streams, stats), and one that returns text gives (streams, stats, bytes).
        if constexpr (std::is_void_v<decltype(encode(*model, out, st))>) encode(*model, out, st);
        else source = encode(*model, out, st);
    }
    self.model = std::move(model);
    nb::dict streams = streams_dict(out), stats = counts_dict(st.counts(JsonDocCodec<V>::cfg()));
    return source ? nb::make_tuple(streams, stats, to_bytes(*source)) : nb::make_tuple(streams, stats);
}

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
        // Only a one-byte-kind str (all code points at or below U+00FF) is viewed in place: its
        // buffer already is the Latin-1 bytes, and the tuple keeps it alive.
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
    // The views point into strings held by `seq`, which lives until this call returns, past the
    // GIL-free encode.
    return encoded(self, [&](D::Model& m, D::Streams& out, D::Stats& st) { D::encode_lines(views, tnl, m, out, st); });
}

template <int V>
nb::tuple encode(JsonDocCodec<V>& self, nb::handle input_path, nb::handle max_lines) {
    std::string path = path_of(input_path);
    std::optional<long long> limit = limit_of(max_lines);
    return encoded(self, [&](D::Model& m, D::Streams& out, D::Stats& st) {
        // Only V2 checks the file as strict UTF-8 before shredding; V3 takes its bytes as Latin-1.
        return D::encode_file(path, limit, V == 2, m, out, st);
    });
}

template <int V>
nb::bytes decode(JsonDocCodec<V>&, nb::handle streams) {
    // The output ceiling comes from the module's max_decode_out setting and bounds the decoded
    // size.
    uint64_t ceiling = max_decode_out(JsonDocCodec<V>::module());
    StreamViews held(streams);
    // The views in `in` point into buffers that `held` keeps, so `held` must outlive the decode
    // below.
    const D::DecodeInput in = D::fetch_input(JsonDocCodec<V>::cfg(), held.fetch());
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
    // Keys are interned by their canonical JSON text, quotes included: the key a is stored as "a",
    // the same form encode puts into keyvocab.
    return nb::int_(self.model->key_id(text_of<V>(cdump<V>(k))));
}

template <int V>
nb::int_ col_id(JsonDocCodec<V>& self, nb::handle path) {
    // Unlike keys, the path is interned as its raw text and then given a column, which is created
    // on first use.
    return nb::int_(self.model->col_id(text_of<V>(path)));
}

inline nb::str derive(JsonDocCodec<3>& self, nb::handle rule_id, nb::handle source_ids) {
    // A rule id too large for Py_ssize_t raises IndexError, as do negative and out-of-range ids,
    // with the message Python lists give.
    Py_ssize_t r = PyNumber_AsSsize_t(rule_id.ptr(), PyExc_IndexError);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    if (r < 0 || size_t(r) >= D::rules().size()) raise_from(PyExc_IndexError, "list index out of range");
    std::vector<uint64_t> cols;
    for (nb::handle c : source_ids) {
        long long v = PyLong_AsLongLong(c.ptr());
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // A negative source id is passed on as UINT64_MAX.
        cols.push_back(v < 0 ? UINT64_MAX : uint64_t(v));
    }
    // More source ids than the rule has pieces is rejected; fewer are passed on to derive as they
    // are.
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
    // `items` is the dict's item list or the list itself; `n` is the count written into the node
    // header, and `item_path` is the array's "*" child node (0 for objects).
    struct Frame {
        nb::object items;
        Py_ssize_t i, n;
        uint32_t path, item_path;
        bool dict;
    };
    std::vector<Frame> st;
    auto one = [&](nb::handle v, uint32_t p) {
        if (PyDict_Check(v.ptr()) || PyList_Check(v.ptr())) {
            // The depth check runs before the push, so with a ceiling of 1000000 the container
            // that would make the millionth-and-first open frame throws DepthError.
            if (st.size() >= ceiling) throw J::DepthError(ceiling);
            bool dict = PyDict_Check(v.ptr());
            // PyMapping_Items returns a new list of (key, value) pairs, taken once when the object
            // opens.
            nb::object items = dict ? nb::steal(PyMapping_Items(v.ptr())) : nb::borrow(v);
            if (!items.is_valid()) throw nb::python_error();
            Py_ssize_t n = PyList_GET_SIZE(items.ptr());
            t.push_back(char(dict ? D::T_OBJECT : D::T_ARRAY));
            qh7::put_varint(t, uint64_t(n));
            // Every array item shares one "*" node under the array's path; object members get a
            // node per key below.
            uint32_t ip = dict ? 0 : m.child_text(p, "*");
            st.push_back({std::move(items), 0, n, p, ip, dict});
        } else {
            m.leaf(p, text_of<V>(cdump<V>(v)), t);
        }
    };
    // Bytes collect in `t` and reach the bytearray in one extend, both on success and when an
    // exception escapes, so nodes written before a failure still land on the tape.
    auto flush = [&]() {
        if (!t.empty()) tape.attr("extend")(to_bytes(t));
        t.clear();
    };
    try {
        one(value, m.intern_path(text_of<V>(path)));
        while (!st.empty()) {
            Frame& f = st.back();
            // `n` is the count already in the header; the live-size check stops at the list's end
            // if it shrank during the walk, and items added meanwhile are never read.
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
                // The key id goes into `t` before the type check, so a non-str key such as 1 is
                // interned as "1" and its id reaches the tape before the TypeError below.
                qh7::put_varint(t, m.key_id(text_of<V>(cdump<V>(k))));
                if (!PyUnicode_Check(k.ptr())) {
                    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%s\") to str", Py_TYPE(k.ptr())->tp_name);
                    throw nb::python_error();
                }
                // The child path uses the key's raw text (a, not "a"), while the key id above uses
                // its quoted form.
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
    // Key texts map to their ids, which are their positions in key_list.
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
    // Each column's path is spelled out from its trie node, giving path text to column index.
    for (size_t c = 0; c < cols.size(); ++c) d[text_str<V>(self.model->path_text(cols[c].path))] = c;
    return d;
}

template <int V>
nb::list view_columns(JsonDocCodec<V>& self) {
    nb::list l;
    for (auto& c : self.model->columns()) {
        nb::list cells;
        // A column with no cells gives an empty list; splitting its empty blob would otherwise
        // give one empty cell.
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
        // `last` is the offset of the final cell in the blob, so the substring is that cell's
        // text; leaf_content removes the quotes from string leaves.
        d[nb::int_(c)] = leaf_content(latin1_str(std::string_view(cols[c].blob).substr(cols[c].last)));
    }
    return d;
}

// ---------------------------------------------------------------- self-check blob

template <int V>
nb::tuple serialize(nb::handle streams, nb::handle preset) {
    using qh7::blob::Names;
    // The preset is checked before any stream is read.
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
        // Stream names are Latin-1 under V3 and strict UTF-8 under V2, matching the name mode
        // deserialize uses.
        names.push_back(V == 3 ? latin1_of(k) : text_of<2>(k));
        objs.push_back(nb::borrow(v));
        if (!PyObject_CheckBuffer(v.ptr()))
            raise_from(PyExc_TypeError, std::string("a bytes-like object is required, not '") + Py_TYPE(v.ptr())->tp_name + "'");
        // `objs` holds a reference to each value, so the buffers behind `views` stay valid through
        // the GIL-free compression.
        views.push_back(std::make_unique<View>(v));
    }
    std::vector<std::pair<std::string_view, std::string_view>> in;
    for (size_t i = 0; i < names.size(); ++i) in.emplace_back(names[i], views[i]->sv());
    std::vector<qh7::blob::Sizes> sizes;
    std::string blob;
    {
        nb::gil_scoped_release nogil;
        // Each stream is compressed on its own across the machine's workers, without the GIL.
        blob = qh7::blob::serialize(in, p, qh7::hardware_workers(), sizes);
    }
    nb::dict sz;
    // Sizes are keyed by stream name, as (raw length, compressed length).
    for (auto& e : sizes) sz[text_str<V>(e.name)] = nb::make_tuple(e.raw_len, e.comp_len);
    return nb::make_tuple(to_bytes(blob), sz);
}

template <int V>
nb::dict deserialize(nb::handle blob) {
    return blob_deserialize(blob, V == 3 ? qh7::blob::Names::Latin1 : qh7::blob::Names::Utf8, JsonDocCodec<V>::module(),
                            JsonDocCodec<V>::cfg().codec);
}

// ---------------------------------------------------------------- self-check command

template <int V>
nb::tuple run(nb::handle input_path, nb::handle preset, nb::handle max_lines) {
    const D::Config& cfg = JsonDocCodec<V>::cfg();
    // A limit equal to 0 under Python equality means no limit, so the whole file is encoded.
    if (!max_lines.is_none() && ops::equal(max_lines, nb::int_(0))) max_lines = nb::none();
    std::string path = path_of(input_path);
    std::optional<long long> limit = limit_of(max_lines);
    D::Model model(cfg);
    D::Streams out;
    D::Stats st;
    std::string raw, decoded;
    {
        nb::gil_scoped_release nogil;
        // The encode and the check below each release the GIL; report lines are printed only after
        // it is held again.
        raw = D::encode_file(path, limit, V == 2, model, out, st);
    }
    const uint32_t p = xz_preset(preset);
    const uint64_t ceiling = max_decode_out(cfg.module);
    D::RunReport r;
    {
        nb::gil_scoped_release nogil;
        D::check_round_trip(r, cfg, out, st, path, limit, raw, p, ceiling, decoded);
    }
    for (auto& line : D::report_lines(r)) print(line);
    // The result is (round trip byte-exact, blob length, plain xz length).
    return nb::make_tuple(nb::bool_(r.ok), r.blob_len, r.xz_len);
}

// The command: input path, preset and line limit, each positional with its default. The
// status is 0 only when the round trip is byte-exact.
template <int V>
int cli(nb::handle argv) {
    nb::list args = nb::steal<nb::list>(PySequence_List(argv.ptr()));
    if (!args.is_valid()) throw nb::python_error();
    const D::Config& cfg = JsonDocCodec<V>::cfg();
    const std::string usage = D::cli_usage(cfg);
    qh7py::check_plain_args(args, cfg.module, usage, {}, D::cli_help(cfg));
    size_t n = nb::len(args);
    // Missing positionals default to CLI_DEFAULT_INPUT, preset 9 and no line limit.
    nb::object input = n > 0 ? nb::object(args[0]) : nb::object(nb::str(D::CLI_DEFAULT_INPUT));
    // a word that is no whole number is a usage error naming it (status 2)
    auto number = [&](size_t i, const char* name) { return qh7py::plain_number(args[i], "int", name, cfg.module, usage); };
    nb::object preset = n > 1 ? number(1, "PRESET") : nb::object(nb::int_(9));
    nb::object limit = n > 2 ? number(2, "MAX_LINES") : nb::none();
    nb::tuple r = run<V>(input, preset, limit);
    // Exit status 0 for a byte-exact round trip and 1 for a mismatch.
    return nb::cast<bool>(r[0]) ? 0 : 1;
}

// The command under Ctrl-C or SIGTERM: the encode and the check decode look at the stop flag, so
// the run ends within moments, with one line.
template <int V>
int cli_stoppable(nb::handle argv) {
    // The signal handler stays installed for the whole command, including the report printing.
    qh7py::StopOnSignal stop_on_signal;
    try {
        return cli<V>(argv);
    } catch (nb::python_error& e) {
        // Only a KeyboardInterrupt becomes the stopped exit; any other Python error propagates.
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        qh7py::exit_stopped(JsonDocCodec<V>::module(), "round trip not checked");
    } catch (const qh7::Interrupted&) {
        qh7py::exit_stopped(JsonDocCodec<V>::module(), "round trip not checked");
    }
}

// ---------------------------------------------------------------- module

template <int V>
void bind_common(nb::module_& m) {
    install(m);
    qh7py::json::install();
    nb::module_::import_("qh7_core");
    // Both modules are imported while this one loads, so a failure to import them stops the load
    // of this module.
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
    // The `_cli` function is registered as the program entry under the module's name.
    qh7py::def_entry(m, JsonDocCodec<V>::module(), "_cli");
}

template <int V>
nb::class_<JsonDocCodec<V>> bind_codec(nb::module_& m, const char* name) {
    using C = JsonDocCodec<V>;
    // Both modules bind the same method set; each module passes its own class name.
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
