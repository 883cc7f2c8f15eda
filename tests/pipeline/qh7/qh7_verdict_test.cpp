// The verified compress writes RAW only where it is whole and shorter, unless a queryable
// encoding is kept; the report names the candidates as they were measured.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/qh7/qh7_verdict.hpp"

namespace pl = qh7::pl;

namespace {

// Defaults: raw is whole, no structured size was given up on, and raw is exact, not estimated.
pl::Candidates cand(size_t structured, size_t raw, bool whole = true, size_t over = 0, bool estimated = false) {
    pl::Candidates c;
    c.structured = structured, c.raw = raw, c.raw_whole = whole, c.struct_over = over, c.raw_estimated = estimated;
    return c;
}

TEST(Verdict, RawOnlyWhereWholeAndShorter) {
    struct Case {
        pl::Candidates c;
        bool queryable, keep;
        bool use_raw, note;
        std::string label;
    } cases[] = {
        {cand(100, 99), false, false, true, false, "RAW-LZMA fallback"},
        {cand(100, 100), false, false, false, false, "log transform"},  // a tie keeps the structure
        {cand(100, 50, false), false, false, false, false, "log transform"},  // given up: longer
        {cand(0, 700, true, 700), false, false, true, false, "RAW-LZMA fallback"},  // within the given-up one
        {cand(0, 701, true, 700), false, false, false, false, "log transform"},
        {cand(100, 60), true, false, true, true, "RAW-LZMA fallback"},
        {cand(100, 1234567), true, true, false, false, "log transform"},
        {cand(2000000, 1234567), true, true, false, false, "log transform (kept queryable; raw would be 1,234,567 B)"},
        {cand(2000000, 1234567, true, 0, true), true, true, false, false,
         "log transform (kept queryable; raw would be ~1,234,567 B)"},
    };
    // Raw wins only when whole and strictly shorter, so 100 against 100 keeps the structure; with
    // structured 0 and struct_over 700, a raw of 700 wins and 701 does not. Keeping a queryable
    // encoding always keeps the structure, and its label names the raw size, with "~" when
    // estimated, only when raw was the shorter.
    for (const Case& c : cases) {
        pl::Verdict v = pl::choose(c.c, "log", c.queryable, c.keep);
        EXPECT_EQ(v.use_raw, c.use_raw) << c.label;
        EXPECT_EQ(v.not_queryable, c.note) << c.label;
        EXPECT_EQ(v.label, c.label);
    }
}

TEST(Verdict, TheReportNamesTheCandidates) {
    pl::Candidates c = cand(5000, 4000);
    pl::Verdict v = pl::choose(c, "columnar", false, false);
    // 4,040 of 100,000 bytes shows as 4.04%; the 1.25 seconds shows as "1.2s".
    auto lines = pl::report_lines(100000, 4040, v, c, "{'rows': 3}", 1.25);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "  original :        100,000 bytes");
    EXPECT_EQ(lines[1], "  QH-7     :          4,040 bytes  (4.04% of original)  [RAW-LZMA fallback]");
    EXPECT_EQ(lines[2], "  vs structured 5,000 / raw-lzma 4,000");
    EXPECT_EQ(lines[3], "  stats    : {'rows': 3}");
    EXPECT_EQ(lines[4], "  LOSSLESS (byte-for-byte): True   (1.2s)");
    // A zero-byte original gives "(empty input)" in place of a percentage.
    EXPECT_EQ(pl::report_lines(0, 40, v, c, "{}", 0)[1].find("(empty input)") != std::string::npos, true);
    pl::Candidates over = cand(0, 900, false, 800, true);
    // A given-up structured size and a raw that is not whole are both shown as lower bounds with
    // ">".
    EXPECT_EQ(pl::report_lines(1, 1, pl::choose(over, "x", false, false), over, "{}", 0)[2],
              "  vs structured > 800 / raw-lzma > 900");
    // a structured size that was only estimated, never made
    pl::Candidates est = cand(0, 700, true, 1800);
    est.struct_estimated = true;
    pl::Verdict ev = pl::choose(est, "qcolumnar", true, false);
    // Raw at 700 wins against the 1,800 estimate though the input is queryable, since keep is
    // false.
    EXPECT_TRUE(ev.use_raw);
    EXPECT_EQ(pl::report_lines(1, 1, ev, est, "{}", 0)[2], "  vs structured ~1,800 / raw-lzma 700");
}

}  // namespace
