// The store's SQL runner without the interpreter: queries over a fake reader (a table in
// memory whose scan gives every row, as a block plan may) in a real store with a fake pipeline.
// What is pinned: the exact test keeps only the rows a query asks for, the where map handed to
// the compiler, LIMIT and the row cap, the counters, each error's one line, and the refusal of a
// table with rows of another width, judged once per archive file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <tuple>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "servers/qh7_cloud/qh7_cloud.hpp"
#include "servers/qh7_cloud/qh7_cloud_query.hpp"
#include "servers/qh7_cloud/qh7_cloud_store.hpp"

namespace cl = qh7::cloud;
namespace cq = qh7::cloud::query;
namespace sq = qh7::cloud::sql;

namespace {

using Cell = std::optional<sq::Text>;

// T copies a byte string into a Text one element at a time, and A copies back the same way, so the
// tests keep to ASCII wherever they round-trip.
sq::Text T(const std::string& s) { return sq::Text(s.begin(), s.end()); }
std::string A(const sq::Text& t) { return std::string(t.begin(), t.end()); }

const sq::CharClass& ascii() {
    // Both tests answer no: no character counts as a space, and none has a digit value (-1).
    static const sq::CharClass cc{[](char32_t) { return false; }, [](char32_t) { return -1; }};
    return cc;
}

// The line a failure says (texts quoted as the interpreter quotes plain ASCII).
std::string line(const sq::SqlFailure& f) {
    std::string m = f.head;
    // With has_quoted, the quoted text goes between head and tail, or None if it is absent; head
    // "unknown column ", quoted "price" and tail "" give "unknown column 'price'".
    if (f.has_quoted) m += f.quoted ? "'" + A(*f.quoted) + "'" : "None";
    return m + f.tail;
}

// Each grid row is one table row cut down to the scan's projection; cells() gives one projected
// position for the asked row indices.
struct FakeScan : cq::Scan {
    std::vector<std::vector<Cell>> grid;
    size_t rows() override { return grid.size(); }
    // The early-LIMIT test reads this to see how far a scan went.
    size_t fetched = 0;  // cells handed out
    std::vector<Cell> cells(size_t pos, const std::vector<size_t>& rows) override {
        std::vector<Cell> out;
        for (size_t r : rows) out.push_back(grid.at(r).at(pos));
        fetched += rows.size();
        return out;
    }
    // Every scan reports 10 bytes read and 40 for any other stat, so four queries add up to 40 and
    // 160 in the counters.
    uint64_t stat(const char* name) override { return std::string(name) == "bytes_read" ? 10 : 40; }
    std::string stats_json() override { return R"({"bytes_read": 10, "total_block_bytes": 40})"; }
};

// A reader over an in-memory table that records each scan's where list and projection and counts
// count_rows calls, each answered with count_as.
struct FakeReader : cq::Reader {
    cq::Schema sch;
    std::vector<sq::Text> header;
    std::vector<std::vector<Cell>> table;
    std::vector<bool> numeric_cols;
    // damage makes schema, names, scan and the opener's check throw Damaged; scan_error makes only
    // scan throw ScanFailed.
    std::string scan_error, damage;  // what the scan (or, for damage, every call) throws
    std::vector<std::vector<cq::WhereColumn>> wheres;
    std::vector<std::vector<int64_t>> projections;
    int counted = 0;
    size_t count_as = 0;

