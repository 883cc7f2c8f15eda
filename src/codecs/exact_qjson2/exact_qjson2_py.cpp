// Bindings of exact_qjson2: the codec class MultiTemplateJSON. Each chosen template's lines
// are encoded by exact_qjson's QueryableJSON through a work file of its own.
#include <nanobind/nanobind.h>
#include <deque>
#include <optional>
#include "codecs/exact_qcolumnar/block_codec_py.hpp"
#include "codecs/exact_qjson/qjson_streams_py.hpp"
#include "exact_qjson2.hpp"
#include "py/binding_kit.hpp"
#include "py/bytes_out.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace q2 = qh7::qjson2;
using qh7py::block_codec::dict_of;
using qh7py::block_codec::lookup;
using qh7py::block_codec::PyStreams;

namespace {

// The reference is taken in the module init and kept for the module's life.
PyObject* g_qjson = nullptr;  // exact_qjson, whose QueryableJSON is looked up at call time

nb::object qjson_class() { return nb::borrow(g_qjson).attr("QueryableJSON"); }

// ---- layout helpers ------------------------------------------------------------------------------

nb::tuple split_meta_f(nb::handle streams) {
    // stored_meta is used rather than split_meta, so Python gets the counts unsaturated as ints.
    nb::object meta = lookup(streams, "meta");
    View v(meta);
    q2::StoredMeta m = q2::stored_meta(v.sv());
    return nb::make_tuple(int_from_u128(m.nlines), nb::int_(m.trailing), int_from_u128(m.ntemplates));
}

nb::dict sub_streams_f(nb::handle streams, nb::handle i) {
    // The index goes through str(), so 3 gives the prefix "t3:". Names that are not str are
    // skipped, and the keys come back with the prefix cut off. Each call is one pass over all the
    // names.
    PyObject* s = PyObject_Str(i.ptr());
    if (!s) throw nb::python_error();
    nb::object pre = nb::str("t") + nb::steal(s) + nb::str(":");
    nb::str prefix = nb::borrow<nb::str>(pre);
    Py_ssize_t plen = PyUnicode_GET_LENGTH(prefix.ptr());
    nb::dict out;
    nb::object items = streams.attr("items")();
    for (nb::handle kv : items) {
        nb::object name = kv[0];
        if (!PyUnicode_Check(name.ptr())) continue;
        // Direction -1 matches at the start, making this a prefix test; a negative result is a
        // Python error.
        Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        if (!r) continue;
        PyObject* rest = PyUnicode_Substring(name.ptr(), plen, PyUnicode_GET_LENGTH(name.ptr()));
        if (!rest) throw nb::python_error();
        out[nb::steal(rest)] = kv[1];
    }
    return out;
}

// Every template's sub-stream set in one pass over the names ("t" + index + ":" + name; the
// index text holds no colon), so listing all templates stays linear in the stream count.
struct SubSets {
    nb::dict by_index;  // index text -> sub-stream set
    explicit SubSets(nb::handle streams) {
        nb::object items = streams.attr("items")();
        for (nb::handle kv : items) {
            nb::object name = kv[0];
            if (!PyUnicode_Check(name.ptr())) continue;
            Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
            // Only names of two or more characters starting with "t" can be template streams. The
            // key is the text between the "t" and the first colon, so "t12:blocks" files "blocks"
            // under "12".
            if (n < 2 || PyUnicode_READ_CHAR(name.ptr(), 0) != 't') continue;
            Py_ssize_t colon = PyUnicode_FindChar(name.ptr(), ':', 1, n, 1);
            if (colon == -2) throw nb::python_error();
            if (colon < 0) continue;
            PyObject* key = PyUnicode_Substring(name.ptr(), 1, colon);
            if (!key) throw nb::python_error();
            nb::object k = nb::steal(key);
            PyObject* rest = PyUnicode_Substring(name.ptr(), colon + 1, n);
            if (!rest) throw nb::python_error();
            nb::object r = nb::steal(rest);
            PyObject* sub = PyDict_GetItemWithError(by_index.ptr(), k.ptr());
            if (!sub) {
                if (PyErr_Occurred()) throw nb::python_error();
                nb::dict d;
                by_index[k] = d;
                sub = d.ptr();
            }
            // PyDict_SetItem takes its own reference to the value, so the temporary may drop it.
            if (PyDict_SetItem(sub, r.ptr(), nb::object(kv[1]).ptr()) < 0) throw nb::python_error();
        }
    }
    // Lookup uses the decimal text of t. A template with no streams gives an empty dict rather
    // than an error.
    nb::dict of(uint64_t t) const {
        nb::str k(std::to_string(t).c_str());
        PyObject* sub = PyDict_GetItemWithError(by_index.ptr(), k.ptr());
        if (!sub) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::dict();
        }
        return nb::borrow<nb::dict>(sub);
    }
};

// ---- encode -----------------------------------------------------------------------------------------

