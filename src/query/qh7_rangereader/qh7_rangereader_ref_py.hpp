// The column references of a local table, as the range reader resolves them and as the catalog,
// which prunes the files the range reader then scans, must resolve them alike.
#pragma once
#include <nanobind/nanobind.h>
#include <functional>
#include "py/binding_kit.hpp"

namespace qh7rangereader_py {

// An int is itself; any other reference is read as its str(): decimal digits after leading "-"
// are their int ("--1" is the interpreter's ValueError), a name of `names()` (also in double
// quotes) is its position, "c" or "C" and decimal digits is that column when it is one of the
// `ncols()` columns. None for any other. `names` and `ncols` are asked only when they decide.
inline nanobind::object column_ref(nanobind::handle col, const std::function<nanobind::object()>& names,
                                   const std::function<nanobind::object()>& ncols) {
    namespace nb = nanobind;
    if (qh7py::is_int(col)) return nb::borrow(col);
    nb::str t(col);
    nb::object rest = t.attr("lstrip")("-");
    if (nb::len(rest) && nb::cast<bool>(rest.attr("isdecimal")())) return nb::int_(t);
    if (auto k = qh7py::name_index(names(), t)) return nb::int_(*k);
    const size_t n = nb::len(t);
    const Py_UCS4 c0 = n ? PyUnicode_ReadChar(t.ptr(), 0) : 0;
    if (n >= 2 && (c0 == 'c' || c0 == 'C')) {
        nb::object digits = t[nb::slice(nb::int_(1), nb::none(), nb::none())];
        if (nb::cast<bool>(digits.attr("isdecimal")())) {
            nb::object i = nb::int_(digits);
            if (i >= nb::int_(0) && i < ncols()) return i;
        }
    }
    return nb::none();
}

}  // namespace qh7rangereader_py
