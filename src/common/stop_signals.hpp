// The signal side of the stop flag (common/stop.hpp): while a scope lives on the main thread,
// SIGINT and SIGTERM raise the flag and then reach the handler they had, so that work running
// without the interpreter lock ends within moments. The binding kit's StopOnSignal
// (py/stop_py.hpp) is one such scope with the interpreter's interrupt as its fallback.
#pragma once
#include <signal.h>

namespace qh7::stop {

// What the handler does after raising the flag when the signal had no handler function before
// (SIGTERM left to the system's default): async-signal-safe, set by the one who opens the scope.
using Fallback = void (*)(int sig);

// SIGINT and SIGTERM taken over for the life of the scope: each raises the flag (`requested` and
// `last` of the flags) and is passed on to the handler function it had, or to `fallback` when it
// had none. An ignored signal, or SIGINT left to the system's default, is not taken over; neither
// is one this kind of scope already holds. Scopes nest: an inner one takes over what the outer did
// not (a handler put in place meanwhile) and gives it back as it ends. The outermost scope clears
// the flags as it opens and lowers `requested` as it ends. Off the main thread one does nothing.
class SignalScope {
public:
    explicit SignalScope(Fallback fallback);
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

    // Gives the signals back (once; the destructor does it otherwise): true when this was the
    // outermost scope of the main thread.
    bool end();
    // After end() of the outermost scope: a SIGTERM taken over from the system's default stopped
    // the work of no program of this project (the flags' `program` is 0), so the process is to
    // end by that signal as the default would have.
    bool ends_by_term() const;

private:
    bool active_ = false;
    bool outermost_ = false;
    bool ended_ = false;
    bool taken_[2] = {false, false};
    struct sigaction saved_[2];  // the actions before this scope took the signals over
    struct sigaction chain_[2];  // what the handler passed them on to before
};

// SIGINT and SIGTERM held back on the calling thread (`hold`), or let through again.
void hold_stop_signals(bool hold);

// SIGINT and SIGTERM held back on the calling thread while one handler of theirs gives way to the
// next, so that no moment is left where the system's default would end the process; one that
// comes meanwhile reaches the handler in place when the hold ends (release(), or the scope's end:
// the thread's mask as it was before).
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld() { release(); }
    void release();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t before_;
    bool held_ = false;
};

// A wait that a stop can end within moments: the point `seconds` from now on the monotonic
// clock (now for a negative time), and one step toward it, a sleep of at most a tenth of a
// second that a signal cuts short; false, without sleeping, once the point has passed.
double deadline_in(double seconds);
bool nap_until(double deadline);

}  // namespace qh7::stop
