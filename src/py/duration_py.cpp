/*
 * Turns a duration given as text or as a number into seconds for Python callers, and wraps that
 * reader as an argparse type. Text goes through the shared parser. Numbers are checked here for
 * kind, sign and finiteness and returned unchanged. duration_arg calls duration_value, turns its
 * ValueError into an ArgumentTypeError, and can also refuse zero.
 */
#include "duration_py.hpp"
#include <cmath>
#include <optional>
#include <string>
#include "../common/duration.hpp"
#include "binding_kit.hpp"

namespace qh7py {

namespace {
// The value is quoted as it was typed: a str as its own text, anything else by its str().
// duration_error builds the message from that text.
[[noreturn]] void refuse(PyObject* kind, nb::handle v) {
    std::string text = PyUnicode_Check(v.ptr()) ? utf8_of(v) : utf8_of(nb::str(v));
    PyErr_SetObject(kind, utf8_str(qh7::duration_error(text)).ptr());
    throw nb::python_error();
}

nb::object seconds(double s) {
    // Whole values below 9e15 become an int, which stays inside the range where a double holds
    // every integer exactly. For example, 90.0 gives 90, while 1.5 stays a float.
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
    // bool is a subclass of int, so it is refused first; otherwise True would pass as 1.
    if (PyBool_Check(p) || !(PyLong_Check(p) || PyFloat_Check(p))) refuse(PyExc_ValueError, v);
    if (PyLong_Check(p)) {
        // The sign is checked by a Python comparison instead of a conversion, so an int of any
        // size is handled without overflow. A result of -1 means the comparison itself failed.
        int neg = PyObject_RichCompareBool(p, nb::int_(0).ptr(), Py_LT);
        if (neg < 0) throw nb::python_error();
        if (neg) refuse(PyExc_ValueError, v);
        return nb::borrow(v);
    }
    double d = PyFloat_AS_DOUBLE(p);
    if (!std::isfinite(d) || d < 0) refuse(PyExc_ValueError, v);
    return nb::borrow(v);
}

nb::object duration_arg(bool above_zero) {
    return nb::cpp_function(
        [above_zero](nb::handle v) -> nb::object {
            auto refuse_arg = [](nb::handle message) {
                nb::object kind = nb::module_::import_("argparse").attr("ArgumentTypeError");
                PyErr_SetObject(kind.ptr(), message.ptr());
                throw nb::python_error();
            };
            nb::object s;
            try {
                s = duration_value(v);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                refuse_arg(nb::str(e.value()));
            }
            // Both 0 and 0.0 are false, so either one is refused when above_zero is set. The
            // message quotes the value as it was given.
            if (above_zero && PyObject_IsTrue(s.ptr()) == 0) {
                std::string text = PyUnicode_Check(v.ptr()) ? utf8_of(v) : utf8_of(nb::str(v));
                refuse_arg(utf8_str("must be more than 0 seconds, not " + qh7py::repr(utf8_str(text))));
            }
            return s;
        },
        nb::arg("value"), nb::name("duration"));
}

}  // namespace qh7py
