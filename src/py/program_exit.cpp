#include "program_exit.hpp"
#include <cerrno>
#include "common/envvar.hpp"
#include "common/errors.hpp"
#include "common/exit_lines.hpp"
#include "common/fileio.hpp"
#include "common/stop_signals.hpp"
#include "common/tmpwrite.hpp"
#include "binding_kit.hpp"
#include "stop_py.hpp"

namespace qh7py {

namespace {

bool is_kind(nb::handle exc, PyObject* kind) {
    int r = PyObject_IsInstance(exc.ptr(), kind);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The exception that stands for `exc` in the report: an exception group of exactly one
// (as the task groups of the asynchronous kits raise) stands for its one member.
nb::object leaf_of(nb::handle exc) {
    nb::object e = nb::borrow(exc);
    while (is_kind(e, PyExc_BaseExceptionGroup)) {
        nb::object members = e.attr("exceptions");
        if (nb::len(members) != 1) break;
        e = members[0];
    }
    return e;
}

// sys.stdout.flush() succeeds (nothing is left that it cannot write); a failure is dropped.
bool stdout_flushes() {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return true;
    PyObject* r = PyObject_CallMethod(out, "flush", nullptr);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    PyErr_Clear();
    return false;
}

// The error is standard output's: its reader has gone, or a write to it failed (an OSError of no
// file name, and what it holds still cannot be written).
bool stdout_failed(nb::handle exc) {
    if (is_kind(exc, PyExc_BrokenPipeError) && qh7::exits::stdout_gone()) return true;
    if (!is_kind(exc, PyExc_OSError)) return false;
    nb::object name = nb::getattr(exc, "filename", nb::none());
    return name.is_none() && !stdout_flushes();
}

std::string text_of(nb::handle exc) {
    PyObject* s = PyObject_Str(exc.ptr());
    if (!s) {
        PyErr_Clear();
        return {};
    }
    return utf8_of(nb::steal(s));
}

std::string kind_of(nb::handle exc) {
    return utf8_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__"));
}

// Standard output failed while the program ran (its reader gone, a full disk): what the program
// put in place stays; only its report is lost, and the user is told so in one line, not left to
// think the work failed. A reader that stopped early (`| head`) of a program that placed nothing
// ends it quietly. Status 1.
[[noreturn]] void end_with_stdout_lost(const std::string& program, const std::string& kind, const std::string& text,
                                       bool reader_gone) {
    qh7::io::Committed done = qh7::io::committed_outputs();
    // what is still buffered for standard output goes nowhere, so the interpreter's own flush
    // at exit does not complain a second time
    qh7::io::stdout_to_null();
    std::string line = qh7::exits::stdout_lost_line(error_line(program, kind, text), done, reader_gone);
    if (!line.empty()) print_err(line);
    system_exit(1);
}

[[noreturn]] void end_with_stdout_lost(const std::string& program) {
    StdoutLoss loss = stdout_loss();
    end_with_stdout_lost(program, loss.kind, loss.message, loss.err == EPIPE);
}

// A status that says the program succeeded: none, or 0.
// A status too large for a C long is no success either (and leaves no error pending).
bool success(nb::handle code) {
    if (code.is_none()) return true;
    if (!PyLong_Check(code.ptr())) return false;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    return overflow == 0 && v == 0;
}

// `body()` under the front door (see frontdoor.hpp).
template <class F>
nb::object guarded(const std::string& program, F&& body) {
    try {
        nb::object r = body();
        // A stop asked for as the work ended is still pending for the interpreter: taken here,
        // it ends the program as any other interrupt does, not with a traceback after it.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        flush_stdout();  // the end of the report, while a failure can still be told
        // (a status of the program's own, for a failure it has told, stands)
        if (success(r) && stdout_lost()) end_with_stdout_lost(program);
        return r;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_SystemExit)) {
            // A program that ends itself with success after its report was lost says so too.
            if (success(nb::getattr(e.value(), "code", nb::none()))) {
                flush_stdout();
                if (stdout_lost()) end_with_stdout_lost(program);
            }
            throw;
        }
        if (debug_on()) throw;
        nb::object exc = leaf_of(e.value());
        if (is_kind(exc, PyExc_SystemExit)) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
            throw nb::python_error();
        }
        if (stdout_failed(exc))
            end_with_stdout_lost(program, kind_of(exc), text_of(exc), is_kind(exc, PyExc_BrokenPipeError));
        stdout_flushes();  // what the program printed comes before the report (a failure or not)
        if (is_kind(exc, PyExc_KeyboardInterrupt)) {
            // A signal still pending for the interpreter is this one: taken now, it cannot
            // raise again while the interpreter ends.
            if (PyErr_CheckSignals() != 0) PyErr_Clear();
            // One line, unless the program already said what the stop left.
            const int status = qh7::exits::stop_status(stopped_by());
            if (!stop_said()) print_err(qh7::exits::stop_line(program, status));
            system_exit(status);
        }
        if (qh7::exits::is_damage(kind_of(exc), text_of(exc))) {
            // an archive's damage is no fault of the program: the damage in the archive's words
            print_err(program + ": error: " + text_of(exc));
            system_exit(2);
        }
        print_err(error_line(program, kind_of(exc), text_of(exc)));
        system_exit(1);
    }
}

}  // namespace

bool debug_on() { return qh7::exits::debug_on(); }

std::string error_line(std::string_view program, std::string_view kind, std::string_view message) {
    return qh7::exits::error_line(program, kind, message);
}

void refuse_environment(std::string_view program, const std::string& message) {
    if (debug_on()) raise_from(PyExc_ValueError, message);
    print_err(error_line(program, "ValueError", message));
    system_exit(2);
}

void def_entry(nb::module_& m, const char* program, const char* entry) {
    // The module is found again by name when the entry runs: a reference held here would tie
    // the module and this function into a cycle that outlives the interpreter.
    std::string module = utf8_of(m.attr("__name__"));
    std::string prog(program), name(entry);
    m.def(
        "_entry",
        [module, prog, name](nb::args args, nb::kwargs kwargs) {
            ProgramRuns program_runs;  // a stop is this program's to end, with its line and status
            struct Late {
                ~Late() {
                    if (runs_as_program()) ignore_late_signals();
                }
            } late;
            return guarded(prog, [&] {
                // From the start-up's handlers to the run's, the two signals wait: one that came
                // in between would find the system's default, and end the process without a line.
                qh7::stop::StopSignalsHeld handing_over;
                end_startup();  // the program runs: a Ctrl-C from here on ends it as its own
                if (runs_as_program()) keep_interrupts_raisable();
                // Ctrl-C and SIGTERM raise the stop flag, which every loop looks at, for the whole
                // run: a SIGTERM also unwinds the work (and its work files) as an interrupt does.
                StopOnSignal stop_on_signal;
                handing_over.release();
                guard_stdout();  // and a standard output that fails from here on loses only its report
                // A number variable that no work could use ends the program before it starts:
                // the user's mistake, one line and status 2, as a usage error.
                try {
                    qh7::env::check_all();
                } catch (const qh7::ValueError& e) {
                    refuse_environment(prog, e.message());
                }
                nb::object fn = nb::module_::import_(module.c_str()).attr(name.c_str());
                return fn(*args, **kwargs);
            });
        },
        "The program's entry point: runs the program's main function with the arguments given; an "
        "error that nothing caught ends the program with one line on standard error and status 1 (the "
        "traceback only with QH7_DEBUG=1).");
}

}  // namespace qh7py
