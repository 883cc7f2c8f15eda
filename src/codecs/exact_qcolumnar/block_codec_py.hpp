// What the bindings of the block codecs (the queryable columnar codec and the JSON-lines codecs
// built on its block core) share at the interpreter's boundary: the settings read from a codec
// instance, the input file read straight into the bytes object an encode returns, the streams of
// an encode with the row-group pieces of the blocks stream joined into one bytes object, a parsed
// meta's type codes, the caller's block reader and projection of a query, its rows, and the
// max_lines argument.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "codecs/exact_qcolumnar/exact_qcolumnar_streams.hpp"
#include "codecs/exact_qcolumnar/stream_source_py.hpp"
#include "common/stop.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"

namespace qh7py::block_codec {
namespace nb = nanobind;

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

// An encode of the input file in memory: the file read straight into the bytes object given back
// as the raw input (the lines kept instead, with max_lines), `encode(text, max_lines, &kept)`
// run without the GIL into `e`.
template <class Encoded, class Encode>
nb::object encode_input(nb::handle input_path, nb::handle max_lines, Encoded& e, Encode&& encode) {
    std::optional<int64_t> ml = max_lines_of(max_lines);
    std::string path = path_of(input_path);
    nb::object raw = read_input(path);
    std::string_view text(PyBytes_AS_STRING(raw.ptr()), size_t(PyBytes_GET_SIZE(raw.ptr())));
    std::string kept;
    {
        nb::gil_scoped_release rel;
        e = encode(text, ml, &kept);
    }
    return ml ? nb::object(to_bytes(kept)) : raw;
}

// The streaming encoder's run over the input file, without the GIL, into `e`.
template <class Encoded, class Encode>
void encode_path(nb::handle input_path, Encoded& e, Encode&& encode) {
    std::string path = path_of(input_path);
    nb::gil_scoped_release rel;
    e = encode(path);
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

// The streams of an encode: each named one as bytes, then "blocks" joined from its pieces.
inline nb::dict streams_dict(std::initializer_list<std::pair<const char*, const std::string*>> named,
                             std::vector<std::string>& block_parts) {
    nb::dict d;
    for (auto& [name, bytes] : named) d[name] = to_bytes(*bytes);
    d["blocks"] = join_parts(block_parts);
    return d;
}

// The row group an encode is asked for: the argument when it is given and true, else the
// instance's own.
inline nb::object chosen_row_group(nb::handle self, nb::handle row_group) {
    return (!row_group.is_none() && ops::truthy(row_group)) ? nb::borrow(row_group) : self.attr("row_group");
}

// The instance's block_backend ("auto" when it has none), and whether it asks for zstd alone.
inline nb::object block_backend_of(nb::handle self) {
    return nb::hasattr(self, "block_backend") ? self.attr("block_backend") : nb::object(nb::str("auto"));
}
inline bool zstd_only_of(nb::handle backend) { return ops::equal(backend, nb::str("zstd")); }

// The columns a query's projection names, each checked below `ncols` (qcol::projected_column):
// with `typed`, TypeError for an index that is no integer, else such an index is out of range.
inline std::vector<uint64_t> projection_of(nb::handle projection, qh7::u128 ncols, bool typed = true) {
    std::vector<uint64_t> proj;
    for (nb::handle c : projection) {
        if (typed && !is_int(c))
            raise_from(PyExc_TypeError, std::string("column index must be an integer, not ") + Py_TYPE(c.ptr())->tp_name);
        qh7::i128 ci;
        bool whole = is_int(c) && int_to_i128(c, ci);
        proj.push_back(qh7::qcol::projected_column(whole ? std::optional<qh7::i128>(ci) : std::nullopt, ncols));
    }
    return proj;
}

// The column type codes of a parsed meta's list as an index parser reads them: an int (with
// `floats`, also a float) equal to one of `codes` is that code, anything else `other` (which
// reads no zone map).
template <class Code>
std::vector<Code> type_codes(nb::handle lst, std::initializer_list<int> codes, Code other, bool floats) {
    std::vector<Code> out;
    nb::object it = nb::steal(PyObject_GetIter(lst.ptr()));
    if (!it) throw nb::python_error();
    while (PyObject* x = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(x);
        std::optional<double> v;
        if (is_int(o)) {
            long long n = PyLong_AsLongLong(o.ptr());
            if (n == -1 && PyErr_Occurred()) PyErr_Clear();
            else v = double(n);
        } else if (floats && PyFloat_Check(o.ptr())) {
            v = PyFloat_AS_DOUBLE(o.ptr());
        }
        Code code = other;
        for (int c : codes)
            if (v == double(c)) code = Code(c);
        out.push_back(code);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// The rows of an answer: `n` tuples of `w` values, value(r, i) the interpreter's object of row
// r's cell i (a new reference); with `stoppable`, a stop asked for ends a long list.
template <class Value>
nb::list rows_of(uint64_t n, size_t w, Value&& value, bool stoppable = true) {
    nb::list rows;
    for (uint64_t r = 0; r < n; ++r) {
        if (stoppable && (r & 0x3FFF) == 0x3FFF) qh7::stop::check();
        PyObject* t = PyTuple_New(Py_ssize_t(w));
        if (!t) throw nb::python_error();
        nb::object tup = nb::steal(t);
        for (size_t i = 0; i < w; ++i) PyTuple_SET_ITEM(t, Py_ssize_t(i), value(r, i).release().ptr());
        rows.append(tup);
    }
    return rows;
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

}  // namespace qh7py::block_codec
