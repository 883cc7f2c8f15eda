/*
 * Python-facing varint readers. A start position given as a Python int is first clamped, or
 * counted from the end as indexing does. The varint is then read from the buffer's view and
 * returned with the position after it.
 */
#include "varint_py.hpp"

namespace qh7py {

static size_t start_pos(nb::handle pos, size_t len) {
    if (!PyLong_Check(pos.ptr()))
        raise_from(PyExc_TypeError, std::string("'") + Py_TYPE(pos.ptr())->tp_name +
                                        "' object cannot be interpreted as an integer");
    int overflow = 0;
    long long p = PyLong_AsLongLongAndOverflow(pos.ptr(), &overflow);
    // A position too large for long long is past any buffer, so reading starts at the end.
    if (overflow > 0) return len;  // at or past the end
    // Negative positions count from the end: with len 10, pos -3 gives 7, while pos -11 raises
    // IndexError.
    if (overflow < 0 || p < 0) {
        // A negative index counts from the end, as the interpreter's indexing does.
        if (overflow < 0 || (long long)len + p < 0) raise_from(PyExc_IndexError, "index out of range");
        return size_t((long long)len + p);
    }
    // A position past the end is clamped to len, so a position of 15 in a 10-byte buffer starts at
    // 10.
    return size_t(p) > len ? len : size_t(p);
}

nb::tuple decode_varint(nb::handle buf, nb::handle pos) {
    View v(buf);
    size_t p = start_pos(pos, v.sv().size());
    // get_varint advances p past the bytes it reads, and that advanced p is the next position
    // returned.
    qh7::u128 val = qh7::get_varint(v.sv(), p);
    return nb::make_tuple(int_from_u128(val), nb::int_(p));
}

nb::tuple decode_signed_varint(nb::handle buf, nb::handle pos) {
    View v(buf);
    size_t p = start_pos(pos, v.sv().size());
    qh7::i128 val = qh7::get_svarint(v.sv(), p);
    return nb::make_tuple(int_from_i128(val), nb::int_(p));
}

}  // namespace qh7py
