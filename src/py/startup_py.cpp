// A program's start: which program this process runs, the signals its launcher or the start-up
// hook held back, and a Ctrl-C or SIGTERM that came while its module loaded, which ends it in
// its one line ("PROGRAM: interrupted while starting", 130/143).
#include "binding_kit.hpp"
#include <signal.h>
#include <nanobind/stl/string.h>
#include <string>
#include <vector>
#include "../common/program_args.hpp"
#include "../common/startup_signals.hpp"
#include "../common/stop_signals.hpp"

namespace qh7py {

namespace {
// The name this process was started as when it runs module `module` as its program: the module
// name for `python -m module`, the console script's name for a script of that module ("db-cold"
// runs db_cold); "" when the module is only imported.
std::string program_running(std::string_view module) {
    std::vector<std::optional<std::string>> orig;
    PyObject* o = PySys_GetObject("orig_argv");  // borrowed
    if (o && PyList_Check(o)) orig = words_of(o);
    std::optional<std::string> argv0;
    PyObject* argv = PySys_GetObject("argv");  // borrowed
    if (argv && PyList_Check(argv) && PyList_GET_SIZE(argv) > 0 && PyUnicode_Check(PyList_GET_ITEM(argv, 0)))
        argv0 = utf8_of(nb::handle(PyList_GET_ITEM(argv, 0)));
    return qh7::args::program_running(module, orig, argv0);
}

// The program running as `module`, or "" when it is not (any error it met cleared).
std::string running_program(const char* module) noexcept {
    std::string program;
    try {
        program = program_running(module);
    } catch (...) {
    }
    PyErr_Clear();
    return program;
}
}  // namespace

void startup_interrupted(const char* module) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    const std::string program = running_program(module);
    if (program.empty()) {
        PyErr_Restore(type, value, tb);
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    try {
        print_err(program + ": interrupted while starting");
    } catch (...) {
    }
    PyErr_Clear();
    PyObject* code = PyLong_FromLong(130);
    PyErr_SetObject(PyExc_SystemExit, code);
    Py_XDECREF(code);
}

namespace {
// The program whose module's start-up defers the signals (defer_startup_signals).
std::string g_startup_program;
}  // namespace

// SIGINT and SIGTERM held back by the start-up hook (qh7_startup, run from the site folder), or
// by a console script's launcher before the interpreter started ("-X qh7_launcher", also where no
// hook ran), come through again once the first of the project's modules loads; a signal that came
// meanwhile is delivered then, to the handler now in place. What says they are held is the
// interpreter's (every extension has its own copy of this kit), and is cleared once they are let
// through.
void release_held_signals() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    bool was = false;
    PyObject* xoptions = PySys_GetObject("_xoptions");  // borrowed
    if (xoptions && PyDict_Check(xoptions)) {
        PyObject* key = PyUnicode_FromString("qh7_launcher");
        if (key && PyDict_Contains(xoptions, key) == 1) {
            was = true;
            PyDict_DelItem(xoptions, key);
        }
        Py_XDECREF(key);
    }
    PyObject* name = PyUnicode_FromString("qh7_startup");
    PyObject* hook = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    if (hook) {
        PyObject* held = PyObject_GetAttrString(hook, "held");
        if (held && PyObject_IsTrue(held) == 1) {
            was = true;
            PyObject_SetAttrString(hook, "held", Py_False);
        }
        Py_XDECREF(held);
        Py_DECREF(hook);
    }
    if (was) qh7::stop::hold_stop_signals(false);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

void defer_startup_signals(const char* module) noexcept {
    if (qh7::startup::deferring()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    const std::string program = running_program(module);
    if (!program.empty() && qh7::startup::defer_signals()) {
        g_startup_program = program;
        release_held_signals();
        // A Ctrl-C that came before: the interpreter raises it now, here, and it is noted.
        if (PyErr_CheckSignals() != 0) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) qh7::startup::note(SIGINT);
            PyErr_Clear();
        }
    }
    release_held_signals();  // not the program's module, or not its main thread: as they were
    if (type) PyErr_Restore(type, value, tb);
}

bool runs_as_program() { return !g_startup_program.empty(); }

void end_startup() {
    if (int s = qh7::startup::end_deferral()) {
        print_err(g_startup_program + ": interrupted while starting");
        system_exit(s == SIGTERM ? 143 : 130);
    }
}

}  // namespace qh7py
