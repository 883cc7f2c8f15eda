// What the bindings of the block codecs (the queryable columnar codec and the JSON-lines codecs
// built on its block core) share at the interpreter's boundary: streams looked up in a stream
// set, the input file read straight into the bytes object an encode returns, the row-group
// pieces of the blocks stream joined into one bytes object, the caller's block reader of a
// query, and the max_lines argument.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codecs/exact_qcolumnar/exact_qcolumnar_streams.hpp"
#include "py/binding_kit.hpp"

namespace qh7py::block_codec {
namespace nb = nanobind;

// streams[name]
inline nb::object lookup(nb::handle streams, const char* name) {
    nb::str key(name);
    PyObject* v = PyObject_GetItem(streams.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// name in streams
inline bool holds(nb::handle streams, const char* name) {
    nb::str key(name);
    int has = PySequence_Contains(streams.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    return has != 0;
}

// streams[name], or None when the set lacks it.
inline nb::object lookup_optional(nb::handle streams, const char* name) {
    if (!holds(streams, name)) return nb::none();
    return lookup(streams, name);
}

// The whole file, read straight into the bytes object that encode returns (a file that grew
// while it was read comes back whole, in a second object).
inline nb::object read_input(const std::string& path) {
    qh7::qcol::InputFile in(path);
    PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(in.size()));
    if (!b) throw nb::python_error();
    nb::object out = nb::steal(b);
    size_t got;
    std::string rest;
    {
        nb::gil_scoped_release rel;
        got = in.read(PyBytes_AS_STRING(b), rest);
    }
    if (rest.empty() && got == in.size()) return out;
    std::string all(PyBytes_AS_STRING(b), got);
    all += rest;
    return to_bytes(all);
}

// Joins the row-group pieces straight into one bytes object, releasing each piece once copied.
inline nb::bytes join_parts(std::vector<std::string>& parts) {
    size_t total = 0;
    for (auto& p : parts) total += p.size();
    PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(total));
    if (!b) throw nb::python_error();
    char* dst = PyBytes_AS_STRING(b);
    {
        nb::gil_scoped_release nogil;  // the new object is not shared yet
        for (auto& p : parts) {
            std::memcpy(dst, p.data(), p.size());
            dst += p.size();
            std::string().swap(p);
        }
    }
    parts.clear();
    return nb::steal<nb::bytes>(b);
}

// The caller's read_block(offset, length) as a query's block reader (run without the GIL,
// which it takes for each call; `rb` outlives it).
inline qh7::qcol::BlockReader reader_of(nb::object& rb) {
    return [&rb](qh7::u128 off, qh7::u128 clen) -> std::string {
        nb::gil_scoped_acquire acq;
        nb::object r = rb(int_from_u128(off), int_from_u128(clen));
        View v(r);
        return std::string(v.sv());
    };
}

// max_lines as the encoders take it: None for no bound, else its index value saturated to 64 bits.
inline std::optional<int64_t> max_lines_of(nb::handle max_lines) {
    if (max_lines.is_none()) return std::nullopt;
    PyObject* ix = PyNumber_Index(max_lines.ptr());
    if (!ix) throw nb::python_error();
    nb::object o = nb::steal(ix);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(ix, &overflow);
    if (overflow) v = overflow > 0 ? INT64_MAX : INT64_MIN + 1;
    return int64_t(v);
}

}  // namespace qh7py::block_codec
