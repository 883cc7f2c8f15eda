#include "stop_py.hpp"
#include <Python.h>
#include <signal.h>
#include "../common/stop.hpp"

namespace qh7py {
namespace nb = nanobind;

namespace {

// A stop signal that had no handler function: the interpreter raises KeyboardInterrupt
// (async-signal-safe).
void interrupt_interpreter(int) { PyErr_SetInterruptEx(SIGINT); }

}  // namespace

void raise_interrupted() {
    if (PyErr_CheckSignals() != 0) return;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
}

StopOnSignal::StopOnSignal() : scope_(interrupt_interpreter) {}

StopOnSignal::~StopOnSignal() {
    if (!scope_.end()) return;
    // A library call in someone's program: SIGTERM, left to the system's default there, was
    // only held back while the work unwound; the process now ends as it would have.
    if (scope_.ends_by_term() && !Py_IsFinalizing()) {
        PyErr_Clear();
        PyObject* out = PySys_GetObject("stdout");  // borrowed; what it printed comes out first
        if (out && out != Py_None) {
            PyObject* r = PyObject_CallMethod(out, "flush", nullptr);
            Py_XDECREF(r);
            PyErr_Clear();
        }
        ::raise(SIGTERM);
    }
}

int stopped_by() { return qh7::stop::g_flags->last.exchange(0); }

bool stop_said() { return qh7::stop::g_flags->said.exchange(0) != 0; }

namespace {
bool g_run_over = false;  // the program's entry point is done (ignore_late_signals)
}  // namespace

void keep_interrupts_raisable() {
    static bool done = false;
    if (done) return;
    done = true;
    try {
        nb::object sys = nb::module_::import_("sys");
        nb::object prev = sys.attr("unraisablehook");
        sys.attr("unraisablehook") = nb::cpp_function([prev](nb::handle u) {
            nb::object v = nb::getattr(u, "exc_value", nb::none());
            if (!v.is_none() && PyErr_GivenExceptionMatches(v.ptr(), PyExc_KeyboardInterrupt)) {
                // raised again where it can end the run; once the run is over, only dropped
                if (!g_run_over) PyErr_SetInterruptEx(SIGINT);
                return;
            }
            prev(u);
        });
    } catch (nb::python_error&) {
    }
}

void ignore_late_signals() {
    g_run_over = true;
    // Held back in the main thread from here on: a signal now cannot end the process by its
    // default action, neither as it comes nor when the interpreter, at its very end, sends
    // itself an interrupt it took for unhandled; the status the run chose is the one it ends with.
    qh7::stop::hold_stop_signals(true);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // the run's own end (SystemExit) stays on its way out
    try {
        // through the interpreter's signal module, so that its own end leaves them ignored too
        nb::object sig = nb::module_::import_("_signal");
        sig.attr("signal")(sig.attr("SIGINT"), sig.attr("SIG_IGN"));
        sig.attr("signal")(sig.attr("SIGTERM"), sig.attr("SIG_IGN"));
    } catch (nb::python_error&) {
    }
    // The interpreter remembers a KeyboardInterrupt that ended any code it ran from a text (the
    // methods a namedtuple or a dataclass makes), even one the run then caught, and run with -m
    // it would trade the run's status for 130 at its very end. It forgets that as each such text
    // starts: one more, with nothing in it to stop, is the run's last.
    if (PyObject* ns = PyDict_New()) {
        PyObject* r = PyRun_String("None", Py_eval_input, ns, ns);
        Py_XDECREF(r);
        Py_DECREF(ns);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

ProgramRuns::ProgramRuns() { qh7::stop::g_flags->program.fetch_add(1); }
ProgramRuns::~ProgramRuns() { qh7::stop::g_flags->program.fetch_sub(1); }

}  // namespace qh7py
