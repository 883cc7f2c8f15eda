// Binding helpers of the four small codecs: the input file with the line limit the other
// codecs apply (the slice lines[:max_lines] of the file cut at line feeds), stream sets as
// dicts, and a snapshot of the streams a decoder reads, taken under the GIL.
#pragma once
#include <nanobind/nanobind.h>
#include <deque>
#include <string>
#include <string_view>
#include <vector>
#include "py/binding_kit.hpp"
#include "standin_kit.hpp"

namespace qh7::standin::py {
namespace nb = nanobind;

// max_lines as the slice bound of the other codecs: None keeps everything; an int (or
// anything with __index__) keeps lines[:max_lines], negative values dropping from the end.
struct Limit {
    bool limited = false;
    long long n = 0;
};

inline Limit limit_of(nb::handle max_lines) {
    Limit l;
    if (max_lines.is_none()) return l;
    l.limited = true;
    Py_ssize_t v = PyNumber_AsSsize_t(max_lines.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            int neg = PyObject_RichCompareBool(max_lines.ptr(), nb::int_(0).ptr(), Py_LT);
            if (neg < 0) throw nb::python_error();
            v = neg ? PY_SSIZE_T_MIN : PY_SSIZE_T_MAX;
        } else {
            PyErr_Clear();
            qh7py::raise_from(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
        }
    }
    l.n = (long long)v;
    return l;
}

using Input = qh7::standin::Input;

// Reads the file without the GIL; call with the GIL held.
inline Input read_input(nb::handle input_path, nb::handle max_lines) {
    std::string path = qh7py::path_of(input_path);
    Limit lim = limit_of(max_lines);
    nb::gil_scoped_release g;
    return qh7::standin::read_input(path, lim.limited, lim.n);
}

inline nb::dict streams_dict(const Streams& s) {
    nb::dict d;
    for (auto& [k, v] : s) d[qh7py::utf8_str(k)] = qh7py::to_bytes(v);
    return d;
}

// Views of the named streams of a mapping; a stream that is absent reads as empty.
// Bytes objects are held as they are (immutable); any other buffer is copied, so the
// views stay valid while the GIL is released.
class StreamSnap {
public:
    StreamSnap(nb::handle streams, std::initializer_list<const char*> names) {
        for (const char* n : names) add(streams, n);
    }
    StreamSnap() = default;
    std::string_view add(nb::handle streams, const std::string& name) {
        PyObject* v = PyObject_GetItem(streams.ptr(), qh7py::utf8_str(name).ptr());
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
            views_.emplace_back();
            return views_.back();
        }
        nb::object o = nb::steal(v);
        if (PyBytes_Check(v)) {
            views_.emplace_back(PyBytes_AS_STRING(v), size_t(PyBytes_GET_SIZE(v)));
            keep_.push_back(std::move(o));
        } else {
            qh7py::View view(o);
            copies_.emplace_back(view.sv());
            views_.emplace_back(copies_.back());
        }
        return views_.back();
    }
    std::string_view operator[](size_t i) const { return views_[i]; }
    size_t size() const { return views_.size(); }

private:
    std::vector<nb::object> keep_;
    std::deque<std::string> copies_;
    std::deque<std::string_view> views_;
};

// Latin-1 views of a sequence of str (one character per byte), the items held meanwhile.
struct TextList {
    std::vector<nb::object> keep;
    std::deque<std::string> copies;
    std::vector<std::string_view> views;
    explicit TextList(nb::handle seq) {
        nb::object fast = nb::steal(PySequence_Fast(seq.ptr(), "expected a sequence of str"));
        if (!fast.is_valid()) throw nb::python_error();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        keep.reserve(size_t(n));
        views.reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* it = PySequence_Fast_GET_ITEM(fast.ptr(), i);
            keep.push_back(nb::borrow(it));
            if (PyUnicode_Check(it) && PyUnicode_KIND(it) == PyUnicode_1BYTE_KIND) {
                views.emplace_back(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(it)),
                                   size_t(PyUnicode_GET_LENGTH(it)));
            } else {
                copies.push_back(qh7py::latin1_of(it));
                views.emplace_back(copies.back());
            }
        }
    }
};

inline bool truth(nb::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

}  // namespace qh7::standin::py
