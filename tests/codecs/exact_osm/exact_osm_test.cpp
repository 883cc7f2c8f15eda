// The OSM codec without the interpreter: canonical and odd files come back byte for byte from
// their streams, a line limit keeps the slice it names, input that is not UTF-8 is refused, the
// builders write the lines the parser reads back, and a decode stops at its ceiling.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "codecs/exact_osm/exact_osm.hpp"
#include "common/errors.hpp"
#include "common/test_scratch.hpp"

namespace osm = qh7::osm;

namespace {

using qh7test::TempFile;

// The decode ceiling for every test that is not probing it. 1 << 32 is 4,294,967,296, far above
// any text built here. DecodeStopsAtTheCeiling passes 10 to make the same decode throw.
constexpr uint64_t CEILING = uint64_t(1) << 32;


// One indented node line ending in a line feed. Callers vary lat and lon to send odd coordinate
// text, such as "01.5" or "-0.0000001", through the codec.
std::string node(int id, const std::string& lat = "49.611621", const std::string& lon = "6.1319346") {
    return "  <node id=\"" + std::to_string(id) + "\" version=\"2\" timestamp=\"2019-01-01T00:00:00Z\" lat=\"" + lat +
           "\" lon=\"" + lon + "\"/>\n";
}

// Two lines, each ending in a line feed, so HEAD + node(1) + node(2) is the four-line text that
// the line-limit test slices.
const std::string HEAD = "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">\n";

// Inputs that must come back byte for byte: an empty file, a lone line feed, a canonical file, one
// with a way and a relation but no final line feed, odd coordinates beside a tab-indented bare
// node, and text that is not OSM at all, with a CRLF ending and a two-byte UTF-8 character.
const std::vector<std::string> FILES = {
    "",
    "\n",
    HEAD + node(1) + node(2) + "</osm>\n",
    HEAD + node(1) +
        "  <way id=\"5\" version=\"1\" timestamp=\"2019-01-01T00:00:00Z\">\n    <nd ref=\"1\"/>\n"
        "    <nd ref=\"2\"/>\n    <tag k=\"highway\" v=\"residential\"/>\n  </way>\n"
        "  <relation id=\"9\" version=\"3\" timestamp=\"2019-01-02T00:00:00Z\">\n"
        "    <member type=\"way\" ref=\"5\" role=\"outer\"/>\n    <tag k=\"type\" v=\"multipolygon\"/>\n"
        "  </relation>\n</osm>",
    HEAD + node(1, "01.5") + node(2, "-0.0000001", "180") + "\t<node id=\"3\"/>\n</osm>\n",
    "caf\xc3\xa9 not osm at all\r\n" + node(7),
};

// Writes the text to a temporary file and encodes it with fresh tag and role counters on each
// call. Counts therefore never carry from one input to the next, as they do in
// CountersCarryOverBetweenEncodes.
osm::FileEncode encode(const std::string& text, std::optional<long long> limit = std::nullopt) {
    TempFile f(text);
    osm::Counted tags, roles;
    return osm::encode_file(f.path, limit, tags, roles);
}

// osm::decode takes eight views that point into e's streams, so e must outlive the call.
std::string decode(const osm::EncodeOut& e, uint64_t ceiling = CEILING) {
    std::array<std::string_view, 8> v;
    for (size_t i = 0; i < 8; ++i) v[i] = e.streams[i];
    return osm::decode(v, ceiling);
}

TEST(OsmCodec, EveryFileDecodesByteForByte) {
    for (const std::string& text : FILES) {
        osm::FileEncode f = encode(text);
        EXPECT_EQ(f.reference(), text);
        EXPECT_EQ(decode(f.enc), text) << text;
    }
}

// Seed 78 makes all 30 rounds repeatable. Each round appends 0 to 39 elements of four kinds: a
// node with a random id, a node with a random latitude whose fraction is not zero-padded, a
// one-reference way with key k0 to k2, or a comment line.
TEST(OsmCodec, RandomElementsDecodeByteForByte) {
    std::mt19937 rng(78);
    for (int round = 0; round < 30; ++round) {
        std::string text = HEAD;
        int n = int(rng() % 40);
        for (int i = 0; i < n; ++i) {
            switch (rng() % 4) {
                case 0: text += node(int(rng() % 100000)); break;
                case 1:
                    text += node(i, std::to_string(int(rng() % 180) - 90) + "." + std::to_string(rng() % 10000000));
                    break;
                case 2:
                    text += "  <way id=\"" + std::to_string(rng() % 1000) +
                            "\" version=\"1\" timestamp=\"2019-01-01T00:00:00Z\">\n    <nd ref=\"" +
                            std::to_string(rng() % 1000) + "\"/>\n    <tag k=\"k" + std::to_string(rng() % 3) +
                            "\" v=\"v\"/>\n  </way>\n";
                    break;
                default: text += "  <!-- " + std::to_string(rng()) + " -->\n"; break;
            }
        }
        // Only about half the rounds close the osm element, so an unclosed file must round-trip as
        // well.
        if (rng() % 2) text += "</osm>\n";
        osm::FileEncode f = encode(text);
        ASSERT_EQ(decode(f.enc), text) << text;
    }
}

// The limit works like a slice of the file's lines. On these four lines, 2 keeps HEAD, -1 drops
// the last node line and 99 keeps everything. Both 0 and -99 keep no line but still leave the line
// feed.
TEST(OsmCodec, LineLimitIsASliceBound) {
    const std::string text = HEAD + node(1) + node(2);  // four lines
    struct Case {
        long long limit;
        std::string kept;
    };
    // the trailing line feed stays, as the slice of the lines joined back gives it
    const Case cases[] = {{0, "\n"}, {2, HEAD}, {-1, HEAD + node(1)}, {99, text}, {-99, "\n"}};
    for (const Case& c : cases) {
        osm::FileEncode f = encode(text, c.limit);
        EXPECT_EQ(f.reference(), c.kept) << c.limit;
        EXPECT_EQ(decode(f.enc), c.kept) << c.limit;
    }
}

TEST(OsmCodec, InputThatIsNotUtf8IsRefused) {
    EXPECT_THROW(encode(HEAD + "  <tag k=\"\xff\"/>\n"), qh7::UnicodeDecodeError);
}

// FILES[2] decodes to far more than 10 bytes, so a ceiling of 10 turns the decode into a
// ValueError.
TEST(OsmCodec, DecodeStopsAtTheCeiling) {
    osm::FileEncode f = encode(FILES[2]);
    EXPECT_THROW(decode(f.enc, 10), qh7::ValueError);
}

// One pair of counters serves two encodes of the same file. FILES[3] uses each tag key once and
// the role "outer" once, so after two runs every count is 2, and keys and counts stay the same
// length.
TEST(OsmCodec, CountersCarryOverBetweenEncodes) {
    TempFile f(FILES[3]);
    osm::Counted tags, roles;
    osm::encode_file(f.path, std::nullopt, tags, roles);
    osm::encode_file(f.path, std::nullopt, tags, roles);
    ASSERT_EQ(tags.keys.size(), tags.counts.size());
    for (int64_t c : tags.counts) EXPECT_EQ(c, 2);
    ASSERT_EQ(roles.counts.size(), 1u);
    EXPECT_EQ(roles.counts[0], 2);
}

// The builders' lines carry no line feed. parse_block must read them back into a record of the
// same op, and renders_back must confirm that the record gives the same lines again. Fields an
// element does not use, such as a way's lat and lon, are empty.
TEST(OsmBuilders, ElementLinesParseBack) {
    osm::ElementTexts node_t{"1", "2", "2019-01-01T00:00:00Z", "49.6", "6.1", {}, {}, {}};
    osm::ElementTexts way_t{"5", "1", "2019-01-01T00:00:00Z", "", "", {"1", "2"}, {}, {{"highway", "path"}}};
    osm::ElementTexts rel_t{"9", "3", "2019-01-01T00:00:00Z", "", "", {}, {{"way", "5", "outer"}}, {}};
    struct Case {
        int op;
        const osm::ElementTexts& e;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {osm::OP_NODE, node_t,
         {"  <node id=\"1\" version=\"2\" timestamp=\"2019-01-01T00:00:00Z\" lat=\"49.6\" lon=\"6.1\"/>"}},
        {osm::OP_WAY, way_t,
         {"  <way id=\"5\" version=\"1\" timestamp=\"2019-01-01T00:00:00Z\">", "    <nd ref=\"1\"/>",
          "    <nd ref=\"2\"/>", "    <tag k=\"highway\" v=\"path\"/>", "  </way>"}},
        {osm::OP_REL, rel_t,
         {"  <relation id=\"9\" version=\"3\" timestamp=\"2019-01-01T00:00:00Z\">",
          "    <member type=\"way\" ref=\"5\" role=\"outer\"/>", "  </relation>"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = osm::element_lines(c.op, c.e);
        EXPECT_EQ(lines, c.lines);
        std::vector<std::string_view> views(lines.begin(), lines.end());
        osm::Record r;
        ASSERT_TRUE(osm::parse_block(views, r));
        EXPECT_EQ(r.op, c.op);
        EXPECT_TRUE(osm::renders_back(r, views));
    }
}

// base_name is the last component of the path. ok holds only while the decoded text equals the
// input, and a text one byte short flips it.
TEST(OsmReport, FieldsFollowFromTheInputAndItsRoundTrip) {
    const std::string raw = "<osm>\n</osm>\n";
    osm::RunReport r;
    osm::fill_report(r, "maps/city.osm", raw, raw);
    EXPECT_EQ(r.base_name, "city.osm");
    EXPECT_EQ(r.raw_len, raw.size());
    EXPECT_TRUE(r.ok);
    const std::string cut = raw.substr(1);  // the report views the decoded text: it outlives the report
    osm::fill_report(r, "city.osm", raw, cut);
    EXPECT_EQ(r.base_name, "city.osm");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.decoded, cut);
}

// count_kind gives back its argument only for these four exact names. A different case, a singular
// form, a trailing space, an empty name or "lines" gives nullptr. EXPECT_STREQ compares contents,
// not pointers.
TEST(OsmReport, OnlyElementCountsAreReported) {
    for (const char* k : {"verbatim", "nodes", "ways", "relations"}) EXPECT_STREQ(osm::count_kind(k), k);
    for (const char* k : {"lines", "node", "Nodes", "", "relations "}) EXPECT_EQ(osm::count_kind(k), nullptr) << k;
}

// The decoder's streams are asked for in its reading order: a set without a meta, or with a
// vocabulary that does not read, fails before the later streams are asked for.
TEST(OsmDecode, StreamsAreAskedForInTheDecodersOrder) {
    osm::FileEncode f;
    qh7test::TempFile in("<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">\n"
                         " <node id=\"1\" version=\"2\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1.5\" lon=\"2.5\"/>\n"
                         "</osm>\n");
    osm::Counted tags, roles;
    f = osm::encode_file(in.path, std::nullopt, tags, roles);
    // A copy, so clearing stream 0 below leaves f intact; the fetch lambda hands out views into
    // this copy.
    std::array<std::string, 8> streams = f.enc.streams;
    std::vector<size_t> asked;
    auto fetch = [&](size_t i) -> std::string_view {
        asked.push_back(i);
        return streams[i];
    };
    std::array<std::string_view, 8> views{};
    osm::fetch_streams(fetch, views);
    // A complete set asks for each index once, 0 to 7 in order, and its views decode to the
    // encoder's reference text.
    EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(osm::decode(views, uint64_t(1) << 32), f.reference());

    // With an empty meta, fetch_streams throws IndexError after asking only for index 0, so no
    // later stream is fetched.
    streams[0].clear();
    asked.clear();
    try {
        osm::fetch_streams(fetch, views);
        FAIL() << "a set without a meta was read";
    } catch (const qh7::IndexError& e) {
        EXPECT_EQ(e.message(), "index out of range");
    }
    EXPECT_EQ(asked, std::vector<size_t>{0});
}

}  // namespace
