// What the media module's two binding files (the module and its command line) share: checked
// calls on the interpreter's objects, and the names both use unqualified.
#pragma once
#include <nanobind/nanobind.h>
#include <string>
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "qh7_media.hpp"

namespace qh7::media::py {
namespace nb = nanobind;

inline nb::object check(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

inline std::string str_of(nb::handle o) { return qh7py::utf8_of(qh7py::ops::str_of(o)); }

inline double float_of(nb::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

}  // namespace qh7::media::py

namespace nb = nanobind;
using namespace nb::literals;
using namespace qh7py;
namespace md = qh7::media;
using md::py::check;
using md::py::float_of;
using md::py::str_of;
using qh7py::ops::truthy;
