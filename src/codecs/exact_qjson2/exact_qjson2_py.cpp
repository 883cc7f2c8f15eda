// Bindings of exact_qjson2: the codec class MultiTemplateJSON. Each chosen template's lines
// are encoded by exact_qjson's QueryableJSON through a work file of its own.
#include <nanobind/nanobind.h>
#include <cstdio>
#include <memory>
#include "codecs/exact_qcolumnar/block_codec_py.hpp"
#include "codecs/exact_qcolumnar/exact_qcolumnar_streams.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/workfile.hpp"
#include "exact_qjson2.hpp"
#include "py/bytes_out.hpp"
#include "codecs/exact_qjson/qjson_streams_py.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "py/pyops.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace q2 = qh7::qjson2;
using qh7py::block_codec::lookup;
using qh7py::ops::truthy;

namespace {

PyObject* g_qjson = nullptr;  // exact_qjson, whose QueryableJSON is looked up at call time

nb::object qjson_class() { return nb::borrow(g_qjson).attr("QueryableJSON"); }

// ---- layout helpers ------------------------------------------------------------------------------

q2::MetaFields split_meta_of(nb::handle streams) {
    nb::object meta = lookup(streams, "meta");
    View v(meta);
    return q2::split_meta(v.sv());
}

nb::tuple split_meta_f(nb::handle streams) {
    nb::object meta = lookup(streams, "meta");
    View v(meta);
    q2::StoredMeta m = q2::stored_meta(v.sv());
    return nb::make_tuple(int_from_u128(m.nlines), nb::int_(m.trailing), int_from_u128(m.ntemplates));
}

nb::dict sub_streams_f(nb::handle streams, nb::handle i) {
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
            if (PyDict_SetItem(sub, r.ptr(), nb::object(kv[1]).ptr()) < 0) throw nb::python_error();
        }
    }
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

// A template's lines go to a work file beside the input (in the system's temporary folder when
// the input's folder takes no new files), removed when the template is encoded, however that
// ends; a run killed meanwhile leaves it where the next run there removes it.
qh7::io::WorkPath template_work_file(const std::string& input) {
    nb::gil_scoped_release rel;
    return q2::template_work_file(input, [] {
        nb::gil_scoped_acquire g;
        return qh7py::temp_dir();
    });
}

nb::tuple encode_m(nb::handle self, nb::handle input_path, nb::handle max_lines, nb::handle row_group) {
    std::optional<int64_t> ml = qh7py::block_codec::max_lines_of(max_lines);
    std::string path = path_of(input_path);
    std::string text, limited;
    q2::Plan plan;
    {
        nb::gil_scoped_release rel;
        text = qh7::io::read_file(path);
        plan = q2::plan(text, ml, &limited);
    }
    nb::object rg = (!row_group.is_none() && truthy(row_group)) ? nb::borrow(row_group) : self.attr("row_group");
    nb::object codec = qjson_class()(rg);
    codec.attr("block_backend") =
        nb::hasattr(self, "block_backend") ? self.attr("block_backend") : nb::object(nb::str("auto"));
    nb::dict result;
    nb::list stored;
    nb::object structured = nb::int_(0);
    for (uint32_t i = 0; i < plan.ntemplates; ++i) {
        std::string body;
        {
            nb::gil_scoped_release rel;
            body = q2::template_text(plan, i);
        }
        qh7::io::WorkPath work = template_work_file(path);
        {
            // the template's text through the work file's descriptor (the work file closes it)
            nb::gil_scoped_release rel;
            q2::write_all(work.fd(), work.path(), body);
        }
        std::string().swap(body);
        nb::tuple sub = nb::cast<nb::tuple>(codec.attr("encode")(qh7py::fs_str(work.path())));
        work.remove();
        std::string prefix = "t" + std::to_string(i) + ":";
        nb::object sub_streams = sub[0];
        for (nb::handle kv : sub_streams.attr("items")()) {
            nb::object name = kv[0];
            result[nb::str(prefix.c_str()) + nb::str(name)] = kv[1];  // "t<i>:" + name
        }
        stored.append(nb::str((prefix + "blocks").c_str()));
        structured = structured + nb::object(sub[1]["structured"]);
    }
    result["meta"] = to_bytes(plan.meta);
    result["line_map"] = to_bytes(plan.line_map);
    result["verbatim"] = to_bytes(plan.verbatim);
    if (!plan.key_order.empty()) result["key_order"] = to_bytes(plan.key_order);
    self.attr("stored_streams") = nb::tuple(stored);
    const size_t rows = plan.lines.size();
    nb::dict st;
    st["rows"] = nb::int_(rows);
    st["templates"] = nb::int_(plan.ntemplates);
    st["verbatim"] = nb::int_(plan.n_verbatim);
    st["structured"] = structured;
    if (rows) {
        nb::object ratio = structured / nb::int_(rows);
        st["coverage"] = nb::module_::import_("builtins").attr("round")(ratio, 3);
    } else {
        st["coverage"] = nb::float_(1.0);
    }
    nb::object raw = ml ? nb::object(to_bytes(limited)) : nb::object(to_bytes(text));
    return nb::make_tuple(result, st, raw);
}

