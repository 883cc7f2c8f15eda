// The line scan's conditions and rows, shared by the bindings of both JSON-lines codecs.
#pragma once
#include <nanobind/nanobind.h>
#include <vector>
#include "codecs/exact_qcolumnar/block_codec_py.hpp"
#include "codecs/exact_qjson/exact_qjson.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"

namespace qh7py::qjson_streams {
namespace nb = nanobind;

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
        if (!is_int(k)) raise_from(PyExc_TypeError, "column index must be an integer");
        qh7::i128 ci;
        if (!int_to_i128(k, ci) || ci < 0) raise_from(PyExc_IndexError, "column index out of range");
        nb::object a, b;
        if (qpred::split_condition(spec, a, b)) {
            out.push_back(qh7::qjson::equal_pred(uint64_t(ci), side_of(a)));
        } else {
            qh7::qjson::Side lo = range_side(a, true);
            out.push_back(qh7::qjson::range_pred(uint64_t(ci), std::move(lo), range_side(b, false)));
        }
    }
    return out;
}

// The rows of a line scan: a tuple of `w` JSON values (None for NULL) for each match.
inline nb::list line_rows(const qh7::qjson::ScanOut& out, size_t w) {
    return block_codec::rows_of(out.matched, w, [&](uint64_t r, size_t i) {
        const qh7::qjson::Cell& c = out.cells[r * w + i];
        return c.null ? nb::none() : qpred::text_value(c.text);
    }, false);
}

}  // namespace qh7py::qjson_streams
