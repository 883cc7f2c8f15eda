// The lines a program ends with: its error line, a stop's line and status, and the line of a
// standard output that failed after outputs were in place.
#include <gtest/gtest.h>

#include <signal.h>
#include <cstdlib>
#include <string>

#include "common/exit_lines.hpp"

namespace {
namespace ex = qh7::exits;

// error_line joins program, "error:", kind and message with ": " separators; a message of nothing
// but whitespace drops its own ": " part, and any run of spaces, tabs, vertical tabs, CR or LF
// collapses to one space with the ends trimmed, so "first\n\n  second  \r\nthird\rfourth" becomes
// "first second third fourth".
TEST(ExitLines, ErrorLineJoinsTheMessage) {
    struct Case {
        const char* message;
        const char* line;
    } cases[] = {
        {"bad value", "prog: error: ValueError: bad value"},
        {"", "prog: error: ValueError"},
        {"  \n \r\n", "prog: error: ValueError"},
        {"first\n\n  second  \r\nthird\rfourth", "prog: error: ValueError: first second third fourth"},
        {"\tpadded\x0b", "prog: error: ValueError: padded"},
    };
    // Each message is streamed as the failure's context, so a failing row names the input that
    // broke it.
    for (const auto& c : cases) EXPECT_EQ(ex::error_line("prog", "ValueError", c.message), c.line) << c.message;
}

TEST(ExitLines, StopsAndDamage) {
    // 143 and 130 are 128 plus the signal's number; a zero (no signal recorded) is reported as an
    // interrupt, 130.
    EXPECT_EQ(ex::stop_status(SIGTERM), 143);
    EXPECT_EQ(ex::stop_status(SIGINT), 130);
    EXPECT_EQ(ex::stop_status(0), 130);
    // stop_line picks its word from the status, and a third argument is added after "; ".
    EXPECT_EQ(ex::stop_line("qh7", 130), "qh7: interrupted");
    EXPECT_EQ(ex::stop_line("qh7", 143), "qh7: terminated");
    EXPECT_EQ(ex::stop_line("watch", 143, "nothing was written"), "watch: terminated; nothing was written");
    // Damage needs both the QH7Error kind and the "damaged archive:" opening, so a ValueError
    // carrying the same words is not damage.
    EXPECT_TRUE(ex::is_damage("QH7Error", "damaged archive: no meta stream"));
    EXPECT_FALSE(ex::is_damage("QH7Error", "integrity check failed"));
    EXPECT_FALSE(ex::is_damage("ValueError", "damaged archive: x"));
}

TEST(ExitLines, StandardOutputLost) {
    const std::string line = "qh7: error: BrokenPipeError: [Errno 32] Broken pipe";
    // Committed holds a count of outputs in place and the last one's path; a default one has none.
    qh7::io::Committed none, one{1, "out.qh7"}, three{3, "c.qh7"};
    EXPECT_EQ(ex::stdout_lost_line(line, none, false), line + " (on standard output)");
    // With the reader gone (true) and nothing in place, there is nothing to report, so the line is
    // empty.
    EXPECT_EQ(ex::stdout_lost_line(line, none, true), "");  // `| head` read its fill: nothing to say
    EXPECT_EQ(ex::stdout_lost_line(line, one, true), line + " (on standard output, after the output out.qh7 was in place)");
    // One output is named alone; several give the count and the last path.
    EXPECT_EQ(ex::stdout_lost_line(line, three, false),
              line + " (on standard output, after 3 outputs were in place, the last c.qh7)");
}

TEST(ExitLines, DebugSwitch) {
    const char* before = std::getenv("QH7_DEBUG");
    // The variable's earlier value is kept and put back at the end, so tests that run after see
    // the environment unchanged.
    const std::string kept = before ? before : "";
    // "1" and "yes" turn debugging on, while "0", an empty value and an unset variable leave it
    // off.
    for (auto [value, on] : {std::pair{"1", true}, {"yes", true}, {"0", false}, {"", false}}) {
        ::setenv("QH7_DEBUG", value, 1);
        EXPECT_EQ(ex::debug_on(), on) << value;
    }
    ::unsetenv("QH7_DEBUG");
    EXPECT_FALSE(ex::debug_on());
    if (before) ::setenv("QH7_DEBUG", kept.c_str(), 1);
}

}  // namespace