    void check() {
        if (!damage.empty()) throw cq::Damaged(damage);
    }
    // The comma operator runs check() first, so a damaged reader throws before it gives anything
    // back.
    cq::Schema schema() override { return check(), sch; }
    std::optional<std::vector<sq::Text>> names() override { return check(), header; }
    std::optional<int64_t> resolve(const sq::Text& name) override {
        std::string n = A(name);
        // Only "c" followed by a digit resolves, to the index after it: "c0" is 0 and "c7" is 7,
        // while "cx" or a bare "c" resolves to nothing.
        if (n.size() > 1 && n[0] == 'c' && std::isdigit((unsigned char)n[1])) return std::stoll(n.substr(1));
        return std::nullopt;
    }
    bool numeric(int64_t col) override { return numeric_cols.at(size_t(col)); }
    std::unique_ptr<cq::Scan> scan(const std::vector<cq::WhereColumn>& where, const std::vector<int64_t>& cols) override {
        check();
        if (!scan_error.empty()) throw cq::ScanFailed(scan_error);
        wheres.push_back(where);
        projections.push_back(cols);
        auto s = std::make_unique<FakeScan>();
        for (auto& r : table) {
            std::vector<Cell> o;
            // A column past a row's width yields no cell, so c7 reads as null.
            for (auto c : cols) o.push_back(size_t(c) < r.size() ? r[size_t(c)] : std::nullopt);
            s->grid.push_back(o);
        }
        return s;
    }
    size_t count_rows() override { return ++counted, count_as; }
};

struct FakeReaders : cq::Readers {
    std::map<std::string, std::shared_ptr<FakeReader>> by_key;
    // keyb is set to the key even when no reader is found; an unknown key gives nullptr, and a
    // damaged reader throws here through check().
    std::shared_ptr<cq::Reader> open(const sq::Text& key, std::string& keyb) override {
        keyb = A(key);
        auto it = by_key.find(keyb);
        if (it == by_key.end()) return nullptr;
        it->second->check();
        return it->second;
    }
};

class CloudQuery : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qh7_cloud_query_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        cl::Pipeline p;
        p.encode = [](const std::string& in, const std::string& out) {
            qh7::io::write_atomic(out, qh7::io::read_file(in));
            return std::string("fake");
        };
        p.decode = [](const std::string& in, const std::string& out, bool) {
            qh7::io::write_atomic(out, qh7::io::read_file(in));
        };
        p.is_table = [](const std::string&) { return true; };
        // The fake pipeline's archive is the object's bytes unchanged, and is_table calls every
        // object a table.
        store_ = std::make_unique<cl::Store>(root_, p, uint64_t(1) << 30, 2, uint64_t(1) << 30, 0);
        // items.csv: name, qty (an int column), note (text that is no number)
        reader_ = std::make_shared<FakeReader>();
        // Three columns: name, qty and note.
        reader_->sch.kind = "qcolumnar";
        reader_->sch.columns = 3;
        reader_->sch.coltypes = std::vector<std::string>{"str", "int", "str"};
        reader_->header = {T("name"), T("qty"), T("note")};
        reader_->numeric_cols = {false, true, false};
        for (auto& [n, q, note] : std::vector<std::tuple<const char*, const char*, const char*>>{
                 {"apple", "3", "red"}, {"banana", "12", "long"}, {"cherry", "2", "red"}, {"date", "", "x"}})
            reader_->table.push_back({T(n), T(q), T(note)});
        readers_.by_key["items.csv"] = reader_;
    }
    void TearDown() override {
        // The store is destroyed while its root still exists; the tree goes after.
        store_.reset();
        cl::remove_tree(root_);
    }
    cq::Answer run(const std::string& sql, int64_t max_rows = 100000) {
        return cq::run_sql(*store_, readers_, T(sql), ascii(), max_rows);
    }
    // The answer's rows as texts ("-" for a cell that is no text).
    std::vector<std::vector<std::string>> rows_of(const cq::Answer& a) {
        // The cast holds because every scan here comes from FakeReader::scan.
        auto& s = static_cast<FakeScan&>(*a.scan);
        std::vector<std::vector<std::string>> out;
        for (size_t r : a.rows) {
            std::vector<std::string> o;
            // a.rows are grid row indices and a.cells are positions in the projection, in the
            // order the query asked for.
            for (size_t p : a.cells) o.push_back(s.grid[r][p] ? A(*s.grid[r][p]) : "-");
            out.push_back(o);
        }
        return out;
    }
    std::string failure(const std::string& sql) {
        try {
            run(sql);
        } catch (const sq::SqlFailure& f) {
            return line(f);
        }
        return "(answered)";
    }

    std::string root_;
    std::unique_ptr<cl::Store> store_;
    std::shared_ptr<FakeReader> reader_;
    FakeReaders readers_;
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(CloudQuery, TheExactTestKeepsOnlyTheRowsAsked) {
    struct Case {
        const char* sql;
        Rows rows;
    } cases[] = {
        {"SELECT name FROM items.csv WHERE qty > 2", {{"apple"}, {"banana"}}},
        {"SELECT name, qty FROM items.csv WHERE qty >= 3 AND qty < 12", {{"apple", "3"}}},
        // a text on a number column compares as the number it writes
        {"SELECT name FROM items.csv WHERE qty = '12'", {{"banana"}}},
        // a text range on a text column is the exact test's alone
        {"SELECT name FROM items.csv WHERE name >= 'c'", {{"cherry"}, {"date"}}},
        {"SELECT note, c0 FROM items.csv WHERE note = 'red'", {{"red", "apple"}, {"red", "cherry"}}},
        {"SELECT * FROM items.csv WHERE qty = 2", {{"cherry", "2", "red"}}},
        {"SELECT name FROM items.csv LIMIT 2", {{"apple"}, {"banana"}}},
        {"SELECT name FROM items.csv LIMIT -1", {}},
    };
    for (auto& c : cases) {
        cq::Answer a = run(c.sql);
        EXPECT_EQ(rows_of(a), c.rows) << c.sql;
        EXPECT_EQ(A(a.key), "items.csv") << c.sql;
    }
    cq::Answer star = run("SELECT * FROM items.csv");
    EXPECT_EQ(star.columns, (std::vector<sq::Text>{T("name"), T("qty"), T("note")}));
    EXPECT_EQ(rows_of(run("SELECT c2 FROM items.csv")).size(), 4u);
    EXPECT_EQ(run("SELECT c2 FROM items.csv").columns, std::vector<sq::Text>{T("note")});
    // A column past the table's width keeps the name it was asked by.
    EXPECT_EQ(run("SELECT c7 FROM items.csv WHERE qty = 99").columns, std::vector<sq::Text>{T("c7")});
}