// Runs `f` without the GIL.
void released(const std::function<void()>& f) {
    // The GIL is taken back when rel leaves scope, also when f throws.
    nb::gil_scoped_release rel;
    f();
}

// Each template's lines through the current QueryableJSON, its streams kept under "t<i>:".
nb::tuple encode_m(nb::handle self, nb::handle input_path, nb::handle max_lines, nb::handle row_group) {
    std::optional<int64_t> ml = qh7py::block_codec::max_lines_of(max_lines);
    std::string path = path_of(input_path);
    q2::Planned p;
    // Reading and planning run without the GIL; the QueryableJSON codec is built afterwards, with
    // it held.
    released([&] { q2::read_plan(path, ml, p); });
    // One QueryableJSON instance encodes every template, with the chosen row group and this
    // codec's block backend.
    nb::object codec = qjson_class()(qh7py::block_codec::chosen_row_group(self, row_group));
    codec.attr("block_backend") = qh7py::block_codec::block_backend_of(self);
    nb::dict result;
    nb::list stored;
    // Takes the GIL for its Python call, since the caller may run it outside the GIL.
    q2::TemplateEncoder enc{[] {
        nb::gil_scoped_acquire g;
        return qh7py::temp_dir();
    }, [&](uint32_t i, const std::string& work) {
        nb::tuple sub = nb::cast<nb::tuple>(codec.attr("encode")(qh7py::fs_str(work)));
        std::string prefix = "t" + std::to_string(i) + ":";
        nb::object sub_streams = sub[0];
        for (nb::handle kv : sub_streams.attr("items")()) {
            nb::object name = kv[0];
            result[nb::str(prefix.c_str()) + nb::str(name)] = kv[1];  // "t<i>:" + name
        }
        // The template's name "t<i>:blocks" is listed for stored_streams.
        stored.append(nb::str((prefix + "blocks").c_str()));
        return nb::cast<uint64_t>(sub[1]["structured"]);
    }, released};
    uint64_t structured = q2::encode_templates(p.plan, path, enc);
    result["meta"] = to_bytes(p.plan.meta);
    result["line_map"] = to_bytes(p.plan.line_map);
    result["verbatim"] = to_bytes(p.plan.verbatim);
    // The stream is added only when some line was reordered, matching the flag that plan wrote
    // into meta.
    if (!p.plan.key_order.empty()) result["key_order"] = to_bytes(p.plan.key_order);
    self.attr("stored_streams") = nb::tuple(stored);
    // The limited text when max_lines was given, else the whole input.
    nb::object raw = ml ? nb::object(to_bytes(p.limited)) : nb::object(to_bytes(p.text));
    return nb::make_tuple(result, dict_of(q2::encode_stats(p.plan, structured)), raw);
}

// ---- decode, templates, query ---------------------------------------------------------------------

// The stream set decoded, each template's sub-stream set read once the first template is asked
// for, the decoding without the GIL.
void decode_into(nb::handle streams, const q2::Emit& emit) {
    PyStreams held(streams);
    std::optional<SubSets> subs;
    // A deque keeps references to earlier elements valid as more are added, so the sources handed
    // out earlier stay put.
    std::deque<PyStreams> sub_held;
    q2::SetSource src{held.source(), [&](uint64_t t) {
        // The names are split into sub-stream sets once, on the first template asked for, not once
        // per template.
        if (!subs) subs.emplace(streams);
        return sub_held.emplace_back(subs->of(t)).source();
    }, released};
    q2::decode(src, max_decode_out("exact_qjson2"), emit);
}

nb::bytes decode_m(nb::handle, nb::handle streams) {
    BytesOut out;
    decode_into(streams, [&](std::string_view piece) { out.append(piece); });
    return out.finish();
}

nb::int_ decode_to_m(nb::handle, nb::handle streams, nb::handle write) {
    uint64_t total = 0;
    // write_to adds each piece's size to total.
    decode_into(streams, qh7py::block_codec::write_to(write, &total));
    return nb::int_(total);
}

nb::list templates_m(nb::handle, nb::handle streams) {
    PyStreams held(streams);
    q2::MetaFields m = q2::split_meta(held.get("meta"));
    nb::object cls = qjson_class();
    nb::object codec = cls();
    nb::list out;
    SubSets subs(streams);
    // Each entry is (index, field names, the "n_struct" count of that template's parsed meta).
    for (uint64_t t = 0; t < m.ntemplates; ++t) {
        nb::dict sub = subs.of(t);
        nb::object meta = cls.attr("_parse_meta")(lookup(sub, "meta"));
        out.append(nb::make_tuple(nb::int_(t), codec.attr("field_names")(sub), meta["n_struct"]));
    }
    return out;
}

nb::object query_m(nb::handle, nb::handle streams, nb::handle tmpl, nb::handle predicates, nb::handle projection) {
    // The template's sub-stream set goes to a fresh QueryableJSON, whose query does the work.
    return qjson_class()().attr("query")(sub_streams_f(streams, tmpl), predicates, projection);
}

