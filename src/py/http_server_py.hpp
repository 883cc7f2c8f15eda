// Kit glue between the HTTP server layer (common/http_server) and the interpreter: the GIL is
// taken only around Python calls, never once the interpreter is finalizing (the connection is
// dropped instead); a Python error is turned into text while the GIL is held, so no Python object
// outlives the call; an error escaping a request is reported on stderr as a threading server does.
#pragma once
#include <nanobind/nanobind.h>
#include <Python.h>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include "../common/http_server.hpp"

namespace qh7py {
namespace nb = nanobind;

// A Python error caught on a request thread: its kind and message, and the formatted report.
// `exc` keeps the exception object itself (released under the GIL, or leaked at shutdown), so
// a call that came from Python can raise it again unchanged (`restore`).
struct PyFailure : std::runtime_error {
    std::string kind, message, report;
    std::shared_ptr<PyObject> exc;
    PyFailure(std::string k, std::string m, std::string r, std::shared_ptr<PyObject> e)
        : std::runtime_error(m), kind(std::move(k)), message(std::move(m)), report(std::move(r)), exc(std::move(e)) {}
    // Raises the original exception again (GIL held).
    [[noreturn]] void restore() const;
};

// The interpreter is shutting down: the request is abandoned without a word.
struct Finalizing : qh7::httpd::ConnectionLost {};

// Turns the pending/caught Python error into a PyFailure (GIL held).
PyFailure capture(nb::python_error& e);

// Holds the GIL for a thread the interpreter did not start. Not noexcept: a thread that the
// interpreter ends while it waits (at shutdown) unwinds through here instead of terminating.
struct GilHold {
    PyGILState_STATE st;
    GilHold() { st = PyGILState_Ensure(); }
    ~GilHold() { PyGILState_Release(st); }
    GilHold(const GilHold&) = delete;
    GilHold& operator=(const GilHold&) = delete;
};

// Request threads inside Python calls, and whether the interpreter is on its way out (set by the
// exit guard, which then waits for those calls to end so that none runs into finalization).
extern std::atomic<bool> g_closing;
extern std::atomic<int> g_inside;
// Registers (once) the interpreter exit hook described above; call when a server starts.
void register_exit_guard();

// Runs f with the GIL held (from a thread that does not hold it); Python errors leave as
// PyFailure, C++ errors pass unchanged.
template <class F>
auto with_gil(F&& f) -> decltype(f()) {
    if (g_closing.load() || Py_IsFinalizing()) throw Finalizing();
    ++g_inside;
    struct Leave {
        ~Leave() { --g_inside; }
    } leave;
    if (g_closing.load()) throw Finalizing();
    GilHold g;
    try {
        return f();
    } catch (nb::python_error& e) {
        throw capture(e);
    }
}

// The server's error hook: one line on sys.stderr, "SERVER: error: METHOD TARGET from HOST:PORT
// failed: Kind: message" (the server then answers the request 500 when no reply had begun).
qh7::httpd::ErrorHook report_hook();

// Serves in the calling thread (GIL held on entry): the GIL is released while waiting, and every
// `poll_s` seconds taken back to let signal handlers run; a KeyboardInterrupt (or any error they
// raise) ends the loop and is raised here.
void serve_in_caller(qh7::httpd::Server& srv, double poll_s = 0.5);

// The foreground of a server running on its own threads: sleeps until Ctrl-C and returns then
// (a KeyboardInterrupt already pending when it starts counts too); any other error is raised.
void wait_for_interrupt();

// Raises the interpreter's OSError for a SocketError of the server layer.
[[noreturn]] void raise_socket_error(const qh7::httpd::SocketError& e);

}  // namespace qh7py
