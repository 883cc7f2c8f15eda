// The gateway's select over a fake reader: what the request's values become (predicates,
// projection, limit), the names of the answer's columns, the reply's exact JSON, each refusal's
// words, and the names a schema sidecar gives.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_node.hpp"
#include "servers/s3_bridge/s3_bridge_select.hpp"

namespace sel = qh7::s3::select;
using qh7::json::Node;
using qh7::json::parse_node;

namespace {

// ASCII white space and digits.
const sel::CharClass& chars() {
    // The first callable says whether a character is white space; the second gives its digit
    // value, or -1 for a non-digit. The function-local static builds it once. answer reads string
    // limits such as "2" and " 2 " into integers with it.
    static const sel::CharClass cc{[](char32_t c) { return c == ' '; },
                                   [](char32_t c) { return c >= '0' && c <= '9' ? int(c - '0') : -1; }};
    return cc;
}

// Columns id, city, price; the reader also knows "town" (column 1). Its scan gives `total` rows
// of cells "r<row>c<position>" (the second cell of the first row is none).
struct Fake : sel::Source {
    // total is how many rows the scan reports. fails makes scan throw, and scanned shows whether
    // scan ran at all. where and cols keep what the scan was given.
    size_t total = 5;
    bool fails = false, scanned = false;
    std::vector<sel::Predicate> where;
    std::optional<std::vector<Node>> cols;
    std::vector<Node> names() override {
        return {Node::string_of("id"), Node::string_of("city"), Node::string_of("price")};
    }
    int64_t columns() override { return 3; }
    Node resolve(const Node& name) override {
        // Only "town" resolves outside names(). Any other unknown name throws UnknownColumn
        // carrying py_repr of the name, which is where the refusal text 'nope' comes from.
        if (name.is_string() && name.text == "town") return Node::integer(1);
        throw sel::UnknownColumn{qh7::json::py_repr(name)};
    }
    sel::Scanned scan(const std::vector<sel::Predicate>& w, const std::optional<std::vector<Node>>& c,
                      size_t limit) override {
        if (fails) throw sel::ScanFailed{"ValueError", "no such block"};
        scanned = true;
        where = w;
        cols = c;
        sel::Scanned s;
        s.total = total;
        // The rows returned are bounded by both total and the limit, and each row has one cell per
        // projected column, or three without a projection.
        for (size_t r = 0; r < total && r < limit; ++r) {
            auto& row = s.rows.emplace_back();
            for (size_t k = 0; k < (c ? c->size() : 3); ++k)
                row.push_back(r == 0 && k == 1 ? std::nullopt : std::optional("r" + std::to_string(r) + "c" + std::to_string(k)));
        }
        // The counts are fixed so tests can check that answer copies matched, bytes_read and
        // total_block_bytes from here.
        s.stats_json = R"({"matched": 7, "bytes_read": 40, "total_block_bytes": 90, "blocks_read": 2})";
        return s;
    }
};

// A Column is either a resolved index with empty text, or a literal name with index -1.
sel::Column named(int64_t i) { return sel::Column{i, {}}; }
sel::Column text(std::string t) { return sel::Column{-1, std::move(t)}; }

// The default max_rows of 100000 is far above anything here, so only the limit logic decides the
// row count.
sel::Answer ask(Fake& f, const char* request, int64_t max_rows = 100000) {
    return sel::answer(&f, parse_node(request), max_rows, chars());
}

TEST(S3BridgeSelect, ColumnsRowsAndTruncation) {
    struct Case {
        const char* request;
        std::vector<sel::Column> columns;
        size_t rows;
        bool truncated;
    };
    const std::vector<sel::Column> all{named(0), named(1), named(2)};
    // truncated means fewer rows were returned than the scan's total of 5, so limits 5 and 7.9
    // (read as 7) are not truncated. A limit of 4, -5 (read as 0) or true (read as 1) is.
    const Case cases[] = {
        {"{}", all, 5, false},
        {R"({"select": ["city", 0], "limit": "2"})", {named(1), named(0)}, 2, true},
        {R"({"select": ["town", "price"]})", {named(1), named(2)}, 5, false},
        {R"({"select": []})", {}, 5, false},
        {R"({"select": null, "where": []})", all, 5, false},
        // indexes as given: out of range, negative, a bool, past 64 bits
        {R"({"select": [7, -1, true, 99999999999999999999]})",
         {text("c7"), text("c-1"), named(1), text("c99999999999999999999")}, 5, false},
        {R"({"limit": -5})", all, 0, true},
        {R"({"limit": 7.9})", all, 5, false},
        {R"({"limit": true})", all, 1, true},
        {R"({"limit": 5})", all, 5, false},
        {R"({"limit": 4})", all, 4, true},
    };
    // Every case here is accepted; refusals are covered separately below.
    for (const Case& c : cases) {
        Fake f;
        sel::Answer a = ask(f, c.request);
        EXPECT_EQ(a.status, 200) << c.request << " " << a.error;
        EXPECT_EQ(a.columns, c.columns) << c.request;
        EXPECT_EQ(a.rows, c.rows) << c.request;
        EXPECT_EQ(a.truncated, c.truncated) << c.request;
    }
}

// With no limit 1000 rows come back, and max_rows caps both a huge limit (1e9 down to 3000) and
// the default (1000 down to 10).
TEST(S3BridgeSelect, LimitDefaultsToAThousandAndNeverPassesTheMost) {
    Fake f;
    f.total = 5000;
    sel::Answer a = ask(f, "{}");
    EXPECT_EQ(a.rows, 1000u);
    EXPECT_TRUE(a.truncated);
    EXPECT_EQ(ask(f, R"({"limit": 1e9})", 3000).rows, 3000u);
    EXPECT_EQ(ask(f, "{}", 10).rows, 10u);
}

TEST(S3BridgeSelect, TheReplyIsTheAnswersJsonWithTheScansCounts) {
    Fake f;
    sel::Answer a = ask(f, R"({"select": ["city", 7], "limit": " 2 "})");
    ASSERT_EQ(a.status, 200) << a.error;
    // The unresolvable index 7 is named "c7", the null cell of row 0 is written as null, and the
    // scan's stats JSON is embedded unchanged.
    EXPECT_EQ(a.body, R"({"columns": ["city", "c7"], "rows": [["r0c0", null], ["r1c0", "r1c1"]], "row_count": 2, )"
                      R"("truncated": true, "stats": {"matched": 7, "bytes_read": 40, "total_block_bytes": 90, )"
                      R"("blocks_read": 2}})");
    EXPECT_EQ(a.matched, 7);
    EXPECT_EQ(a.bytes_read, 40);
    EXPECT_EQ(a.total_block_bytes, 90);
    // a refusal's texts are read as the interpreter reads bytes: one of no UTF-8 sequence is a
    // lone surrogate; a refusal counts nothing
    a = ask(f, "{\"where\": {\"\u00e9\\udcff\": 5}}");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error": "bad predicate for '\u00e9\udced\udcb3\udcbf': [lo,hi] or ['=',v]"})");
    EXPECT_EQ(a.matched, 0);
}

