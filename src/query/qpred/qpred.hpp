// The predicate step every query door shares, in plain C++: the integer side of an exact number,
// a text equality's forms, the open and NaN sides of a decimal range, which columns hold
// numbers, and the one sentence of a text bound that is no number. The doors read their callers'
// values into these types (py/predicates.hpp for the interpreter's objects, the readers' plans).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"

namespace qh7::qpred {

// Integers of more digits than this are past every cell of an integer column (its cells fit the
// zone maps' 70 bits), and past what the interpreter turns text into an int for.
inline constexpr int64_t INT_DIGITS = 4000;

// Whether decimal digits (leading zeros allowed) write an integer past INT_DIGITS digits.
bool past_int_digits(std::string_view digits);

// The integer side of an exact number: its ceiling (`up`, a low side) or floor, so the side keeps
// exactly the integers it admits; an infinity past any integer a cell can hold. ValueError
// "cannot convert float NaN to integer" for NaN.
qcol::IntBound int_side(const qcol::Decimal& d, bool up);

// The integers a side of a range admits on an integer column, as the side's own integer bound:
// the ceiling of a low side, the floor of a high one, a strict side past a whole value (x > 2 is
// x >= 3, x > 2.5 too); an infinity far past every cell (more than INT_DIGITS digits before the
// point). `as_dec` gets the bound's exact value (an infinity there too), for comparing sides.
qcol::IntBound admitted_int_side(const qcol::Decimal& d, bool low, bool strict, qcol::Decimal& as_dec);
// Whether an exact decimal is a whole number, and its digits as an integer ("-" first when
// negative; "0" for zero).
bool integral(const qcol::Decimal& d);
std::string whole_digits(const qcol::Decimal& d);

// The open side of a decimal range: minus infinity low, plus infinity high.
qcol::Decimal open_side(bool low);

// The code points as UTF-8, a lone surrogate as its three bytes (the order of the bytes is the
// order of the code points); `exact` is false when a surrogate made it no UTF-8.
std::string code_points_utf8(const std::u32string& t, bool* exact = nullptr);

// An equality of column `col` with the text `t`: its UTF-8 (none for a lone surrogate) and
// Latin-1 (none past U+00FF) forms.
qcol::Pred text_equality(uint64_t col, const std::u32string& t);

// The range of NaN alone on column `col` (a NaN equality or a range from NaN).
qcol::Pred nan_range(uint64_t col);

// The text decimal.Decimal reads back as `d`: its digits and exponent ("NaN", "Infinity" and
// "-Infinity" for those), exponents past what decimal.Decimal holds written as its infinities
// (far above 1) or as the least value of its sign (far below).
std::string decimal_text(const qcol::Decimal& d);

// Whether a column is one of numbers, the one rule of every door (the way DuckDB's read_csv
// types a column): an int column (canonical integers only), or a column whose every cell but
// the empty (NULL) ones is a number in csv_number_form, as its traits say.
bool numeric_column(int coltype, const qcol::ColTraits* traits);

// The one sentence every door says of a text bound on a column of numbers that is no number:
// "column <label> holds numbers, and <value> is no number" (`value` as its repr writes it);
// is_number_mistake tells that sentence.
std::string number_mistake(std::string_view label, std::string_view value_repr);
bool is_number_mistake(std::string_view message);
// And of a range on a text column whose sides are not both texts.
std::string text_range_mistake(std::string_view label);

}  // namespace qh7::qpred
