/*
 * Connects the HTTP server layer to the interpreter. Request threads enter Python through with_gil
 * and are counted in g_inside. The atexit hook from register_exit_guard sets g_closing and waits
 * for that count to drop. A Python error is captured as a PyFailure that holds its text and the
 * exception object. report_hook turns a request's failure into one stderr line unless the program
 * is stopping; serve_in_caller and wait_for_interrupt let Ctrl-C end a foreground server.
 */
#include "http_server_py.hpp"

#include <chrono>
#include <cstring>
#include "common/errors.hpp"
#include "common/http_failure.hpp"
#include "common/stop.hpp"
#include <cxxabi.h>
#include <thread>
#include <nanobind/stl/string.h>
#include "pyops.hpp"
#include "service_stop.hpp"

namespace qh7py {

std::atomic<bool> g_closing{false};
std::atomic<int> g_inside{0};

void register_exit_guard() {
    static bool done = false;
    if (done) return;
    done = true;
    nb::object hook = nb::cpp_function([] {
        g_closing = true;
        nb::gil_scoped_release rel;
        // The hook waits at most 1000 polls of 5 ms, about five seconds. The GIL is released
        // during the wait so that the request threads inside Python can take it and finish.
        for (int i = 0; i < 1000 && g_inside.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    nb::module_::import_("atexit").attr("register")(hook);
}

PyFailure capture(nb::python_error& e) {
    nb::handle type = e.type(), value = e.value();
    std::string kind = nb::borrow<nb::str>(nb::getattr(type, "__name__")).c_str();
    std::string msg;  // empty when the error has no text
    try {
        // If str() raises, that error is dropped and the failure is still captured.
        ops::put_utf8(msg, ops::str_of(value).ptr());
    } catch (nb::python_error&) {
    }
    std::string report;
    try {
        nb::object tb = nb::module_::import_("traceback");
        nb::object lines = tb.attr("format_exception")(value);
        nb::object joined = nb::str("").attr("join")(lines);
        report = nb::cast<std::string>(joined);
    } catch (nb::python_error&) {
        // If the traceback cannot be formatted, the report falls back to one line of the form
        // "Kind: message".
        report = kind + ": " + msg + "\n";
    }
    PyObject* v = value.ptr();
    Py_INCREF(v);
    // The extra reference is released under a freshly taken GIL, because the last owner may be a
    // thread that does not hold it. During finalization the reference is leaked instead of
    // released.
    std::shared_ptr<PyObject> keep(v, [](PyObject* o) {
        if (Py_IsFinalizing()) return;
        PyGILState_STATE g = PyGILState_Ensure();
        Py_DECREF(o);
        PyGILState_Release(g);
    });
    return PyFailure(std::move(kind), std::move(msg), std::move(report), std::move(keep));
}

void PyFailure::restore() const {
    PyObject* v = exc.get();
    // The exception is raised with its own type, so the Python caller sees the same object that
    // failed.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(v)), v);
    throw nb::python_error();
}

static void write_stderr(const std::string& text) {
    try {
        nb::module_ sys = nb::module_::import_("sys");
        nb::object err = sys.attr("stderr");
        if (err.is_none()) return;
        err.attr("write")(nb::str(text.data(), text.size()));
        err.attr("flush")();
    } catch (nb::python_error&) {
        PyErr_Clear();
    }
}

qh7::httpd::ErrorHook report_hook() {
    return [](const qh7::httpd::Failure& f, std::exception_ptr ep) {
        std::string what;
        try {
            std::rethrow_exception(ep);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const PyFailure& e) {
            // A QH7Error is reported in the damage words; any other Python error is reported as
            // "Kind: message".
            what = e.kind == "QH7Error" ? qh7::httpd::damage_words(e.message) : e.kind + ": " + e.message;
        } catch (...) {
            what = qh7::httpd::failure_words(ep);
        }
        // work ended by Ctrl-C or SIGTERM is no failure to report: the program says it stops
        if (g_closing.load() || Py_IsFinalizing() || qh7::stop::requested()) return;
        // The counter is raised before g_closing is checked a second time. Either the exit guard
        // sees this thread inside, or this thread sees the close and leaves without touching
        // Python.
        ++g_inside;
        struct Leave {
            ~Leave() { --g_inside; }
        } leave;
        if (g_closing.load()) return;
        GilHold g;
        write_stderr(qh7::httpd::failure_line(f, what));
    };
}

void serve_in_caller(qh7::httpd::Server& srv, double poll_s) {
    bool failed = false;
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    {
        nb::gil_scoped_release rel;
        srv.serve_forever(poll_s, [&] {
            if (Py_IsFinalizing()) return false;
            GilHold g;
            if (PyErr_CheckSignals() != 0) {
                failed = true;  // kept until the GIL is ours for good
                // The error is fetched out because the GIL taken here is released when the lambda
                // returns. It is restored after the loop, once the GIL is held for good.
                PyErr_Fetch(&t, &v, &tb);
                return false;
            }
            return true;
        });
    }
    if (failed) {
        PyErr_Restore(t, v, tb);
        throw nb::python_error();
    }
}

void wait_for_interrupt() {
    try {
        // A Ctrl-C before the sleep began counts too; so does the stop flag (common/stop.hpp),
        // raised by a signal that reached another thread.
        for (;;) sleep_unless_stopped(3600);
    } catch (nb::python_error& e) {
        // Only KeyboardInterrupt ends the wait quietly; any other error propagates.
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
}

[[noreturn]] void raise_socket_error(const qh7::httpd::SocketError& e) {
    // A negative code is raised as socket.gaierror. Any other code is raised as OSError(code,
    // text).
    if (e.err < 0) {
        nb::object gai = nb::module_::import_("socket").attr("gaierror");
        PyErr_SetObject(gai.ptr(), nb::make_tuple(e.err, e.what()).ptr());
    } else {
        PyErr_SetObject(PyExc_OSError, nb::make_tuple(e.err, e.what()).ptr());
    }
    throw nb::python_error();
}

}  // namespace qh7py
