// The JSON document shredder's steps without the interpreter: a file encoded whole or to a line
// limit comes back from its streams, a strict file refuses bytes that are not UTF-8, a leaf's
// literal unescapes with its failure counted in characters, and the self-check report's fields.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "codecs/exact_json_v3/exact_json_v3.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/test_scratch.hpp"
#include "common/xz.hpp"

namespace D = qh7::jsondoc;
namespace J = qh7::json;

namespace {

std::string decoded(const D::Streams& s, const D::Config& cfg) {
    D::DecodeInput in{};
    for (size_t i = 0; i < D::DECODE_NAMES.size(); ++i)
        for (auto& [name, body] : s)
            if (name == D::DECODE_NAMES[i]) in.s[i] = body;
    return D::decode(in, cfg, uint64_t(1) << 32);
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
    D::fill_report(r, "events.json", std::nullopt, raw, raw.substr(1), 9);
    EXPECT_EQ(r.base_name, "events.json");
    EXPECT_EQ(r.scope, "full file");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.decoded, raw.substr(1));
}

}  // namespace
