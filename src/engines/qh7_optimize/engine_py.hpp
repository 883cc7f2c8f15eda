// Binding helpers of the two signal engines: numpy arrays in and out, the optional-library
// handles, the back-end functions with their table, and the stream cap `_MAX_STREAM`.
// Inline, so each engine module compiles its own copy.
#pragma once
#include <nanobind/nanobind.h>
#include "common/tmpwrite.hpp"
#include <Python.h>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/bz2.hpp"
#include "common/zlib.hpp"
#include "engine_coding.hpp"
#include "py/binding_kit.hpp"

namespace qh7py::engine {
namespace nb = nanobind;
using namespace nb::literals;

// import name, or None when that raises any ordinary error.
inline nb::object import_optional(const char* name) {
    PyObject* m = PyImport_ImportModule(name);
    if (m) return nb::steal(m);
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return nb::none();
    }
    throw nb::python_error();
}

// numpy as the module holds it (`np`); TypeError naming what is missing when it is None.
inline nb::object numpy_of(const char* module) {
    nb::object np = nb::module_::import_(module).attr("np");
    if (np.is_none()) raise_from(PyExc_ModuleNotFoundError, "No module named 'numpy'");
    return np;
}

// A C-contiguous int64 (or uint64) array and its data, held while in use.
struct Array {
    nb::object obj;
    Py_buffer buf{};
    bool held = false;
    explicit Array(nb::object a) : obj(std::move(a)) {
        if (PyObject_GetBuffer(obj.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) {
            PyErr_Clear();
            if (PyObject_GetBuffer(obj.ptr(), &buf, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
        }
        held = true;
    }
    ~Array() {
        if (held) PyBuffer_Release(&buf);
    }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    int64_t* data() const { return static_cast<int64_t*>(buf.buf); }
    size_t size() const { return size_t(buf.len) / 8; }
};

// np.asarray(x).astype(np.int64) in C order: a private copy, safe to read without the GIL.
inline nb::object as_i64_copy(nb::handle np, nb::handle x) {
    return np.attr("asarray")(x).attr("astype")(np.attr("int64"), "order"_a = "C");
}

inline nb::object new_array(nb::handle np, const std::vector<size_t>& shape, const char* dtype = "int64") {
    nb::list s;
    for (size_t d : shape) s.append(nb::int_(d));
    return np.attr("empty")(nb::tuple(s), "dtype"_a = np.attr(dtype));
}

inline nb::object array_of(nb::handle np, const int64_t* p, size_t n) {
    nb::object a = new_array(np, {n});
    Array out(a);
    if (n) std::memcpy(out.data(), p, n * 8);
    return a;
}

// numpy.save's bytes of a C-ordered array (a version 1.0 header, then the array's own bytes),
// written through a temporary beside `path` without a copy of the data.
inline void write_npy(const std::string& path, nb::handle arr) {
    nb::object fmt = nb::module_::import_("numpy.lib.format");
    nb::object head = nb::module_::import_("io").attr("BytesIO")();
    fmt.attr("write_array_header_1_0")(head, fmt.attr("header_data_from_array_1_0")(arr));
    nb::bytes hb = nb::borrow<nb::bytes>(head.attr("getvalue")());
    std::string header(hb.c_str(), hb.size());
    Array body{nb::borrow(arr)};
    std::string_view data(static_cast<const char*>(body.buf.buf), size_t(body.buf.len));
    nb::gil_scoped_release nogil;
    qh7::io::TempFile tf(path);
    tf.write(header);
    tf.write(data);
    tf.commit();
}

// A non-negative int module attribute read at call time (the stream cap `_MAX_STREAM`).
inline uint64_t module_cap(const char* module, const char* attr) {
    nb::object v = nb::getattr(nb::module_::import_(module), attr);
    if (!PyLong_Check(v.ptr())) raise_from(PyExc_TypeError, std::string(attr) + " must be an int");
    qh7::u128 u;
    if (!int_to_u128(v, u)) raise_from(PyExc_ValueError, std::string(attr) + " must not be negative");
    return u > UINT64_MAX ? UINT64_MAX : uint64_t(u);
}

// Runs f with the GIL released and raises the interpreter's own kind for the library errors
// that have one (zlib.error, bz2's OSError); the rest go through the kit's translation.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    try {
        nb::gil_scoped_release nogil;
        return f();
    } catch (const qh7::zlib::ZlibError& e) {
        nb::object err = nb::module_::import_("zlib").attr("error");
        raise_from(err.ptr(), e.what());
    } catch (const qh7::bz2::DataError& e) {
        raise_from(PyExc_OSError, e.what());
    } catch (const qh7::KeyError& e) {
        // A table id that is not there: the key is the integer id, as a dict lookup reports it.
        PyObject* key = PyLong_FromString(e.what(), nullptr, 10);
        if (!key) {
            PyErr_Clear();
            key = PyUnicode_FromString(e.what());
        }
        PyErr_SetObject(PyExc_KeyError, key);
        Py_XDECREF(key);
        throw nb::python_error();
    }
}

// A step of plain logic that runs without the GIL: `f` with the GIL taken for the call.
template <class F>
auto with_gil(F f) {
    return [f](auto&&... a) {
        nb::gil_scoped_acquire g;
        return f(std::forward<decltype(a)>(a)...);
    };
}

inline std::string bytes_copy(nb::handle b) {
    View v(b);
    return std::string(v.sv());
}

// _zig: zigzag of a private int64 copy `a`, in place, viewed as uint64.
inline nb::object zig_in_place(nb::handle np, nb::object a) {
    {
        Array arr(a);
        int64_t* p = arr.data();
        size_t len = arr.size();
        nb::gil_scoped_release nogil;
        for (size_t i = 0; i < len; ++i) p[i] = int64_t(qh7::engine::zig(p[i]));
    }
    return a.attr("view")(np.attr("uint64"));
}

// _unzig: the signed values of zigzag codes z, as int64.
inline nb::object unzig_of(nb::handle np, nb::handle z) {
    nb::object a = np.attr("asarray")(z).attr("astype")(np.attr("uint64"), "order"_a = "C");
    {
        Array arr(a);
        int64_t* p = arr.data();
        size_t len = arr.size();
        nb::gil_scoped_release nogil;
        for (size_t i = 0; i < len; ++i) p[i] = qh7::engine::unzig(uint64_t(p[i]));
    }
    return a.attr("view")(np.attr("int64"));
}

// _varint: zigzag varints of a private int64 copy `a`.
inline nb::bytes varints_of(nb::object a) {
    Array arr(a);
    std::string out = without_gil([&] { return qh7::engine::varints(arr.data(), arr.size()); });
    return nb::bytes(out.data(), out.size());
}

// _xz_c .. _br_d, CODECS (with names when `named`) and _AVAIL, _zstd, _brotli, _MAX_STREAM.
inline void bind_backends(nb::module_& m, const char* module, bool extreme, bool named) {
    using namespace qh7::engine;
    m.attr("_MAX_STREAM") = nb::int_(uint64_t(1) << 30);
    // Both libraries are linked in: the handles name their versions.
    m.attr("_zstd") = nb::str(zstd_version().c_str());
    m.attr("_brotli") = nb::str(brotli_version().c_str());
    static const char* cnames[5] = {"_xz_c", "_zs_c", "_bz_c", "_zl_c", "_br_c"};
    static const char* dnames[5] = {"_xz_d", "_zs_d", "_bz_d", "_zl_d", "_br_d"};
    nb::object fc[5], fd[5];
    for (int id : {B_XZ, B_ZSTD, B_BZ2, B_ZLIB, B_BROTLI}) {
        std::string mod = module;
        m.def(cnames[id], [id, extreme](nb::handle b) {
            std::string in = bytes_copy(b);
            std::string out = without_gil([&] { return backend_compress(id, in, extreme); });
            return to_bytes(out);
        }, nb::arg("b"));
        m.def(dnames[id], [id, extreme, mod](nb::handle b) {
            std::string in = bytes_copy(b);
            uint64_t cap = module_cap(mod.c_str(), "_MAX_STREAM");
            std::string out = without_gil([&] { return backend_decompress(id, in, extreme, cap, mod); });
            return to_bytes(out);
        }, nb::arg("b"));
        fc[id] = m.attr(cnames[id]);
        fd[id] = m.attr(dnames[id]);
    }
    nb::dict codecs;
    for (int id = 0; id < 5; ++id)
        codecs[nb::int_(id)] = named ? nb::make_tuple(nb::str(BACKEND_NAMES[id]), fc[id], fd[id]) : nb::make_tuple(fc[id], fd[id]);
    m.attr("CODECS") = codecs;
    nb::list avail;
    for (int id : AVAIL) avail.append(nb::int_(id));
    m.attr("_AVAIL") = avail;
}

// A count argument: an int, negative ones refused as numpy refuses negative array sizes.
inline uint64_t count_arg(nb::handle n) {
    if (!PyLong_Check(n.ptr())) {
        PyObject* idx = PyNumber_Index(n.ptr());
        if (!idx) throw nb::python_error();
        nb::object o = nb::steal(idx);
        return count_arg(o);
    }
    qh7::i128 v;
    if (!int_to_i128(n, v)) raise_from(PyExc_OverflowError, "count too large");
    if (v < 0) raise_from(PyExc_ValueError, "negative dimensions are not allowed");
    if (v > qh7::i128(UINT64_MAX)) raise_from(PyExc_OverflowError, "count too large");
    return uint64_t(v);
}

// A Python int that must fit in int64 (OverflowError otherwise).
inline int64_t i64_arg(nb::handle v, const char* what) {
    PyObject* idx = PyNumber_Index(v.ptr());
    if (!idx) throw nb::python_error();
    nb::object o = nb::steal(idx);
    qh7::i128 x;
    if (!int_to_i128(o, x) || x < INT64_MIN || x > INT64_MAX) raise_from(PyExc_OverflowError, std::string(what) + " out of range");
    return int64_t(x);
}

// An engine's command line: its words (sys.argv[1:] when none are given) with the steps every
// operation shares filled in, and the run of the operation with the GIL released.
struct Command {
    const char* prog;
    std::string_view usage;
    nb::list argv;

