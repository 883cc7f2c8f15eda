// Bindings of exact_qjson: the line cut functions and the codec class QueryableJSON.
#include <nanobind/nanobind.h>
#include "codecs/exact_qcolumnar/block_codec_py.hpp"
#include "exact_qjson.hpp"
#include "py/bytes_out.hpp"
#include "qjson_streams_py.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "py/pyops.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace qj = qh7::qjson;
namespace qc = qh7::qcol;
using qh7::qcol::all_columns;
using qh7py::block_codec::dict_of;
using qh7py::block_codec::int_list;
using qh7py::block_codec::latin1_list;
using qh7py::block_codec::projection_of;
using qh7py::block_codec::PyStreams;
using qh7py::block_codec::reader_of;
using qh7py::block_codec::rows_of;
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
    // past 128 bits only the sign counts: a start beyond any str's end, or before its start
    if (!int_to_i128(i, v)) v = (qh7py::ops::compare(i, nb::int_(0), Py_LT) ? -1 : 1) * (qh7::i128(1) << 120);
    return int_from_i128(qj::balanced_end_from(t, n, v));
}

// ---- arguments and settings -----------------------------------------------------------------------

uint64_t row_group_of(nb::handle self, nb::handle row_group) {
    nb::object rg = qh7py::block_codec::chosen_row_group(self, row_group);
    if (!is_int(rg)) raise_from(PyExc_TypeError, "row group size must be an integer");
    qh7::i128 r;
    // beyond 128 bits only the sign counts
    if (!int_to_i128(rg, r)) r = qh7py::ops::compare(rg, nb::int_(0), Py_LT) ? -1 : qh7::i128(1) << 63;
    return qj::row_group_of(r);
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
    s.zstd_only = qh7py::block_codec::zstd_only_of(qh7py::block_codec::block_backend_of(self));
    s.workers = encode_workers();
    return s;
}

nb::tuple result_of(qj::Encoded& e, uint64_t R, bool streaming, nb::object raw) {
    nb::dict d = qh7py::block_codec::streams_dict({{"meta", &e.meta},
                                                   {"template", &e.tmpl},
                                                   {"paths", &e.paths},
                                                   {"row_modes", &e.row_modes},
                                                   {"verbatim", &e.verbatim},
                                                   {"index", &e.index}},
                                                  e.block_parts);
    return nb::make_tuple(d, dict_of(qj::encode_stats(e, R, streaming)), raw);
}

nb::tuple encode_m(nb::handle self, nb::handle input_path, nb::handle max_lines, nb::handle row_group) {
    qj::Settings s = settings_of(self, row_group);
    qj::Encoded e;
    nb::object raw = qh7py::block_codec::encode_input(input_path, max_lines, e, [&](auto text, auto ml, auto* kept) {
        return qj::encode(text, ml, s, kept);
    });
    return result_of(e, s.row_group, false, raw);
}

nb::tuple encode_streaming_m(nb::handle self, nb::handle input_path, nb::handle row_group) {
    qj::Settings s = settings_of(self, row_group);
    qj::Encoded e;
    qh7py::block_codec::encode_path(input_path, e, [&](const std::string& path) { return qj::encode_streaming(path, s); });
    return result_of(e, s.row_group, true, nb::none());
}

// ---- stream sets ------------------------------------------------------------------------------------

