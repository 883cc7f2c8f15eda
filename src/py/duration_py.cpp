#include "duration_py.hpp"
#include <cmath>
#include <optional>
#include <string>
#include "../common/duration.hpp"
#include "kit.hpp"

namespace qh7py {

namespace {
[[noreturn]] void refuse(PyObject* kind, nb::handle v) {
    std::string text = PyUnicode_Check(v.ptr()) ? utf8_of(v) : utf8_of(nb::str(v));
    PyErr_SetObject(kind, utf8_str(qh7::duration_error(text)).ptr());
    throw nb::python_error();
}

nb::object seconds(double s) {
    if (s == std::floor(s) && std::fabs(s) < 9.0e15) return nb::int_((long long)s);
    return nb::float_(s);
}
}  // namespace

nb::object duration_value(nb::handle v) {
    PyObject* p = v.ptr();
    if (PyUnicode_Check(p)) {
        std::optional<double> s = qh7::parse_duration(utf8_of(v));
        if (!s) refuse(PyExc_ValueError, v);
        return seconds(*s);
    }
    if (PyBool_Check(p) || !(PyLong_Check(p) || PyFloat_Check(p))) refuse(PyExc_ValueError, v);
    if (PyLong_Check(p)) {
        int neg = PyObject_RichCompareBool(p, nb::int_(0).ptr(), Py_LT);
        if (neg < 0) throw nb::python_error();
        if (neg) refuse(PyExc_ValueError, v);
        return nb::borrow(v);
    }
    double d = PyFloat_AS_DOUBLE(p);
    if (!std::isfinite(d) || d < 0) refuse(PyExc_ValueError, v);
    return nb::borrow(v);
}

nb::object duration_arg() {
    return nb::cpp_function(
        [](nb::handle v) -> nb::object {
            try {
                return duration_value(v);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                nb::object kind = nb::module_::import_("argparse").attr("ArgumentTypeError");
                PyErr_SetObject(kind.ptr(), nb::str(e.value()).ptr());
                throw nb::python_error();
            }
        },
        nb::arg("value"), nb::name("duration"));
}

}  // namespace qh7py