TEST_F(CloudQuery, TheCompilerIsHandedTypedBoundsByColumn) {
    // name >= 'b' is a text range on a text column, so only name's equality reaches the compiler,
    // while qty keeps both its bounds, the int 2 and the text '9'.
    run("SELECT note FROM items.csv WHERE qty > 2 AND name >= 'b' AND name = 'apple' AND qty <= '9'");
    ASSERT_EQ(reader_->wheres.size(), 1u);
    const auto& w = reader_->wheres[0];
    ASSERT_EQ(w.size(), 2u);  // name's range stays out, its equality goes in
    EXPECT_EQ(w[0].col, 0);
    EXPECT_EQ(A(w[0].name), "name");
    EXPECT_EQ(w[0].type, 0);
    ASSERT_EQ(w[0].all.size(), 1u);
    EXPECT_EQ(w[0].all[0].first, "=");
    EXPECT_EQ(w[1].col, 1);
    EXPECT_EQ(w[1].type, 1);
    ASSERT_EQ(w[1].all.size(), 2u);
    EXPECT_EQ(w[1].all[0].first, ">");
    EXPECT_EQ(w[1].all[0].second.type, sq::Literal::INT);
    EXPECT_EQ(w[1].all[1].second.type, sq::Literal::TEXT);  // the compiler types the text itself
    // the scan reads the selected and tested columns once each, in column order
    EXPECT_EQ(reader_->projections[0], (std::vector<int64_t>{0, 1, 2}));
    run("SELECT name FROM items.csv");
    EXPECT_TRUE(reader_->wheres[1].empty());
}

TEST_F(CloudQuery, TheRowCapAndTheCounters) {
    // A row cap of 2 cuts the answer to 2 rows and wins over a larger LIMIT, even one too big for
    // 64 bits, while LIMIT 1 stays at 1.
    EXPECT_EQ(rows_of(run("SELECT name FROM items.csv", 2)).size(), 2u);
    EXPECT_EQ(rows_of(run("SELECT name FROM items.csv LIMIT 3", 2)).size(), 2u);
    EXPECT_EQ(rows_of(run("SELECT name FROM items.csv LIMIT 1", 2)).size(), 1u);
    EXPECT_EQ(rows_of(run("SELECT name FROM items.csv LIMIT 99999999999999999999999", 2)).size(), 2u);
    cl::Counters c = store_->counters();
    // Four queries gave 2 + 2 + 1 + 2 = 7 rows, with 4 × 10 bytes read and 4 × 40 block bytes.
    EXPECT_EQ(c[cl::SQL], 4u);
    EXPECT_EQ(c[cl::SQL_ROWS], 7u);
    EXPECT_EQ(c[cl::SQL_BYTES_READ], 40u);
    EXPECT_EQ(c[cl::SQL_BLOCK_BYTES], 160u);
}

TEST_F(CloudQuery, TheAnswersJsonListsTheColumnsAsAskedAndTheRowsShown) {
    // A fifth row with a non-ASCII name, no qty and a quote in its note shows JSON escaping and
    // null.
    reader_->table.push_back({sq::Text(U"\u00e9t\u00e9"), std::nullopt, T("a\"b")});
    // name >= 'b' keeps banana, cherry, date and the new row; c7 is null in every row.
    cq::Answer a = run("SELECT note, c7, name FROM items.csv WHERE name >= 'b'");
    EXPECT_EQ(cq::answer_json(a),
              R"({"columns": ["note", "c7", "name"], "rows": [["long", null, "banana"], ["red", null, "cherry"], )"
              R"(["x", null, "date"], ["a\"b", null, "\u00e9t\u00e9"]], "row_count": 4, "object": "items.csv", )"
              R"("stats": {"bytes_read": 10, "total_block_bytes": 40}})");
    cq::Answer none = run("SELECT name FROM items.csv LIMIT 0");
    EXPECT_EQ(cq::answer_json(none),
              R"({"columns": ["name"], "rows": [], "row_count": 0, "object": "items.csv", )"
              R"("stats": {"bytes_read": 10, "total_block_bytes": 40}})");
}

