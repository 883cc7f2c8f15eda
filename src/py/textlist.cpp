/*
 * Builds Latin-1 views over a sequence's items: one-byte strings are viewed in place, the rest are
 * converted into owned copies, and every item stays referenced in keep, so the bytes outlive
 * changes to the caller's sequence.
 */
#include "textlist.hpp"
#include "binding_kit.hpp"

namespace qh7py {

TextList::TextList(nb::handle seq) {
    nb::object fast = nb::steal(PySequence_Fast(seq.ptr(), "expected a sequence of str"));
    if (!fast.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    keep.reserve(size_t(n));
    views.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* it = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        keep.push_back(nb::borrow(it));
        // Only a one-byte-kind str already holds its characters as Latin-1 bytes; wider kinds and
        // non-str items go through latin1_of.
        if (PyUnicode_Check(it) && PyUnicode_KIND(it) == PyUnicode_1BYTE_KIND) {
            views.emplace_back(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(it)),
                               size_t(PyUnicode_GET_LENGTH(it)));
        } else {
            // A deque keeps each copy at a fixed address as more are appended, so the views taken
            // into earlier copies stay valid where a vector's growth would move them.
            copies.push_back(latin1_of(it));
            views.emplace_back(copies.back());
        }
    }
}

}  // namespace qh7py