// ---- the scan over every line ----------------------------------------------------------------------

// (column names, column type codes) of the table every template's columns make.
nb::tuple schema_m(nb::handle, nb::handle streams) {
    PyStreams held(streams);
    q2::Schema sc = q2::schema_of(q2::load(held.source()).subs);
    return nb::make_tuple(qh7py::block_codec::latin1_list(sc.names), qh7py::block_codec::int_list(sc.types));
}

// Every line of the stream set against the conditions, into `out` (projected on `proj`, every
// column of the table when `projection` is None); the set loaded, for the statistics.
q2::Loaded run_scan(PyStreams& held, nb::handle predicates, nb::handle projection, qh7::qjson::ScanOut& out,
                    std::vector<uint64_t>& proj) {
    q2::Loaded L = q2::load(held.source());
    q2::Schema sc = q2::schema_of(L.subs);
    std::vector<qh7::qjson::LinePred> preds = qh7py::qjson_streams::line_preds(predicates);
    // A None projection keeps every table column.
    proj = projection.is_none() ? qh7::qcol::all_columns(sc.names.size())
                                : qh7py::block_codec::projection_of(projection, sc.names.size(), false);
    uint64_t ceiling = max_decode_out("exact_qjson2");
    // The GIL is released only here, after the predicates and projection have been converted from
    // Python objects.
    nb::gil_scoped_release rel;
    q2::scan(L.subs, sc, L.line_map, L.verbatim, preds, proj, ceiling, out);
    return L;
}

nb::tuple scan_lines_m(nb::handle, nb::handle streams, nb::handle predicates, nb::handle projection) {
    PyStreams held(streams);
    qh7::qjson::ScanOut out;
    std::vector<uint64_t> proj;
    q2::Loaded L = run_scan(held, predicates, projection, out, proj);
    // The rows are built at the projected width, and the statistics come from the loaded set.
    return nb::make_tuple(qh7py::qjson_streams::line_rows(out, proj.size()), dict_of(q2::scan_stats(L, out)));
}

// What every field of the table's schema holds, from one scan of every line (the "traits"
// stream form; qjson::field_traits).
nb::bytes field_traits_m(nb::handle, nb::handle streams) {
    PyStreams held(streams);
    qh7::qjson::ScanOut out;
    std::vector<uint64_t> proj;
    // The scan has no predicates and covers every column, so the traits see every cell.
    run_scan(held, nb::none(), nb::none(), out, proj);
    std::string t;
    {
        nb::gil_scoped_release rel;
        t = qh7::qjson::field_traits(out.cells, proj.size());
    }
    return to_bytes(t);
}

// This class holds no C++ state; row_group and stored_streams live in the instance dict that
// dynamic_attr gives.
struct QJson2Codec {};

}  // namespace

QH7_MODULE(exact_qjson2, m) {
    qh7py::install(m);
    nb::module_ qj = nb::module_::import_("exact_qjson");
    g_qjson = qj.ptr();
    // A new reference of its own keeps exact_qjson alive after the local module object goes away.
    Py_INCREF(g_qjson);
    init_max_decode_out(m);
    m.attr("_MAX_TEMPLATES") = q2::MAX_TEMPLATES;
    m.attr("_MIN_ROWS") = q2::MIN_ROWS;
    m.attr("split_line") = qj.attr("split_line");
    m.attr("QueryableJSON") = qj.attr("QueryableJSON");

    nb::class_<QJson2Codec> cls(m, "MultiTemplateJSON", nb::dynamic_attr());
    // Placement new builds the empty object before its attributes are set through the Python
    // handle.
    cls.def("__init__", [](QJson2Codec* self, nb::handle row_group) {
        new (self) QJson2Codec();
        nb::handle h = nb::find(self);
        h.attr("row_group") = row_group;
        h.attr("stored_streams") = nb::tuple();
    }, nb::arg("row_group").none() = nb::none());
    cls.def("encode", &encode_m, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none(),
            nb::arg("row_group").none() = nb::none());
    cls.def("decode", &decode_m, nb::arg("streams"));
    cls.def("_decode_to", &decode_to_m, nb::arg("streams"), nb::arg("write"));
    cls.def("templates", &templates_m, nb::arg("streams"));
    cls.def("query", &query_m, nb::arg("streams"), nb::arg("template"), nb::arg("predicates").none() = nb::none(),
            nb::arg("projection").none() = nb::none());
    cls.def("_schema", &schema_m, nb::arg("streams"));
    cls.def("_scan_lines", &scan_lines_m, nb::arg("streams"), nb::arg("predicates").none() = nb::none(),
            nb::arg("projection").none() = nb::none());
    cls.def("_field_traits", &field_traits_m, nb::arg("streams"));
    cls.def_static("_split_meta", &split_meta_f, nb::arg("streams"));
    cls.def_static("_sub_streams", &sub_streams_f, nb::arg("streams"), nb::arg("i"));
}
