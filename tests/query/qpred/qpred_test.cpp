// The predicate step every door shares: integer sides keep exactly the integers a bound admits,
// a text equality has the forms a cell can match, and the sentences are the doors' own.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "query/qpred/qpred.hpp"

namespace {
namespace qc = qh7::qcol;
namespace qp = qh7::qpred;

// A parse failure is recorded without ending the test, and whatever d then holds is returned.
qc::Decimal dec(const std::string& t) {
    qc::Decimal d;
    EXPECT_TRUE(qc::parse_decimal(t, d)) << t;
    return d;
}

// Zero can be stored with an empty digit string, so it is rendered as "0"; an infinite bound
// prints as signed inf.
std::string side(const qc::IntBound& b) {
    if (b.inf) return b.inf < 0 ? "-inf" : "inf";
    if (b.v.digits.empty()) return "0";
    return (b.v.neg ? "-" : "") + b.v.digits;
}

// With true, int_side returns the ceiling (the least integer that is at least the value); with
// false, it returns the floor. So -2.5 gives -2 and -3, and -0.5 gives 0 and -1, never "-0". A
// magnitude such as 1e5000 becomes infinity on both sides.
TEST(QPred, IntegerSidesKeepTheIntegersABoundAdmits) {
    struct Case {
        const char* value;
        const char* ceiling;
        const char* floor;
    } cases[] = {
        {"5", "5", "5"},         {"2.5", "3", "2"},     {"-2.5", "-2", "-3"}, {"-0.5", "0", "-1"},
        {"0.5", "1", "0"},       {"9.99", "10", "9"},   {"-9.5", "-9", "-10"}, {"1e3", "1000", "1000"},
        {"0", "0", "0"},         {"inf", "inf", "inf"}, {"-inf", "-inf", "-inf"},
        {"1e5000", "inf", "inf"}, {"-1e5000", "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(side(qp::int_side(dec(c.value), true)), c.ceiling) << c.value;
        EXPECT_EQ(side(qp::int_side(dec(c.value), false)), c.floor) << c.value;
    }
    // NaN has no integer side, so it throws ValueError.
    EXPECT_THROW(qp::int_side(dec("nan"), true), qh7::ValueError);
    // The limit is 4000 significant digits: 4000 nines pass and 4001 do not. Leading zeros are not
    // counted, so "000" followed by 4000 nines still passes, and "0000" has none.
    EXPECT_FALSE(qp::past_int_digits(std::string(4000, '9')));
    EXPECT_FALSE(qp::past_int_digits("000" + std::string(4000, '9')));  // leading zeros are no digits
    EXPECT_TRUE(qp::past_int_digits(std::string(4001, '9')));
    EXPECT_FALSE(qp::past_int_digits("0000"));
}

// text_equality fills text with the UTF-8 bytes and text_l1 with the Latin-1 bytes, and text_ok
// and l1_ok say whether each form exists. U+20AC has no Latin-1 byte, so its l1 form is empty and
// flagged off.
TEST(QPred, TextEqualityForms) {
    struct Case {
        std::u32string text;
        bool utf8, latin1;
        std::string bytes, l1;
    } cases[] = {
        {U"abc", true, true, "abc", "abc"},
        {U"caf\u00e9", true, true, "caf\xc3\xa9", "caf\xe9"},
        {U"\u20ac", true, false, "\xe2\x82\xac", ""},
        {std::u32string(1, char32_t(0xDC80)), false, false, "", ""},  // a lone surrogate has no UTF-8
        {U"", true, true, "", ""},
    };
    for (const auto& c : cases) {
        qc::Pred p = qp::text_equality(7, c.text);
        EXPECT_EQ(p.col, 7u);
        EXPECT_EQ(p.kind, qc::Pred::EQ_TEXT);
        EXPECT_EQ(p.text_ok, c.utf8);
        EXPECT_EQ(p.l1_ok, c.latin1);
        EXPECT_EQ(p.text, c.bytes);
        EXPECT_EQ(p.text_l1, c.l1);
    }
    // code_points_utf8 still encodes a surrogate (U+D800 becomes ED A0 80) but clears *exact when
    // it does; a four-byte emoji leaves exact true.
    bool exact = true;
    EXPECT_EQ(qp::code_points_utf8(U"a\U0001F600", &exact), "a\xf0\x9f\x98\x80");
    EXPECT_TRUE(exact);
    EXPECT_EQ(qp::code_points_utf8(std::u32string(1, char32_t(0xD800)), &exact), "\xed\xa0\x80");
    EXPECT_FALSE(exact);
}

TEST(QPred, DecimalTextReadsBack) {
    // The coefficient is written with its trailing zeros moved into the exponent, so -250 becomes
    // -25E1 and zero becomes 0E0.
    EXPECT_EQ(qp::decimal_text(dec("0.1")), "1E-1");
    EXPECT_EQ(qp::decimal_text(dec("-250")), "-25E1");
    EXPECT_EQ(qp::decimal_text(dec("0")), "0E0");
    EXPECT_EQ(qp::decimal_text(dec("nan")), "NaN");
    EXPECT_EQ(qp::decimal_text(dec("-inf")), "-Infinity");
    EXPECT_EQ(qp::decimal_text(dec("1e200000000000000000")), "Infinity");
    EXPECT_EQ(qp::decimal_text(dec("-1e-200000000000000000")), "-1E-100000000000000000");
    // open_side(true) is the unbounded low side, -Infinity; false gives +Infinity.
    qc::Decimal lo = qp::open_side(true), hi = qp::open_side(false);
    EXPECT_EQ(qp::decimal_text(lo), "-Infinity");
    EXPECT_EQ(qp::decimal_text(hi), "Infinity");
}

TEST(QPred, NanRangeAdmitsNaNAlone) {
    // nan_range gives a float-range predicate that admits_nan accepts.
    qc::Pred p = qp::nan_range(3);
    EXPECT_EQ(p.col, 3u);
    EXPECT_EQ(p.kind, qc::Pred::FRANGE);
    EXPECT_TRUE(qc::admits_nan(p));
}

TEST(QPred, ColumnsOfNumbersAndTheSentences) {
    qc::ColTraits nums, words, empty;
    nums.add(false, "1.5");
    nums.add(true, "");
    words.add(false, "1");
    words.add(false, "x");
    // An integer-typed column counts as numeric even without traits. A text column counts only
    // when its traits are given, hold at least one entry and have no entry such as "x".
    EXPECT_TRUE(qp::numeric_column(qc::T_INT, nullptr));
    EXPECT_TRUE(qp::numeric_column(qc::T_TEXT, &nums));
    EXPECT_FALSE(qp::numeric_column(qc::T_TEXT, &words));
    EXPECT_FALSE(qp::numeric_column(qc::T_TEXT, &empty));  // no cell at all: no numbers
    EXPECT_FALSE(qp::numeric_column(qc::T_TEXT, nullptr));

    // is_number_mistake recognizes the full sentence that number_mistake builds; both rejected
    // strings lack part of it.
    const std::string m = qp::number_mistake("'price'", "'cheap'");
    EXPECT_EQ(m, "column 'price' holds numbers, and 'cheap' is no number");
    EXPECT_TRUE(qp::is_number_mistake(m));
    EXPECT_FALSE(qp::is_number_mistake("column 'x' holds text"));
    EXPECT_FALSE(qp::is_number_mistake("column  is no number"));
    EXPECT_EQ(qp::text_range_mistake("'name'"), "column 'name' holds text: a range on it takes two texts");
}

}  // namespace

namespace {

// With low true, the result is the least admitted integer at or above the value (strictly above
// when strict); with low false, it is the greatest at or below. So "2" strict-low gives 3, while
// "2.5" gives 3 with or without strict because 2.5 is not an integer.
TEST(QPred, AdmittedIntegerSidesOfARange) {
    struct Case {
        const char* value;
        bool low, strict;
        const char* want;
    } cases[] = {
        {"2", true, false, "2"},     {"2", true, true, "3"},      {"2", false, true, "1"},
        {"2.5", true, false, "3"},   {"2.5", true, true, "3"},    {"2.5", false, false, "2"},
        {"-2.5", true, false, "-2"}, {"-2.5", false, false, "-3"}, {"-0.5", false, false, "-1"},
        {"-0.5", true, false, "0"},  {"0", true, true, "1"},      {"0", false, true, "-1"},
        {"-1", true, true, "0"},     {"-10", false, true, "-11"}, {"-10", true, true, "-9"},
        {"99.5", true, false, "100"}, {"-99.5", false, false, "-100"}, {"100", false, true, "99"},
        {"1e5000", true, false, "inf"}, {"-1e5000", false, false, "-inf"},
    };
    for (const auto& c : cases) {
        qc::Decimal as_dec;
        // as_dec receives the same integer as a Decimal, or a Decimal of kind INF when the bound
        // is infinite.
        qc::IntBound b = qp::admitted_int_side(dec(c.value), c.low, c.strict, as_dec);
        EXPECT_EQ(side(b), c.want) << c.value << " low=" << c.low << " strict=" << c.strict;
        if (!b.inf) EXPECT_EQ(qc::cmp_decimal(as_dec, dec(c.want)), 0) << c.value;
        else EXPECT_EQ(as_dec.kind, qc::Decimal::INF);
    }
    EXPECT_TRUE(qp::integral(dec("1e3")));
    EXPECT_FALSE(qp::integral(dec("0.5")));
    // whole_digits expands the exponent into plain digits with the sign kept: -12e2 gives "-1200".
    EXPECT_EQ(qp::whole_digits(dec("-12e2")), "-1200");
    EXPECT_EQ(qp::whole_digits(dec("0")), "0");
}

}  // namespace
