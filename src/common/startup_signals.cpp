/*
 * Lets SIGINT and SIGTERM only be recorded while startup is under way, and later puts back the
 * handlers they had. defer_signals must run first and end_deferral last; note feeds in signals
 * that arrived some other way.
 */
#include "startup_signals.hpp"
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qh7::startup {
namespace {

struct Startup {
    bool deferring = false;
    struct sigaction prev[2];
    bool taken[2] = {false, false};
    volatile sig_atomic_t noted = 0;
};
Startup g_startup;
constexpr int SIGNALS[2] = {SIGINT, SIGTERM};

void note_signal(int sig) {
    // Only the first signal counts; any later one leaves it as it is.
    if (!g_startup.noted) g_startup.noted = sig;
}

}  // namespace

bool defer_signals() {
    if (g_startup.deferring || ::syscall(SYS_gettid) != ::getpid()) return false;  // the main thread only
    g_startup.deferring = true;
    for (int i = 0; i < 2; ++i) {
        struct sigaction cur;
        if (::sigaction(SIGNALS[i], nullptr, &cur) != 0) continue;
        bool fn = (cur.sa_flags & SA_SIGINFO) ? cur.sa_sigaction != nullptr
                                              : cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN;
        // SIGINT is taken only when it has a handler function, and SIGTERM only when it is left at
        // its plain default.
        if (i == 0 ? !fn : (!(cur.sa_flags & SA_SIGINFO) && cur.sa_handler != SIG_DFL)) continue;
        struct sigaction ours {};
        ours.sa_handler = note_signal;
        ours.sa_flags = SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        if (::sigaction(SIGNALS[i], &ours, nullptr) != 0) continue;
        g_startup.prev[i] = cur;
        g_startup.taken[i] = true;
    }
    return true;
}

bool deferring() { return g_startup.deferring; }

void note(int sig) { note_signal(sig); }

int end_deferral() {
    if (!g_startup.deferring) return 0;
    g_startup.deferring = false;
    for (int i = 0; i < 2; ++i) {
        if (!g_startup.taken[i]) continue;
        ::sigaction(SIGNALS[i], &g_startup.prev[i], nullptr);
        g_startup.taken[i] = false;
    }
    // Returns the noted signal and clears it, so a second call gives 0.
    const int s = g_startup.noted;
    g_startup.noted = 0;
    return s;
}

}  // namespace qh7::startup
