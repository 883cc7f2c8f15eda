// The stop request of common/stop.hpp as the interpreter sees it: one set of flags for the
// whole process, raised by SIGINT and SIGTERM while a command's work runs, and the
// KeyboardInterrupt that the work's unwinding (qh7::Interrupted) becomes.
#pragma once
#include <nanobind/nanobind.h>
#include <signal.h>
#include "../common/stop_signals.hpp"

namespace qh7py {

// Hands this extension the flags every extension of the interpreter shares (made by the first
// one to ask); install() calls it in every module's init.
void bind_stop_flags();

// Sets the pending exception for a qh7::Interrupted that reached the bindings: what the
// interpreter's own signal handler raises when it has one pending (on the main thread), else
// KeyboardInterrupt.
void raise_interrupted();

// While one lives on the main thread, SIGINT and SIGTERM also raise the stop flag, so that work
// running without the interpreter lock (encoders, trials, the check decode, the back-ends) ends
// within moments instead of running to its end. SIGINT still reaches the handler it had (the
// interpreter's, which raises KeyboardInterrupt); SIGTERM, whose default would end the process
// at once and leave its work files, ends the command as an interrupt does. A signal that is
// ignored, or SIGINT left to the system's default, is not taken over. The handlers come back
// when it ends, and the flag is lowered (the signal stays known to stopped_by()). Scopes nest:
// an inner one takes over what the outer did not (a handler put in place meanwhile, such as
// the interpreter's for a SIGINT that had been ignored) and gives it back as it ends; off the
// main thread one does nothing. Outside a program of this project (a library call in
// someone's program), a SIGTERM taken over from the system's default, once the work it stopped
// is undone, ends the process as that default would have at once: by the signal (-15).
class StopOnSignal {
public:
    StopOnSignal();
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    qh7::stop::SignalScope scope_;  // the signals taken over (common/stop_signals.hpp)
};

// The signal that asked the last scope's work to stop (SIGINT, SIGTERM), 0 when none did (read
// once: it is forgotten then): a command line ends with 128 plus it (130, 143) after its interrupt.
int stopped_by();

// Whether the program wrote a line to standard error (py/kit.hpp, print_err) since the last stop
// of a scope was asked for (read once).
bool stop_said();

// When this process runs a program of this project as its own (py/kit.hpp, defer_startup_signals
// took its start-up over): from its entry point on, a KeyboardInterrupt that the interpreter
// cannot raise where it landed (a weak reference's callback, a destructor) is raised again at the
// next step instead of reported as "Exception ignored"; and once the entry point is done, a
// signal that comes while the interpreter ends is ignored (and such an interrupt dropped): the
// run's own end stands.
bool runs_as_program();
void keep_interrupts_raisable();
void ignore_late_signals();

// Marks a program's entry point (py/frontdoor.hpp) while one lives: the program meets a stop
// itself, with its line and status.
class ProgramRuns {
public:
    ProgramRuns();
    ~ProgramRuns();
    ProgramRuns(const ProgramRuns&) = delete;
    ProgramRuns& operator=(const ProgramRuns&) = delete;
};

}  // namespace qh7py
