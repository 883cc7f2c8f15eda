#include "service_stop.hpp"
#include <nanobind/nanobind.h>
#include <Python.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "../common/exit_lines.hpp"
#include "../common/stop.hpp"
#include "../common/stop_signals.hpp"
#include "binding_kit.hpp"
#include "stop_py.hpp"

namespace qh7py {
namespace nb = nanobind;

void take_interrupt_signal() {
    if (::syscall(SYS_gettid) != ::getpid()) return;  // the main thread only
    // the interpreter's own module: nothing of Python runs to import it
    nb::object sig = nb::module_::import_("_signal");
    nb::object num = sig.attr("SIGINT"), cur = sig.attr("getsignal")(num);
    if (cur.equal(sig.attr("SIG_IGN")) || cur.equal(sig.attr("SIG_DFL")))
        sig.attr("signal")(num, sig.attr("default_int_handler"));
}

CountedSignals::CountedSignals(std::function<void(bool terminate)> note) {
    if (::syscall(SYS_gettid) != ::getpid()) return;  // the main thread only
    sig_ = nb::module_::import_("signal");
    for (const char* name : {"SIGINT", "SIGTERM"}) {
        nb::object num = sig_.attr(name), prev = sig_.attr("getsignal")(num);
        bool term = std::string_view(name) == "SIGTERM";
        if (term && !prev.equal(sig_.attr("SIG_DFL"))) continue;
        if (prev.is_none()) continue;  // a handler not set from the interpreter: not ours to change
        nb::object handler = nb::cpp_function([note, term](nb::args) { note(term); });
        sig_.attr("signal")(num, handler);
        prev_.append(nb::make_tuple(num, prev));
    }
}

void CountedSignals::restore() {
    nb::list prev = prev_;
    prev_ = nb::list();
    for (nb::handle p : prev) sig_.attr("signal")(p[0], p[1]);
}

CountedSignals::~CountedSignals() {
    if (!nb::len(prev_)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        restore();
    } catch (nb::python_error&) {
    }
    PyErr_Restore(type, value, tb);
}

void check_stop() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    if (qh7::stop::requested()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }
}

void sleep_unless_stopped(double seconds) {
    const double end = qh7::stop::deadline_in(seconds);
    for (;;) {
        check_stop();  // a signal that cut the nap short is looked at here
        nb::gil_scoped_release unlocked;
        if (!qh7::stop::nap_until(end)) return;
    }
}

int stop_status() { return qh7::exits::stop_status(stopped_by()); }

void exit_stopped(std::string_view program, std::string_view what) {
    PyErr_Clear();
    if (PyErr_CheckSignals() != 0) PyErr_Clear();  // a second signal meanwhile is the same stop
    const int status = stop_status();
    print_err(qh7::exits::stop_line(program, status, what));
    system_exit(status);
}

}  // namespace qh7py
