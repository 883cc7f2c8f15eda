// The wording of a JSON reading error: line, column and character offset counted in characters,
// as the interpreter's reader gives them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_node.hpp"

namespace json = qh7::json;

namespace {

std::string message_of(std::string_view text) {
    try {
        json::parse_node(text, 1000);
    } catch (const json::ParseError& e) {
        return json::decode_message(text, e);
    }
    return "(read)";
}

TEST(JsonMessage, PositionsInCharactersOverLines) {
    struct Case {
        std::string_view text, want;
    } cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"{\"a\": }", "Expecting value: line 1 column 7 (char 6)"},
        {"{\"\xc3\xa9\xc3\xa9\": x}", "Expecting value: line 1 column 8 (char 7)"},
        {"{\n  \"a\": 1,\n  \"b\" 2}", "Expecting ':' delimiter: line 3 column 7 (char 18)"},
        {"[1,\n\xe2\x82\xac", "Expecting value: line 2 column 1 (char 4)"},
        {"{} x", "Extra data: line 1 column 4 (char 3)"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.want) << c.text;
}

// A \u escape that runs to the very end of the text is an invalid escape there, as the
// interpreter's reader says, not an unterminated string; a surrogate pair is joined only when
// something follows its second half.
TEST(JsonMessage, EscapesAtTheEndOfTheText) {
    struct Case {
        std::string_view text, want;
    } cases[] = {
        {"\"\\u0007", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"\"ab\\r\\u00e9", "Invalid \\uXXXX escape: line 1 column 7 (char 6)"},
        {"\"\\u00", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"\"\\ud800\\udc00", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        {"\"\\ud800\\udc00x", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"\\u0007x", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"\\u0007\"", "(read)"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.want) << c.text;
}

TEST(JsonMessage, TheDigitLimitIsWordedAsItIs) {
    json::ParseError e("Exceeds the limit (4300 digits) for integer string conversion: value has 5000 digits", 3);
    EXPECT_EQ(json::decode_message("[1, 2]", e), e.what());
}

}  // namespace