// ---- decode, templates, query ---------------------------------------------------------------------

// Every template's sub-stream set decoded as the merge takes its lines, their blocks under
// one budget, the output handed to emit. Failures come in the order that decoding every
// template in turn, then merging, gives them.
void decode_into(nb::handle streams, const q2::Emit& emit) {
    q2::MetaFields m = split_meta_of(streams);
    uint64_t ceiling = max_decode_out("exact_qjson2");
    qh7::qjson::Budget budget{ceiling};
    std::vector<std::unique_ptr<View>> held;
    std::vector<std::unique_ptr<qh7::qjson::LineDecoder>> decs;
    std::vector<qh7::qjson::LineDecoder*> ptrs;
    auto drain_all = [&] {
        nb::gil_scoped_release rel;
        for (auto& d : decs) d->drain();
    };
    SubSets subs(streams);
    // every template needs streams of its own, so the count cannot outrun the stream set
    for (uint64_t t = 0; t < m.ntemplates; ++t) {
        try {
            qh7::qjson::StreamViews sv = qh7py::qjson_streams::views_of(subs.of(t), held);
            decs.push_back(std::make_unique<qh7::qjson::LineDecoder>(sv, ceiling, &budget));
        } catch (...) {
            drain_all();
            throw;
        }
        ptrs.push_back(decs.back().get());
    }
    for (const char* name : {"verbatim", "line_map"})
        if (!qh7py::qjson_streams::holds(streams, name)) drain_all();
    nb::object verbatim = lookup(streams, "verbatim"), line_map = lookup(streams, "line_map");
    View vv(verbatim), vl(line_map);
    std::optional<std::vector<uint64_t>> order;
    if (m.key_order) {
        if (!qh7py::qjson_streams::holds(streams, "key_order")) drain_all();
        nb::object ko = lookup(streams, "key_order");
        View vk(ko);
        try {
            nb::gil_scoped_release rel;
            order = q2::parse_key_order(vk.sv(), m.nlines);
        } catch (...) {
            drain_all();
            throw;
        }
    }
    nb::gil_scoped_release rel;
    q2::merge(m, ptrs, vl.sv(), vv.sv(), order ? &*order : nullptr, ceiling, emit);
}

nb::bytes decode_m(nb::handle, nb::handle streams) {
    BytesOut out;
    decode_into(streams, [&](std::string_view piece) { out.append(piece); });
    return out.finish();
}

nb::int_ decode_to_m(nb::handle, nb::handle streams, nb::handle write) {
    uint64_t total = 0;
    decode_into(streams, [&](std::string_view piece) {
        nb::gil_scoped_acquire acq;
        write(to_bytes(piece));
        total += piece.size();
    });
    return nb::int_(total);
}

nb::list templates_m(nb::handle, nb::handle streams) {
    q2::MetaFields m = split_meta_of(streams);
    nb::object cls = qjson_class();
    nb::object codec = cls();
    nb::list out;
    SubSets subs(streams);
    for (uint64_t t = 0; t < m.ntemplates; ++t) {
        nb::dict sub = subs.of(t);
        nb::object meta = cls.attr("_parse_meta")(lookup(sub, "meta"));
        out.append(nb::make_tuple(nb::int_(t), codec.attr("field_names")(sub), meta["n_struct"]));
    }
    return out;
}

nb::object query_m(nb::handle, nb::handle streams, nb::handle tmpl, nb::handle predicates, nb::handle projection) {
    return qjson_class()().attr("query")(sub_streams_f(streams, tmpl), predicates, projection);
}

// ---- the scan over every line ----------------------------------------------------------------------

// The stream set as views, each template's counts checked before anything is sized by them.
struct Loaded {
    std::vector<nb::object> objs;
    std::vector<std::unique_ptr<View>> held;
    std::vector<q2::Sub> subs;
    std::string_view line_map, verbatim;

