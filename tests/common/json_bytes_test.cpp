// The encoding json.loads finds for bytes, and character positions in UTF-8 text.
#include <gtest/gtest.h>

#include <string>

#include "common/json_bytes.hpp"

namespace {
using namespace std::string_literals;

// Byte order marks are checked first, the four-byte UTF-32 ones ahead of UTF-16 since
// "\xff\xfe\x00\x00" also begins with the UTF-16 mark; without a mark, the pattern of zero bytes
// among the first four (or two) bytes picks the form, and anything else, empty text or three zeros
// included, is utf-8.
TEST(JsonBytes, EncodingOfTheFirstBytes) {
    struct Case {
        std::string bytes;
        const char* encoding;
    } cases[] = {
        {"\x00\x00\xfe\xff{}"s, "utf-32"}, {"\xff\xfe\x00\x00"s, "utf-32"}, {"\xfe\xff\x00{"s, "utf-16"},
        {"\xff\xfe{\x00"s, "utf-16"},       {"\xef\xbb\xbf{}", "utf-8-sig"}, {"\x00{\x00}"s, "utf-16-be"},
        {"\x00\x00\x00{"s, "utf-32-be"},    {"{\x00}\x00"s, "utf-16-le"},    {"{\x00\x00\x00"s, "utf-32-le"},
        {"\x00{"s, "utf-16-be"},            {"{\x00"s, "utf-16-le"},
        {"{}", "utf-8"},                    {"", "utf-8"},                   {"\x00\x00\x00"s, "utf-8"},
    };
    for (const auto& c : cases) EXPECT_STREQ(qh7::json::bytes_encoding(c.bytes), c.encoding);
}

// char_pos counts the characters that start before a byte offset: "a" takes 1 byte, "é" 2, "€" 3
// and "😀" 4, so offsets 1, 3, 6 and 10 are characters 1 to 4, and any offset past the end gives
// all 5.
TEST(JsonBytes, CharacterPositions) {
    const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(qh7::json::char_pos(s, 0), 0u);
    EXPECT_EQ(qh7::json::char_pos(s, 1), 1u);
    EXPECT_EQ(qh7::json::char_pos(s, 3), 2u);
    EXPECT_EQ(qh7::json::char_pos(s, 6), 3u);
    EXPECT_EQ(qh7::json::char_pos(s, 10), 4u);
    EXPECT_EQ(qh7::json::char_pos(s, 99), 5u);  // past the end: every character
}

}  // namespace