TEST(S3BridgeSelect, PredicatesAndProjectionReachTheScanResolved) {
    Fake f;
    ask(f, R"({"where": {"price": [1, 3], "city": ["=", "Oslo"], "town": ["=", "Ber\"n"]}, "select": ["city", 0]})");
    // city and town both resolve to column 1, so three predicates become two.
    ASSERT_EQ(f.where.size(), 2u);
    // "town" names column 1 as "city" does: the later predicate wins, in the earlier place
    EXPECT_EQ(f.where[0].column, Node::integer(2));
    EXPECT_EQ(f.where[0].first, Node::integer(1));
    EXPECT_EQ(f.where[0].second, Node::integer(3));
    EXPECT_EQ(f.where[1].column, Node::integer(1));
    EXPECT_EQ(f.where[1].first, Node::string_of("="));
    EXPECT_EQ(f.where[1].second, Node::string_of("Ber\"n"));
    ASSERT_TRUE(f.cols);
    // The name city is resolved to 1 and the index 0 is kept, in the order given.
    EXPECT_EQ(*f.cols, (std::vector<Node>{Node::integer(1), Node::integer(0)}));

    Fake g;
    // A where of 0 is accepted as having no predicates, while "x" and [1] are refused.
    ask(g, R"({"where": 0, "select": [true]})");
    EXPECT_TRUE(g.where.empty());
    EXPECT_EQ(*g.cols, std::vector<Node>{Node::boolean(true)});  // an index goes to the reader as given
    Fake h;
    ask(h, "{}");
    // With no select the scan gets no projection at all, rather than an empty one.
    EXPECT_FALSE(h.cols);
}