    // The words as read: "-h" or "--help" among the texts prints `help` (false: the program ends
    // with status 0); an unknown option or no operation at all is the usage error.
    bool read(nb::handle argv_obj, std::string_view help, std::initializer_list<std::string_view> options = {}) {
        nb::object given = argv_obj.is_none()
                               ? nb::module_::import_("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())]
                               : nb::borrow(argv_obj);
        argv = nb::list(given);
        for (nb::handle w : argv)
            if (PyUnicode_Check(w.ptr()) && (utf8_of(w) == "-h" || utf8_of(w) == "--help")) {
                print(std::string(help));
                return false;
            }
        check_plain_args(argv, prog, usage, options);
        if (nb::len(argv) == 0) usage_error(prog, usage, "an operation is required");
        return true;
    }
    // Word i; past the last, the usage error "missing arguments".
    nb::object at(size_t i) const {
        if (i >= size_t(nb::len(argv))) usage_error(prog, usage, "missing arguments");
        return argv[i];
    }
    // The steps that only read the words: word 0's repr, the same-file refusal of words 1 and 2,
    // word i as a path, and a line of output. The command runs without the GIL: each takes it.
    template <class Steps>
    void fill(Steps& s) {
        s.op_repr = with_gil([this] { return repr(argv[0]); });
        s.refuse_same_file = with_gil([this] { refuse_same_file(prog, at(1), at(2)); });
        s.path = with_gil([this](size_t i) { return path_of(at(i)); });
        s.print = with_gil([](const std::string& line) { print(line); });
    }
    // The operation run without the GIL; its usage mistake (a `Mistake`) as the usage error.
    template <class Mistake, class F>
    int run(F&& f) {
        try {
            return without_gil(std::forward<F>(f));
        } catch (const Mistake& m) {
            usage_error(prog, usage, m.message);
        }
    }
};

}  // namespace qh7py::engine
