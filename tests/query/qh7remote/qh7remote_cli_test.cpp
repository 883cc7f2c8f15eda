// What the remote reader checks before a query: the headers a caller adds, the resource's first
// bytes, and the command's last line.
#include <gtest/gtest.h>

#include <string>

#include "format/qh7_format.hpp"
#include "query/qh7remote/qh7remote_cli.hpp"

namespace {
namespace rq = qh7::remote;

// The cases cover CR, LF and NUL in the name or the value, and a colon in the name; each of these
// is refused. An empty value is accepted, but an empty name is not.
TEST(RemoteCli, HeadersThatCouldWriteOthersAreRefused) {
    struct Case {
        std::string name, value;
        bool ok;
    } cases[] = {
        {"Authorization", "Bearer x", true},
        {"X-Empty", "", true},
        {"", "v", false},
        {"Bad:Name", "v", false},
        {"X", "a\r\nInjected: 1", false},
        {"X", "a\nb", false},
        {"X\n", "v", false},
        {std::string("X\0", 2), "v", false},
        {"X", std::string("a\0b", 3), false},
    };
    // The name and value are streamed into the failure message so that a failing case can be
    // identified among the nine.
    for (const auto& c : cases) EXPECT_EQ(rq::header_ok(c.name, c.value), c.ok) << c.name << "|" << c.value;
}

TEST(RemoteCli, TheFirstBytesNameTheCodecOrTheFault) {
    const std::string magic(qh7::format::MAGIC);
    const std::string where = "https://h/a.qh7";
    // head_codec gets the magic, the label that starts every error sentence, and three codec ids;
    // the checks below show 10, 11 and 12 mapping to QCOLUMNAR, QJSON and QJSON2, with any bytes
    // after the id left unread.
    auto head = [&](std::string buf) { return rq::head_codec(buf, magic, where, 10, 11, 12); };
    EXPECT_EQ(head(magic + char(10) + "rest").kind, rq::HeadCodec::QCOLUMNAR);
    EXPECT_EQ(head(magic + char(11)).kind, rq::HeadCodec::QJSON);
    EXPECT_EQ(head(magic + char(12)).kind, rq::HeadCodec::QJSON2);
    // An id byte after a valid magic that is none of the three fails, and the sentence names the
    // id in decimal, here 3.
    rq::HeadCodec other = head(magic + char(3));
    EXPECT_EQ(other.kind, rq::HeadCodec::FAILED);
    EXPECT_EQ(other.error, where + ": codec 3 is not queryable (qcolumnar/qjson/qjson2 only)");
    // An empty buffer and a buffer that does not open with the magic get different sentences, both
    // prefixed with the label.
    EXPECT_EQ(head("").error, where + " is an empty file, not an QH-7 archive");
    EXPECT_EQ(head("<html>").error, where + " is not an QH-7 file");
    // A buffer holding the magic alone fails too; only the presence of a message is checked, not
    // its wording.
    rq::HeadCodec cut = head(magic);  // no codec id
    EXPECT_EQ(cut.kind, rq::HeadCodec::FAILED);
    EXPECT_FALSE(cut.error.empty());
}

// head_damage returns true for every directory sentence the REMOTE door produces and for
// corrupt-stream decode messages. It returns false for server answers, the ceiling, a MemoryError,
// the two head_codec sentences, an unsupported scheme and the empty string.
TEST(RemoteCli, TheHeadsDamageIsToldFromEveryOtherFailure) {
    namespace fmt = qh7::format;
    using F = fmt::Fault;
    // the sentences of a directory that does not read, and bodies that do not decode
    for (F f : {F::CUT_VARINT, F::LONG_VARINT, F::NO_CODEC_ID, F::COUNT_OVER, F::CUT_NAME, F::CUT_BACKEND, F::BODY_OVER})
        EXPECT_TRUE(rq::head_damage(fmt::sentence(f, fmt::Door::REMOTE).text)) << int(f);
    for (const char* m :
         {"corrupt zstd stream", "corrupt backend stream (LZMAError)", "corrupt backend stream (EOFError)"})
        EXPECT_TRUE(rq::head_damage(m)) << m;
    // a server's refusal or short answer, a ceiling, memory, a file of no table, a URL
    for (const char* m : {"range request not honoured (status 200)", "short read (got 2 of 10 bytes)",
                          "stream exceeds decode ceiling", "corrupt backend stream (MemoryError)",
                          "https://h/a.qh7 is not an QH-7 file",
                          "https://h/a.qh7: codec 3 is not queryable (qcolumnar/qjson/qjson2 only)",
                          "unsupported URL scheme", ""})
        EXPECT_FALSE(rq::head_damage(m)) << m;
}

TEST(RemoteCli, SummaryLine) {
    // Digits are grouped by three from the right, and a leading minus is kept outside the groups,
    // so "-1234" becomes "-1,234"; up to three digits pass unchanged.
    EXPECT_EQ(rq::with_thousands("0"), "0");
    EXPECT_EQ(rq::with_thousands("999"), "999");
    EXPECT_EQ(rq::with_thousands("1000"), "1,000");
    EXPECT_EQ(rq::with_thousands("1234567"), "1,234,567");
    EXPECT_EQ(rq::with_thousands("-1234"), "-1,234");
    // The byte counts arrive as text and are grouped with thousands separators; the file size is
    // optional, and nullopt prints as "?".
    EXPECT_EQ(rq::summary_line("3", "65536", "2", std::string("1048576")),
              "... 3 matched; fetched 65,536 B over 2 range-GETs (file: 1,048,576 B)\n");
    EXPECT_EQ(rq::summary_line("0", "10", "1", std::nullopt), "... 0 matched; fetched 10 B over 1 range-GETs (file: ? B)\n");
}

}  // namespace
