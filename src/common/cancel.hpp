// A piece of work given up by its caller while it runs: a compressor handed a cancel flag looks
// at it between the pieces it feeds, and unwinds with GivenUp once the flag is raised. The
// output of a run that is not given up does not depend on the flag.
#pragma once
#include <atomic>

namespace qh7 {

// On purpose neither a qh7::Error nor a std::exception (as stop::Interrupted): a handler of
// ordinary failures (a form that cannot be made is left out) does not take it for one.
struct GivenUp {};

inline void check_cancel(const std::atomic<bool>* cancel) {
    if (cancel && cancel->load(std::memory_order_relaxed)) throw GivenUp{};
}

}  // namespace qh7
