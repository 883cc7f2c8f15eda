// A minimal fork-join worker pool: run f(i) for i in [0, n) on up to `workers` threads.
// Results must be written to per-index slots, so the outcome is independent of the pool size.
// The first exception thrown by any task is rethrown in the caller after all threads finish.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <mutex>
#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <thread>
#include <vector>
#include "envvar.hpp"
#include "stop.hpp"

namespace qh7 {

// Each task starts only while no stop is asked for (stop.hpp): a stop ends the loop with
// Interrupted once the tasks under way are done.
template <class F>
void parallel_for(size_t n, unsigned workers, F&& f) {
    if (workers <= 1 || n <= 1) {
        for (size_t i = 0; i < n; ++i) {
            stop::check();
            f(i);
        }
        return;
    }
    if (workers > n) workers = unsigned(n);
    std::atomic<size_t> next{0};
    std::exception_ptr first;
    std::mutex mu;
    auto body = [&] {
        while (true) {
            size_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                stop::check();
                f(i);
            } catch (...) {
                std::lock_guard<std::mutex> g(mu);
                if (!first) first = std::current_exception();
                next.store(n);
                return;
            }
        }
    };
    std::vector<std::thread> ts;
    ts.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) ts.emplace_back(body);
    body();
    for (auto& t : ts) t.join();
    if (first) std::rethrow_exception(first);
}

// Workers that wait on `cv` until `stop` is set: however the scope that started them is left,
// this sets `stop`, wakes them and joins them. `Unlock` is held while joining (e.g. a release of
// an interpreter lock the workers may be waiting for); it is made only when there are threads.
struct NoUnlock {};
template <class Unlock = NoUnlock>
struct StopJoin {
    std::vector<std::thread>& ts;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    ~StopJoin() {
        {
            std::lock_guard<std::mutex> lk(mu);
            stop = true;
        }
        cv.notify_all();
        if (ts.empty()) return;
        [[maybe_unused]] Unlock u;  // held for its lifetime
        for (auto& t : ts) t.join();
    }
};

// One piece of work beside the caller's: start() runs it on a thread of its own, join() waits
// for it; its exception is kept for error(). When no thread can be made, join() runs it in place.
class Background {
public:
    Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (t_.joinable()) t_.join();
    }
    void start(std::function<void()> f) {
        fn_ = std::move(f);
        try {
            t_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // run by join()
        }
    }
    // The same work run by the caller itself, its exception kept likewise.
    void run_here(std::function<void()> f) {
        fn_ = std::move(f);
        run();
    }
    void join() {
        if (t_.joinable()) t_.join();
        else if (fn_ && !ran_) run();
    }
    std::exception_ptr error() const { return err_; }
    // Whether the work runs on a thread of its own (else join() runs it).
    bool started() const { return t_.joinable(); }

private:
    void run() {
        ran_ = true;
        try {
            fn_();
        } catch (...) {
            err_ = std::current_exception();
        }
    }
    std::function<void()> fn_;
    std::thread t_;
    std::exception_ptr err_;
    bool ran_ = false;
};

// The cores this process may run on (its CPU affinity, as `taskset` sets it), else the
// machine's cores.
inline unsigned hardware_workers() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return unsigned(n);
    }
#endif
    unsigned h = std::thread::hardware_concurrency();
    return h ? h : 1;
}

// The worker rule of the encoders: the environment variable `var` when it holds a whole
// number of at least 1 (at most 1024), otherwise the machine's cores (unset, or a number
// below 1). Text that is no whole number is refused (ValueError naming the variable).
inline unsigned env_workers(const char* var) {
    if (auto v = env::whole_number(var); v && *v >= 1) return unsigned(std::min(*v, 1024LL));
    return hardware_workers();
}

// Lowers the scheduling priority of the calling thread (and of the threads it starts from now
// on, which inherit it) by `steps` nice levels, so that work that may turn out not to be
// needed yields its cores to work that certainly is. Linux keeps the level per thread; elsewhere
// (and when refused) nothing changes. A thread cannot raise it again: call it only on a thread
// of one's own that ends with the work.
inline void yield_priority(int steps) {
#ifdef __linux__
    if (steps <= 0) return;
    const id_t tid = id_t(::syscall(SYS_gettid));
    errno = 0;
    int cur = ::getpriority(PRIO_PROCESS, tid);
    if (cur == -1 && errno != 0) return;
    ::setpriority(PRIO_PROCESS, tid, std::min(cur + steps, 19));
#else
    (void)steps;
#endif
}

// Whether the machine is otherwise quiet enough (its one-minute load average at least one below
// its processor count) that lowering the priority of some of our own work only hands cores to
// our own other work, not to other programs.
inline bool cores_to_spare() {
    double load[1];
    unsigned cores = std::thread::hardware_concurrency();
    return cores && ::getloadavg(load, 1) == 1 && load[0] + 1.0 < double(cores);
}

// Encode pool size: QH7_ENCODE_WORKERS when set (a whole number of at least 1), else the cores.
inline unsigned encode_workers() { return env_workers("QH7_ENCODE_WORKERS"); }

}  // namespace qh7
