// A reader's scan plan: the conditions a caller gave become the core's predicates (integer sides
// rounded inward, texts compared as texts on a text column, NaN above every number) and the
// reader's own text comparisons; a JSON-lines scan reports what it read of the archive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/qh7reader/qh7reader_plan.hpp"

namespace rd = qh7::reader;
namespace qc = qh7::qcol;
using qh7::u128;

namespace {

std::u32string u32(const std::string& ascii) { return std::u32string(ascii.begin(), ascii.end()); }

qc::Decimal dec(const char* t) {
    qc::Decimal d;
    EXPECT_TRUE(qc::parse_decimal(t, d)) << t;
    return d;
}

std::string side(const qc::IntBound& b) {
    if (b.inf) return b.inf < 0 ? "-inf" : "+inf";
    return (b.v.neg ? "-" : "") + b.v.digits;
}

rd::Bound number(const char* text) {  // a number the caller passed as a number, not as a text
    rd::Bound b = rd::bound_of_text(u32(text));
    b.given_as_text = false;
    return b;
}

rd::Cond range(uint64_t col, rd::Bound lo, rd::Bound hi) {
    rd::Cond c;
    c.col = col, c.lo = lo, c.hi = hi;
    return c;
}

rd::Cond equal(uint64_t col, rd::Bound v) {
    rd::Cond c;
    c.col = col, c.eq = true, c.val = v;
    return c;
}

}  // namespace

