// The stop scope's signals: each raises the stop flag and reaches the handler it had (or the
// fallback), ignored ones stay ignored, scopes nest and give the signals back as they end.
#include <gtest/gtest.h>

#include <signal.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/stop.hpp"
#include "common/stop_signals.hpp"

namespace {
namespace st = qh7::stop;

std::atomic<int> g_prev_calls{0}, g_fallback_sig{0};
void prev_handler(int) { ++g_prev_calls; }
void fallback(int sig) { g_fallback_sig = sig; }

// Sets `sig` to `handler` (SIG_IGN, SIG_DFL or a function) for the life of the object.
struct Handler {
    int sig;
    struct sigaction before;
    Handler(int s, void (*handler)(int)) : sig(s) {
        struct sigaction a {};
        a.sa_handler = handler;
        sigemptyset(&a.sa_mask);
        ::sigaction(sig, &a, &before);
    }
    ~Handler() { ::sigaction(sig, &before, nullptr); }
    void (*now() const)(int) {
        struct sigaction a;
        ::sigaction(sig, nullptr, &a);
        return (a.sa_flags & SA_SIGINFO) ? nullptr : a.sa_handler;
    }
};

void reset() {
    g_prev_calls = 0;
    g_fallback_sig = 0;
    st::g_flags->last = 0;
    st::g_flags->requested = 0;
}

TEST(StopSignals, RaiseTheFlagAndReachTheHandlerTheyHad) {
    Handler in(SIGINT, prev_handler), term(SIGTERM, SIG_DFL);
    reset();
    {
        st::SignalScope scope(fallback);
        EXPECT_TRUE(in.now() == nullptr);  // ours (a SA_SIGINFO handler) is in place
        ::raise(SIGINT);
        EXPECT_EQ(st::g_flags->requested.load(), SIGINT);
        EXPECT_EQ(g_prev_calls.load(), 1);
        EXPECT_EQ(g_fallback_sig.load(), 0);
        ::raise(SIGTERM);  // no handler function before: the fallback, and the process lives on
        EXPECT_EQ(st::g_flags->requested.load(), SIGTERM);
        EXPECT_EQ(g_fallback_sig.load(), SIGTERM);
        EXPECT_TRUE(scope.end());
        EXPECT_FALSE(scope.end());  // once
        EXPECT_EQ(st::g_flags->requested.load(), 0);  // lowered, still known as the last
        EXPECT_EQ(st::g_flags->last.load(), SIGTERM);
        EXPECT_TRUE(scope.ends_by_term());
        st::g_flags->program = 1;  // a program of this project ends itself
        EXPECT_FALSE(scope.ends_by_term());
        st::g_flags->program = 0;
    }
    EXPECT_EQ(in.now(), prev_handler);
    EXPECT_EQ(term.now(), SIG_DFL);
}

TEST(StopSignals, IgnoredAndDefaultInterruptsAreLeftAlone) {
    Handler in(SIGINT, SIG_DFL), term(SIGTERM, SIG_IGN);
    reset();
    st::SignalScope scope(fallback);
    EXPECT_EQ(in.now(), SIG_DFL);
    EXPECT_EQ(term.now(), SIG_IGN);
    ::raise(SIGTERM);
    EXPECT_EQ(st::g_flags->requested.load(), 0);
    EXPECT_TRUE(scope.end());
    EXPECT_FALSE(scope.ends_by_term());
}

TEST(StopSignals, ScopesNestAndOnlyTheOutermostClearsTheFlags) {
    Handler in(SIGINT, prev_handler), term(SIGTERM, prev_handler);
    reset();
    st::SignalScope outer(fallback);
    ::raise(SIGINT);
    {
        st::SignalScope inner(fallback);  // takes nothing over twice, keeps the flags
        EXPECT_EQ(st::g_flags->last.load(), SIGINT);
        ::raise(SIGTERM);
        EXPECT_EQ(g_prev_calls.load(), 2);
        EXPECT_FALSE(inner.end());
        EXPECT_EQ(st::g_flags->requested.load(), SIGTERM);
    }
    EXPECT_TRUE(in.now() == nullptr);  // still the outer scope's
    EXPECT_TRUE(outer.end());
    EXPECT_EQ(in.now(), prev_handler);
    EXPECT_EQ(term.now(), prev_handler);
}

TEST(StopSignals, OffTheMainThreadNothingIsTaken) {
    Handler in(SIGINT, prev_handler);
    bool ended = true;
    void (*during)(int) = nullptr;
    std::thread([&] {
        st::SignalScope scope(fallback);
        during = in.now();
        ended = scope.end();
    }).join();
    EXPECT_EQ(during, prev_handler);
    EXPECT_FALSE(ended);
}

TEST(StopSignals, HeldSignalsWaitUntilLetThrough) {
    Handler in(SIGINT, prev_handler);
    reset();
    st::hold_stop_signals(true);
    ::raise(SIGINT);
    EXPECT_EQ(g_prev_calls.load(), 0);
    st::hold_stop_signals(false);  // delivered now
    EXPECT_EQ(g_prev_calls.load(), 1);
}

TEST(StopSignals, NapsEndAtTheDeadline) {
    EXPECT_FALSE(st::nap_until(st::deadline_in(-5)));  // a past point: no sleep at all
    const auto start = std::chrono::steady_clock::now();
    const double end = st::deadline_in(0.25);
    int naps = 0;
    while (st::nap_until(end)) ++naps;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 2.0);
    EXPECT_GE(naps, 3);  // steps of at most a tenth of a second
}

}  // namespace