TEST_F(CloudQuery, ALimitMetEarlyTestsNoFurtherRows) {
    // The added rows carry qty i % 7, so the rows with i = 5, 12 and 19 are the first three
    // matches; none of the four fixture rows has qty 5.
    for (int i = 0; i < 20000; ++i) reader_->table.push_back({T("n" + std::to_string(i)), T(std::to_string(i % 7)), T("x")});
    cq::Answer a = run("SELECT name FROM items.csv WHERE qty = 5 LIMIT 3");
    EXPECT_EQ(rows_of(a), (Rows{{"n5"}, {"n12"}, {"n19"}}));
    // Fewer than 10000 cells fetched shows the scan stopped well short of the 20004 rows once the
    // limit was met.
    EXPECT_LT(static_cast<FakeScan&>(*a.scan).fetched, 10000u);
    // past the first stretch of rows, every match is found
    cq::Answer all = run("SELECT name FROM items.csv WHERE qty = 5");
    // 20000 = 7 × 2857 + 1; a remainder of 1 adds no i with i % 7 = 5, so 2857 rows match, the
    // last being i = 19997.
    EXPECT_EQ(rows_of(all).size(), 20000u / 7 + (20000 % 7 > 5 ? 1 : 0));
    EXPECT_EQ(rows_of(all).back(), std::vector<std::string>{"n19997"});
}

TEST_F(CloudQuery, EachFailureIsTheQuerysOneLine) {
    // Neither raw.bin nor nope.csv has a fake reader; the store holding raw.bin is what gives it
    // the "not queryable" line instead of "not found".
    store_->put("raw.bin", "not a table", "application/octet-stream");
    struct Case {
        const char* sql;
        const char* line;
    } cases[] = {
        {"SELECT * FROM nope.csv", "object 'nope.csv' not found"},
        {"SELECT * FROM raw.bin", "object 'raw.bin' is not queryable (it holds no table)"},
        {"SELECT price FROM items.csv", "unknown column 'price'"},
        {"SELECT name FROM items.csv WHERE colour = 'red'", "unknown column 'colour'"},
    };
    for (auto& c : cases) EXPECT_EQ(failure(c.sql), c.line) << c.sql;
    EXPECT_EQ(store_->counters()[cl::SQL], 0u);  // a refused query counts nothing
    reader_->scan_error = "cannot compare";
    // A scan error gets the "query error: " prefix.
    EXPECT_EQ(failure("SELECT name FROM items.csv"), "query error: cannot compare");
    reader_->scan_error.clear();
    reader_->damage = "damaged archive: block 3 fails its check";
    // A damaged reader's message passes unchanged.
    EXPECT_EQ(failure("SELECT name FROM items.csv"), "damaged archive: block 3 fails its check");
}

TEST_F(CloudQuery, ATableWithRowsOfAnotherWidthIsRefusedJudgedOncePerFile) {
    // four records under the names; one of them is a line of two cells, which no scan gives
    store_->put("items.csv", "name,qty,note\napple,3,red\nbanana,12\ncherry,2,red\n\"date\n\",,x\n", "text/csv");
    reader_->sch.rows = 5;
    reader_->sch.structured = 4;
    // The counted 3 falls short of the 4 records, so the table is refused.
    reader_->count_as = 3;
    const std::string refused =
        "object 'items.csv' holds rows with another number of cells than its 3 columns; a query would leave them out";
    EXPECT_EQ(failure("SELECT name FROM items.csv"), refused);
    EXPECT_EQ(failure("SELECT name FROM items.csv WHERE qty = 3"), refused);
    // The second query is refused without counting again, because the judgement is kept for the
    // same file.
    EXPECT_EQ(reader_->counted, 1);
    // a new file is judged again: every record a row now
    store_->put("items.csv", "name,qty,note\napple,3,red\nbanana,12,x\ncherry,2,red\n\"date\n\",,x\n", "text/csv");
    reader_->count_as = 4;
    EXPECT_EQ(rows_of(run("SELECT name FROM items.csv WHERE qty = 3")), (Rows{{"apple"}}));
    EXPECT_EQ(reader_->counted, 2);
    // a table whose every line is a row is never counted
    reader_->sch.rows = 4;
    run("SELECT name FROM items.csv");
    EXPECT_EQ(reader_->counted, 2);
}

TEST(CloudSqlKinds, EachNameReadsBackAsItsKind) {
    for (sq::Kind k : {sq::Kind::STR, sq::Kind::NUM, sq::Kind::OP, sq::Kind::PUNC, sq::Kind::IDENT})
        EXPECT_EQ(sq::kind_named(sq::kind_name(k)), k) << sq::kind_name(k);
    // Any other text gives NONE, including an empty one, another casing, or a name with a trailing
    // space.
    for (const char* other : {"", "Str", "number", "ident "}) EXPECT_EQ(sq::kind_named(other), sq::Kind::NONE) << other;
}

}  // namespace
