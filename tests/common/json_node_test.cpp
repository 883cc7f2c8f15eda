// The JSON tree is how plain logic reads a manifest, a ledger line or a request and makes its
// records: what it reads must write back as the interpreter's json.dumps writes the value
// json.loads gives, members in their order, and a repeated key must keep its first place and
// its last value.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "common/json_node.hpp"

namespace {

using qh7::json::dump_node;
using qh7::json::Format;
using qh7::json::Node;
using qh7::json::parse_node;

TEST(JsonNode, ReadTextWritesBackInEveryLayout) {
    // compact is the text under Format::compact(false), plain under the default Format, and
    // equal_again says whether reading the compact text back gives an equal tree.
    struct Case { const char* text; const char* compact; const char* plain; bool equal_again = true; };
    const Case cases[] = {
        {R"({"b": 1, "a": [true, false, null], "c": {}})", R"({"b":1,"a":[true,false,null],"c":{}})",
         R"({"b": 1, "a": [true, false, null], "c": {}})"},
        {R"([1.50, -0, 1e400, -Infinity, 1E2, -0.0, 123456789012345678901234567890])",
         R"([1.5,0,Infinity,-Infinity,100.0,-0.0,123456789012345678901234567890])",
         R"([1.5, 0, Infinity, -Infinity, 100.0, -0.0, 123456789012345678901234567890])"},
        {"[NaN]", "[NaN]", "[NaN]", false},  // nan == nan is false
        {R"(["caf\u00e9 \ud83d\ude00", "\n\t\"\\"])", "[\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"\\n\\t\\\"\\\\\"]",
         R"(["caf\u00e9 \ud83d\ude00", "\n\t\"\\"])"},
        {R"({"k": 1, "k": 2, "j": 3})", R"({"k":2,"j":3})", R"({"k": 2, "j": 3})"},
        {"  [ ]  ", "[]", "[]"},
    };
    for (auto& c : cases) {
        Node v = parse_node(c.text);
        EXPECT_EQ(dump_node(v, Format::compact(false)), c.compact) << c.text;
        EXPECT_EQ(dump_node(v), c.plain) << c.text;
        EXPECT_EQ(parse_node(dump_node(v, Format::compact(false))) == v, c.equal_again) << c.text;
    }
    // indented(2) puts every member and element on a line of its own, two more spaces deep at each
    // level.
    EXPECT_EQ(dump_node(parse_node(R"({"a": [1, {"b": 2}]})"), Format::indented(2)),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ]\n}");
    Format sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(dump_node(parse_node(R"({"segments": [{"z": 1, "a": 2}], "chain_head": "genesis", "\u00e9": 0})"), sorted),
              R"({"chain_head": "genesis", "segments": [{"a": 2, "z": 1}], "\u00e9": 0})");
}

TEST(JsonNode, LookupsAndNewValues) {
    Node v = parse_node(R"({"id": 7, "big": 99999999999999999999, "f": 1.0, "s": "x"})");
    EXPECT_EQ(v.at("id").as_int(), 7);
    // as_int gives nothing for an integer too large for it and for a float, even one equal to a
    // whole number; is_int still holds for the large integer.
    EXPECT_FALSE(v.at("big").as_int());
    EXPECT_FALSE(v.at("f").as_int());
    EXPECT_TRUE(v.at("big").is_int());
    EXPECT_EQ(v.get("none", Node::string_of("d")).text, "d");
    EXPECT_EQ(v.find("none"), nullptr);
    // at throws KeyError for a missing key and TypeError on a value that is not an object, where
    // find gives nullptr and get gives the default.
    EXPECT_THROW(v.at("none"), qh7::KeyError);
    EXPECT_THROW(parse_node("[1]").at("id"), qh7::TypeError);
    Node r = Node::object();
    r.set("a", Node::integer(-3));
    r.set("b", Node::array({Node::string_of("t"), Node(), Node::boolean(true), Node::floating(0.5)}));
    // Setting a key that is already there replaces its value and keeps its first place.
    r.set("a", Node::integer(4));
    r.set("c", Node::digits("-0"));
    EXPECT_EQ(dump_node(r), R"({"a": 4, "b": ["t", null, true, 0.5], "c": 0})");
    // Equality is by value: 0.50 equals 0.5, and digits("-0") equals a read -0, both writing as 0.
    EXPECT_EQ(r, parse_node(R"({"a": 4, "b": ["t", null, true, 0.50], "c": -0})"));
    EXPECT_THROW(parse_node("{not json"), qh7::json::ParseError);
    // Twenty nested brackets go past a depth limit of 10 and raise DepthError, not a ParseError.
    EXPECT_THROW(parse_node(std::string(20, '['), 10), qh7::json::DepthError);
}

TEST(JsonNode, TruthAndTheInterpretersForms) {
    // Truth follows the interpreter: zero in any form, and empty text, arrays and objects are
    // false; NaN and a lone space are true.
    for (const char* f : {"null", "false", "0", "-0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(parse_node(f).truthy()) << f;
    for (const char* t : {"true", "1", "0.5", "NaN", "\" \"", "[0]", "{\"a\": 0}"}) EXPECT_TRUE(parse_node(t).truthy()) << t;
    Node v = parse_node(R"({"k": [null, true, 1.5, "a'b", {"x": -0}]})");
    // py_str writes None and True, quotes text with single quotes unless it holds one, and writes
    // -0 as 0; py_repr quotes a string, py_str gives it bare.
    EXPECT_EQ(qh7::json::py_str(v), R"({'k': [None, True, 1.5, "a'b", {'x': 0}]})");
    EXPECT_EQ(qh7::json::py_repr(Node::string_of("a")), "'a'");
    EXPECT_EQ(qh7::json::py_str(Node::string_of("a")), "a");
}

}  // namespace
