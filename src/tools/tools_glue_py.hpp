// Glue shared by the archive tools (bundle, savings scan, migration): calls into the
// interpreter on cold paths (argparse, os.path, formats the interpreter owns),
// temporary files, error kinds. Header-only so each tool module stays one folder plus this.
#pragma once
#include <nanobind/nanobind.h>
#include <unistd.h>
#include <climits>
#include <initializer_list>
#include <string>
#include <utility>
#include "common/stop.hpp"
#include "common/textfmt.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"

namespace qh7tools {
namespace nb = nanobind;

inline nb::object import(const char* name) { return nb::module_::import_(name); }

using KW = std::initializer_list<std::pair<const char*, nb::handle>>;

// f(*args, **kwargs)
using qh7py::ops::call;

// parser.add_argument(*flags, **kw)
inline nb::object add(nb::handle parser, std::initializer_list<const char*> flags, KW kw = {}) {
    nb::list args;
    for (const char* f : flags) args.append(nb::str(f));
    nb::dict d;
    for (auto& [k, v] : kw) d[k] = v;
    PyObject* r = PyObject_Call(parser.attr("add_argument").ptr(), nb::tuple(args).ptr(), d.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// str(o) as UTF-8 (surrogates as the file system writes them).
inline std::string text(nb::handle o) {
    PyObject* s = PyObject_Str(o.ptr());
    if (!s) throw nb::python_error();
    return qh7py::utf8_of(nb::steal(s));
}

// The quoted form of a text: its repr().
inline std::string quoted(nb::handle s) { return qh7py::repr(s); }

// os.fsdecode(path): a path argument (str, bytes or path-like) as the text messages name.
inline nb::object fs_text(nb::handle p) { return import("os").attr("fsdecode")(p); }

// type(exc).__name__, and that of the error being raised
inline std::string kind_name(nb::handle exc) {
    return text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__"));
}
inline std::string kind_of(const nb::python_error& e) { return kind_name(e.value()); }

// A new empty file in the system's temporary directory (closed again), as tempfile.mkstemp
// makes one.
inline nb::object make_temp(const char* suffix = nullptr, const char* prefix = nullptr) {
    return qh7py::make_temp_path("", prefix ? prefix : "tmp", suffix ? suffix : "");
}

// Removes a file (a link itself, not what it names); every failure is ignored (the removal of a
// temporary never masks the result).
inline void remove_quietly(nb::handle path) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // keep an error that is on its way out
    try {
        std::string p = qh7py::path_of(path);
        if (p.find('\0') == std::string::npos) ::unlink(p.c_str());
    } catch (nb::python_error&) {
    } catch (...) {
    }
    PyErr_Restore(type, value, tb);
}

// shutil.rmtree(path, ignore_errors=True)
inline void rmtree_quietly(nb::handle path) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        call(import("shutil").attr("rmtree"), {path}, {{"ignore_errors", nb::bool_(true)}});
    } catch (nb::python_error&) {
    } catch (...) {
    }
    PyErr_Restore(type, value, tb);
}

// The pipeline's codec choice for a file (`q.auto_select`, asked with optimize=`optimize` when
// given): its domain and delimiter, or "log" and "," when the choice fails with an ordinary error.
inline std::pair<nb::object, nb::object> codec_choice(nb::handle q, nb::handle path, const char* optimize = nullptr) {
    try {
        nb::object sel = optimize ? call(q.attr("auto_select"), {path}, {{"optimize", nb::str(optimize)}})
                                  : q.attr("auto_select")(path);
        return {sel[0], sel[1]};
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {nb::str("log"), nb::str(",")};
    }
}

// The words after the program's name: sys.argv[1:].
inline nb::object argv_tail() { return import("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())]; }

// After a stop: standard output flushed first when `flush` (a failure of that dropped), then
// the stop's line, "PROGRAM: interrupted; NOTE", and its status.
[[noreturn]] inline void exit_after_stop(const char* program, const std::string& note, bool flush) {
    if (flush) {
        try {
            qh7py::flush_stdout();
        } catch (nb::python_error&) {
        }
    }
    qh7py::exit_stopped(program, note);
}

// A program's work with Ctrl-C and SIGTERM taken over: a stop (the interpreter's
// KeyboardInterrupt, or the logic's Interrupted once the stop flag is up) ends it through
// exit_after_stop, with `note()` asked then for how far the work got.
template <class Run, class Note>
auto stoppable_main(const char* program, Run&& run, Note&& note, bool flush = false) -> decltype(run()) {
    qh7py::StopOnSignal stop_on_signal;
    try {
        return run();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    } catch (const qh7::Interrupted&) {
    }
    exit_after_stop(program, note(), flush);
}

// Removes a temporary folder and all it holds when the scope ends, however it ends.
struct FolderGone {
    nb::object path;
    ~FolderGone() {
        if (path.is_valid()) rmtree_quietly(path);
    }
};

// sys.stdout.flush(), through the kit (a failed standard output loses only the report)
inline void flush_stdout() { qh7py::flush_stdout(); }

// The interpreter's own number forms that common/ does not carry: "{:,.0f}" and "%g".
inline std::string grouped_fixed0(nb::handle v) { return text(nb::str("{:,.0f}").attr("format")(v)); }
inline std::string general(nb::handle v) {
    PyObject* r = PyUnicode_Format(nb::str("%g").ptr(), nb::make_tuple(v).ptr());
    if (!r) throw nb::python_error();
    return qh7py::utf8_of(nb::steal(r));
}

// Python int -> int64, saturating (sizes and limits beyond 63 bits mean "no limit").
inline long long clamp_ll(nb::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return x;
}

// "{:,}" of a whole number through common/textfmt; a value of another kind (or beyond 64 bits)
// as str() gives it.
inline std::string grouped_of(nb::handle v) {
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!(x == -1 && PyErr_Occurred()) && overflow == 0) return qh7::fmt::grouped(x);
        PyErr_Clear();
    }
    return text(v);
}

}  // namespace qh7tools