nb::list parse_paths_f(nb::handle paths) {
    View v(paths);
    if (v.sv().empty()) return nb::list();
    return latin1_list(qj::parse_texts(v.sv()));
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

using qh7py::qpred::entries_list;

nb::list parse_index_m(nb::handle, nb::handle index, nb::handle m) {
    View v(index);
    qh7::u128 nrg = count_of(m["nrg"], "nrg"), ncols = count_of(m["ncols"], "ncols");
    std::vector<int> ct = qh7py::block_codec::type_codes<int>(m["coltypes"], {qc::T_INT, qc::T_DEC}, -1, true);
    return entries_list(qj::parse_index(v.sv(), nrg, ncols, ct));
}

// The stream set decoded without the GIL, its output handed to emit, under the module's ceiling
// (and `limit`, when given, below it).
void decode_into(nb::handle streams, nb::handle limit, const qj::Emit& emit) {
    PyStreams held(streams);
    qj::StreamViews sv = qj::decode_views(held.source());
    uint64_t ceiling = max_decode_out("exact_qjson");
    if (!limit.is_none()) ceiling = std::min<uint64_t>(ceiling, nb::cast<uint64_t>(limit));
    nb::gil_scoped_release rel;
    qj::decode_to(sv, ceiling, emit);
}

nb::bytes decode_m(nb::handle, nb::handle streams) {
    qh7py::BytesOut out;  // one bytes object at the end, of the exact size
    decode_into(streams, nb::none(), [&](std::string_view piece) { out.append(piece); });
    return out.finish();
}

// The decode handed to write(piece) as it is built, for a caller that writes it out (the
// container's decompress to a file) or holds several decodes under one ceiling (the
// multi-template codec passes what is left of its own); returns the decoded length.
nb::int_ decode_to_m(nb::handle, nb::handle streams, nb::handle write, nb::handle limit) {
    uint64_t total = 0;
    decode_into(streams, limit, qh7py::block_codec::write_to(write, &total));
    return nb::int_(total);
}

// The names of the fields a stream set holds (by its template, else by "paths").
nb::list field_names_m(nb::handle, nb::handle streams) {
    PyStreams held(streams);
    return latin1_list(qj::field_names_of(held.source()));
}

// ---- query ---------------------------------------------------------------------------------------------

nb::tuple query_m(nb::handle, nb::handle streams, nb::handle predicates, nb::handle projection,
                  nb::handle read_block) {
    PyStreams held(streams);
    qj::QuerySet q = qj::open_query(held.source());
    std::vector<qc::Pred> preds = qpred::query_preds(predicates, int_list(q.m.coltypes));
    // ncols columns are backed by index entries whenever a row can exist
    std::vector<uint64_t> proj = projection.is_none() ? all_columns(q.entries.empty() ? 0 : q.m.ncols)
                                                      : projection_of(projection, q.m.ncols);
    nb::object rb = nb::borrow(read_block);
    qj::BlockReader reader = reader_of(rb);
    uint64_t ceiling = max_decode_out("exact_qjson");
    qj::QueryOut out;
    {
        nb::gil_scoped_release rel;
        qj::query(q.m, q.entries, q.blocks, preds, proj, rb.is_none() ? nullptr : &reader, ceiling, out);
    }
    const size_t w = proj.size();
    nb::list rows = rows_of(out.matched, w, [&](uint64_t r, size_t i) { return latin1_str(out.cells[r * w + i]); });
    return nb::make_tuple(rows, dict_of(qj::query_stats(out, q.m.nrg, q.blocks.size())));
}

// ---- line scan ------------------------------------------------------------------------------------

// Checks the counts of "meta" against the streams (one line naming what does not fit).
void check_counts_m(nb::handle, nb::handle streams) {
    PyStreams held(streams);
    qj::check_counts(held.source());
}

// Every line of the stream set against the conditions, into `out`; the set's row-group count and
// the length of its "blocks" stream given for the statistics.
std::pair<qh7::u128, size_t> run_scan(nb::handle streams, nb::handle predicates, nb::handle projection, nb::handle read_block,
                     qj::ScanOut& out, std::vector<uint64_t>& proj) {
    PyStreams held(streams);
    qj::ScanSet set = qj::open_scan(held.source());
    std::vector<qj::LinePred> preds = qjson_streams::line_preds(predicates);
    proj = projection.is_none() ? all_columns(set.m.ncols) : projection_of(projection, set.m.ncols);
    nb::object rb = nb::borrow(read_block);
    qj::BlockReader reader = reader_of(rb);
    uint64_t ceiling = max_decode_out("exact_qjson");
    {
        nb::gil_scoped_release rel;
        qj::scan_lines(set.m, set.entries, set.blocks, set.ls, preds, proj, rb.is_none() ? nullptr : &reader, ceiling,
                       out);
    }
    return {set.m.nrg, set.blocks.size()};
}

// Every line of the stream set against the conditions: (rows of JSON values, stats).
nb::tuple scan_lines_m(nb::handle, nb::handle streams, nb::handle predicates, nb::handle projection,
                       nb::handle read_block) {
    qj::ScanOut out;
    std::vector<uint64_t> proj;
    auto [groups, blocks_len] = run_scan(streams, predicates, projection, read_block, out, proj);
    return nb::make_tuple(qjson_streams::line_rows(out, proj.size()), dict_of(qj::scan_stats(out, groups, blocks_len)));
}

// What every field's values are, from one scan of every line (the "traits" stream form of a
// delimited table): a field is one of numbers when its values are JSON numbers.
nb::bytes field_traits_m(nb::handle, nb::handle streams, nb::handle read_block) {
    qj::ScanOut out;
    std::vector<uint64_t> proj;
    run_scan(streams, nb::none(), nb::none(), read_block, out, proj);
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
        h.attr("row_group") = (!row_group.is_none() && truthy(row_group)) ? nb::borrow(row_group) : h.attr("default_row_group");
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
        return dict_of(qj::meta_fields(qj::parse_meta(v.sv())));
    }, nb::arg("meta"));
    cls.def_static("_parse_template", [](nb::handle t) {
        View v(t);
        return latin1_list(qj::parse_texts(v.sv()));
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
