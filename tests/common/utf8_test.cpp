// The file system's bytes read as the interpreter's surrogateescape reads them: each well-formed
// sequence one code point, each other byte one of U+DC80..U+DCFF; and the encoder giving the
// bytes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace {

std::vector<uint32_t> decoded(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0, len; i < s.size(); i += len) out.push_back(qh7::utf8::decode_escaped(s, i, len));
    return out;
}

TEST(Utf8, DecodesAsSurrogateEscape) {
    struct Case {
        std::string bytes;
        std::vector<uint32_t> points;
    };
    const Case cases[] = {
        {"a\x7f", {'a', 0x7F}},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {0xE9, 0x20AC, 0x1F600}},
        {"\xc0\xaf", {0xDCC0, 0xDCAF}},              // overlong
        {"\xe0\x80\x80", {0xDCE0, 0xDC80, 0xDC80}},  // overlong
        {"\xed\xa0\x80", {0xDCED, 0xDCA0, 0xDC80}},  // a surrogate
        {"\xf4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},  // past U+10FFFF
        {"\xf5\x80", {0xDCF5, 0xDC80}},
        {"\xe2\x82", {0xDCE2, 0xDC82}},  // cut short
        {"\xc3x", {0xDCC3, 'x'}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decoded(c.bytes), c.points) << c.bytes;
        std::string back;
        for (uint32_t p : c.points)
            if (p >= 0xDC80 && p <= 0xDCFF) back.push_back(char(p - 0xDC00));
            else qh7::utf8::put(back, p);
        EXPECT_EQ(back, c.bytes);
    }
}

}  // namespace
