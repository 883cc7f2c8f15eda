/*
 * While a SignalScope is open on the main thread, its handler raises the shared stop flags and
 * then passes the signal on. It goes to the handler it replaced, found through g_prev, or else to
 * the fallback. Nested scopes save and restore g_prev through chain_ so that each one unwinds to
 * the chain that held before it. Helpers hold the signals back on a thread and sleep in short
 * steps that a stop can end.
 */
#include "stop_signals.hpp"
#include <sys/syscall.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include "stop.hpp"

namespace qh7::stop {

namespace {

constexpr int SIGNALS[2] = {SIGINT, SIGTERM};

sigset_t stop_signal_set() {
    sigset_t both;
    sigemptyset(&both);
    for (int s : SIGNALS) sigaddset(&both, s);
    return both;
}

struct sigaction g_prev[2];  // what the handler passes each signal on to (the innermost scope's)
int g_depth = 0;
std::atomic<Fallback> g_fallback{nullptr};

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool is_function(const struct sigaction& a) {
    if (a.sa_flags & SA_SIGINFO) return a.sa_sigaction != nullptr;
    return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

// errno is saved because the chained handler may change it. last is stored before requested, so a
// reader that sees requested raised also finds a signal in last.
void on_stop_signal(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    Flags* f = g_flags;
    f->last.store(sig, std::memory_order_relaxed);
    f->requested.store(sig, std::memory_order_relaxed);
    const struct sigaction& prev = g_prev[sig == SIGINT ? 0 : 1];
    if (is_function(prev)) {
        if (prev.sa_flags & SA_SIGINFO) prev.sa_sigaction(sig, info, context);
        else prev.sa_handler(sig);
    } else if (Fallback fb = g_fallback.load(std::memory_order_relaxed)) {
        fb(sig);
    }
    errno = saved;
}

bool is_ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_stop_signal; }

}  // namespace

SignalScope::SignalScope(Fallback fallback) {
    if (!on_main_thread()) return;
    g_fallback.store(fallback);
    active_ = true;
    outermost_ = g_depth++ == 0;
    if (outermost_) {
        g_flags->requested.store(0);
        g_flags->last.store(0);
        g_flags->said.store(0);
    }
    for (int i = 0; i < 2; ++i) {
        struct sigaction cur;
        // Skipping a handler that is already ours keeps it from chaining to itself.
        if (::sigaction(SIGNALS[i], nullptr, &cur) != 0 || is_ours(cur)) continue;
        bool ignored = !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN;
        if (ignored || (SIGNALS[i] == SIGINT && !is_function(cur))) continue;
        saved_[i] = cur;
        // chain_ keeps the outer scope's target for end() to restore, and if sigaction fails it is
        // put back at once.
        chain_[i] = g_prev[i];
        g_prev[i] = cur;
        struct sigaction ours {};
        ours.sa_sigaction = on_stop_signal;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ours.sa_mask = stop_signal_set();  // one at a time: each sees the other's state
        if (::sigaction(SIGNALS[i], &ours, nullptr) == 0) taken_[i] = true;
        else g_prev[i] = chain_[i];
    }
}

bool SignalScope::end() {
    if (!active_ || ended_) return false;
    ended_ = true;
    --g_depth;
    // Restores in reverse order from the order the signals were taken.
    for (int i = 1; i >= 0; --i) {
        if (!taken_[i]) continue;
        ::sigaction(SIGNALS[i], &saved_[i], nullptr);
        g_prev[i] = chain_[i];
    }
    if (!outermost_) return false;
    g_flags->requested.store(0);
    return true;
}

bool SignalScope::ends_by_term() const {
    // True only when SIGTERM was at its default before, was the last signal to come, and no
    // program entry point is running.
    const bool term_default = taken_[1] && !is_function(saved_[1]);
    return outermost_ && term_default && g_flags->last.load() == SIGTERM && g_flags->program.load() == 0;
}

SignalScope::~SignalScope() { end(); }

void hold_stop_signals(bool hold) {
    const sigset_t both = stop_signal_set();
    ::pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &both, nullptr);
}

StopSignalsHeld::StopSignalsHeld() {
    const sigset_t both = stop_signal_set();
    held_ = ::pthread_sigmask(SIG_BLOCK, &both, &before_) == 0;
}

void StopSignalsHeld::release() {
    if (!held_) return;
    held_ = false;
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

namespace {
double monotonic_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}
}  // namespace

double deadline_in(double seconds) { return monotonic_now() + (seconds > 0 ? seconds : 0); }

bool nap_until(double deadline) {
    double left = deadline - monotonic_now();
    if (left <= 0) return false;
    // Sleeps at most 0.1 seconds, so a 0.25-second wait takes three naps and a stop is seen within
    // a tenth of a second.
    double step = left < 0.1 ? left : 0.1;
    timespec ts{time_t(step), long((step - double(time_t(step))) * 1e9)};
    ::nanosleep(&ts, nullptr);  // a signal cuts it short
    return true;
}

}  // namespace qh7::stop
