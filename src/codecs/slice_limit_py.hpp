// max_lines as lines[:max_lines] of the interpreter takes it, for the codecs that cut their input
// that way (OSM, VCF, SSH logs): a negative limit drops lines from the end, one beyond the
// machine's range keeps everything or nothing, and anything without __index__ is the slice's
// TypeError.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>

#include "py/binding_kit.hpp"

namespace qh7py {
namespace nb = nanobind;

inline std::optional<Py_ssize_t> slice_limit(nb::handle max_lines) {
    if (max_lines.is_none()) return std::nullopt;
    Py_ssize_t limit = PyNumber_AsSsize_t(max_lines.ptr(), PyExc_OverflowError);
    if (limit == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            int neg = PyObject_RichCompareBool(max_lines.ptr(), nb::int_(0).ptr(), Py_LT);
            if (neg < 0) throw nb::python_error();
            return neg ? PY_SSIZE_T_MIN : PY_SSIZE_T_MAX;
        }
        PyErr_Clear();
        raise_from(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    }
    return limit;
}

}  // namespace qh7py
