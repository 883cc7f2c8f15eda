// The where map without the interpreter: each column's conditions typed by the column and folded
// into one range, an equality or an empty answer, and the mistakes of literals that are no numbers.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "query/qh7_sql/qh7_sql_where.hpp"
#include "query/qpred/qpred.hpp"

namespace sql = qh7::sql;
namespace qc = qh7::qcol;

namespace {

std::u32string u32(const std::string& s) { return std::u32string(s.begin(), s.end()); }

// An ASCII literal as the binding reads one: 'x' is a quoted text, anything else a number's text.
sql::WhereLit lit_of(const std::string& w) {
    sql::WhereLit l;
    l.str = w.size() >= 2 && w.front() == '\'' && w.back() == '\'';
    const std::string text = l.str ? w.substr(1, w.size() - 2) : w;
    l.text = u32(text);
    l.repr = "'" + text + "'";
    qc::Decimal d;
    if (l.str && qc::csv_number_form(text) && qc::parse_decimal(text, d)) l.cell_number = d;
    if (qc::parse_decimal(text, d) && d.kind == qc::Decimal::FINITE) l.sql_number = d;
    std::string low;
    for (char c : text) low += char(std::tolower((unsigned char)c));
    if (!low.empty() && (low[0] == '+' || low[0] == '-')) low.erase(0, 1);
    l.nan_word = low == "nan";
    return l;
}

struct Query {
    std::vector<sql::WhereColumn> columns;
    std::vector<sql::WhereLit> lits;
};

// "price > 2.5; price BETWEEN 1 2; id = 'x'": conditions joined by ';', a column's in order.
Query query_of(const std::string& q) {
    Query out;
    std::stringstream all(q);
    std::string one;
    while (std::getline(all, one, ';')) {
        std::stringstream words(one);
        std::string col, op, a, b;
        words >> col >> op >> a >> b;
        size_t k = 0;
        while (k < out.columns.size() && out.columns[k].repr != "'" + col + "'") ++k;
        if (k == out.columns.size()) out.columns.push_back({"'" + col + "'", {}});
        sql::WhereCond c;
        c.op = op;
        out.lits.push_back(lit_of(a));
        c.a = out.lits.size() - 1;
        if (!b.empty()) {
            out.lits.push_back(lit_of(b));
            c.b = out.lits.size() - 1;
        }
        out.columns[k].conds.push_back(c);
    }
    return out;
}

std::string given(const sql::Given& g, const Query& q) {
    switch (g.kind) {
    case sql::Given::INT: return g.digits;
    case sql::Given::INF: return g.sign < 0 ? "-inf" : "inf";
    case sql::Given::EXACT: {
        std::string t(q.lits[g.lit].text.begin(), q.lits[g.lit].text.end());
        return "D" + t;
    }
    case sql::Given::DECIMAL: return "D" + qh7::qpred::decimal_text(g.dec);
    case sql::Given::TEXT: break;
    }
    return "'" + std::string(q.lits[g.lit].text.begin(), q.lits[g.lit].text.end()) + "'";
}
std::string side(const sql::GivenSide& s, bool low, const Query& q) {
    if (s.open) return "None";
    return (s.strict ? (low ? ">" : "<") : "") + given(s.v, q);
}
// A map's entry as the interpreter would show it, shortly: (3,None) (>D2.5,<D9) =5 (1,0).
std::string shown(const sql::WhereSpec& s, const Query& q) {
    switch (s.kind) {
    case sql::WhereSpec::EMPTY:
        return s.empty == sql::WhereSpec::INTS ? "(1,0)" : s.empty == sql::WhereSpec::FLOATS ? "(1.0,0.0)" : "('b','a')";
    case sql::WhereSpec::RANGE: return "(" + side(s.lo, true, q) + "," + side(s.hi, false, q) + ")";
    case sql::WhereSpec::EQ: return "=" + given(s.value, q);
    case sql::WhereSpec::POINT: break;
    }
    return "(" + given(s.value, q) + "," + given(s.value, q) + ")";
}

// Columns by name: id an integer column, price a decimal one, anything else text.
int type_of(const std::string& repr) { return repr == "'id'" ? 1 : repr == "'price'" ? 2 : 0; }

std::string compiled(const std::string& q, bool qcolumnar = true) {
    Query query = query_of(q);
    sql::WhereColumns ask;
    ask.type = [&](size_t k) { return type_of(query.columns[k].repr); };
    std::vector<sql::WhereSpec> specs = sql::compile_where(query.columns, query.lits, ask, qcolumnar);
    std::string out;
    for (size_t k = 0; k < specs.size(); ++k) out += (k ? " " : "") + shown(specs[k], query);
    return out;
}

TEST(Qh7SqlWhere, ConditionsFoldIntoOneEntryPerColumn) {
    struct Case {
        const char* q;
        const char* want;
    };
    const Case cases[] = {
        // a table's integer column keeps exactly the integers a side admits
        {"id < 10", "(None,9)"},
        {"id > 10", "(11,None)"},
        {"id BETWEEN 3 4", "(3,4)"},
        {"id > 2.5", "(3,None)"},
        {"id <= 2.5", "(None,2)"},
        {"id >= 5; id >= 3", "(5,None)"},
        {"id < 5; id <= 3; id > 1", "(2,3)"},
        {"id > 1; id BETWEEN 5 10", "(5,10)"},
        {"id >= 1e5000", "(inf,None)"},
        {"id > nan", "(inf,None)"},
        {"id < 'nan'", "(None,inf)"},
        // equalities: one value, or none when they disagree with each other or with a side
        {"id = 5; id > 3", "=5"},
        {"id = 5; id = 5", "=5"},
        {"id = 5; id = 6", "(1,0)"},
        {"id > 3; id = 5; id < 5", "(1,0)"},
        {"id = 2.5", "(1,0)"},
        {"id = nan", "(1,0)"},
        {"id = 1e5000", "(1,0)"},
        {"id = '7'", "=7"},
        // decimals are exact; a strict side leaves its value out and the tighter side wins
        {"price > 2.5", "(>D2.5,None)"},
        {"price < 2.5", "(None,<D2.5)"},
        {"price >= 2.5; price > 2.5", "(>D2.5,None)"},
        {"price > 1; price > 2.5; price < 9", "(>D2.5,<D9)"},
        {"price > 2.5; price < 2.5", "(1.0,0.0)"},
        {"price = 2.5; price > 2.5", "(1.0,0.0)"},
        {"price = 2.5", "=D2.5"},
        {"price >= nan", "(DNaN,None)"},
        // text columns: a quoted literal is a text, a number compares by value
        {"name = bob", "='bob'"},
        {"name = 'bob'", "='bob'"},
        {"name > 'b'; name < 'a'", "('b','a')"},
        {"name BETWEEN 'a' 'c'", "('a','c')"},
        {"name = 2.5", "(D2.5,D2.5)"},
        {"name = 'x'; name > 3", "(1.0,0.0)"},
        // columns keep their order and their own rules
        {"name = x; id > 1", "='x' (2,None)"},
    };
    for (const Case& c : cases) EXPECT_EQ(compiled(c.q), c.want) << c.q;
}

TEST(Qh7SqlWhere, AnIntegerColumnOutsideATableTakesExactValues) {
    EXPECT_EQ(compiled("id > 2.5", false), "(>D2.5,None)");
    EXPECT_EQ(compiled("id = 2.5", false), "=D2.5");
    EXPECT_EQ(compiled("id = 4", false), "=4");
}

TEST(Qh7SqlWhere, MistakesNameTheColumn) {
    struct Case {
        const char* q;
        bool labelled;
        const char* words;
    };
    const Case cases[] = {
        {"id > 'abc'", false, "column 'id' holds numbers, and 'abc' is no number"},
        {"price > abc", true, "column \"PRICE\" holds numbers, and 'abc' is no number"},
        {"id = '007'", false, "column 'id' holds numbers, and '007' is no number"},
        {"name > 'a'; name < 5", false, "column 'name' holds text: a range on it takes texts or numbers, not both"},
    };
    for (const Case& c : cases) {
        Query q = query_of(c.q);
        sql::WhereColumns ask;
        ask.type = [&](size_t k) { return type_of(q.columns[k].repr); };
        if (c.labelled) ask.label = [](size_t) { return std::string("\"PRICE\""); };
        try {
            sql::compile_where(q.columns, q.lits, ask, true);
            ADD_FAILURE() << "compiled: " << c.q;
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(e.message(), c.words) << c.q;
        }
    }
}

TEST(Qh7SqlWhere, EachColumnIsTypedOnceInOrderBeforeItsConditions) {
    Query q = query_of("b > 1; a = 'x'; b < 3");
    std::vector<std::string> asked;
    sql::WhereColumns ask;
    ask.type = [&](size_t k) {
        asked.push_back(q.columns[k].repr);
        if (k == 1) throw qh7::KeyError("'a'");  // the caller's own error goes through
        return 1;
    };
    EXPECT_THROW(sql::compile_where(q.columns, q.lits, ask, true), qh7::KeyError);
    EXPECT_EQ(asked, (std::vector<std::string>{"'b'", "'a'"}));
}

}  // namespace

