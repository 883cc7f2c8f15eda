// A bytes object built by appending pieces: it grows in place (realloc, by a quarter at a time), so a
// decoder that hands its output over in pieces never holds the result twice.
#pragma once
#include <nanobind/nanobind.h>
#include <Python.h>
#include <cstring>
#include <new>
#include <string_view>

namespace qh7py {
namespace nb = nanobind;

class BytesOut {
public:
    BytesOut() = default;
    BytesOut(const BytesOut&) = delete;
    BytesOut& operator=(const BytesOut&) = delete;
    ~BytesOut() { Py_XDECREF(b_); }  // with the GIL held
    // Appends a piece (with the GIL held); std::bad_alloc when the object cannot grow.
    void append(std::string_view piece) {
        if (piece.empty()) return;
        if (piece.size() > size_t(PY_SSIZE_T_MAX) - size_) throw std::bad_alloc();
        size_t need = size_ + piece.size();
        if (need > cap_) {
            size_t cap = cap_ ? cap_ : 4096;
            while (cap < need) cap = cap > size_t(PY_SSIZE_T_MAX) / 2 ? need : cap + cap / 4;
            if (!b_) b_ = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(cap));
            else if (_PyBytes_Resize(&b_, Py_ssize_t(cap)) < 0) b_ = nullptr;
            if (!b_) {
                PyErr_Clear();
                size_ = cap_ = 0;
                throw std::bad_alloc();
            }
            cap_ = cap;
        }
        std::memcpy(PyBytes_AS_STRING(b_) + size_, piece.data(), piece.size());
        size_ += piece.size();
    }
    size_t size() const { return size_; }
    // The object cut to its length (with the GIL held); the builder is empty afterwards.
    nb::bytes finish() {
        if (!b_) return nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, 0));
        if (_PyBytes_Resize(&b_, Py_ssize_t(size_)) < 0) {
            b_ = nullptr;
            throw nb::python_error();
        }
        PyObject* r = b_;
        b_ = nullptr;
        size_ = cap_ = 0;
        return nb::steal<nb::bytes>(r);
    }

private:
    PyObject* b_ = nullptr;
    size_t size_ = 0, cap_ = 0;
};

}  // namespace qh7py