TEST(S3BridgeSelect, RefusalsAndTheirWords) {
    struct Case {
        const char* request;
        int status;
        const char* error;
    };
    // Some requests hold two faults. There the predicate or unknown-column error is reported, not
    // the bad limit, so where and select are checked before limit. A name holding a single quote
    // is quoted with double quotes.
    const Case cases[] = {
        {R"({"where": [1]})", 400, "where must be an object"},
        {R"({"where": "x"})", 400, "where must be an object"},
        {R"({"where": {"price": 5}})", 400, "bad predicate for 'price': [lo,hi] or ['=',v]"},
        {R"({"where": {"it's": [1]}})", 400, "bad predicate for \"it's\": [lo,hi] or ['=',v]"},
        {R"({"where": {"price": [1, 2, 3]}, "limit": "x"})", 400, "bad predicate for 'price': [lo,hi] or ['=',v]"},
        {R"({"where": {"nope": [1, 2]}})", 400, "'nope'"},
        {R"({"select": "id"})", 400, "select must be a list"},
        {R"({"select": 3})", 400, "select must be a list"},
        {R"({"select": ["id", "nope"], "limit": "x"})", 400, "'nope'"},
        {R"({"limit": "ten"})", 400, "limit must be an integer"},
        {R"({"limit": null})", 400, "limit must be an integer"},
        {R"({"limit": [1]})", 400, "limit must be an integer"},
        {R"({"limit": Infinity})", 400, "limit must be an integer"},
    };
    for (const Case& c : cases) {
        Fake f;
        sel::Answer a = ask(f, c.request);
        EXPECT_EQ(a.status, c.status) << c.request;
        EXPECT_EQ(a.error, c.error) << c.request;
        EXPECT_FALSE(f.scanned) << c.request;  // a refused request reads nothing
    }
    // A scan failure becomes 400 with "query error: <type>: <message>".
    Fake f;
    f.fails = true;
    sel::Answer a = ask(f, "{}");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error, "query error: ValueError: no such block");
    // With no source the answer is 409, even though the limit "x" would otherwise be refused.
    a = sel::answer(nullptr, parse_node("{\"limit\": \"x\"}"), 10, chars());
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.error, "object is not backed by a queryable QH-7 file");
    EXPECT_EQ(a.body, R"({"error": "object is not backed by a queryable QH-7 file"})");
}

TEST(S3BridgeSelect, AHeaderlessTablesSidecarNamesItsColumns) {
    using Names = std::optional<std::vector<Node>>;
    auto names = [](const char* schema) { return sel::sidecar_names(parse_node(schema)); };
    // Names come only when header is exactly false; a missing header, true, 0, or a schema that is
    // not an object all give none.
    for (const char* reader_names : {"null", "{}", "[1]", R"("header")", R"({"columns": [{"name": "a"}]})",
                                     R"({"header": true, "columns": [{"name": "a"}]})",
                                     R"({"header": 0, "columns": [{"name": "a"}]})"})
        EXPECT_EQ(names(reader_names), Names()) << reader_names;
    // Names are taken as they are: a string, a number, or a null that becomes an empty Node.
    EXPECT_EQ(names(R"({"header": false, "columns": [{"name": "id"}, {"name": 3, "type": "int"}, {"name": null}]})"),
              Names({Node::string_of("id"), Node::integer(3), Node()}));
    // An empty columns list gives an empty name list, not none.
    EXPECT_EQ(names(R"({"columns": [], "header": false})"), Names(std::vector<Node>{}));
    struct Bad {
        const char* schema;
        const char* error;
        bool key_error;
    };
    // Missing keys throw KeyError naming the key, and wrong shapes throw TypeError with the
    // messages given.
    const Bad bad[] = {
        {R"({"header": false})", "columns", true},
        {R"({"header": false, "columns": [{}]})", "name", true},
        {R"({"header": false, "columns": "ab"})", "string indices must be integers, not 'str'", false},
        {R"({"header": false, "columns": {"x": 1}})", "string indices must be integers, not 'str'", false},
        {R"({"header": false, "columns": 5})", "'int' object is not iterable", false},
        {R"({"header": false, "columns": null})", "'NoneType' object is not iterable", false},
        {R"({"header": false, "columns": [1]})", "'int' object is not subscriptable", false},
        {R"({"header": false, "columns": [[1]]})", "list indices must be integers or slices, not str", false},
    };
    for (const Bad& b : bad) {
        try {
            names(b.schema);
            ADD_FAILURE() << b.schema;
        } catch (const qh7::KeyError& e) {
            EXPECT_TRUE(b.key_error) << b.schema;
            EXPECT_EQ(e.message(), b.error);
        } catch (const qh7::TypeError& e) {
            EXPECT_FALSE(b.key_error) << b.schema;
            EXPECT_EQ(e.message(), b.error);
        }
    }
}

}  // namespace
