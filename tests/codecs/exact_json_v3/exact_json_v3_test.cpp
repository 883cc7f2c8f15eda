// The JSON document shredder's steps without the interpreter: a file encoded whole or to a line
// limit comes back from its streams, a strict file refuses bytes that are not UTF-8, a leaf's
// literal unescapes with its failure counted in characters, and the self-check report's fields.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codecs/exact_json_v3/exact_json_v3.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/test_scratch.hpp"
#include "common/xz.hpp"

namespace D = qh7::jsondoc;
namespace J = qh7::json;

namespace {

// The decode of an encode's streams, looked up by name in the order the decoder asks for them.
std::string decoded(const D::Streams& s, const D::Config& cfg, std::vector<std::string>* asked = nullptr) {
    auto in = D::fetch_input(cfg, [&](const std::string& name) -> std::string_view {
        if (asked) asked->push_back(name);
        for (auto& [n, body] : s)
            if (n == name) return body;
        throw qh7::KeyError(name);
    });
    return D::decode(in, cfg, uint64_t(1) << 32);
}

// A whole file encoded by the codec of `cfg`: its streams, stats and the text they stand for.
struct Whole {
    D::Streams out;
    D::Stats st;
    std::string raw;
};
Whole encoded(const D::Config& cfg, const std::string& path) {
    D::Model m(cfg);
    Whole w;
    w.raw = D::encode_file(path, std::nullopt, cfg.utf8, m, w.out, w.st);
    return w;
}

TEST(JsonDocFile, EncodedFileComesBackWholeOrToItsLimit) {
    const std::string text = "{\"a\":1,\"b\":[true,null]}\n{\"a\":2,\"b\":[]}\nnot json\n{\"a\":3}";
    qh7test::TempFile f(text);
    struct Case {
        std::optional<long long> limit;
        std::string source;
    };
    // the kept lines end as the file ends (here without a line feed)
    for (const Case& c : {Case{std::nullopt, text}, Case{2, "{\"a\":1,\"b\":[true,null]}\n{\"a\":2,\"b\":[]}"},
                          Case{0, ""}, Case{-1, "{\"a\":1,\"b\":[true,null]}\n{\"a\":2,\"b\":[]}\nnot json"},
                          Case{100, text}}) {
        for (const D::Config* cfg : {&D::V3, &D::V2}) {
            D::Model m(*cfg);
            D::Streams out;
            D::Stats st;
            std::string source = D::encode_file(f.path, c.limit, cfg == &D::V2, m, out, st);
            EXPECT_EQ(source, c.source);
            EXPECT_EQ(decoded(out, *cfg), c.source);
        }
    }
}

// Only the codec that derives has a "rules" stream and counts derived leaves.
TEST(JsonDocFile, StreamsAndCountsOfEachCodec) {
    const std::string text = "{\"repo\":{\"name\":\"a/b\",\"url\":\"https://api.github.com/repos/a/b\"}}\n";
    qh7test::TempFile f(text);
    for (const D::Config* cfg : {&D::V3, &D::V2}) {
        const Whole w = encoded(*cfg, f.path);
        std::vector<std::string> asked, names;
        EXPECT_EQ(decoded(w.out, *cfg, &asked), text);
        for (auto& [name, n] : w.st.counts(*cfg)) names.push_back(name);
        std::vector<std::string> want_asked = {"meta", "flags", "tape", "keyvocab", "value_index", "values", "verbatim"};
        std::vector<std::string> want_names = {"lines", "structured", "verbatim", "columns", "keys"};
        if (cfg->derive) {
            want_asked.insert(want_asked.begin() + 4, "rules");
            want_names.push_back("derived");
            EXPECT_EQ(w.st.derived, 1u);
        }
        EXPECT_EQ(asked, want_asked);
        EXPECT_EQ(names, want_names);
    }
}

// The self-check's round trip gives the file back through its blob, each stream sized, within
// the decode ceiling.
TEST(JsonDocReport, RoundTripThroughTheBlob) {
    const std::string text = "{\"a\":1,\"b\":[true,null]}\nnot json\n";
    qh7test::TempFile f(text);
    for (const D::Config* cfg : {&D::V3, &D::V2}) {
        const Whole w = encoded(*cfg, f.path);
        const D::Streams& out = w.out;
        D::RunReport r{};
        std::string decoded;
        D::check_round_trip(r, *cfg, out, w.st, "in/x.json", std::nullopt, w.raw, 6, 1 << 20, decoded);
        EXPECT_EQ(decoded, text);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.v2, !cfg->derive);
        EXPECT_EQ(r.stats.lines, 2u);
        EXPECT_EQ(r.scope, "full file");
        ASSERT_EQ(r.sizes.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(r.sizes[i].name, out[i].first);
            EXPECT_EQ(r.sizes[i].raw, out[i].second.size());
        }
        EXPECT_GT(r.blob_len, 0u);
        EXPECT_THROW(D::check_round_trip(r, *cfg, out, w.st, "x.json", std::nullopt, w.raw, 6, text.size() - 1, decoded),
                     qh7::ValueError);
    }
    EXPECT_EQ(D::cli_usage(D::V2), "usage: python -m exact_json_v2 [FILE [PRESET [MAX_LINES]]]");
}

TEST(JsonDocFile, StrictFileRefusesBytesThatAreNotUtf8) {
    qh7test::TempFile f("{\"a\":\"\xff\"}\n");
    D::Model m(D::V2);
    D::Streams out;
    D::Stats st;
    EXPECT_THROW(D::encode_file(f.path, std::nullopt, true, m, out, st), qh7::UnicodeDecodeError);
    D::Model m3(D::V3);
    EXPECT_EQ(D::encode_file(f.path, std::nullopt, false, m3, out, st), "{\"a\":\"\xff\"}\n");
}

TEST(JsonDocLeaf, LiteralUnescapesAndFailsAtItsCharacter) {
    EXPECT_EQ(D::leaf_unescaped("\"a\\u00e9\\n\""), "a\xc3\xa9\n");
    auto failure_at = [](std::string_view lit) -> size_t {
        try {
            D::leaf_unescaped(lit);
        } catch (const J::ParseError& e) {
            return e.pos;
        }
        ADD_FAILURE() << "unescaped " << lit;
        return 0;
    };
    // a two-byte character before the bad escape counts once, as an ASCII one does
    EXPECT_EQ(failure_at("\"\xc3\xa9\\x\""), failure_at("\"e\\x\""));
    EXPECT_EQ(failure_at("\"\xe2\x82\xac\xe2\x82\xac\\q\""), failure_at("\"ab\\q\""));
}

TEST(JsonDocReport, FieldsFollowFromTheFileAndItsRoundTrip) {
    const std::string raw = "{\"a\":1}\n{\"a\":2}\n";
    D::RunReport r{};
    D::fill_report(r, "/data/in/events.json", 1234567, raw, raw, 6);
    EXPECT_EQ(r.base_name, "events.json");
    EXPECT_EQ(r.scope, "first 1,234,567 lines");
    EXPECT_EQ(r.raw_len, raw.size());
    EXPECT_EQ(r.xz_len, qh7::xz::compress(raw, 6).size());
    EXPECT_EQ(r.preset, 6u);
    EXPECT_TRUE(r.ok);
    const std::string cut = raw.substr(1);  // the report views the decoded text: it outlives the report
    D::fill_report(r, "events.json", std::nullopt, raw, cut, 9);
    EXPECT_EQ(r.base_name, "events.json");
    EXPECT_EQ(r.scope, "full file");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.decoded, cut);
}

}  // namespace
