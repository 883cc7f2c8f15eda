// What the bindings of the tiering modules share: a module's attributes looked up when called,
// its error classes, the callbacks of the plain code (each takes the interpreter for its call),
// the JSON texts and dicts of ledger records, the end of a command that a stop interrupted, and
// the archive pipeline's calls into qh7 (looked up when called, so a caller can replace them).
#pragma once
#include <nanobind/nanobind.h>
#include <Python.h>
#include <cstdint>
#include <string>
#include <utility>
#include "common/json.hpp"
#include "common/json_node.hpp"
#include "common/sha256.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "py/pyops.hpp"
#include "py/service_stop.hpp"

namespace tierpy {
namespace nb = nanobind;

inline constexpr size_t JSON_DEPTH = 1000;

// The module's attributes, looked up when called.
struct Module {
    PyObject* m = nullptr;  // borrowed: the module lives as long as the interpreter
    nb::object operator()(const char* name) const { return qh7py::ops::attr(m, name); }
};

// Raises `kind` with the message `msg`.
[[noreturn]] inline void raise(PyObject* kind, nb::handle msg) {
    PyErr_SetObject(kind, msg.ptr());
    throw nb::python_error();
}
[[noreturn]] inline void raise(PyObject* kind, const std::string& msg) { raise(kind, qh7py::utf8_str(msg)); }

// a + b, both texts.
inline nb::str concat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

// A class of error of the module `m`, derived from `base`, as the attribute `name`.
inline PyObject* def_error(nb::module_& m, const char* name, const char* doc, PyObject* base) {
    std::string full = std::string(PyModule_GetName(m.ptr())) + "." + name;
    PyObject* kind = PyErr_NewExceptionWithDoc(full.c_str(), doc, base, nullptr);
    if (!kind) throw nb::python_error();
    m.attr(name) = nb::handle(kind);
    return kind;
}

// `f` as a callback of the plain code, which calls it with the interpreter released: each call
// takes the interpreter for its time.
template <class F>
auto held(F f) {
    return [f = std::move(f)](auto&&... args) {
        nb::gil_scoped_acquire g;
        return f(std::forward<decltype(args)>(args)...);
    };
}

// json.dumps of a value, with sorted keys (what a ledger's chain covers) or as it is.
inline std::string dumps(nb::handle v, bool sorted = false) {
    nb::gil_scoped_acquire g;
    qh7::json::Format f;
    f.sort_keys = sorted;
    return qh7py::json::dumps_utf8(v, f, JSON_DEPTH);
}

// The ledger line of record `rec`: a copy of it with its chain value added last.
inline std::string chained_line(nb::handle rec, const std::string& chain) {
    nb::gil_scoped_acquire g;
    nb::dict line = nb::borrow<nb::dict>(nb::handle((PyObject*)&PyDict_Type)(rec));
    line["chain"] = qh7py::utf8_str(chain);
    return dumps(line);
}

// The ledger texts of each record of `items` (a list of mappings), for the plain writers of
// chained ledgers: its JSON with sorted keys, and its line with the chain value.
struct LedgerTexts {
    nb::list items;
    std::string sorted(size_t i) const {
        nb::gil_scoped_acquire g;
        return dumps(items[i], true);
    }
    std::string line(size_t i, const std::string& chain) const {
        nb::gil_scoped_acquire g;
        return chained_line(items[i], chain);
    }
};

// A record of the plain code (each member's JSON text) as a dict.
inline nb::dict dict_of(const qh7::json::Members& rec) {
    nb::dict d;
    for (const auto& [k, v] : rec)
        d[qh7py::utf8_str(k)] = qh7py::json::loads(qh7py::decode_strict(v, "utf-8"), JSON_DEPTH);
    return d;
}

// A line of JSON the plain code could not read: the interpreter's own reading of it raises its
// error (JSONDecodeError, the ValueError of an integer past the digit limit) with its position.
[[noreturn]] inline void raise_doc_error(const qh7::json::DocError& e) {
    qh7py::json::loads(qh7py::decode_strict(e.doc, "utf-8"), JSON_DEPTH);
    raise(PyExc_ValueError, std::string(e.what()));
}

// int(time.time()), the clock looked up when read.
inline int64_t whole_seconds() {
    nb::gil_scoped_acquire g;
    return nb::cast<int64_t>(nb::handle((PyObject*)&PyLong_Type)(qh7py::ops::imp("time").attr("time")()));
}

// Ends a command that a stop request interrupted, once its work is undone: the signal still
// pending for the interpreter is this one (taken now, it cannot raise again), `line` goes to
// standard error (with `flush`, after what standard output holds), status 130, 143 after SIGTERM.
[[noreturn]] inline void end_interrupted(const std::string& line, bool flush = false) {
    if (PyErr_CheckSignals() != 0) PyErr_Clear();
    int status = qh7py::stop_status();
    if (flush) {
        try {
            qh7py::ops::imp("sys").attr("stdout").attr("flush")();
        } catch (nb::python_error&) {
        }
    }
    qh7py::print_err(line);
    qh7py::system_exit(status);
}

// ---------------------------------------------------------------- the archive pipeline
// The hex SHA-256 of a file (a path argument), read with the interpreter released.
inline nb::str sha256_file(nb::object p) {
    std::string path = qh7py::path_of(p), hex;
    {
        nb::gil_scoped_release unlocked;
        hex = qh7::sha256_file_hex(path);
    }
    return qh7py::utf8_str(hex);
}

// qh7.decompress(archive, out).
inline void decompress(const std::string& archive, const std::string& out) {
    nb::gil_scoped_acquire g;
    qh7py::ops::imp("qh7").attr("decompress")(qh7py::fs_str(archive), qh7py::fs_str(out));
}

// A check decode of `archive` to `out` (quiet, or as the pipeline reports it); false when it
// fails with an ordinary error.
inline bool decodes(const std::string& archive, const std::string& out, bool quiet) {
    nb::gil_scoped_acquire g;
    try {
        nb::object dec = qh7py::ops::imp("qh7").attr("decompress");
        if (quiet) dec(qh7py::fs_str(archive), qh7py::fs_str(out), nb::arg("quiet") = true);
        else dec(qh7py::fs_str(archive), qh7py::fs_str(out));
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}
inline bool decodes_quietly(const std::string& archive, const std::string& out) { return decodes(archive, out, true); }

// The name of the domain an archive was written with.
inline std::string codec_of(const std::string& archive) {
    nb::gil_scoped_acquire g;
    return qh7py::utf8_of(qh7py::ops::str_of(qh7py::codec_name(qh7py::fs_str(archive))));
}

}  // namespace tierpy
