#include "stop_py.hpp"
#include <Python.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include "../common/stop.hpp"

namespace qh7py {
namespace nb = nanobind;

namespace {

constexpr const char* CAPSULE = "qh7.stop_flags";
constexpr int SIGNALS[2] = {SIGINT, SIGTERM};

struct sigaction g_prev[2];  // what the handler passes each signal on to (the innermost scope's)
int g_depth = 0;

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool is_function(const struct sigaction& a) {
    if (a.sa_flags & SA_SIGINFO) return a.sa_sigaction != nullptr;
    return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

void on_stop_signal(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    qh7::stop::Flags* f = qh7::stop::g_flags;
    f->last.store(sig, std::memory_order_relaxed);
    f->requested.store(sig, std::memory_order_relaxed);
    const struct sigaction& prev = g_prev[sig == SIGINT ? 0 : 1];
    if (is_function(prev)) {
        if (prev.sa_flags & SA_SIGINFO) prev.sa_sigaction(sig, info, context);
        else prev.sa_handler(sig);
    } else {
        PyErr_SetInterruptEx(SIGINT);  // async-signal-safe: the interpreter raises KeyboardInterrupt
    }
    errno = saved;
}

}  // namespace

void bind_stop_flags() {
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!d) {
        PyErr_Clear();
        return;
    }
    PyObject* cap = PyDict_GetItemString(d, CAPSULE);  // borrowed
    if (!cap) {
        // never freed: threads of any extension may still read it while the interpreter ends
        auto* flags = new qh7::stop::Flags();
        cap = PyCapsule_New(flags, CAPSULE, nullptr);
        if (!cap || PyDict_SetItemString(d, CAPSULE, cap) != 0) {
            Py_XDECREF(cap);
            PyErr_Clear();
            return;
        }
        Py_DECREF(cap);
    }
    void* p = PyCapsule_GetPointer(cap, CAPSULE);
    if (!p) {
        PyErr_Clear();
        return;
    }
    qh7::stop::g_flags = static_cast<qh7::stop::Flags*>(p);
}

void raise_interrupted() {
    if (PyErr_CheckSignals() != 0) return;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
}

static bool is_ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_stop_signal; }

StopOnSignal::StopOnSignal() {
    if (!on_main_thread()) return;
    active_ = true;
    outermost_ = g_depth++ == 0;
    if (outermost_) {
        qh7::stop::g_flags->requested.store(0);
        qh7::stop::g_flags->last.store(0);
        qh7::stop::g_flags->said.store(0);
    }
    for (int i = 0; i < 2; ++i) {
        struct sigaction cur;
        if (::sigaction(SIGNALS[i], nullptr, &cur) != 0 || is_ours(cur)) continue;
        bool ignored = !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN;
        if (ignored || (SIGNALS[i] == SIGINT && !is_function(cur))) continue;
        saved_[i] = cur;
        chain_[i] = g_prev[i];
        g_prev[i] = cur;
        struct sigaction ours {};
        ours.sa_sigaction = on_stop_signal;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        for (int s : SIGNALS) sigaddset(&ours.sa_mask, s);  // one at a time: each sees the other's state
        if (::sigaction(SIGNALS[i], &ours, nullptr) == 0) taken_[i] = true;
        else g_prev[i] = chain_[i];
    }
}

StopOnSignal::~StopOnSignal() {
    if (!active_) return;
    --g_depth;
    for (int i = 1; i >= 0; --i) {
        if (!taken_[i]) continue;
        ::sigaction(SIGNALS[i], &saved_[i], nullptr);
        g_prev[i] = chain_[i];
    }
    if (!outermost_) return;
    qh7::stop::Flags* f = qh7::stop::g_flags;
    f->requested.store(0);
    // A library call in someone's program: SIGTERM, left to the system's default there, was
    // only held back while the work unwound; the process now ends as it would have.
    const bool term_default = taken_[1] && !is_function(saved_[1]);
    if (term_default && f->last.load() == SIGTERM && f->program.load() == 0 && !Py_IsFinalizing()) {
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
    sigset_t late;
    sigemptyset(&late);
    sigaddset(&late, SIGINT);
    sigaddset(&late, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &late, nullptr);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // the run's own end (SystemExit) stays on its way out
    try {
        // through the interpreter's signal module, so that its own end leaves them ignored too
        nb::object sig = nb::module_::import_("_signal");
        sig.attr("signal")(sig.attr("SIGINT"), sig.attr("SIG_IGN"));
        sig.attr("signal")(sig.attr("SIGTERM"), sig.attr("SIG_IGN"));
    } catch (nb::python_error&) {
    }
    PyErr_Restore(type, value, tb);
}

ProgramRuns::ProgramRuns() { qh7::stop::g_flags->program.fetch_add(1); }
ProgramRuns::~ProgramRuns() { qh7::stop::g_flags->program.fetch_sub(1); }

}  // namespace qh7py
