// URL and DSN splitting: every part must come out as the interpreter's urlsplit gives it, since
// the tiering services read their database DSNs and the command line its URLs through it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/url.hpp"

namespace {

using std::nullopt;
using opt = std::optional<std::string>;

struct Case {
    const char* text;
    const char *scheme, *netloc, *path, *query, *fragment;
    opt user, password, host;
    std::optional<int> port;
};

// Each row was read from urllib.parse.urlsplit.
const Case kCases[] = {
    {"mysql://Bob:p%40ss@DB.Example.com:3307/sales?x=1#frag", "mysql", "Bob:p%40ss@DB.Example.com:3307", "/sales",
     "x=1", "frag", "Bob", "p%40ss", "db.example.com", 3307},
    {"mysql://Bob@HOST/", "mysql", "Bob@HOST", "/", "", "", "Bob", nullopt, "host", nullopt},
    {"mysql://h:0//db;p", "mysql", "h:0", "//db;p", "", "", nullopt, nullopt, "h", 0},
    {"mysql://h", "mysql", "h", "", "", "", nullopt, nullopt, "h", nullopt},
    {"mysql://h:00003306/d", "mysql", "h:00003306", "/d", "", "", nullopt, nullopt, "h", 3306},
    {"mysql://u:p:q@h@i:3306/d", "mysql", "u:p:q@h@i:3306", "/d", "", "", "u", "p:q@h", "i", 3306},
    {"mysql://:secret@/db", "mysql", ":secret@", "/db", "", "", "", "secret", nullopt, nullopt},
    {"postgresql://cold:PASSWORD@127.0.0.1:5432/postgres", "postgresql", "cold:PASSWORD@127.0.0.1:5432", "/postgres",
     "", "", "cold", "PASSWORD", "127.0.0.1", 5432},
    {"sqlite:///tmp/x/src.db", "sqlite", "", "/tmp/x/src.db", "", "", nullopt, nullopt, nullopt, nullopt},
    {"sqlite://b.db", "sqlite", "b.db", "", "", "", nullopt, nullopt, "b.db", nullopt},
    {"c.db", "", "", "c.db", "", "", nullopt, nullopt, nullopt, nullopt},
    {"POSTGRESQL://x.db", "postgresql", "x.db", "", "", "", nullopt, nullopt, "x.db", nullopt},
    {"dir/sqlite://d.db", "", "", "dir/sqlite://d.db", "", "", nullopt, nullopt, nullopt, nullopt},
    {"http://[::1]:8080/a/b?c#d", "http", "[::1]:8080", "/a/b", "c", "d", nullopt, nullopt, "::1", 8080},
    {"http://[fe80::1%25eTh0]:1/k", "http", "[fe80::1%25eTh0]:1", "/k", "", "", nullopt, nullopt, "fe80::1%25eTh0", 1},
    {"http://[v1.x]/", "http", "[v1.x]", "/", "", "", nullopt, nullopt, "v1.x", nullopt},
    {"HTTP://User:@Host:/p", "http", "User:@Host:", "/p", "", "", "User", "", "host", nullopt},
    {"  \thttp://h/a\nb", "http", "h", "/ab", "", "", nullopt, nullopt, "h", nullopt},
    {"s3://bucket/key/with spaces.csv", "s3", "bucket", "/key/with spaces.csv", "", "", nullopt, nullopt, "bucket",
     nullopt},
    {"file:/etc/passwd", "file", "", "/etc/passwd", "", "", nullopt, nullopt, nullopt, nullopt},
    {"1http://x/y", "", "", "1http://x/y", "", "", nullopt, nullopt, nullopt, nullopt},
    {"a+b-c.d://n/p", "a+b-c.d", "n", "/p", "", "", nullopt, nullopt, "n", nullopt},
    {"http://h?q=1?2#f#g", "http", "h", "", "q=1?2", "f#g", nullopt, nullopt, "h", nullopt},
    {"//netloc/only", "", "netloc", "/only", "", "", nullopt, nullopt, "netloc", nullopt},
    {"h:99999/db", "h", "", "99999/db", "", "", nullopt, nullopt, nullopt, nullopt},
    {"https://example.com/data.csv.QH7?X-Amz=1", "https", "example.com", "/data.csv.QH7", "X-Amz=1", "", nullopt,
     nullopt, "example.com", nullopt},
    {"mailto:a@b", "mailto", "", "a@b", "", "", nullopt, nullopt, nullopt, nullopt},
};

TEST(Url, SplitsAsTheInterpreterDoes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        qh7::url::Parts p = qh7::url::split(c.text);
        EXPECT_EQ(p.scheme, c.scheme);
        EXPECT_EQ(p.netloc, c.netloc);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.query, c.query);
        EXPECT_EQ(p.fragment, c.fragment);
        EXPECT_EQ(p.username(), c.user);
        EXPECT_EQ(p.password(), c.password);
        EXPECT_EQ(p.hostname(), c.host);
        std::optional<int> port;
        if (auto v = p.port()) port = *v;
        EXPECT_EQ(port, c.port);
    }
}

TEST(Url, BadPortsAndBracketsAreRefusedWithTheInterpretersWords) {
    struct Bad { const char* text; const char* message; bool at_split; };
    const Bad cases[] = {
        {"mysql://h:99999/db", "Port out of range 0-65535", false},
        {"mysql://h:99999999999999999999999/db", "Port out of range 0-65535", false},
        {"mysql://h:abc/db", "Port could not be cast to integer value as 'abc'", false},
        {"mysql://h:-1/db", "Port could not be cast to integer value as '-1'", false},
        {"http://h:'x/", "Port could not be cast to integer value as \"'x\"", false},
        {"http://[::1/x", "Invalid IPv6 URL", true},
        {"http://::1]/x", "Invalid IPv6 URL", true},
        {"http://[1.2.3.4]/", "An IPv4 address cannot be in brackets", true},
        {"http://[vz.x]/", "IPvFuture address is invalid", true},
        {"http://[nothost]/", "'nothost' does not appear to be an IPv4 or IPv6 address", true},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.text);
        try {
            qh7::url::Parts p = qh7::url::split(b.text);
            EXPECT_FALSE(b.at_split);
            (void)p.port();
            ADD_FAILURE() << "accepted";
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(e.message(), b.message);
        }
    }
}

TEST(Url, UnquoteDecodesEscapesAndReplacesBadUtf8) {
    struct Q { const char* text; const char* plain; const char* plus; };
    const Q cases[] = {
        {"p%40ss", "p@ss", "p@ss"},
        {"a+b%2Bc", "a+b+c", "a b+c"},
        {"%zz%4", "%zz%4", "%zz%4"},
        {"%C3%A9t%C3", "\xC3\xA9t\xEF\xBF\xBD", "\xC3\xA9t\xEF\xBF\xBD"},
        {"caf%E9", "caf\xEF\xBF\xBD", "caf\xEF\xBF\xBD"},
        {"%F0%9F%98%80x", "\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x"},
        {"%E2%82", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", "", ""},
    };
    for (const Q& q : cases) {
        SCOPED_TRACE(q.text);
        EXPECT_EQ(qh7::url::unquote(q.text), q.plain);
        EXPECT_EQ(qh7::url::unquote(q.text, true), q.plus);
    }
}

}  // namespace
