// The words of qh7_table's command line: operations, an append's delimiter and --again, the
// files, and each mistake with whether the usage goes with it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tables/qh7_table/qh7_table_cli.hpp"

namespace tb = qh7::table;
using Words = std::vector<std::optional<std::string>>;

namespace {

// repr stands in for a word's text in mistake messages, so the expected texts below read "<word
// 1>" for the operation at index 1 whatever it held.
std::string repr(size_t i) { return "<word " + std::to_string(i) + ">"; }
// problem is the delimiter check the parser calls: an empty result accepts the delimiter, and any
// other text follows "argument --delim: " in the mistake; "ab" gives "must be one character, not
// ab".
std::string problem(const std::string& d) { return d.size() == 1 ? "" : "must be one character, not " + d; }

// Word 0 is the table folder and word 1 the operation; parse fixes both callbacks so each case
// passes only the words.
tb::TableCommand parse(const Words& w) { return tb::parse_table_command(w, repr, problem); }

TEST(TableCommandLine, ReadsOperationsFilesAndAnAppendsOptions) {
    // Files and a separate delimiter word are kept as indexes into the words, here "b.csv" at 3
    // and ";" at 5, so delim_text stays empty.
    tb::TableCommand c = parse({"dir", "append", "--again", "b.csv", "--delim", ";"});
    EXPECT_EQ(c.op, tb::TableCommand::APPEND);
    EXPECT_TRUE(c.again);
    EXPECT_EQ(c.files, std::vector<size_t>{3});
    EXPECT_EQ(c.delim_word, 5u);
    EXPECT_FALSE(c.delim_text);

    // the last delimiter given counts; the text after "--delim=" is read up to a NUL
    c = parse({"dir", "append", "--delim", ";", std::string("--delim=|\0x", 11), "b.csv"});
    // The later "--delim=" form clears delim_word set by the earlier "--delim ;", and again is
    // false because c is a new result of parse, not the old one updated.
    EXPECT_FALSE(c.delim_word);
    EXPECT_EQ(c.delim_text, "|");
    EXPECT_FALSE(c.again);

    // a delimiter word that is no text is taken as given, unchecked
    c = parse({"dir", "append", "b.csv", "--delim", std::nullopt});
    EXPECT_EQ(c.delim_word, 4u);

    // Scan's range word is kept only as an index, unsplit; scan_range below does the splitting.
    c = parse({"dir", "scan", "0:1:2"});
    EXPECT_EQ(c.op, tb::TableCommand::SCAN);
    EXPECT_EQ(c.files, std::vector<size_t>{2});
    // Scan without a range is not a mistake: it gives no files.
    EXPECT_EQ(parse({"dir", "scan"}).files.size(), 0u);
    EXPECT_EQ(parse({"dir", "stats"}).op, tb::TableCommand::STATS);
}

TEST(TableCommandLine, MistakesSayWhatAndWhetherTheUsageGoesFirst) {
    struct Case {
        Words words;
        bool usage;
        const char* what;
    };
    // The usage goes with mistakes in the command's shape (no folder or operation, an unknown one,
    // an option the operation does not take, the wrong count of words), but not with a bad --delim
    // value; each message must match exactly.
    const Case cases[] = {
        {{}, true, "a table folder and an operation are required"},
        {{"dir"}, true, "a table folder and an operation are required"},
        {{"dir", "merge"}, true, "unknown operation <word 1>"},
        {{"dir", std::nullopt}, true, "unknown operation <word 1>"},
        {{"dir", "scan", "--again"}, true, "unrecognized arguments: --again"},
        {{"dir", "stats", "--delim=;"}, true, "unrecognized arguments: --delim=;"},
        {{"dir", "append", "b.csv", "--delim"}, false, "argument --delim: expected one argument"},
        {{"dir", "append", "b.csv", "--delim", "ab"}, false, "argument --delim: must be one character, not ab"},
        {{"dir", "append", "--delim="}, false, "argument --delim: must be one character, not "},
        {{"dir", "append"}, true, "append takes one CSV file"},
        {{"dir", "append", "a.csv", "b.csv"}, true, "append takes one CSV file"},
        {{"dir", "scan", "0:1:2", "x"}, true, "too many arguments"},
        {{"dir", "stats", "x"}, true, "too many arguments"},
    };
    for (const Case& c : cases) {
        try {
            parse(c.words);
            // Reaching here means the mistaken words were accepted; the expected message names the
            // case.
            ADD_FAILURE() << c.what;
        } catch (const tb::CommandMistake& e) {
            EXPECT_EQ(e.with_usage, c.usage) << c.what;
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
}

TEST(TableCommandLine, ScanRangeIsThreePartsSplitAtColons) {
    // Exactly two colons give three parts, which may each be empty as "::" shows; any other count
    // of colons gives no value.
    auto r = tb::scan_range("price:10:20");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], "price");
    EXPECT_EQ((*r)[1], "10");
    EXPECT_EQ((*r)[2], "20");
    r = tb::scan_range("::");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0] + (*r)[1] + (*r)[2], "");
    for (const char* bad : {"", "a", "a:1", "a:1:2:3", ":::"}) EXPECT_FALSE(tb::scan_range(bad)) << bad;
}

}  // namespace

namespace {

TEST(TableCommandLine, InterruptedAppendSaysWhetherTheBatchIsIn) {
    // Given a segment name, the line says the batch is in as that name; with none, a reason that
    // already says so is kept after the prefix, and an empty reason says nothing was appended.
    EXPECT_EQ(tb::interrupted_line("stopped", std::string("seg_000004.qh7")),
              "qh7_table: interrupted; the batch is in the table as seg_000004.qh7");
    EXPECT_EQ(tb::interrupted_line("the batch is in the table as seg_000001.qh7", std::nullopt),
              "qh7_table: interrupted; the batch is in the table as seg_000001.qh7");
    EXPECT_EQ(tb::interrupted_line("", std::nullopt), "qh7_table: interrupted; nothing appended");
}

}  // namespace
