// How the service programs (the watch daemon, live ingestion, the servers) meet a stop asked
// for by a signal, on top of py/stop_py.hpp: SIGINT taken over also when the program was
// started with it ignored, waits that end within moments of the stop, and the status the
// program then ends with.
#pragma once
#include <nanobind/nanobind.h>
#include <functional>
#include <string>
#include <string_view>

namespace qh7py {

// A service is stopped by a supervisor's `kill -INT` as by Ctrl-C, also when the shell that
// started it in the background left SIGINT ignored: when SIGINT is ignored or left to the
// system's default, the interpreter's own handler (KeyboardInterrupt) is put in place. Only
// on the main thread; a handler of the program's own is kept.
void take_interrupt_signal();

// For a service that meets a stop at points of its own choosing: while one lives on the main
// thread, SIGINT and SIGTERM (a service manager's stop) raise nothing where they land; the
// interpreter's handler calls `note` (true for SIGTERM) instead, and the service looks at what
// it noted. SIGINT is taken over also when it was ignored (a supervisor's `kill -INT` of a job
// that a shell put in the background), SIGTERM only from the system's default (one ignored or
// handled otherwise is not the service's to change); a handler set outside the interpreter is
// kept. restore() (or the end of the scope) puts the handlers back.
class CountedSignals {
public:
    explicit CountedSignals(std::function<void(bool terminate)> note);
    ~CountedSignals();
    CountedSignals(const CountedSignals&) = delete;
    CountedSignals& operator=(const CountedSignals&) = delete;
    void restore();

private:
    nanobind::object sig_;
    nanobind::list prev_;
};

// Sleeps `seconds` without the interpreter lock, in steps of at most a tenth of a second:
// what a signal handler raises, or the stop flag (common/stop.hpp) once raised, ends the
// sleep with KeyboardInterrupt (a signal that reached another thread wakes no sleep).
void sleep_unless_stopped(double seconds);

// Raises KeyboardInterrupt when a signal handler raises or the stop flag is up.
void check_stop();

// The status a program ends with after a stop by a signal: 143 after SIGTERM, else 130
// (reads py/stop_py.hpp's stopped_by(), which forgets it then).
int stop_status();

// Ends a command after a stop by a signal, once its work is undone: the pending interrupt is
// dropped, "PROGRAM: interrupted; WHAT" ("terminated" after SIGTERM; "PROGRAM: interrupted"
// when `what` is empty) goes to standard error, and the program ends with 130 (143).
[[noreturn]] void exit_stopped(std::string_view program, std::string_view what);

}  // namespace qh7py
