/*
 * Turns a query's literal bounds into the forms column predicates compare with: integer sides
 * rounded to exactly the integers they admit, text equalities in UTF-8 and Latin-1 forms, NaN and
 * open decimal sides, decimal text for decimal.Decimal, and the fixed sentences of bound mistakes.
 * All integer rounding works on decimal digit strings, so no bound can overflow a machine integer.
 */
#include "qpred.hpp"
#include "common/errors.hpp"
#include "common/utf8.hpp"

namespace qh7::qpred {
namespace qc = qh7::qcol;

// Zeros before the first significant digit don't count ("000123" has 3 digits); an all-zero or
// empty string is never past the limit.
bool past_int_digits(std::string_view digits) {
    size_t lead = digits.find_first_not_of('0');
    return lead != std::string_view::npos && int64_t(digits.size() - lead) > INT_DIGITS;
}

qc::IntBound int_side(const qc::Decimal& d, bool up) {
    if (d.kind == qc::Decimal::NAN_) throw ValueError("cannot convert float NaN to integer");
    qc::IntBound ib;
    // `top` counts the digits before the point: digits "25" with exp -1 (2.5) give 1, with exp 2
    // (2500) give 4.
    const int64_t top = d.exp + int64_t(d.digits.size());
    if (d.kind == qc::Decimal::INF || top > INT_DIGITS) {
        ib.inf = d.neg ? -1 : 1;
        return ib;
    }
    if (d.digits.empty()) return ib;  // zero
    std::string whole;
    bool frac;
    if (d.exp >= 0) {
        whole = d.digits + std::string(size_t(d.exp), '0');
        frac = false;
    } else {
        whole = top > 0 ? d.digits.substr(0, size_t(top)) : "0";
        frac = true;  // the digits hold no trailing zero, so a fraction is left
    }
    // Worked: 2.5 keeps "2", and as a ceiling carries to "3"; -2.5 stays -2 as a ceiling and
    // becomes -3 as a floor; 9.5 up carries "9" to "10", and 0.5 up turns "0" into "1".
    if (frac && up != d.neg) {  // the magnitude rounds away from zero: a ceiling above 0, a floor below
        size_t i = whole.size();
        while (i > 0 && whole[i - 1] == '9') whole[--i] = '0';
        if (i == 0) whole.insert(whole.begin(), '1');
        else ++whole[i - 1];
    }
    ib.v.digits = whole;
    ib.v.neg = d.neg && whole != "0";
    return ib;
}

bool integral(const qc::Decimal& d) { return d.digits.empty() || d.exp >= 0; }

std::string whole_digits(const qc::Decimal& d) {
    // Zero has no digits; otherwise exp zeros follow the digits, so digits "12" with exp 2 give
    // "1200".
    if (d.digits.empty()) return "0";
    return (d.neg ? "-" : "") + d.digits + std::string(size_t(d.exp), '0');
}

namespace {
// |v| + 1 and |v| - 1 (|v| > 0) of decimal digits.
std::string plus_one(std::string v) {
    size_t i = v.size();
    while (i > 0 && v[i - 1] == '9') v[--i] = '0';
    if (i == 0) v.insert(v.begin(), '1');
    else ++v[i - 1];
    return v;
}
std::string minus_one(std::string v) {
    size_t i = v.size();
    while (i > 0 && v[i - 1] == '0') v[--i] = '9';
    // Borrows through trailing zeros, then strips leading zeros: "100" becomes "099", then "99".
    --v[i - 1];
    size_t lead = v.find_first_not_of('0');
    return lead == std::string::npos ? "0" : v.substr(lead);
}
}  // namespace

qc::IntBound admitted_int_side(const qc::Decimal& d, bool low, bool strict, qc::Decimal& as_dec) {
    qc::IntBound ib;
    const int64_t top = d.exp + int64_t(d.digits.size());
    // With more than INT_DIGITS digits before the point, the side lies beyond every integer cell,
    // so both it and `as_dec` become infinities of its sign.
    if (!d.digits.empty() && top > INT_DIGITS) {
        as_dec = qc::Decimal{qc::Decimal::INF, d.neg, {}, 0};
        ib.inf = d.neg ? -1 : 1;
        return ib;
    }
    bool neg;
    std::string mag;  // the whole part toward zero
    int step = 0;     // what is added to it
    if (integral(d)) {
        neg = d.neg && !d.digits.empty();
        mag = d.digits.empty() ? "0" : d.digits + std::string(size_t(d.exp), '0');
        if (strict) step = low ? 1 : -1;
    } else {
        mag = top > 0 ? d.digits.substr(0, size_t(top)) : "0";
        neg = d.neg && top > 0;
        // the magnitude rounds away from zero for a ceiling above 0 and a floor below it
        if (low != d.neg) step = d.neg ? -1 : 1;
    }
    // The step moves the signed value: from zero it reaches ±1 (x < -0.5 gives -1); it grows the
    // magnitude when step and sign agree (x > 7 strict gives 8) and shrinks it otherwise (x > -3
    // strict gives -2, x > -1 strict gives an unsigned 0).
    if (step) {
        if (mag == "0") {
            mag = "1";
            neg = step < 0;
        } else if ((step > 0) != neg) {
            mag = plus_one(mag);
        } else {
            mag = minus_one(mag);
            if (mag == "0") neg = false;
        }
    }
    ib.v.neg = neg;
    ib.v.digits = mag;
    as_dec = qc::decimal_of_int(neg, mag);
    return ib;
}

qc::Decimal open_side(bool low) {
    qc::Decimal d;
    d.kind = qc::Decimal::INF;
    d.neg = low;
    return d;
}

std::string code_points_utf8(const std::u32string& t, bool* exact) {
    std::string out;
    out.reserve(t.size());
    bool ok = true;
    for (char32_t c : t) {
        if (c >= 0xD800 && c <= 0xDFFF) ok = false;
        utf8::put(out, c);
    }
    if (exact) *exact = ok;
    return out;
}

qc::Pred text_equality(uint64_t col, const std::u32string& t) {
    qc::Pred p;
    p.col = col;
    p.kind = qc::Pred::EQ_TEXT;
    bool exact = true;
    p.text = code_points_utf8(t, &exact);
    // An empty `text` can mean either the empty string or a surrogate; `text_ok` tells them apart,
    // as `l1_ok` does for `text_l1`.
    if (!exact) p.text.clear();
    p.text_ok = exact;
    p.l1_ok = true;
    p.text_l1.clear();
    for (char32_t c : t) {
        if (c > 0xFF) {
            p.l1_ok = false;
            break;
        }
        p.text_l1.push_back(char(uint8_t(c)));
    }
    if (!p.l1_ok) p.text_l1.clear();
    return p;
}

qc::Pred nan_range(uint64_t col) {
    qc::Pred p;
    p.col = col;
    qc::Decimal nan;
    nan.kind = qc::Decimal::NAN_;
    qc::set_frange(p, nan, nan);
    return p;
}

namespace {
// Exponents past this are past what decimal.Decimal holds; a value that far from 1 compares with
// every cell (a text of far fewer digits) as an infinity, or as the least value of its sign.
constexpr int64_t FAR_EXP = int64_t(100000000000000000);
}  // namespace

std::string decimal_text(const qc::Decimal& d) {
    if (d.kind == qc::Decimal::NAN_) return "NaN";
    if (d.kind == qc::Decimal::INF) return d.neg ? "-Infinity" : "Infinity";
    // Worked: digits "25" with exp -1 give "25E-1", and zero gives "0E" plus its exponent; an
    // exponent above FAR_EXP reads back as an infinity, and one below -FAR_EXP as
    // 1E-100000000000000000 with the value's sign.
    if (!d.digits.empty() && d.exp > FAR_EXP) return d.neg ? "-Infinity" : "Infinity";
    if (!d.digits.empty() && d.exp < -FAR_EXP) return std::string(d.neg ? "-" : "") + "1E-" + std::to_string(FAR_EXP);
    return (d.neg ? "-" : "") + (d.digits.empty() ? std::string("0") : d.digits) + "E" + std::to_string(d.exp);
}

bool numeric_column(int coltype, const qc::ColTraits* traits) {
    if (coltype == qc::T_INT) return true;  // canonical integers only: numbers in every reading
    return traits && traits->any && traits->numbers;
}

namespace {
constexpr std::string_view NM_HEAD = "column ", NM_MID = " holds numbers, and ", NM_TAIL = " is no number";
}

std::string number_mistake(std::string_view label, std::string_view value_repr) {
    return std::string(NM_HEAD) + std::string(label) + std::string(NM_MID) + std::string(value_repr) +
           std::string(NM_TAIL);
}

bool is_number_mistake(std::string_view m) {
    // Matches on the fixed head, the fixed tail and the middle phrase found anywhere, so any label
    // and value repr are accepted.
    return m.size() > NM_HEAD.size() + NM_TAIL.size() && m.substr(0, NM_HEAD.size()) == NM_HEAD &&
           m.substr(m.size() - NM_TAIL.size()) == NM_TAIL && m.find(NM_MID) != std::string_view::npos;
}

std::string text_range_mistake(std::string_view label) {
    return "column " + std::string(label) + " holds text: a range on it takes two texts";
}

}  // namespace qh7::qpred
