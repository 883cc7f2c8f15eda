// A bytes object as the target of a decoder that grows its output through a sink (`Sink` has
// `virtual char* grow(size_t n)`): it grows in place (realloc), so the result is never held
// twice. A failed allocation reaches the decoder as std::bad_alloc. Shared by the bindings of
// the delimited and the queryable columnar codecs.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <new>

namespace qh7py {
namespace nb = nanobind;

template <class Sink>
struct GrowingBytes : Sink {
    PyObject* b = nullptr;
    ~GrowingBytes() override {
        if (b) {
            nb::gil_scoped_acquire g;
            Py_DECREF(b);
        }
    }
    char* grow(size_t n) override {
        nb::gil_scoped_acquire g;
        if (n > size_t(PY_SSIZE_T_MAX)) throw std::bad_alloc();
        if (!b) b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
        else if (_PyBytes_Resize(&b, Py_ssize_t(n)) < 0) b = nullptr;
        if (!b) {
            PyErr_Clear();
            throw std::bad_alloc();
        }
        return PyBytes_AS_STRING(b);
    }
    // The object cut to its final length (with the GIL held).
    nb::bytes finish(size_t n) {
        if (!b) b = PyBytes_FromStringAndSize(nullptr, 0);
        else if (_PyBytes_Resize(&b, Py_ssize_t(n)) < 0) b = nullptr;
        if (!b) throw nb::python_error();
        PyObject* r = b;
        b = nullptr;
        return nb::steal<nb::bytes>(r);
    }
};

}  // namespace qh7py
