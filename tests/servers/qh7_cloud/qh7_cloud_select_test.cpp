// The object select route over a fake reader: what the request's values become (columns,
// predicates, the limit), each refusal's words, and the reply's exact form.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_node.hpp"
#include "servers/qh7_cloud/qh7_cloud_select.hpp"

namespace sel = qh7::cloud::select;
namespace cq = qh7::cloud::query;
using qh7::json::Node;

namespace {

// Spaces are space, tab, newline and U+2003; a digit is ASCII 0-9 or one of the ten code points
// from U+0660, worth 0 to 9.
const qh7::cloud::sql::CharClass& chars() {
    static const qh7::cloud::sql::CharClass cc{
        [](char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == 0x2003; },
        [](char32_t c) { return c >= '0' && c <= '9' ? int(c - '0') : c >= 0x660 && c <= 0x669 ? int(c - 0x660) : -1; }};
    return cc;
}

// Three columns a, b, name; rows i, 2i, "n<i>" for i < 5. resolve() knows "b2" (column 1).
struct Fake : sel::Source {
    std::vector<std::pair<int64_t, sel::Predicate>> where;
    std::optional<std::vector<int64_t>> cols;
    size_t limit = 0;
    enum { OK, DAMAGED, FAILS } mode = OK;
    int64_t columns() override { return 3; }
    std::vector<std::string> names() override { return {"a", "b", "name"}; }
    // Only "b2" resolves here, to column 1; anything else is refused with its repr, so an unknown
    // "zz" replies 'zz'.
    int64_t resolve(const Node& n) override {
        if (n.is_string() && n.text == "b2") return 1;
        throw sel::BadRequest{qh7::json::py_repr(n)};
    }
    sel::Scanned scan(const std::vector<std::pair<int64_t, sel::Predicate>>& w,
                      const std::optional<std::vector<int64_t>>& c, size_t lim) override {
        if (mode == DAMAGED) throw cq::Damaged("damaged archive: block 3");
        if (mode == FAILS) throw cq::ScanFailed("bad bound");
        where = w;
        cols = c;
        limit = lim;
        sel::Scanned s;
        // total is always 5, so a limit under 5 marks the reply truncated.
        s.total = 5;
        for (size_t i = 0; i < 5 && i < lim; ++i) {
            std::vector<std::optional<std::string>> all = {std::to_string(i), std::to_string(2 * i), "n" + std::to_string(i)};
            std::vector<std::optional<std::string>> row;
            // Column b of row 0 is null, giving a null cell in the reply.
            for (int64_t k : c.value_or(std::vector<int64_t>{0, 1, 2})) row.push_back(k == 1 && i == 0 ? std::nullopt : all[size_t(k)]);
            s.rows.push_back(row);
        }
        s.stats_json = "{\"matched\": 5}";
        return s;
    }
};

// The route's most rows defaults to 100.
sel::Reply ask(Fake& f, const std::string& body, int64_t max_rows = 100) {
    return sel::reply(&f, body, max_rows, chars());
}

TEST(CloudSelect, TheReplyListsNamedColumnsAndTheFirstRowsUpToTheLimit) {
    Fake f;
    sel::Reply r = ask(f, R"({"select": [2, "b", 5], "limit": 2})");
    // index 5 is out of range: refused before any scan
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error": "bad request: column index 5 out of range"})");
    r = ask(f, R"({"select": [2, "b"], "limit": 2})");
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.xml);
    EXPECT_EQ(r.body, R"({"columns": ["name", "b"], "rows": [["n0", null], ["n1", "2"]], "row_count": 2, )"
                      R"("truncated": true, "stats": {"matched": 5}})");
    // The scan asked for 2 rows, and total 5 > 2 makes the reply truncated.
    EXPECT_EQ(f.limit, 2u);
    r = ask(f, "");  // no body: every column, the default limit
    EXPECT_EQ(r.body.substr(0, 30), R"({"columns": ["a", "b", "name"])");
    EXPECT_NE(r.body.find(R"("row_count": 5, "truncated": false)"), std::string::npos) << r.body;
    EXPECT_EQ(f.limit, 100u);  // 1000 held to the route's most
    EXPECT_FALSE(f.cols);
}

