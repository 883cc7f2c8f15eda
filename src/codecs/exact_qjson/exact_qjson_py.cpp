// Bindings of exact_qjson: the line cut functions and the codec class QueryableJSON.
#include <nanobind/nanobind.h>
#include <cmath>
#include <cstring>
#include <memory>
#include "codecs/exact_qcolumnar/block_codec_py.hpp"
#include "common/errors.hpp"
#include "exact_qjson.hpp"
#include "py/bytes_out.hpp"
#include "qjson_streams_py.hpp"
#include "common/stop.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "py/pyops.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace qj = qh7::qjson;
namespace qc = qh7::qcol;
using qh7py::block_codec::holds;
using qh7py::block_codec::lookup;
using qh7py::block_codec::reader_of;
using qh7py::ops::truthy;

namespace {

PyObject* g_qcolumnar = nullptr;  // exact_qcolumnar, for ENCODE_WORKERS read at call time

// ---- the line cut on any str --------------------------------------------------------------------

struct UText {
    int kind;
    const void* data;
    uint32_t operator[](size_t i) const { return PyUnicode_READ(kind, data, Py_ssize_t(i)); }
};

UText utext(nb::handle s, size_t& n) {
    qpred::require_str(s);
    n = size_t(PyUnicode_GET_LENGTH(s.ptr()));
    return UText{PyUnicode_KIND(s.ptr()), PyUnicode_DATA(s.ptr())};
}

nb::object substr(nb::handle s, size_t a, size_t b) {
    PyObject* o = PyUnicode_Substring(s.ptr(), Py_ssize_t(a), Py_ssize_t(b));
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// The spans of a str, with the scan specialised for the str's storage width.
const std::vector<qj::Span>& spans_of(nb::handle s, size_t& n) {
    qpred::require_str(s);
    thread_local std::vector<qj::Span> spans;
    n = size_t(PyUnicode_GET_LENGTH(s.ptr()));
    const void* d = PyUnicode_DATA(s.ptr());
    switch (PyUnicode_KIND(s.ptr())) {
        case PyUnicode_1BYTE_KIND: qj::scan_value_spans(static_cast<const Py_UCS1*>(d), n, spans); break;
        case PyUnicode_2BYTE_KIND: qj::scan_value_spans(static_cast<const Py_UCS2*>(d), n, spans); break;
        default: qj::scan_value_spans(static_cast<const Py_UCS4*>(d), n, spans); break;
    }
    return spans;
}

nb::list spans_f(nb::handle s) {
    size_t n;
    const auto& spans = spans_of(s, n);
    nb::list out;
    for (auto [a, b] : spans) out.append(nb::make_tuple(a, b));
    return out;
}

nb::tuple split_line_f(nb::handle s) {
    size_t n;
    const auto& spans = spans_of(s, n);
    const size_t k = spans.size();
    PyObject* segs = PyList_New(Py_ssize_t(k + 1));
    if (!segs) throw nb::python_error();
    nb::object so = nb::steal(segs);
    PyObject* vals = PyList_New(Py_ssize_t(k));
    if (!vals) throw nb::python_error();
    nb::object vo = nb::steal(vals);
    size_t prev = 0;
    for (size_t i = 0; i < k; ++i) {
        size_t a = spans[i].first, bb = std::min(spans[i].second, n);
        PyList_SET_ITEM(segs, Py_ssize_t(i), substr(s, prev, a).release().ptr());
        PyList_SET_ITEM(vals, Py_ssize_t(i), substr(s, a, bb).release().ptr());
        prev = bb;
    }
    PyList_SET_ITEM(segs, Py_ssize_t(k), substr(s, std::min(prev, n), n).release().ptr());
    return nb::make_tuple(so, vo);
}

// s[p] as the interpreter indexes a str: a negative position counts from the end.
nb::object balanced_end_f(nb::handle s, nb::handle i) {
    size_t n;
    UText t = utext(s, n);
    if (!is_int(i))
        raise_from(PyExc_TypeError, std::string("'") + Py_TYPE(i.ptr())->tp_name +
                                        "' object cannot be interpreted as an integer");
    qh7::i128 v;
    if (!int_to_i128(i, v)) {
        int neg = PyObject_RichCompareBool(i.ptr(), nb::int_(0).ptr(), Py_LT);
        if (neg < 0) throw nb::python_error();
        if (!neg) return nb::int_(n);
        raise_from(PyExc_IndexError, "string index out of range");
    }
    return int_from_i128(qj::balanced_end_from(t, n, v));
}

// ---- arguments and settings -----------------------------------------------------------------------

uint64_t row_group_of(nb::handle self, nb::handle row_group) {
    nb::object rg = (!row_group.is_none() && truthy(row_group)) ? nb::borrow(row_group) : self.attr("row_group");
    if (!is_int(rg)) raise_from(PyExc_TypeError, "row group size must be an integer");
    qh7::i128 r;
    if (!int_to_i128(rg, r) || r >= (qh7::i128(1) << 63)) {
        int neg = PyObject_RichCompareBool(rg.ptr(), nb::int_(0).ptr(), Py_LT);
        if (neg < 0) throw nb::python_error();
        raise_from(PyExc_ValueError, neg ? "row group size must be positive" : "row group size too large");
    }
    if (r <= 0) raise_from(PyExc_ValueError, "row group size must be positive");
    return uint64_t(r);
}

long encode_workers() {
    nb::object v = nb::borrow(g_qcolumnar).attr("ENCODE_WORKERS");
    if (!is_int(v)) raise_from(PyExc_TypeError, "ENCODE_WORKERS must be an integer");
    qh7::i128 x;
    if (!int_to_i128(v, x)) return 4096;
    return long(x < 1 ? 1 : x > 4096 ? 4096 : x);
}

qj::Settings settings_of(nb::handle self, nb::handle row_group) {
    qj::Settings s;
    s.row_group = row_group_of(self, row_group);
    nb::object preset = self.attr("block_preset");
    s.preset = xz_preset(preset);
    nb::object bb = nb::hasattr(self, "block_backend") ? self.attr("block_backend") : nb::object(nb::str("auto"));
    int z = PyObject_RichCompareBool(bb.ptr(), nb::str("zstd").ptr(), Py_EQ);
    if (z < 0) throw nb::python_error();
    s.zstd_only = z != 0;
    s.workers = encode_workers();
    return s;
}

nb::tuple result_of(qj::Encoded& e, uint64_t R, bool streaming, nb::object raw) {
    nb::dict d;
    d["meta"] = to_bytes(e.meta);
    d["template"] = to_bytes(e.tmpl);
    d["paths"] = to_bytes(e.paths);
    d["row_modes"] = to_bytes(e.row_modes);
    d["verbatim"] = to_bytes(e.verbatim);
    d["index"] = to_bytes(e.index);
    d["blocks"] = qh7py::block_codec::join_parts(e.block_parts);
    nb::dict st;
    st["rows"] = nb::int_(e.nlines);
    st["structured"] = nb::int_(e.n_struct);
    st["verbatim"] = nb::int_(e.n_verbatim);
    st["columns"] = nb::int_(e.ncols);
    st["row_groups"] = nb::int_(e.nrg);
    st["row_group"] = nb::int_(R);
    nb::list fields;
    for (size_t i = 0; i < e.names.size() && i < 12; ++i) fields.append(latin1_str(e.names[i]));
    st["fields"] = fields;
    if (streaming) st["streaming"] = nb::bool_(true);
    return nb::make_tuple(d, st, raw);
}

nb::tuple encode_m(nb::handle self, nb::handle input_path, nb::handle max_lines, nb::handle row_group) {
    qj::Settings s = settings_of(self, row_group);
    std::optional<int64_t> ml = qh7py::block_codec::max_lines_of(max_lines);
    std::string path = path_of(input_path);
    nb::object raw = qh7py::block_codec::read_input(path);
    std::string_view text(PyBytes_AS_STRING(raw.ptr()), size_t(PyBytes_GET_SIZE(raw.ptr())));
    qj::Encoded e;
    std::string limited;
    {
        nb::gil_scoped_release rel;
        e = qj::encode(text, ml, s, &limited);
    }
    nb::object out_raw = ml ? nb::object(to_bytes(limited)) : raw;
    return result_of(e, s.row_group, false, out_raw);
}

nb::tuple encode_streaming_m(nb::handle self, nb::handle input_path, nb::handle row_group) {
    qj::Settings s = settings_of(self, row_group);
    std::string path = path_of(input_path);
    qj::Encoded e;
    {
        nb::gil_scoped_release rel;
        e = qj::encode_streaming(path, s);
    }
    return result_of(e, s.row_group, true, nb::none());
}

// ---- stream sets ------------------------------------------------------------------------------------

nb::dict meta_dict(const qj::Meta& m) {
    nb::dict d;
    d["nlines"] = int_from_u128(m.nlines);
    d["trailing"] = nb::int_(m.trailing);
    d["ncols"] = int_from_u128(m.ncols);
    d["rg"] = int_from_u128(m.rg);
    d["n_struct"] = int_from_u128(m.n_struct);
    d["nrg"] = int_from_u128(m.nrg);
    nb::list ct;
    for (uint8_t t : m.coltypes) ct.append(nb::int_(t));
    d["coltypes"] = ct;
    return d;
}

nb::list texts_list(const std::vector<std::string>& v) {
    nb::list out;
    for (auto& t : v) out.append(latin1_str(t));
    return out;
}

nb::list parse_paths_f(nb::handle paths) {
    View v(paths);
    if (v.sv().empty()) return nb::list();
    return texts_list(qj::parse_texts(v.sv()));
}

// A count of a parsed meta as a range bound: a negative value gives an empty range.
qh7::u128 count_of(nb::handle v, const char* what) {
    if (!is_int(v))
        raise_from(PyExc_TypeError, std::string("'") + Py_TYPE(v.ptr())->tp_name +
                                        "' object cannot be interpreted as an integer (" + what + ")");
    qh7::i128 s;
    if (int_to_i128(v, s) && s < 0) return 0;
    qh7::u128 u;
    if (!int_to_u128(v, u)) raise_from(PyExc_OverflowError, std::string(what) + " too large");
    return u;
}

std::vector<int> coltypes_of(nb::handle lst) {
    std::vector<int> out;
    nb::object it = nb::steal(PyObject_GetIter(lst.ptr()));
    if (!it) throw nb::python_error();
    while (PyObject* x = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(x);
        int code = -1;  // anything but the two numeric codes reads no zone map
        if (is_int(o)) {
            long long v = PyLong_AsLongLong(o.ptr());
            if (v == -1 && PyErr_Occurred()) PyErr_Clear();
            else if (v == qc::T_INT || v == qc::T_DEC) code = int(v);
        } else if (PyFloat_Check(o.ptr())) {
            double d = PyFloat_AS_DOUBLE(o.ptr());
            if (d == qc::T_INT || d == qc::T_DEC) code = int(d);
        }
        out.push_back(code);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

using qh7py::qpred::entries_list;

nb::list parse_index_m(nb::handle, nb::handle index, nb::handle m) {
    View v(index);
    qh7::u128 nrg = count_of(m["nrg"], "nrg"), ncols = count_of(m["ncols"], "ncols");
    std::vector<int> ct = coltypes_of(m["coltypes"]);
    return entries_list(qj::parse_index(v.sv(), nrg, ncols, ct));
}

using qh7py::qjson_streams::views_of;

nb::bytes decode_m(nb::handle, nb::handle streams) {
    std::vector<std::unique_ptr<View>> held;
    qj::StreamViews sv = views_of(streams, held);
    uint64_t ceiling = max_decode_out("exact_qjson");
    qh7py::BytesOut out;  // one bytes object at the end, of the exact size
    {
        nb::gil_scoped_release rel;
        qj::decode_to(sv, ceiling, [&](std::string_view piece) { out.append(piece); });
    }
    return out.finish();
}

// The decode handed to write(piece) as it is built, for a caller that writes it out (the
// container's decompress to a file) or holds several decodes under one ceiling (the
// multi-template codec passes what is left of its own); returns the decoded length.
nb::int_ decode_to_m(nb::handle, nb::handle streams, nb::handle write, nb::handle limit) {
    std::vector<std::unique_ptr<View>> held;
    qj::StreamViews sv = views_of(streams, held);
    uint64_t ceiling = max_decode_out("exact_qjson");
    if (!limit.is_none()) ceiling = std::min<uint64_t>(ceiling, nb::cast<uint64_t>(limit));
    uint64_t total = 0;
    {
        nb::gil_scoped_release rel;
        qj::decode_to(sv, ceiling, [&](std::string_view piece) {
            nb::gil_scoped_acquire acq;
            write(to_bytes(piece));
            total += piece.size();
        });
    }
    return nb::int_(total);
}

// The names of the fields a stream set holds (by its template, else by "paths").
nb::list field_names_m(nb::handle, nb::handle streams) {
    nb::object paths = streams.attr("get")("paths", nb::none());
    if (paths.is_none()) return nb::list();
    nb::object tmpl = streams.attr("get")("template", nb::none());
    nb::object meta = streams.attr("get")("meta", nb::none());
    std::unique_ptr<View> vt, vm;
    std::string_view st, sm;
    if (!tmpl.is_none() && !meta.is_none()) {
        vt = std::make_unique<View>(tmpl);
        vm = std::make_unique<View>(meta);
        st = vt->sv();
        sm = vm->sv();
    }
    View vp(paths);
    std::string_view sp = vp.sv();
    return texts_list(qj::field_names_of(vt ? &st : nullptr, vm ? &sm : nullptr, &sp));
}

// ---- query ---------------------------------------------------------------------------------------------

// The column indexes a projection names, each an int below ncols; None: the first `all` columns.
std::vector<uint64_t> projection_of(nb::handle projection, qh7::u128 all, qh7::u128 ncols) {
    std::vector<uint64_t> proj;
    if (projection.is_none()) {
        for (qh7::u128 c = 0; c < all; ++c) proj.push_back(uint64_t(c));
        return proj;
    }
    for (nb::handle c : projection) {
        if (!is_int(c))
            raise_from(PyExc_TypeError, std::string("column index must be an integer, not ") + Py_TYPE(c.ptr())->tp_name);
        qh7::i128 ci;
        proj.push_back(qc::projected_column(int_to_i128(c, ci) ? std::optional<qh7::i128>(ci) : std::nullopt, ncols));
    }
    return proj;
}

[[noreturn]] void raise_cell(const qj::CellError& e) {
    std::string r = qh7py::repr(latin1_str(e.cell));
    raise_from(PyExc_ValueError, (e.is_float ? "could not convert string to float: "
                                             : "invalid literal for int() with base 10: ") + r);
}

nb::tuple query_m(nb::handle, nb::handle streams, nb::handle predicates, nb::handle projection,
                  nb::handle read_block) {
    nb::object meta = lookup(streams, "meta"), index = lookup(streams, "index");
    View vm(meta), vi(index);
    qj::Meta m = qj::parse_meta(vm.sv());
    std::vector<int> types(m.coltypes.begin(), m.coltypes.end());
    std::vector<qj::Entry> entries = qj::parse_index(vi.sv(), m.nrg, m.ncols, types);
    nb::object blocks = holds(streams, "blocks") ? lookup(streams, "blocks") : nb::bytes("", 0);
    View vb(blocks);
    nb::list coltypes;
    for (uint8_t t : m.coltypes) coltypes.append(nb::int_(t));
    std::vector<qc::Pred> preds = qpred::query_preds(predicates, coltypes);
    // ncols columns are backed by index entries whenever a row can exist
    std::vector<uint64_t> proj = projection_of(projection, entries.empty() ? 0 : m.ncols, m.ncols);
    nb::object rb = nb::borrow(read_block);
    qj::BlockReader reader = reader_of(rb);
    uint64_t ceiling = max_decode_out("exact_qjson");
    qj::QueryOut out;
    bool cell_failed = false;
    qj::CellError cell_err(false, "");
    {
        nb::gil_scoped_release rel;
        try {
            qj::query(m, entries, vb.sv(), preds, proj, rb.is_none() ? nullptr : &reader, ceiling, out);
        } catch (const qj::CellError& e) {
            cell_failed = true;
            cell_err = e;
        }
    }
    if (cell_failed) raise_cell(cell_err);
    nb::list rows;
    const size_t w = proj.size();
    for (uint64_t r = 0; r < out.matched; ++r) {
        if ((r & 0x3FFF) == 0x3FFF) qh7::stop::check();
        PyObject* t = PyTuple_New(Py_ssize_t(w));
        if (!t) throw nb::python_error();
        nb::object tup = nb::steal(t);
        for (size_t i = 0; i < w; ++i)
            PyTuple_SET_ITEM(t, Py_ssize_t(i), latin1_str(out.cells[r * w + i]).release().ptr());
        rows.append(tup);
    }
    return nb::make_tuple(rows, qjson_streams::read_stats(out, m.nrg, vb.sv().size()));
}

// ---- line scan ------------------------------------------------------------------------------------

nb::object opt_stream(nb::handle streams, const char* name, std::string_view& out) {
    if (!holds(streams, name)) return nb::none();
    nb::object o = lookup(streams, name);
    View v(o);
    out = v.sv();
    return o;
}

// Checks the counts of "meta" against the streams (one line naming what does not fit).
void check_counts_m(nb::handle, nb::handle streams) {
    nb::object meta = lookup(streams, "meta"), index = lookup(streams, "index");
    nb::object tmpl = lookup(streams, "template");
    View vm(meta), vi(index), vt(tmpl);
    qj::Meta m = qj::parse_meta(vm.sv());
    std::string_view paths, modes;
    nb::object po = opt_stream(streams, "paths", paths), mo = opt_stream(streams, "row_modes", modes);
    qj::check_counts(m, vi.sv(), vt.sv(), po.is_none() ? nullptr : &paths, mo.is_none() ? nullptr : &modes);
}

// Every line of the stream set against the conditions, into `out`; the meta and the length of the
// "blocks" stream given for the statistics.
qj::Meta run_scan(nb::handle self, nb::handle streams, nb::handle predicates, nb::handle projection,
                  nb::handle read_block, qj::ScanOut& out, std::vector<uint64_t>& proj, size_t& blocks_len) {
    check_counts_m(self, streams);
    nb::object meta = lookup(streams, "meta"), index = lookup(streams, "index");
    nb::object tmpl = lookup(streams, "template"), modes = lookup(streams, "row_modes");
    nb::object verb = lookup(streams, "verbatim");
    View vm(meta), vi(index), vt(tmpl), vr(modes), vv(verb);
    qj::Meta m = qj::parse_meta(vm.sv());
    std::vector<int> types(m.coltypes.begin(), m.coltypes.end());
    std::vector<qj::Entry> entries = qj::parse_index(vi.sv(), m.nrg, m.ncols, types);
    nb::object blocks = holds(streams, "blocks") ? lookup(streams, "blocks") : nb::bytes("", 0);
    View vb(blocks);
    std::vector<qj::LinePred> preds = qjson_streams::line_preds(predicates);
    proj = projection_of(projection, m.ncols, m.ncols);
    nb::object rb = nb::borrow(read_block);
    qj::BlockReader reader = reader_of(rb);
    uint64_t ceiling = max_decode_out("exact_qjson");
    qj::LineStreams ls{vt.sv(), vr.sv(), vv.sv()};
    {
        nb::gil_scoped_release rel;
        qj::scan_lines(m, entries, vb.sv(), ls, preds, proj, rb.is_none() ? nullptr : &reader, ceiling, out);
    }
    blocks_len = vb.sv().size();
    return m;
}

// Every line of the stream set against the conditions: (rows of JSON values, stats).
nb::tuple scan_lines_m(nb::handle self, nb::handle streams, nb::handle predicates, nb::handle projection,
                       nb::handle read_block) {
    qj::ScanOut out;
    std::vector<uint64_t> proj;
    size_t blocks_len = 0;
    qj::Meta m = run_scan(self, streams, predicates, projection, read_block, out, proj, blocks_len);
    return nb::make_tuple(qjson_streams::line_rows(out, proj.size()), qjson_streams::line_stats(out, m.nrg, blocks_len));
}

// What every field's values are, from one scan of every line (the "traits" stream form of a
// delimited table): a field is one of numbers when its values are JSON numbers.
nb::bytes field_traits_m(nb::handle self, nb::handle streams, nb::handle read_block) {
    qj::ScanOut out;
    std::vector<uint64_t> proj;
    size_t blocks_len = 0;
    run_scan(self, streams, nb::none(), nb::none(), read_block, out, proj, blocks_len);
    return to_bytes(qj::field_traits(out.cells, proj.size()));
}

struct QJsonCodec {};

}  // namespace

QH7_MODULE(exact_qjson, m) {
    qh7py::install(m);
    nb::module_::import_("qh7_core");
    nb::module_::import_("exact_ssh");
    nb::module_::import_("exact_osm");
    nb::module_ qcm = nb::module_::import_("exact_qcolumnar");
    g_qcolumnar = qcm.ptr();
    Py_INCREF(g_qcolumnar);
    init_max_decode_out(m);

    qh7py::lazy_patterns(m, {{"_KEY_RE", R"_("((?:[^"\\]|\\.)*)"\s*:\s*$)_"}});

    m.def("_balanced_end", &balanced_end_f, nb::arg("s"), nb::arg("i"));
    m.def("scan_value_spans", &spans_f, nb::arg("s"));
    m.def("split_line", &split_line_f, nb::arg("s"));

    nb::class_<QJsonCodec> cls(m, "QueryableJSON", nb::dynamic_attr());
    cls.attr("block_preset") = 6;
    cls.attr("default_row_group") = 16384;
    cls.def("__init__", [](QJsonCodec* self, nb::handle row_group) {
        new (self) QJsonCodec();
        nb::handle h = nb::find(self);
        h.attr("row_group") = (!row_group.is_none() && truthy(row_group)) ? nb::borrow(row_group)
                                                                          : h.attr("default_row_group");
        h.attr("stored_streams") = nb::make_tuple("blocks");
    }, nb::arg("row_group").none() = nb::none());
    cls.def("encode", &encode_m, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none(),
            nb::arg("row_group").none() = nb::none());
    cls.def("encode_streaming", &encode_streaming_m, nb::arg("input_path"), nb::arg("row_group").none() = nb::none());
    cls.def("decode", &decode_m, nb::arg("streams"));
    cls.def("_decode_to", &decode_to_m, nb::arg("streams"), nb::arg("write"), nb::arg("limit").none() = nb::none());
    cls.def("field_names", &field_names_m, nb::arg("streams"));
    cls.def_static("_parse_meta", [](nb::handle meta) {
        View v(meta);
        return meta_dict(qj::parse_meta(v.sv()));
    }, nb::arg("meta"));
    cls.def_static("_parse_template", [](nb::handle t) {
        View v(t);
        return texts_list(qj::parse_texts(v.sv()));
    }, nb::arg("template"));
    cls.def_static("_parse_paths", &parse_paths_f, nb::arg("paths"));
    cls.def("_parse_index", &parse_index_m, nb::arg("index"), nb::arg("m"));
    cls.def("_check_counts", &check_counts_m, nb::arg("streams"));
    cls.def("_scan_lines", &scan_lines_m, nb::arg("streams"), nb::arg("predicates").none() = nb::none(),
            nb::arg("projection").none() = nb::none(), nb::arg("read_block").none() = nb::none());
    cls.def("_field_traits", &field_traits_m, nb::arg("streams"), nb::arg("read_block").none() = nb::none());
    cls.def("query", &query_m, nb::arg("streams"), nb::arg("predicates").none() = nb::none(),
            nb::arg("projection").none() = nb::none(), nb::arg("read_block").none() = nb::none());
}
