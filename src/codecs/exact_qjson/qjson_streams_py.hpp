// The streams of a queryable JSON-lines stream set as views for the decoder, looked up in the
// decoder's order ("verbatim" and "row_modes" may be missing: the decoder reports that itself,
// after the blocks). Shared by the bindings of both JSON-lines codecs.
#pragma once
#include <nanobind/nanobind.h>
#include <memory>
#include <vector>
#include "codecs/exact_qjson/exact_qjson.hpp"
#include "py/kit.hpp"

namespace qh7py::qjson_streams {
namespace nb = nanobind;

inline nb::object lookup(nb::handle streams, const char* name) {
    nb::str key(name);
    PyObject* v = PyObject_GetItem(streams.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

inline bool holds(nb::handle streams, const char* name) {
    nb::str key(name);
    int has = PySequence_Contains(streams.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    return has != 0;
}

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

}  // namespace qh7py::qjson_streams
