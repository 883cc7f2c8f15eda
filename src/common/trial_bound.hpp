// The size a trial encode is wanted below, shared between the selection that owns it and the
// encoder that reads it while it makes its blocks (handed over as a capsule, so it is plain
// atomics with no code of either module). The bound comes in two steps: first the size past
// which the encode would lose if another count confirms it (`hold`), then that count's answer
// (`above` lowered to it, or no bound at all). Until the answer is in (`settled` false), an
// encoder does not start a block once its blocks have passed `hold` (nor, with `wait_first`,
// before `hold` is known): work that is likely to be thrown away waits for the answer instead of
// being done first.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include "common/stop.hpp"

namespace qh7 {

struct TrialBound {
    std::atomic<size_t> above{SIZE_MAX};  // past this many bytes of blocks the encode has lost
    std::atomic<size_t> hold{SIZE_MAX};   // what may be made before the answer, once `held`
    std::atomic<bool> held{false};        // `hold` is known
    std::atomic<bool> settled{true};      // no more change is coming: `above` is final
    // No block before `hold` is known either (where the cores are taken anyway, so that the
    // encode would only compete with the work that tells the bound).
    std::atomic<bool> wait_first{false};

    bool over_after(size_t made) const { return made > above.load(std::memory_order_acquire); }
    // Waits while a block may not start yet with `made` bytes of blocks done (see above), and
    // tells whether the encode may go on.
    bool admit(const std::atomic<size_t>& made) const {
        while (!settled.load(std::memory_order_acquire)) {
            if (held.load(std::memory_order_acquire) ? made.load(std::memory_order_relaxed) <= hold.load()
                                                     : !wait_first.load(std::memory_order_relaxed))
                break;
            stop::check();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return !over_after(made.load(std::memory_order_relaxed));
    }
    // The owner's side.
    void hold_at(size_t n) {
        hold.store(n);
        held.store(true, std::memory_order_release);
    }
    void settle(size_t bound = SIZE_MAX) {
        if (bound != SIZE_MAX) above.store(bound, std::memory_order_release);
        settled.store(true, std::memory_order_release);
    }
};

}  // namespace qh7
