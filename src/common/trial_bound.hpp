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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
        auto may_go = [&] {
            if (settled.load(std::memory_order_acquire)) return true;
            return held.load(std::memory_order_acquire) ? made.load(std::memory_order_relaxed) <= hold.load()
                                                        : !wait_first.load(std::memory_order_relaxed);
        };
        if (!may_go()) {
            std::unique_lock<std::mutex> lk(mu_);
            // woken by each change of the bound, and now and then for a stop request
            while (!may_go()) {
                stop::check();
                cv_.wait_for(lk, std::chrono::milliseconds(50));
            }
        }
        return !over_after(made.load(std::memory_order_relaxed));
    }
    // The owner's side.
    void hold_at(size_t n) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            hold.store(n);
            held.store(true, std::memory_order_release);
        }
        cv_.notify_all();
    }
    void settle(size_t bound = SIZE_MAX) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (bound != SIZE_MAX) above.store(bound, std::memory_order_release);
            settled.store(true, std::memory_order_release);
        }
        cv_.notify_all();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
};

}  // namespace qh7
