// Command lines read by hand meet their user as argparse would, a program knows when it is the
// one this process runs, and a signal during a program's start-up is held until its entry point.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "common/fileio.hpp"
#include "common/program_args.hpp"
#include "common/startup_signals.hpp"

namespace {
using qh7::args::PlainCheck;
using Words = std::vector<std::optional<std::string>>;

TEST(PlainArgs, HelpUnknownAndWords) {
    struct Case {
        Words words;
        bool end_marker;
        PlainCheck::Kind kind;
        std::string word;
    } cases[] = {
        {{"a.qh7", "x"}, false, PlainCheck::OK, ""},
        {{"a.qh7", "--help"}, false, PlainCheck::HELP, "--help"},
        {{"--bogus", "-h"}, false, PlainCheck::HELP, "-h"},  // help wins over a mistake before it
        {{"a", "--bogus"}, false, PlainCheck::UNKNOWN, "--bogus"},
        {{"--limit=5", "--limit", "5"}, false, PlainCheck::OK, ""},
        {{"--limitless"}, false, PlainCheck::UNKNOWN, "--limitless"},
        {{"-5", "-.5", "-"}, false, PlainCheck::OK, ""},  // numbers and a lone "-" are words
        {{"--", "-h", "--bogus"}, true, PlainCheck::OK, ""},
        {{"--", "-h"}, false, PlainCheck::HELP, "-h"},
        {{std::nullopt, "x"}, false, PlainCheck::OK, ""},
    };
    for (const auto& c : cases) {
        PlainCheck got = qh7::args::check_plain(c.words, {"--limit"}, c.end_marker);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.word, c.word);
    }
}

TEST(PlainArgs, Messages) {
    EXPECT_EQ(qh7::args::trim_usage("usage: x\n\n"), "usage: x");
    EXPECT_EQ(qh7::args::out_of_range(1, std::nullopt, "0"), "must be at least 1, not 0");
    EXPECT_EQ(qh7::args::out_of_range(0, 65535, "70000"), "must be from 0 to 65535, not 70000");
}

TEST(PlainArgs, ProgramRunning) {
    struct Case {
        Words orig;
        std::optional<std::string> argv0;
        std::string want;
    } cases[] = {
        {{"python", "-m", "db_cold", "x"}, "-m", "db_cold"},
        {{"python", "-mdb_cold"}, "-m", "db_cold"},
        {{"python", "-X", "dev", "-m", "db_cold.__main__"}, "-m", "db_cold"},
        {{"python", "-m", "other"}, "/usr/bin/db-cold", ""},  // another module runs: not this one
        {{"python", "/usr/bin/db-cold", "x"}, "/usr/bin/db-cold", "db-cold"},
        {{"python", "-c", "import db_cold"}, "-c", ""},
        {{"python"}, std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qh7::args::program_running("db_cold", c.orig, c.argv0), c.want);
}

TEST(Files, KindMismatch) {
    EXPECT_EQ(qh7::io::kind_mismatch("/", true), 0);
    EXPECT_EQ(qh7::io::kind_mismatch("/", false), EISDIR);
    EXPECT_EQ(qh7::io::kind_mismatch("/proc/self/status", true), ENOTDIR);
    EXPECT_EQ(qh7::io::kind_mismatch("/proc/self/status", false), 0);
    EXPECT_EQ(qh7::io::kind_mismatch("/nonexistent/qh7", false), ENOENT);
}

volatile std::sig_atomic_t g_own = 0;
void own_handler(int) { g_own = g_own + 1; }

TEST(StartupSignals, HeldUntilTheEntryPointThenGivenBack) {
    std::signal(SIGINT, own_handler);  // the interpreter's handler stands in
    ASSERT_TRUE(qh7::startup::defer_signals());
    EXPECT_FALSE(qh7::startup::defer_signals());  // once
    std::raise(SIGINT);
    std::raise(SIGTERM);  // would end the process by default
    EXPECT_EQ(g_own, 0);
    EXPECT_EQ(qh7::startup::end_deferral(), SIGINT);  // the first that came
    EXPECT_EQ(qh7::startup::end_deferral(), 0);
    std::raise(SIGINT);
    EXPECT_EQ(g_own, 1);  // the handler that was there is back
    std::signal(SIGINT, SIG_DFL);
}

TEST(StartupSignals, IgnoredStaysIgnored) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    ASSERT_TRUE(qh7::startup::defer_signals());
    std::raise(SIGINT);
    std::raise(SIGTERM);
    EXPECT_EQ(qh7::startup::end_deferral(), 0);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

}  // namespace