TEST(CloudSelect, PredicatesGoToTheScanByColumn) {
    Fake f;
    ASSERT_EQ(ask(f, R"({"where": {"a": [1, 2, 3], "b2": ["=", "x", "y"], "name": ["<", 4]}})").status, 200);
    ASSERT_EQ(f.where.size(), 3u);
    EXPECT_EQ(f.where[0].first, 0);
    EXPECT_EQ(f.where[0].second.size(), 3u);  // the list's items as they are
    EXPECT_EQ(f.where[1].first, 1);
    ASSERT_EQ(f.where[1].second.size(), 2u);  // ("=", v): the value alone after "="
    EXPECT_EQ(f.where[1].second[1].text, "x");
    EXPECT_EQ(f.where[2].second[0].text, "<");
    // two names of one column: the later predicate, in the earlier place
    ASSERT_EQ(ask(f, R"({"where": {"b": [1, 2], "a": [0, 1], "b2": [5, 6]}})").status, 200);
    ASSERT_EQ(f.where.size(), 2u);
    EXPECT_EQ(f.where[0].first, 1);
    EXPECT_EQ(f.where[0].second[0].text, "5");
    // a text select is its characters; an object its keys; an empty one every column
    ASSERT_EQ(ask(f, R"({"select": "ab"})").status, 200);
    EXPECT_EQ(*f.cols, (std::vector<int64_t>{0, 1}));
    ASSERT_EQ(ask(f, R"({"select": {"name": 1, "a": 2}})").status, 200);
    EXPECT_EQ(*f.cols, (std::vector<int64_t>{2, 0}));
    ASSERT_EQ(ask(f, R"({"select": [], "where": {}})").status, 200);
    EXPECT_FALSE(f.cols);
    EXPECT_TRUE(f.where.empty());
}

TEST(CloudSelect, RefusalsKeepTheirWords) {
    struct Case {
        const char* body;
        int status;
        const char* reply;
    };
    const Case cases[] = {
        {"[1]", 400, R"({"error": "bad request: the body must be a JSON object"})"},
        {R"({"where": []})", 400, R"({"error": "bad request: \"where\" must be an object"})"},
        {R"({"where": {"a": "x"}})", 400, R"({"error": "bad request: a predicate is a list, not a text"})"},
        {R"({"where": {"a": {"k": 1}}})", 400, R"({"error": "bad request: {'k': 1}"})"},
        {R"({"where": {"a": 5}})", 400, R"({"error": "bad request: 'int' object does not support indexing"})"},
        {R"({"where": {"a": null}})", 400, R"({"error": "bad request: 'NoneType' object does not support indexing"})"},
        {R"({"where": {"a": []}})", 400, R"({"error": "bad request: list index out of range"})"},
        {R"({"where": {"a": ["="]}})", 400, R"({"error": "bad request: list index out of range"})"},
        {R"({"where": {"zz": [1, 2]}})", 400, R"({"error": "bad request: 'zz'"})"},
        {R"({"select": 3})", 400, R"~({"error": "bad request: object of type 'int' has no len()"})~"},
        {R"({"select": [true]})", 400, R"({"error": "bad request: True"})"},
        {R"({"select": [-1]})", 400, R"({"error": "bad request: column index -1 out of range"})"},
        {R"({"select": [100000000000000000000]})", 400,
         R"({"error": "bad request: column index 100000000000000000000 out of range"})"},
        {R"({"limit": null})", 400, R"({"error": "bad request: \"limit\" must be a number"})"},
        {R"({"limit": "1__0"})", 400, R"({"error": "bad request: \"limit\" must be a number"})"},
        {R"({"limit": NaN})", 400, R"({"error": "bad request: \"limit\" must be a number"})"},
        {R"({"limit": 1E400})", 400, R"({"error": "bad request: \"limit\" must be a number"})"},
        // the value's errors come before its name's
        {R"({"where": {"zz": 5}})", 400, R"({"error": "bad request: 'int' object does not support indexing"})"},
    };
    for (const Case& c : cases) {
        Fake f;
        sel::Reply r = ask(f, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    Fake f;
    // JSON that does not parse gets an XML MalformedJSON reply, not the JSON error form.
    for (const char* body : {"{bad", "[[[[", "{\"a\": 1} x"}) {
        sel::Reply r = ask(f, body);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.xml);
        EXPECT_NE(r.body.find("<Code>MalformedJSON</Code>"), std::string::npos) << r.body;
    }
    // Nesting 2000 deep, and a body with no decodable text, are also XML refusals.
    sel::Reply deep = ask(f, std::string(2000, '[') + std::string(2000, ']'));
    EXPECT_TRUE(deep.xml && deep.status == 400);
    sel::Reply undecodable = sel::reply(&f, std::nullopt, 100, chars());
    EXPECT_TRUE(undecodable.xml && undecodable.status == 400);
    // No source at all is a 409.
    sel::Reply none = sel::reply(nullptr, "{}", 100, chars());
    EXPECT_EQ(none.status, 409);
    EXPECT_EQ(none.body, R"({"error": "object is not a queryable QH-7"})");
    f.mode = Fake::DAMAGED;
    // A damaged archive is a 500 with the message unchanged, while a scan failure gets the "query
    // error: " prefix.
    EXPECT_EQ(ask(f, "{}").status, 500);
    EXPECT_EQ(ask(f, "{}").body, R"({"error": "damaged archive: block 3"})");
    f.mode = Fake::FAILS;
    EXPECT_EQ(ask(f, "{}").body, R"({"error": "query error: bad bound"})");
}