    std::string_view view(nb::handle streams, const std::string& name) {
        objs.push_back(lookup(streams, name.c_str()));
        held.push_back(std::make_unique<View>(objs.back()));
        return held.back()->sv();
    }
    explicit Loaded(nb::handle streams) {
        q2::MetaFields mf = split_meta_of(streams);
        if (mf.ntemplates > q2::MAX_TEMPLATES) raise_from(PyExc_ValueError, "qjson2: damaged archive (template count)");
        line_map = view(streams, "line_map");
        verbatim = view(streams, "verbatim");
        for (uint64_t t = 0; t < mf.ntemplates; ++t) {
            const std::string pre = "t" + std::to_string(t) + ":";
            q2::SubViews v;
            v.meta = view(streams, pre + "meta");
            v.paths = view(streams, pre + "paths");
            v.index = view(streams, pre + "index");
            v.tmpl = view(streams, pre + "template");
            v.blocks = view(streams, pre + "blocks");
            v.row_modes = view(streams, pre + "row_modes");
            v.verbatim = view(streams, pre + "verbatim");
            subs.push_back(q2::load_sub(v));
        }
        q2::check_line_map(mf, line_map, subs.size());
    }
};

// (column names, column type codes) of the table every template's columns make.
nb::tuple schema_m(nb::handle, nb::handle streams) {
    Loaded L(streams);
    q2::Schema sc = q2::schema_of(L.subs);
    nb::list names, types;
    for (auto& n : sc.names) names.append(latin1_str(n));
    for (int t : sc.types) types.append(nb::int_(t));
    return nb::make_tuple(names, types);
}

nb::tuple scan_lines_m(nb::handle, nb::handle streams, nb::handle predicates, nb::handle projection) {
    Loaded L(streams);
    q2::Schema sc = q2::schema_of(L.subs);
    std::vector<qh7::qjson::LinePred> preds = qh7py::qjson_streams::line_preds(predicates);
    std::vector<uint64_t> proj;
    if (projection.is_none()) {
        for (size_t c = 0; c < sc.names.size(); ++c) proj.push_back(c);
    } else {
        for (nb::handle c : projection) {
            qh7::i128 ci;
            bool whole = is_int(c) && int_to_i128(c, ci);
            proj.push_back(qh7::qcol::projected_column(whole ? std::optional<qh7::i128>(ci) : std::nullopt, sc.names.size()));
        }
    }
    uint64_t ceiling = max_decode_out("exact_qjson2");
    qh7::qjson::ScanOut out;
    {
        nb::gil_scoped_release rel;
        q2::scan(L.subs, sc, L.line_map, L.verbatim, preds, proj, ceiling, out);
    }
    nb::list rows = qh7py::qjson_streams::line_rows(out, proj.size());
    qh7::u128 total_groups = 0;
    size_t tb = 0;
    for (auto& s : L.subs) {
        total_groups += s.meta.nrg;
        tb += s.blocks.size();
    }
    return nb::make_tuple(rows, qh7py::qjson_streams::line_stats(out, total_groups, tb));
}

// What every field of the table's schema holds, from one scan of every line (the "traits"
// stream form; qjson::field_traits).
nb::bytes field_traits_m(nb::handle, nb::handle streams) {
    Loaded L(streams);
    q2::Schema sc = q2::schema_of(L.subs);
    std::vector<uint64_t> proj;
    for (size_t c = 0; c < sc.names.size(); ++c) proj.push_back(c);
    uint64_t ceiling = max_decode_out("exact_qjson2");
    qh7::qjson::ScanOut out;
    std::string t;
    {
        nb::gil_scoped_release rel;
        q2::scan(L.subs, sc, L.line_map, L.verbatim, {}, proj, ceiling, out);
        t = qh7::qjson::field_traits(out.cells, proj.size());
    }
    return to_bytes(t);
}

struct QJson2Codec {};

}  // namespace

QH7_MODULE(exact_qjson2, m) {
    qh7py::install(m);
    nb::module_ qj = nb::module_::import_("exact_qjson");
    g_qjson = qj.ptr();
    Py_INCREF(g_qjson);
    init_max_decode_out(m);
    m.attr("_MAX_TEMPLATES") = q2::MAX_TEMPLATES;
    m.attr("_MIN_ROWS") = q2::MIN_ROWS;
    m.attr("split_line") = qj.attr("split_line");
    m.attr("QueryableJSON") = qj.attr("QueryableJSON");

    nb::class_<QJson2Codec> cls(m, "MultiTemplateJSON", nb::dynamic_attr());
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
