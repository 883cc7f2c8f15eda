// The SSH-log codec's steps around its encoder without the interpreter: lines holding a newline
// are refused, an input file is cut to its line limit as a slice keeps lines, and the
// self-check report's fields follow from the input and its round trip.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codecs/exact_ssh/exact_ssh.hpp"
#include "common/errors.hpp"
#include "common/lines.hpp"
#include "common/test_scratch.hpp"
#include "common/xz.hpp"

namespace ssh = qh7::ssh;

namespace {

TEST(SshLines, LinesHoldingANewlineAreRefused) {
    ssh::check_single_lines({"Dec 10 sshd[1]: a", "", "b\r"});
    try {
        ssh::check_single_lines({"a", "b", "c\nd"});
        FAIL() << "a line holding a newline was taken";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "line 2 holds a newline");
    }
}

TEST(SshLines, InputIsCutToItsLimitAsASliceKeepsLines) {
    const std::string text = "one\ntwo\nthree\n";
    qh7test::TempFile f(text);
    struct Case {
        std::optional<long long> limit;
        std::vector<std::string> lines;
        std::string text;
    };
    // the kept lines end as the file ends: none kept leaves its final line feed alone
    for (const Case& c : {Case{std::nullopt, {"one", "two", "three"}, text}, Case{2, {"one", "two"}, "one\ntwo\n"},
                          Case{0, {}, "\n"}, Case{-1, {"one", "two"}, "one\ntwo\n"},
                          Case{1LL << 40, {"one", "two", "three"}, text}}) {
        ssh::InputLines in;
        ssh::read_lines(f.path, c.limit, in);
        EXPECT_EQ(std::vector<std::string>(in.lines.begin(), in.lines.end()), c.lines);
        EXPECT_TRUE(in.trailing_nl);
        EXPECT_EQ(in.text(), c.text);
        EXPECT_EQ(in.data, text);
    }
    qh7test::TempDir d;
    ssh::InputLines in;
    EXPECT_THROW(ssh::read_lines(d.at("absent.log"), std::nullopt, in), qh7::OSError);
}

TEST(SshReport, FieldsFollowFromTheInputAndItsRoundTrip) {
    const std::string input = "Dec 10 06:55:46 LabSZ sshd[24200]: Connection closed\n";
    ssh::RunReport r{};
    ssh::fill_report(r, "data_sets/SSH.log", input, input, 6);
    EXPECT_EQ(r.base_name, "SSH.log");
    EXPECT_EQ(r.input_len, input.size());
    EXPECT_EQ(r.xz_len, qh7::xz::compress(input, 6).size());
    EXPECT_EQ(r.preset, 6u);
    EXPECT_TRUE(r.verdict);
    const std::string cut = input.substr(0, 5);  // the report views the decoded text: it outlives the report
    ssh::fill_report(r, "SSH.log", input, cut, 9);
    EXPECT_EQ(r.base_name, "SSH.log");
    EXPECT_FALSE(r.verdict);
    EXPECT_EQ(r.decoded, cut);
}

// The self-check's round trip: the blob's streams come back to the input, each sized in stream
// order, and the decode stays within the ceiling.
TEST(SshReport, RoundTripThroughTheBlob) {
    const std::string input =
        "Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user a from b\nDec 10 06:55:47 LabSZ sshd[1]: odd\nnot a line\n";
    ssh::Catalogue cat;
    ssh::Template tp;
    tp.pieces = ssh::split_markers("Invalid user <*> from <*>");
    cat.add(tp);
    ssh::FillText f;
    f.pieces = tp.pieces;
    f.wide.assign(f.pieces.size(), 0);
    cat.add_fill(f, true);
    bool tnl;
    auto lines = qh7::lines::split_lines(input, tnl);
    ssh::Streams s;
    ssh::Stats st;
    ssh::encode_lines(lines, tnl, cat, "Invalid user <*> from <*>", s, st);
    EXPECT_EQ(st.templated, 1u);
    ssh::RunReport r{};
    std::string decoded;
    ssh::check_round_trip(r, s, st, "logs/x.log", input, 6, 1 << 20, decoded);
    EXPECT_EQ(decoded, input);
    EXPECT_TRUE(r.verdict);
    EXPECT_EQ(r.base_name, "x.log");
    EXPECT_EQ(r.stats.lines, 3u);
    ASSERT_EQ(r.sizes.size(), ssh::STREAM_NAMES.size());
    for (size_t i = 0; i < r.sizes.size(); ++i) {
        EXPECT_EQ(r.sizes[i].name, ssh::STREAM_NAMES[i]);
        EXPECT_EQ(r.sizes[i].raw_len, s.s[i].size());
    }
    EXPECT_GT(r.blob_len, 0u);
    try {
        ssh::check_round_trip(r, s, st, "x.log", input, 6, input.size() - 1, decoded);
        FAIL() << "the ceiling was passed";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "ssh: decoded size exceeds ceiling");
    }
}

TEST(SshCommand, RegularFileIsToldFromAFolderOrNothing) {
    qh7test::TempFile f("x");
    qh7test::TempDir d;
    EXPECT_TRUE(ssh::regular_file(f.path.c_str()));
    EXPECT_FALSE(ssh::regular_file(d.path.c_str()));
    EXPECT_FALSE(ssh::regular_file(d.at("absent").c_str()));
}

}  // namespace
