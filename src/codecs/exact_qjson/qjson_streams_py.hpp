// The streams of a queryable JSON-lines stream set as views for the decoder, looked up in the
// decoder's order ("verbatim" and "row_modes" may be missing: the decoder reports that itself,
// after the blocks), the line scan's conditions, rows and statistics. Shared by the bindings of both
// JSON-lines codecs.
#pragma once
#include <nanobind/nanobind.h>
#include <cmath>
#include <memory>
#include <vector>
#include "codecs/exact_qcolumnar/block_codec_py.hpp"
#include "codecs/exact_qjson/exact_qjson.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"

namespace qh7py::qjson_streams {
namespace nb = nanobind;

using block_codec::holds;
using block_codec::lookup;

// The views stay valid while `held` lives.
inline qh7::qjson::StreamViews views_of(nb::handle streams, std::vector<std::unique_ptr<View>>& held) {
    nb::object meta = lookup(streams, "meta"), tmpl = lookup(streams, "template"), index = lookup(streams, "index"),
               blocks = lookup(streams, "blocks");
    bool hv = holds(streams, "verbatim"), hr = holds(streams, "row_modes");
    nb::object verbatim = hv ? lookup(streams, "verbatim") : nb::bytes("", 0);
    nb::object row_modes = hr ? lookup(streams, "row_modes") : nb::bytes("", 0);
    size_t at = held.size();
    for (nb::handle h : {meta, tmpl, index, blocks, verbatim, row_modes}) held.push_back(std::make_unique<View>(h));
    return qh7::qjson::StreamViews{held[at]->sv(),     held[at + 1]->sv(), held[at + 2]->sv(), held[at + 3]->sv(),
                                   held[at + 4]->sv(), held[at + 5]->sv(), hv,                 hr};
}

// ---- the line scan's conditions ----

inline qh7::qjson::Side side_of(nb::handle v) {
    qh7::qjson::Side s;
    if (v.is_none()) return s;
    if (PyUnicode_Check(v.ptr())) {
        s.kind = qh7::qjson::Side::TEXT;
        nb::object b = nb::steal(PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogatepass"));
        if (!b.is_valid()) throw nb::python_error();
        s.t.assign(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
        return s;
    }
    if (PyLong_Check(v.ptr())) {
        s.kind = qh7::qjson::Side::INT;
        nb::object txt = nb::steal(PyObject_Str(v.ptr()));
        if (!txt.is_valid()) throw nb::python_error();
        std::string t(PyUnicode_AsUTF8(txt.ptr()));
        s.i.neg = !t.empty() && t[0] == '-';
        s.i.digits = s.i.neg ? t.substr(1) : t;
        return s;
    }
    // any other number by its exact decimal (a float by its shortest text, a Decimal by its own)
    s.kind = qh7::qjson::Side::FLT;
    if (!qpred::exact_bound(v, s.d)) raise_from(PyExc_ValueError, "not a number: " + qh7py::repr(v));
    return s;
}

inline bool infinite(const qh7::qjson::Side& s, bool neg) {
    return s.kind == qh7::qjson::Side::FLT && s.d.kind == qh7::qcol::Decimal::INF && s.d.neg == neg;
}

// A side of a range, strict when given as (">", v) or ("<", v).
inline qh7::qjson::Side range_side(nb::handle side, bool low) {
    nb::object v;
    bool strict = qpred::strict_side(side, low, v);
    qh7::qjson::Side s = side_of(v);
    s.strict = strict && s.kind != qh7::qjson::Side::OPEN;
    return s;
}

// {column: ("=", value) | (lo, hi)} as the scan's conditions.
inline std::vector<qh7::qjson::LinePred> line_preds(nb::handle predicates) {
    std::vector<qh7::qjson::LinePred> out;
    if (predicates.is_none()) return out;
    for (nb::handle kv : predicates.attr("items")()) {
        nb::object k = kv[0], spec = kv[1];
        qh7::qjson::LinePred p;
        if (!is_int(k)) raise_from(PyExc_TypeError, "column index must be an integer");
        qh7::i128 ci;
        if (!int_to_i128(k, ci) || ci < 0) raise_from(PyExc_IndexError, "column index out of range");
        p.col = uint64_t(ci);
        nb::object a, b;
        if (qpred::split_condition(spec, a, b)) {
            p.eq = true;
            p.val = side_of(a);
            if (p.val.kind == qh7::qjson::Side::OPEN) p.val.kind = qh7::qjson::Side::TEXT;  // = None matches nothing but ""
        } else {
            p.lo = range_side(a, true);
            p.hi = range_side(b, false);
            if (infinite(p.lo, true) && !p.lo.strict) p.lo = qh7::qjson::Side();
            if (infinite(p.hi, false) && !p.hi.strict) p.hi = qh7::qjson::Side();
        }
        out.push_back(std::move(p));
    }
    return out;
}

// ---- the answers ----

// The rows of a line scan: a tuple of `w` JSON values (None for NULL) for each match.
inline nb::list line_rows(const qh7::qjson::ScanOut& out, size_t w) {
    nb::list rows;
    for (uint64_t r = 0; r < out.matched; ++r) {
        PyObject* t = PyTuple_New(Py_ssize_t(w));
        if (!t) throw nb::python_error();
        nb::object tup = nb::steal(t);
        for (size_t i = 0; i < w; ++i) {
            const qh7::qjson::Cell& c = out.cells[r * w + i];
            nb::object v = c.null ? nb::none() : qpred::text_value(c.text);
            PyTuple_SET_ITEM(t, Py_ssize_t(i), v.release().ptr());
        }
        rows.append(tup);
    }
    return rows;
}

// What a query or a line scan read: the groups scanned and skipped, the blocks and bytes read.
template <class Out>
nb::dict read_stats(const Out& out, qh7::u128 total_groups, size_t total_block_bytes) {
    nb::dict st;
    st["groups_scanned"] = int_from_u128(out.groups_scanned);
    st["total_groups"] = int_from_u128(total_groups);
    st["groups_skipped"] = int_from_u128(total_groups - out.groups_scanned);
    st["blocks_read"] = nb::int_(out.blocks_read);
    st["bytes_read"] = int_from_u128(out.bytes_read);
    st["total_block_bytes"] = nb::int_(total_block_bytes);
    st["matched"] = nb::int_(out.matched);
    return st;
}

// A line scan's statistics: what it read, and the verbatim lines it took in.
inline nb::dict line_stats(const qh7::qjson::ScanOut& out, qh7::u128 total_groups, size_t total_block_bytes) {
    nb::dict st = read_stats(out, total_groups, total_block_bytes);
    st["verbatim_lines"] = nb::int_(out.verbatim_lines);
    st["lines_read"] = nb::bool_(out.lines_read);
    return st;
}

}  // namespace qh7py::qjson_streams