TEST(ReaderPlan, IntegerSidesKeepExactlyTheIntegersTheyAdmit) {
    struct Case {
        const char* value;
        const char* ceiling;
        const char* floor;
    } cases[] = {
        {"2.5", "3", "2"},     {"-2.5", "-2", "-3"}, {"0.5", "1", "0"},     {"-0.5", "0", "-1"},
        {"9.99", "10", "9"},   {"-99.5", "-99", "-100"}, {"120", "120", "120"}, {"1.2e3", "1200", "1200"},
        {"0", "0", "0"},       {"1e5000", "+inf", "+inf"}, {"-inf", "-inf", "-inf"}, {"0.001", "1", "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(side(rd::int_side(dec(c.value), true)), c.ceiling) << c.value;
        EXPECT_EQ(side(rd::int_side(dec(c.value), false)), c.floor) << c.value;
    }
    EXPECT_THROW(rd::int_side(dec("nan"), true), qh7::ValueError);
}

TEST(ReaderPlan, TextsReadAsCellsAre) {
    struct Case {
        std::u32string text;
        rd::Bound::Kind kind;
        const char* num;  // INT: the integer
    } cases[] = {
        {u32("007"), rd::Bound::INT, "7"},   {u32("-0"), rd::Bound::INT, "0"}, {u32(" 1_000 "), rd::Bound::INT, "1000"},
        {u32("-12"), rd::Bound::INT, "-12"}, {u32("1.5"), rd::Bound::FLT, ""},  {u32("nan"), rd::Bound::FLT, ""},
        {u32("abc"), rd::Bound::TXT, ""},    {U"\u00e9", rd::Bound::TXT, ""},   {U"1\u0100", rd::Bound::TXT, ""},
        {U"", rd::Bound::OPEN, ""},
    };
    for (const Case& c : cases) {
        rd::Bound b = rd::bound_of_text(c.text);
        EXPECT_EQ(b.kind, c.kind) << rd::code_points_utf8(c.text);
        EXPECT_TRUE(b.given_as_text);
        EXPECT_EQ(b.text, c.text);
        if (c.kind == rd::Bound::INT) {
            EXPECT_EQ((b.num.neg ? "-" : "") + b.num.digits, c.num);
        }
    }
}

TEST(ReaderPlan, CodePointsAsUtf8) {
    bool exact = false;
    EXPECT_EQ(rd::code_points_utf8(U"a\u00e9\u20ac\U0001F600", &exact), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_TRUE(exact);
    EXPECT_EQ(rd::code_points_utf8(std::u32string(1, char32_t(0xD800)), &exact), "\xed\xa0\x80");
    EXPECT_FALSE(exact);  // a lone surrogate: no UTF-8, its three bytes keep the order
}

TEST(ReaderPlan, ConditionsBecomeTheCoresPredicates) {
    const std::vector<int> types = {qc::T_INT, qc::T_TEXT, qc::T_DEC};
    struct Case {
        const char* label;
        rd::Cond cond;
        qc::Pred::Kind kind;
        const char* lo;  // RANGE: the integer sides; TEXT_RANGE / EQ_TEXT: the texts
        const char* hi;
        size_t text_conds;
    } cases[] = {
        {"int equality", equal(0, number("7")), qc::Pred::RANGE, "7", "7", 0},
        {"int range of fractions", range(0, number("1.5"), number("4.5")), qc::Pred::RANGE, "2", "4", 0},
        {"int range open above", range(0, number("-3"), rd::Bound{}), qc::Pred::RANGE, "-3", "+inf", 0},
        {"numeric texts on a text column", range(1, rd::bound_of_text(u32("10")), rd::bound_of_text(u32("9"))),
         qc::Pred::TEXT_RANGE, "10", "9", 0},
        {"a text equality", equal(1, rd::bound_of_text(u32("x"))), qc::Pred::EQ_TEXT, "x", "", 0},
        {"an equality with nothing", equal(1, rd::Bound{}), qc::Pred::EQ_TEXT, "", "", 0},
        {"a text side and a number side", range(1, rd::bound_of_text(u32("a")), number("5")), qc::Pred::FRANGE, "",
         "", 1},
        {"decimal range", range(2, number("0.1"), number("0.3")), qc::Pred::FRANGE, "", "", 0},
        {"from NaN only NaN", range(2, number("nan"), number("1")), qc::Pred::FRANGE, "", "", 0},
        {"past the columns is text", equal(9, rd::bound_of_text(u32("5"))), qc::Pred::EQ_TEXT, "5", "", 0},
    };
    for (const Case& c : cases) {
        std::vector<qc::Pred> preds;
        std::vector<rd::TextCond> conds;
        rd::plan_qcolumnar(types, {c.cond}, preds, conds);
        ASSERT_EQ(preds.size(), 1u) << c.label;
        const qc::Pred& p = preds[0];
        EXPECT_EQ(p.col, c.cond.col) << c.label;
        EXPECT_EQ(p.kind, c.kind) << c.label;
        EXPECT_EQ(conds.size(), c.text_conds) << c.label;
        if (c.kind == qc::Pred::RANGE) {
            EXPECT_EQ(side(p.lo), c.lo) << c.label;
            EXPECT_EQ(side(p.hi), c.hi) << c.label;
        } else if (c.kind == qc::Pred::TEXT_RANGE) {
            EXPECT_EQ(p.tlo, c.lo) << c.label;
            EXPECT_EQ(p.thi, c.hi) << c.label;
        } else if (c.kind == qc::Pred::EQ_TEXT) {
            EXPECT_EQ(p.text, c.lo) << c.label;
            EXPECT_TRUE(p.text_ok && p.l1_ok) << c.label;
        }
    }
}

TEST(ReaderPlan, NumbersAndTextsAtTheEdges) {
    std::vector<qc::Pred> preds;
    std::vector<rd::TextCond> conds;
    // NaN as the high side leaves it open; a text low side is the reader's own comparison
    rd::plan_qcolumnar({qc::T_DEC}, {range(0, rd::bound_of_text(u32("b")), number("nan"))}, preds, conds);
    ASSERT_EQ(preds.size(), 1u);
    EXPECT_EQ(preds[0].dhi.kind, qc::Decimal::INF);
    ASSERT_EQ(conds.size(), 1u);
    EXPECT_EQ(conds[0].op, rd::TextCond::GE);
    EXPECT_EQ(conds[0].text, u32("b"));
    // a text of both sides that are no numbers is the core's text range with no comparison of ours
    preds.clear(), conds.clear();
    rd::plan_qcolumnar({qc::T_INT}, {range(0, rd::Bound{}, rd::bound_of_text(u32("zz")))}, preds, conds);
    ASSERT_EQ(preds.size(), 1u);
    EXPECT_EQ(preds[0].kind, qc::Pred::TEXT_RANGE);
    EXPECT_FALSE(preds[0].has_tlo);
    EXPECT_TRUE(conds.empty());
    // equality with a lone surrogate: no UTF-8 form and no Latin-1 one, so it matches no cell
    preds.clear();
    rd::Bound sur = rd::bound_of_text(std::u32string(1, char32_t(0xDC80)));
    rd::plan_qcolumnar({qc::T_TEXT}, {equal(0, sur)}, preds, conds);
    EXPECT_FALSE(preds[0].text_ok);
    EXPECT_FALSE(preds[0].l1_ok);
    // Latin-1 equality keeps the byte form for cells that are not UTF-8
    preds.clear();
    rd::plan_qcolumnar({qc::T_TEXT}, {equal(0, rd::bound_of_text(U"\u00e9"))}, preds, conds);
    EXPECT_EQ(preds[0].text, "\xc3\xa9");
    EXPECT_EQ(preds[0].text_l1, "\xe9");
}

TEST(ReaderPlan, ALaterConditionOnAColumnReplacesTheEarlier) {
    std::vector<rd::Cond> cs;
    rd::add_condition(cs, equal(1, number("1")));
    rd::add_condition(cs, equal(2, number("2")));
    rd::add_condition(cs, range(1, number("5"), rd::Bound{}));
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].col, 1u);
    EXPECT_FALSE(cs[0].eq);
    EXPECT_EQ(cs[1].col, 2u);
}

