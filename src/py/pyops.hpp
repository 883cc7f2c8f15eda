// Small checked operations on Python objects that many bindings need: each raises the
// interpreter's pending error as nb::python_error instead of handing back -1 or NULL.
// In a sub-namespace so that `using namespace qh7py;` brings none of them in unasked:
// take the ones a file needs with `using qh7py::ops::truthy;` and so on.
#pragma once
#include <nanobind/nanobind.h>
#include <initializer_list>
#include <utility>
#include <Python.h>
#include <string>

namespace qh7py::ops {

namespace nb = nanobind;

// getattr(obj, name), as a new reference.
inline nb::object attr(PyObject* obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

inline nb::object imp(const char* name) { return nb::module_::import_(name); }
inline nb::object builtin(const char* name) { return imp("builtins").attr(name); }

inline bool truthy(nb::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

inline bool compare(nb::handle a, nb::handle b, int op) {
    int t = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (t < 0) throw nb::python_error();
    return t == 1;
}
inline bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
inline bool greater(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }

// f(*args, **kwargs).
inline nb::object call(nb::handle f, std::initializer_list<nb::handle> args,
                       std::initializer_list<std::pair<const char*, nb::handle>> kwargs = {}) {
    nb::object t = nb::steal(PyTuple_New(Py_ssize_t(args.size())));
    if (!t.is_valid()) throw nb::python_error();
    Py_ssize_t i = 0;
    for (nb::handle a : args) PyTuple_SET_ITEM(t.ptr(), i++, nb::borrow(a).release().ptr());
    nb::dict kw;
    for (auto& [k, v] : kwargs) kw[k] = v;
    PyObject* r = PyObject_Call(f.ptr(), t.ptr(), kwargs.size() ? kw.ptr() : nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// str(o).
inline nb::str str_of(nb::handle o) {
    PyObject* r = PyObject_Str(o.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

// UTF-8 of a str appended to out, strictly (a lone surrogate is the interpreter's encoding error).
inline void put_utf8(std::string& out, PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) throw nb::python_error();
    out.append(p, size_t(n));
}

}  // namespace qh7py::ops
