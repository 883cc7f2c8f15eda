// The JSON tree is how plain logic reads a manifest and makes its records: what it reads must
// write back as the interpreter's json.dumps writes it, numbers as they were written, members
// in their order, and a repeated key must keep its first place and its last value.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "common/json_value.hpp"

namespace {

using qh7::json::Format;
using qh7::json::parse_value;
using qh7::json::Value;

TEST(JsonValue, ReadTextWritesBackInEveryLayout) {
    // compact is the text under Format::compact(false), plain under the default Format; both must
    // match what was read, apart from layout.
    struct Case { const char* text; const char* compact; const char* plain; };
    const Case cases[] = {
        {R"({"b": 1, "a": [true, false, null], "c": {}})", R"({"b":1,"a":[true,false,null],"c":{}})",
         R"({"b": 1, "a": [true, false, null], "c": {}})"},
        {R"([1.50, -0, 1e400, NaN, -Infinity, 123456789012345678901234567890])",
         R"([1.50,-0,1e400,NaN,-Infinity,123456789012345678901234567890])",
         R"([1.50, -0, 1e400, NaN, -Infinity, 123456789012345678901234567890])"},
        {R"(["caf\u00e9 \ud83d\ude00", "\n\t\"\\"])", "[\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"\\n\\t\\\"\\\\\"]",
         R"(["caf\u00e9 \ud83d\ude00", "\n\t\"\\"])"},
        {R"({"k": 1, "k": 2, "j": 3})", R"({"k":2,"j":3})", R"({"k": 2, "j": 3})"},
        {"  [ ]  ", "[]", "[]"},
    };
    for (auto& c : cases) {
        Value v = parse_value(c.text);
        EXPECT_EQ(v.dump(Format::compact(false)), c.compact) << c.text;
        EXPECT_EQ(v.dump(Format()), c.plain) << c.text;
        // Reading the compact text again must give an equal value for every case, NaN included,
        // since the number is kept as written.
        EXPECT_EQ(parse_value(v.dump(Format::compact(false))), v) << c.text;
    }
    // indented(2) gives each member and element its own line, two spaces deeper per level.
    EXPECT_EQ(parse_value(R"({"a": [1, {"b": 2}]})").dump(Format::indented(2)),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ]\n}");
    Format sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(parse_value(R"({"segments": [], "chain_head": "genesis"})").dump(sorted),
              R"({"chain_head": "genesis", "segments": []})");
}

TEST(JsonValue, LookupsAndNewValues) {
    Value v = parse_value(R"({"id": 7, "big": 99999999999999999999, "f": 1.0, "s": "x"})");
    EXPECT_EQ(v.at("id").as_int(), 7);
    // as_int gives nothing for an integer too large for it and for a float such as 1.0, while
    // is_int still holds for the large integer.
    EXPECT_FALSE(v.at("big").as_int());
    EXPECT_FALSE(v.at("f").as_int());
    EXPECT_TRUE(v.at("big").is_int());
    EXPECT_EQ(v.get("none", Value::string("d")).text(), "d");
    EXPECT_EQ(v.find("none"), nullptr);
    // at throws KeyError for a missing key and TypeError on a non-object; find gives nullptr and
    // get the given default instead.
    EXPECT_THROW(v.at("none"), qh7::KeyError);
    EXPECT_THROW(parse_value("[1]").at("id"), qh7::TypeError);
    Value r = Value::object();
    r.set("a", Value::integer(-3));
    r.set("b", Value::array({Value::string("t"), Value::null(), Value::boolean(true)}));
    // Setting "a" again replaces its value where it stands, so it stays first.
    r.set("a", Value::integer(4));
    EXPECT_EQ(r.dump(Format()), R"({"a": 4, "b": ["t", null, true]})");
    EXPECT_THROW(parse_value("{not json"), qh7::json::ParseError);
    // Twenty nested brackets exceed a depth limit of 10 and raise DepthError rather than a
    // ParseError.
    EXPECT_THROW(parse_value(std::string(20, '['), 10), qh7::json::DepthError);
}

}  // namespace