TEST(CloudSelect, LimitsReadAsIntReadsThem) {
    struct Case {
        const char* json;
        std::optional<int64_t> want;
    };
    const Case cases[] = {
        {"3", 3},           {"-3", 0},          {"2.9", 2},          {"-0.5", 0},       {"true", 1},
        {"false", 0},       {"1e300", 50},      {"99999999999999999999999", 50},       {"\"4\"", 4},
        {"\" 5 \"", 5},     {"\"+2\"", 2},      {"\"-2\"", 0},       {"\"1_0\"", 10},   {"\"007\"", 7},
        {"\"\\u0663\"", 3}, {"\"\\u2003 7\\u2003\"", 7},             {"\"- 2\"", {}},   {"\"_1\"", {}},
        {"\"1_\"", {}},     {"\"\"", {}},       {"\"x\"", {}},       {"\"1.0\"", {}},   {"null", {}},
        {"[1]", {}},        {"{}", {}},         {"Infinity", {}},    {"NaN", {}},
    };
    // Negatives give 0, fractions are cut toward zero, booleans count as 1 and 0, and anything
    // over 50 becomes 50; texts may carry spaces (U+2003 too), a sign, single underscores between
    // digits, leading zeros and the other digit set.
    for (const Case& c : cases) EXPECT_EQ(sel::clamped_int(qh7::json::parse_node(c.json), 50, chars()), c.want) << c.json;
    // A text of 4300 digits is read and clamped, but one of 4301 is refused.
    EXPECT_EQ(sel::clamped_int(Node::string_of(std::string(4300, '9')), 50, chars()), 50);
    EXPECT_EQ(sel::clamped_int(Node::string_of(std::string(4301, '9')), 50, chars()), std::nullopt);
}

TEST(CloudSelect, ASqlBodyIsAnObjectWithASqlText) {
    struct Case {
        std::optional<std::string> body;
        std::optional<std::string> sql;
    };
    const Case cases[] = {
        {R"({"sql": "SELECT a FROM t"})", "SELECT a FROM t"},
        {R"({"sql": 1, "sql": "later"})", "later"},  // the last of repeated members
        {R"({"sql": "\u00e9"})", "\xc3\xa9"},
        {"", std::nullopt},           {"{}", std::nullopt},         {"[1]", std::nullopt},
        {R"({"sql": 1})", std::nullopt}, {R"({"sql": null})", std::nullopt}, {"{bad", std::nullopt},
        {std::string(2000, '[') + std::string(2000, ']'), std::nullopt}, {std::nullopt, std::nullopt},
    };
    // Only an object whose sql member is a text yields a query; everything else yields nothing,
    // including an undecodable body.
    for (const Case& c : cases) EXPECT_EQ(sel::sql_of_body(c.body), c.sql) << c.body.value_or("(undecodable)");
}

TEST(CloudSelect, ASqlRequestIsAnsweredWhateverTheRunnerMeets) {
    using Reply = std::pair<int, std::string>;
    std::vector<std::string> ran;
    // Wraps an outcome in a runner that records each query it is handed before running it.
    auto with = [&](std::function<std::string()> outcome) {
        return [&ran, outcome](const std::string& sql) {
            ran.push_back(sql);
            return outcome();
        };
    };
    auto answers = with([] { return std::string(R"({"rows": []})"); });
    EXPECT_EQ(sel::sql_reply(std::string(R"({"sql": "SELECT * FROM t"})"), answers), Reply(200, R"({"rows": []})"));
    EXPECT_EQ(ran, std::vector<std::string>{"SELECT * FROM t"});
    const Reply no_query{400, R"({"error": "body must be {\"sql\": \"...\"}"})"};
    for (const std::optional<std::string>& body : {std::optional<std::string>(), std::optional<std::string>("[]"),
                                                   std::optional<std::string>(R"({"sql": 1})"), std::optional<std::string>("")})
        EXPECT_EQ(sel::sql_reply(body, answers), no_query) << body.value_or("(undecodable)");
    // Bodies without a query are answered 400 before the runner is called.
    EXPECT_EQ(ran.size(), 1u);  // a body without a query runs nothing

    const std::string q = R"({"sql": "x"})";
    struct Case {
        const char* what;
        std::function<std::string()> outcome;
        Reply reply;
    };
    const Case cases[] = {
        {"a query outside the dialect", [] () -> std::string { throw sel::SqlRefused{"unsupported SQL near 'x'"}; },
         {400, R"({"error": "unsupported SQL near 'x'"})"}},
        {"a key the store refuses", [] () -> std::string { throw qh7::ValueError("invalid key"); },
         {400, R"({"error": "invalid key"})"}},
        {"another value error", [] () -> std::string { throw qh7::ValueError("bad"); },
         {500, R"({"error": "internal error"})"}},
        {"a damaged archive", [] () -> std::string { throw qh7::QH7Error("damaged archive: x"); },
         {500, R"({"error": "internal error"})"}},
        {"any other error", [] () -> std::string { throw std::runtime_error("boom"); },
         {500, R"({"error": "internal error"})"}},
    };
    // Only a SqlRefused or a ValueError reading "invalid key" keep their words as a 400; every
    // other error becomes a 500 "internal error".
    for (const Case& c : cases) EXPECT_EQ(sel::sql_reply(q, with(c.outcome)), c.reply) << c.what;
    // Abandoned is not answered; it passes out to the caller.
    EXPECT_THROW(sel::sql_reply(q, with([]() -> std::string { throw sel::Abandoned{}; })), sel::Abandoned);
}

