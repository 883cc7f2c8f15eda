// The stream layouts of the four small codecs without the interpreter: a decoder asks for its
// streams by name in layout order (the ones an encode left out read as empty) and gives the
// input back; the stats count under their own names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "standins/exact_embed/exact_embed.hpp"
#include "standins/exact_jsondoc/exact_jsondoc.hpp"
#include "standins/exact_log/exact_log.hpp"
#include "standins/exact_osm_v2/exact_osm_v2.hpp"

namespace {
namespace sd = qh7::standin;

// The names the codec's layout asks for when its decode gives `text` back from the streams of
// its encode (the ones the encode left out read as empty); `st` the encode's stats.
template <class Stats, class Views>
std::vector<std::string> asked_for(std::string_view text, void (*encode)(std::string_view, sd::Streams&, Stats&),
                                   Views (*views)(const sd::Fetch&), std::string (*decode)(const Views&, uint64_t),
                                   Stats& st) {
    sd::Streams out;
    encode(text, out, st);
    std::vector<std::string> asked;
    const Views v = views([&](const std::string& name) -> std::string_view {
        asked.push_back(name);
        for (auto& [n, bytes] : out)
            if (n == name) return bytes;
        return {};
    });
    EXPECT_EQ(decode(v, uint64_t(1) << 24), text);
    return asked;
}

std::vector<std::string> names_of(const sd::Counts& c) {
    std::vector<std::string> names;
    for (auto& [name, n] : c) names.push_back(name);
    return names;
}

// An array file of three little-endian 16-bit integers and a tail of one byte.
std::string array_file() {
    std::string header = "{'descr': '<u2', 'fortran_order': False, 'shape': (3,), }";
    header.append(128 - 10 - header.size() - 1, ' ');
    header.push_back('\n');
    std::string d = "\x93NUMPY\x01";
    d.push_back('\0');
    d.push_back(char(header.size()));
    d.push_back('\0');
    return d + header + std::string("\x01\x00\x05\x00\xff\xff", 6) + "!";
}

TEST(StandinLayouts, EmbedAsksForItsPlanes) {
    qh7::embed::Stats st;
    EXPECT_EQ(asked_for(array_file(), qh7::embed::encode, qh7::embed::views, qh7::embed::decode, st),
              (std::vector<std::string>{"meta", "header", "tail", "p0", "p1"}));
    EXPECT_TRUE(st.array_file);
    EXPECT_EQ(names_of(st.counts()), (std::vector<std::string>{"header_bytes", "item_width", "items", "tail_bytes"}));
    EXPECT_EQ(st.counts()[2].second, 3u);

    // the whole input in "header", its one plane left out
    EXPECT_EQ(asked_for("no array", qh7::embed::encode, qh7::embed::views, qh7::embed::decode, st).back(), "p0");
}

TEST(StandinLayouts, JsonDocAsksForItsEightStreams) {
    qh7::jsondoc::Stats st;
    EXPECT_EQ(asked_for("{\"a\": [1, 2.5, \"x\"], \"b\": null}\n", qh7::jsondoc::encode, qh7::jsondoc::views,
                        qh7::jsondoc::decode, st),
              (std::vector<std::string>{"meta", "skeleton", "keyvocab", "keys", "strings", "ints", "numbers", "verbatim"}));
    EXPECT_EQ(names_of(st.counts()),
              (std::vector<std::string>{"tokens", "keys", "distinct_keys", "strings", "numbers", "verbatim_bytes"}));
}

TEST(StandinLayouts, OsmAsksForTheColumnsItsMetaCounts) {
    qh7::osm2::Stats st;
    EXPECT_EQ(asked_for("<node id=\"1\" lat=\"1.5\"/>\n<node id=\"2\" lat=\"1.25\"/>",
                        sd::encode_text<qh7::osm2::Stats, qh7::osm2::encode_lines>, qh7::osm2::views,
                        qh7::osm2::decode, st),
              (std::vector<std::string>{"meta", "cols", "templates", "tpl_ids", "texts", "c0", "c0.k", "c1", "c1.k"}));
    EXPECT_EQ(st.lines, 2u);
    EXPECT_EQ(names_of(st.counts()),
              (std::vector<std::string>{"lines", "templates", "columns", "numeric_values", "text_values"}));
}

TEST(StandinLayouts, LogAsksForItsSevenStreams) {
    qh7::logc::Stats st;
    EXPECT_EQ(asked_for("took 12ms\ntook 0013ms\n", sd::encode_text<qh7::logc::Stats, qh7::logc::encode_lines>,
                        qh7::logc::views, qh7::logc::decode, st),
              std::vector<std::string>(std::begin(qh7::logc::STREAM_NAMES), std::end(qh7::logc::STREAM_NAMES)));
    EXPECT_EQ(names_of(st.counts()), (std::vector<std::string>{"lines", "templates", "digit_runs", "variables"}));
}

// The framed restore's decoder: the pieces in order, or the kind of the error with its message.
TEST(StandinLayouts, LogFrameDecodeNamesTheErrorKind) {
    const std::string text = "a 1\nb 22\n";
    sd::Streams out;
    qh7::logc::Stats st;
    sd::encode_text<qh7::logc::Stats, qh7::logc::encode_lines>(text, out, st);
    std::string_view s[7];
    for (auto& [name, bytes] : out)
        for (size_t i = 0; i < 7; ++i)
            if (name == qh7::logc::STREAM_NAMES[i]) s[i] = bytes;
    std::string got, error;
    auto sink = [](void* ctx, std::string&& piece) { *static_cast<std::string*>(ctx) += piece; };
    EXPECT_EQ(qh7::logc::decode_frame(s, 1 << 20, 2, &got, sink, error), 0);
    EXPECT_EQ(got, text);
    got.clear();
    EXPECT_EQ(qh7::logc::decode_frame(s, 3, 2, &got, sink, error), 1);
    EXPECT_EQ(error, "log: decoded size exceeds ceiling");
    s[0] = "\x07";
    EXPECT_EQ(qh7::logc::decode_frame(s, 1 << 20, 2, &got, sink, error), 1);
    EXPECT_NE(error.find("log: "), std::string::npos);
}

}  // namespace
