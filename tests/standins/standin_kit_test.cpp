// The input of the four small codecs: the file, cut to lines[:max_lines] when a limit is given.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "common/test_scratch.hpp"
#include "standins/standin_kit.hpp"

namespace {

TEST(StandinInput, LineLimitAsASlice) {
    qh7test::TempDir d;
    const std::string path = d.put("in.log", "a\nb\nc\n");
    struct Case {
        bool limited;
        long long n;
        std::string src;
        bool cut;
    } cases[] = {
        {false, 0, "a\nb\nc\n", false}, {true, 2, "a\nb\n", true},  {true, 3, "a\nb\nc\n", false},
        {true, 99, "a\nb\nc\n", false}, {true, -1, "a\nb\n", true}, {true, 0, "\n", true},
        {true, -5, "\n", true},  // no line kept: the final line feed stays
    };
    for (const auto& c : cases) {
        qh7::standin::Input in = qh7::standin::read_input(path, c.limited, c.n);
        EXPECT_EQ(in.data, "a\nb\nc\n");
        EXPECT_EQ(in.src(), c.src) << c.n;
        EXPECT_EQ(in.limited, c.cut) << c.n;
    }
    const std::string open_end = d.put("tail.log", "a\nb");
    EXPECT_EQ(qh7::standin::read_input(open_end, true, 1).src(), "a");  // no final line feed to keep
    EXPECT_THROW(qh7::standin::read_input(d.at("missing"), false, 0), qh7::OSError);
}

}  // namespace