TEST(ReaderPlan, WhatAJsonLinesScanRead) {
    struct Case {
        bool qjson2, lines_read;
        uint64_t read_in, total_in;
        uint64_t read, total;
    } cases[] = {
        {false, false, 40, 0, 40, 110},   // the blocks fetched, of line streams (10) and blocks (100)
        {false, true, 40, 0, 50, 110},    // the verbatim lines took part: their streams as well
        {true, false, 7, 300, 310, 310},  // a multi-template archive reads every stream when it opens
    };
    for (const Case& c : cases) {
        qh7::u128 read = c.read_in, total = c.total_in;
        rd::qjson_bytes(c.qjson2, 10, 100, c.lines_read, read, total);
        EXPECT_EQ(uint64_t(read), c.read);
        EXPECT_EQ(uint64_t(total), c.total);
    }
}

TEST(ReaderPlan, ColumnReferencesByIndexNameAndPosition) {
    const std::vector<std::u32string> names = {U"id", U"c1", U"7", U"caf\u00e9", U"\"q\""};
    int asked = 0;
    const rd::Names given = [&]() -> const std::vector<std::u32string>& {
        ++asked;
        return names;
    };
    struct Case {
        std::u32string ref;
        long want;  // -1: no column
        bool reads_names;
    } cases[] = {
        {U"0", 0, false},      {U"004", 4, false},  {U"-0", 0, false},   {U"-1", -1, false}, {U"--0", -1, false},
        {U"5", -1, false},     {U"99999999999999999999999", -1, false},   {U"id", 0, true},  {U"\"id\"", 0, true},
        {U"c1", 1, true},      {U"C3", 3, true},    {U"c5", -1, true},    {U"c", -1, true},  {U"caf\u00e9", 3, true},
        {U"\"q\"", 4, true}, {U"nope", -1, true}, {U"c-1", -1, true},   {U"\u0661", -1, true},  // no ASCII digit
    };
    for (const Case& c : cases) {
        asked = 0;
        auto got = rd::resolve_text(c.ref, given, 5);
        EXPECT_EQ(got ? long(*got) : -1, c.want) << rd::code_points_utf8(c.ref);
        EXPECT_EQ(asked > 0, c.reads_names) << rd::code_points_utf8(c.ref);  // digits read no block
    }
}

namespace {

// A qcolumnar head's counts come out under the schema's keys, in its order, at any size.
TEST(ReaderPlan, SchemaCountsOfAHead) {
    qh7::qcol::Meta m;
    m.nlines = 7;
    m.n_struct = 6;
    m.ncols = 3;
    m.nrg = 2;
    m.rg = (u128(1) << 100) + 5;
    auto got = rd::schema_counts(m);
    const std::vector<std::pair<std::string, u128>> want = {
        {"rows", 7}, {"structured", 6}, {"columns", 3}, {"row_groups", 2}, {"row_group", (u128(1) << 100) + 5}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].first, want[k].first);
        EXPECT_TRUE(got[k].second == want[k].second) << want[k].first;
        EXPECT_EQ(std::string(rd::SCHEMA_FIELDS[k].key), want[k].first);
    }
    EXPECT_STREQ(rd::type_word(qh7::qcol::T_INT), "int");
    EXPECT_STREQ(rd::type_word(qh7::qcol::T_DEC), "dec");
    EXPECT_STREQ(rd::type_word(qh7::qcol::T_TEXT), "text");
}

}  // namespace

namespace {

// Which columns hold numbers: an int column of a table without a cell read; a decimal or text
// column, and any JSON field, as the column's traits say, a column past them holding none.
TEST(ReaderPlan, WhichColumnsHoldNumbers) {
    namespace qc = qh7::qcol;
    qc::ColTraits numbers, words, empty;
    numbers.any = true;
    words.any = true;
    words.numbers = false;  // a cell such as "007": no number to DuckDB's reading
    const std::vector<qc::ColTraits> traits = {numbers, words, empty};
    struct Case {
        int type;
        bool json;
        uint64_t col;
        bool numeric, asked;
    } cases[] = {
        {qc::T_INT, false, 1, true, false},  // the stored type tells
        {qc::T_INT, true, 1, false, true},   // a JSON field's values tell, whatever the blocks hold
        {qc::T_INT, true, 0, true, true},
        {qc::T_DEC, false, 0, true, true},
        {qc::T_DEC, false, 1, false, true},
        {qc::T_TEXT, false, 0, true, true},
        {qc::T_TEXT, false, 2, false, true},  // no cell at all
        {qc::T_TEXT, false, 9, false, true},  // past the traits
    };
    for (const Case& c : cases) {
        bool asked = false;
        const bool got = rd::numeric_of(c.type, c.json, c.col, [&]() -> const std::vector<qc::ColTraits>& {
            asked = true;
            return traits;
        });
        EXPECT_EQ(got, c.numeric) << c.type << " " << c.json << " " << c.col;
        EXPECT_EQ(asked, c.asked) << c.type << " " << c.json << " " << c.col;
    }
}

}  // namespace