namespace {

// A number literal read by the interpreter's number syntax: digits of any script by the table
// given, finite numbers only, and a number's size costs nothing.
TEST(Qh7SqlWhere, NumberLiteralsAreReadExactly) {
    auto arabic = [](char32_t c) { return c >= 0x660 && c <= 0x669 ? int(c - 0x660) : -1; };
    struct Case {
        std::u32string text;
        bool number;
        int cmp_to_decimal_of = 0;  // compared with `of` when a number
        const char* of = "0";
    };
    const std::vector<Case> cases = {
        {U"12", true, 0, "12"},
        {U"-1_000.5", true, 0, "-1000.5"},
        {U"\u0663\u0660", true, 0, "30"},
        {U"1e999999999", true, 1, "1e300"},
        {U"-.5e-3", true, 0, "-0.0005"},
        {U"1__0", false},
        {U"inf", false},
        {U"-NaN", false},
        {U"", false},
        {U"12x", false},
        {U"\u00b2", false},  // a superscript is no decimal digit
    };
    for (const Case& c : cases) {
        qh7::qcol::Decimal d;
        ASSERT_EQ(qh7::sql::exact_number(c.text, arabic, d), c.number) << c.of;
        if (!c.number) continue;
        qh7::qcol::Decimal want;
        ASSERT_TRUE(qh7::qcol::parse_decimal(c.of, want));
        EXPECT_EQ(qh7::qcol::cmp_decimal(d, want), c.cmp_to_decimal_of) << c.of;
    }
    qh7::qcol::Decimal big;
    ASSERT_TRUE(qh7::sql::exact_number(U"1e999999999", arabic, big));
    EXPECT_EQ(big.digits, "1");
    EXPECT_EQ(big.exp, 999999999);
}

}  // namespace
