// What the media module's two binding files (the module and its command line) share: checked
// calls on the interpreter's objects.
#pragma once
#include <nanobind/nanobind.h>
#include <string>
#include "py/binding_kit.hpp"

namespace qh7::media::py {
namespace nb = nanobind;

inline nb::object check(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

inline bool truth(nb::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

inline std::string str_of(nb::handle o) { return qh7py::utf8_of(check(PyObject_Str(o.ptr()))); }

inline double float_of(nb::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

}  // namespace qh7::media::py