TEST(CloudSelect, BodyEncodingsAreFoundAsJsonLoadsFindsThem) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view body;
        const char* enc;
        size_t skip;
    };
    const Case cases[] = {
        {"{}"sv, "utf-8", 0},
        {"\xef\xbb\xbf{}"sv, "utf-8", 3},
        {"\xff\xfe{\x00}\x00"sv, "utf-16", 0},
        {"\xff\xfe\x00\x00{\x00\x00\x00"sv, "utf-32", 0},
        {"\x00{\x00}"sv, "utf-16-be", 0},
        {"{\x00}\x00"sv, "utf-16-le", 0},
        {"\x00\x00\x00{"sv, "utf-32-be", 0},
        {"{\x00\x00\x00"sv, "utf-32-le", 0},
        {"\x00" "1"sv, "utf-16-be", 0},
    };
    for (const Case& c : cases) {
        // skip starts at 9, so each case proves body_encoding writes it: 3 past a UTF-8 mark, 0
        // otherwise.
        size_t skip = 9;
        EXPECT_STREQ(sel::body_encoding(c.body, skip), c.enc);
        EXPECT_EQ(skip, c.skip);
    }
}

// A body's text as UTF-8 from the encoding found for it: marks go, surrogate pairs of UTF-16 are
// joined and every other surrogate passes alone (in its three-byte form); truncated units, code
// points past U+10FFFF and bytes of no UTF-8 form are no text.
TEST(CloudSelect, BodyTextDecodesTheEncodingFoundForIt) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view body;
        std::optional<std::string_view> text;
    };
    const Case cases[] = {
        {"{\"sql\": \"x\"}"sv, "{\"sql\": \"x\"}"sv},
        {""sv, ""sv},
        {"\xef\xbb\xbf{}"sv, "{}"sv},
        {"caf\xc3\xa9"sv, "caf\xc3\xa9"sv},
        {"\xed\xa0\x80"sv, "\xed\xa0\x80"sv},  // a surrogate's three-byte form
        {"\xed\xa0"sv, std::nullopt},
        {"\xc3"sv, std::nullopt},
        {"\x80{}"sv, std::nullopt},
        {"\xff\xfe{\x00\"\x00\xe9\x00\"\x00}\x00"sv, "{\"\xc3\xa9\"}"sv},
        {"\xff\xfe\x00\xd8{\x00"sv, "\xed\xa0\x80{"sv},
        {"\xff\xfe=\xd8\x00\xde"sv, "\xf0\x9f\x98\x80"sv},
        {"\xfe\xff\xd8\x00\xd8\x00\xdc\x00"sv, "\xed\xa0\x80\xf0\x90\x80\x80"sv},  // a lone high, then a pair
        {"\xff\xfe\x00\xdc\x00\xd8"sv, "\xed\xb0\x80\xed\xa0\x80"sv},             // low before high: both alone
        {"{\x00}"sv, "{\x00}"sv},
        {"\x00{\x00}\x00"sv, std::nullopt},  // UTF-16 of an odd length
        {"\xff\xfe\x00\x00{\x00\x00\x00\x00\xf6\x01\x00}\x00\x00\x00"sv, "{\xf0\x9f\x98\x80}"sv},
        {"\x00\x00\x00{\x00\x00\xd8\x00"sv, "{\xed\xa0\x80"sv},
        {"{\x00\x00\x00\x00\x00\x11\x00"sv, std::nullopt},  // past U+10FFFF
        {"{\x00\x00\x00\x00"sv, std::nullopt},
        {"\x00\x00\x00"sv, "\x00\x00\x00"sv},
    };
    for (const Case& c : cases) {
        auto got = sel::body_text(c.body);
        // Presence is compared first, with ASSERT, so the dereference below never touches an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.text.has_value()) << testing::PrintToString(std::string(c.body));
        if (got) {
            EXPECT_EQ(*got, *c.text) << testing::PrintToString(std::string(c.body));
        }
    }
}

}  // namespace
