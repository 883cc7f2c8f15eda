// The columnar codec without the interpreter: delimited text comes back byte for byte from its
// streams and from the self-check's blob, a line limit keeps that many lines, and the
// self-check's line and its command-line words read as they are documented.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "codecs/exact_columnar/exact_columnar.hpp"
#include "common/errors.hpp"
#include "common/lines.hpp"
#include "common/test_scratch.hpp"

namespace col = qh7::columnar;

namespace {

using qh7test::TempFile;

// Every decode here gets a ceiling of 2^32, far above these small tables, so only
// CeilingStopsTheCheck, which passes 8, ever reaches a ceiling.
constexpr uint64_t CEILING = uint64_t(1) << 32;


// Reads an encoding the way a stored one is read: the "meta" stream is looked up by name and
// parsed first, because its Meta tells stream_views how to lay out the other streams before
// decode_body rebuilds the text; with no "meta" stream, parse_meta gets an empty string.
std::string decode_streams(const col::Encoded& e) {
    std::string meta;
    for (auto& [k, v] : e.streams)
        if (k == "meta") meta = v;
    col::Meta m = col::parse_meta(meta);
    return col::decode_body(m, col::stream_views(m, e.streams), CEILING);
}

// Edge cases: empty text, a header alone, a last line with no newline, a semicolon file still
// encoded with ",", ragged rows with a blank line and a CRLF ending, and quoted fields holding
// commas and doubled quotes.
const std::vector<std::string> TABLES = {
    "",
    "a,b\n",
    "id,price,name\n1,2.50,x\n2,3.75,y\n3,-0.10,z\n",
    "id,price,name\n1,2.50,x\n2,3.75,y",
    "n;code\n10;A\n11;A\n12;B\n13;B\n14;A\n",
    "x,y\n1,2\nnot,a,table,row\n\n3,4\r\n",
    "q\n\"a,b\",1\n\"he said \"\"hi\"\"\",2\n",
};

TEST(ColumnarCodec, EveryTableDecodesByteForByte) {
    // Each table is encoded once with qa off and once with it on, and both must decode to the
    // exact input bytes.
    for (bool qa : {false, true})
        for (const std::string& text : TABLES) {
            bool trailing;
            // split_lines reports in trailing whether the text ends in a newline; the encoding is
            // given it, so a text like TABLES[3] can come back without a final newline.
            auto lines = qh7::lines::split_lines(text, trailing);
            col::Encoded e = col::encode_lines(lines, trailing, ",", qa, 1);
            EXPECT_EQ(decode_streams(e), text) << text << " qa=" << qa;
        }
}

TEST(ColumnarCodec, RandomTablesDecodeByteForByte) {
    // The fixed seed makes every run build the same 30 tables, so a failure can be reproduced from
    // its printed text.
    std::mt19937 rng(78);
    for (int round = 0; round < 30; ++round) {
        std::string text = "a,b,c\n";
        int rows = int(rng() % 60);
        for (int r = 0; r < rows; ++r) {
            text += std::to_string(int(rng() % 100000) - 50000) + ",";
            text += std::to_string(rng() % 1000) + "." + std::to_string(rng() % 90 + 10) + ",";
            // Two draws in three give a plain key such as "k3"; the third gives a quoted field
            // with a comma inside, for example "q,m".
            text += rng() % 3 ? "k" + std::to_string(rng() % 5) : std::string("\"q,") + char('a' + rng() % 26) + "\"";
            // The last row gets its newline only half the time, so both endings are covered.
            if (r + 1 < rows || rng() % 2) text += "\n";
        }
        for (bool qa : {false, true}) {
            bool trailing;
            auto lines = qh7::lines::split_lines(text, trailing);
            col::Encoded e = col::encode_lines(lines, trailing, ",", qa, 2);
            ASSERT_EQ(decode_streams(e), text) << text;
        }
    }
}

TEST(ColumnarCodec, LineLimitKeepsThatManyLines) {
    TempFile f("h\n1\n2\n3\n");
    struct Case {
        std::optional<uint64_t> limit;
        std::string ref;
    };
    // No limit keeps all four lines; 2 keeps "h\n1\n"; 0 keeps no line and the reference is a lone
    // "\n"; 99 is past the file's four lines and keeps them all.
    const Case cases[] = {{std::nullopt, "h\n1\n2\n3\n"}, {2, "h\n1\n"}, {0, "\n"}, {99, "h\n1\n2\n3\n"}};
    for (const Case& c : cases) {
        col::FileEncoding fe = col::encode_file(f.path, c.limit, ",", false);
        // reference() is the text the limited encoding stands for; it must match the expected
        // lines and also what the streams decode to.
        EXPECT_EQ(fe.reference(), c.ref);
        EXPECT_EQ(decode_streams(fe.enc), c.ref);
    }
}

TEST(ColumnarCodec, MissingFileIsAnOSError) {
    EXPECT_THROW(col::encode_file("/nonexistent/columnar.csv", std::nullopt, ",", false), qh7::OSError);
}

TEST(ColumnarSelfCheck, BlobRoundTripsAndSizesAgainstXz) {
    TempFile f(TABLES[2]);
    col::SelfCheck c = col::self_check(f.path, std::nullopt, ",", false, 1, CEILING);
    EXPECT_TRUE(c.lossless);
    EXPECT_EQ(c.orig, TABLES[2].size());
    EXPECT_GT(c.packed, 0u);
    EXPECT_GT(c.xz, 0u);
    std::string line = col::self_check_line(f.path, c, "False");
    // The line must start with the file's base name, the path cut after its last '/', then the
    // sizes.
    std::string name = f.path.substr(f.path.rfind('/') + 1);
    EXPECT_EQ(line.rfind(name + ": orig=" + std::to_string(c.orig) + " QH-7=", 0), 0u) << line;
    EXPECT_NE(line.find("lossless=True qa=False {'"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '}');
}

TEST(ColumnarSelfCheck, CeilingStopsTheCheck) {
    TempFile f(TABLES[2]);
    // A ceiling of 8 bytes is far below this table's size, so the check's decode stops with a
    // ValueError instead of returning a result.
    EXPECT_THROW(col::self_check(f.path, std::nullopt, ",", false, 1, 8), qh7::ValueError);
}

TEST(ColumnarSelfCheck, MissingStreamIsAKeyErrorNamingIt) {
    bool trailing;
    auto lines = qh7::lines::split_lines(TABLES[2], trailing);
    col::Encoded e = col::encode_lines(lines, trailing, ",", false, 1);
    std::vector<std::pair<std::string, std::string>> streams;
    // Every stream but "values" is kept; a default Meta is enough for stream_views to find that
    // stream missing and name it in the KeyError's message.
    for (auto& kv : e.streams)
        if (kv.first != "values") streams.push_back(kv);
    col::Meta m;
    try {
        col::stream_views(m, streams);
        ADD_FAILURE() << "accepted";
    } catch (const qh7::KeyError& err) {
        EXPECT_EQ(err.message(), "values");
    }
}

TEST(ColumnarSelfCheck, QuotedWords) {
    // Case matters: "true" counts as quoted, while "True", "yes" and the empty word do not.
    for (const char* w : {"1", "q", "quoted", "true"}) EXPECT_TRUE(col::quoted_arg(w)) << w;
    for (const char* w : {"", "0", "True", "yes", "false"}) EXPECT_FALSE(col::quoted_arg(w)) << w;
}

// A value past 128 bits formats from its digits as fmt_fixed formats a small one.
TEST(ColumnarNumbers, FixedFromDigitsMatchesTheSmallForm) {
    struct Case {
        qh7::i128 n;
        unsigned d;
    };
    for (Case c : {Case{0, 0}, Case{0, 2}, Case{5, 3}, Case{-5, 3}, Case{250, 2}, Case{-1234567, 2}, Case{42, 0},
                   Case{-100, 1}}) {
        // The magnitude as decimal digits, with the sign passed apart, as fmt_fixed_digits takes
        // it; every n here fits a long long.
        std::string mag = std::to_string((long long)(c.n < 0 ? -c.n : c.n));
        EXPECT_EQ(col::fmt_fixed_digits(mag, c.n < 0, c.d), col::fmt_fixed(c.n, c.d)) << (long long)c.n << "/" << c.d;
    }
    // 42 digits are beyond what i128 holds; with 40 decimals they must format as -12.3456…, just
    // as fmt_fixed would format a small value.
    const std::string big = "123456789012345678901234567890123456789012";
    EXPECT_EQ(col::fmt_fixed_digits(big, true, 40), "-12.3456789012345678901234567890123456789012");
}

TEST(ColumnarCodec, LinesHoldingANewlineAreRefused) {
    std::vector<std::string_view> ok = {"a,b", "", "c\r"};
    // An empty line and a line ending in "\r" are accepted; only an embedded "\n" is refused.
    col::check_single_lines(ok);
    std::vector<std::string_view> bad = {"a,b", "c\nd", "e\nf"};
    try {
        col::check_single_lines(bad);
        FAIL() << "a line holding a newline was taken";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "line 1 holds a newline");
    }
}

}  // namespace
