// Bindings of exact_osm: the shared zigzag varint reader and the OSM value conversions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include "common/errors.hpp"
#include "exact_osm.hpp"
#include "py/kit.hpp"
#include "py/varint_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace osm = qh7::osm;

namespace {

nb::object parse_ts(nb::handle ts) {
    if (!PyUnicode_Check(ts.ptr()))
        raise_from(PyExc_TypeError, std::string("strptime() argument 1 must be str, not ") + Py_TYPE(ts.ptr())->tp_name);
    return nb::int_(osm::parse_ts(utf8_of(ts)));
}

nb::str fmt_ts(nb::handle epoch) {
    if (!PyLong_Check(epoch.ptr()))
        raise_from(PyExc_TypeError, std::string("'") + Py_TYPE(epoch.ptr())->tp_name +
                                        "' object cannot be interpreted as an integer");
    qh7::i128 v;
    if (!int_to_i128(epoch, v) || v > INT64_MAX || v < INT64_MIN) raise_from(PyExc_ValueError, "year is out of range");
    return nb::str(osm::fmt_ts(int64_t(v)).c_str());
}

nb::object quant(nb::handle s) {
    // float() of the argument, exactly as the interpreter reads it (text, int or float).
    PyObject* f = PyUnicode_Check(s.ptr()) ? PyFloat_FromString(s.ptr()) : PyNumber_Float(s.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    double q = osm::quant(d);
    PyObject* r = PyLong_FromDouble(q);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::str fmt_coord(nb::handle q) {
    PyObject* f = PyNumber_Float(q.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return nb::str(osm::fmt_coord(d).c_str());
}

}  // namespace

NB_MODULE(exact_osm, m) {
    install(m);
    nb::module_::import_("exact_ssh");
    nb::module_::import_("qh7_core");
    m.attr("EPOCH_FMT") = osm::EPOCH_FMT;
    m.def("decode_signed_varint", &qh7py::decode_signed_varint, nb::arg("buf"), nb::arg("pos"));
    m.def("parse_ts", &parse_ts, nb::arg("ts"));
    m.def("fmt_ts", &fmt_ts, nb::arg("epoch"));
    m.def("quant", &quant, nb::arg("s"));
    m.def("fmt_coord", &fmt_coord, nb::arg("q"));
}
