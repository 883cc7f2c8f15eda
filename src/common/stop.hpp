// A request to stop the work under way: an interrupt (Ctrl-C, SIGINT) or a termination request
// (SIGTERM) that arrived while a command ran (py/kit.hpp, StopOnSignal, raises it). Long loops,
// also those on threads of their own that run without the interpreter lock, look at it between
// pieces of work (check()) and unwind with Interrupted, so a run ends within moments of the
// signal; what the work leaves behind is undone as it is for any other error.
#pragma once
#include <atomic>

namespace qh7 {

// Thrown by stop::check(). On purpose neither a qh7::Error nor a std::exception: no handler of
// ordinary failures (a candidate that fails is dropped, a form that cannot be made is left out)
// takes it for one of them. The bindings turn it into the interpreter's KeyboardInterrupt.
struct Interrupted {};

namespace stop {

struct Flags {
    std::atomic<int> requested{0};  // the signal that asked for the stop (0: none)
    std::atomic<int> last{0};       // the signal of the last stop asked for in this run
    std::atomic<int> program{0};    // a program's entry point runs (py/frontdoor.hpp): it ends itself
    std::atomic<int> said{0};       // a line went to standard error since the last stop was asked for
};

// The flags this extension reads: its own until the binding kit hands it the ones that every
// extension of the process shares (each extension links its own copy of this code).
extern Flags* g_flags __attribute__((visibility("hidden")));

inline bool requested() noexcept { return g_flags->requested.load(std::memory_order_relaxed) != 0; }
inline void check() {
    if (requested()) throw Interrupted{};
}

}  // namespace stop
}  // namespace qh7
