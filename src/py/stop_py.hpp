// The stop request of common/stop.hpp as the interpreter sees it: one set of flags for the
// whole process, raised by SIGINT and SIGTERM while a command's work runs, and the
// KeyboardInterrupt that the work's unwinding (qh7::Interrupted) becomes.
#pragma once
#include <nanobind/nanobind.h>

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
// when it ends, and the flag is lowered (the signal stays known to stopped_by()). Scopes nest;
// off the main thread one does nothing.
class StopOnSignal {
public:
    StopOnSignal();
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    bool active_ = false;
};

// The signal that asked the last scope's work to stop (SIGINT, SIGTERM), 0 when none did (read
// once: it is forgotten then): a command line ends with 128 plus it (130, 143) after its interrupt.
int stopped_by();

}  // namespace qh7py
