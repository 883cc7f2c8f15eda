// The query string of a request as a form is read: the desktop app's GET parameters.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/query_string.hpp"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

TEST(QueryParams, AsAFormIsRead) {
    struct {
        const char* raw;
        Params want;
    } cases[] = {
        {"", {}},
        {"path=/x", {{"path", "/x"}}},
        {"path=%2Fa%20b+c&url=", {{"path", "/a b c"}}},  // an empty value is dropped
        {"path=/first&path=/second", {{"path", "/first"}}},
        {"a&=v&b=1=2", {{"", "v"}, {"b", "1=2"}}},
        {"p=caf%C3%A9", {{"p", "caf\xc3\xa9"}}},
        {"p=%ff%41", {{"p", "\xef\xbf\xbd" "A"}}},        // a bad byte replaced
        {"p=%E2%82", {{"p", "\xef\xbf\xbd"}}},            // a cut sequence is one replacement
        {"p=%zz%4", {{"p", "%zz%4"}}},                    // no escape: kept
        {"p=\xe9", {{"p", "\xc3\xa9"}}},                  // a raw byte is its Latin-1 letter
        {"p=%41&&q=2", {{"p", "A"}, {"q", "2"}}},
    };
    for (auto& c : cases) EXPECT_EQ(qh7::url::query_params(c.raw), c.want) << c.raw;
}

}  // namespace
