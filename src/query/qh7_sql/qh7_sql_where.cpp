#include "qh7_sql_where.hpp"

#include "common/errors.hpp"
#include "query/qpred/qpred.hpp"

namespace qh7::sql {

bool exact_number(const std::u32string& text, const std::function<int(char32_t)>& decimal, qcol::Decimal& out) {
    if (text.empty()) return false;
    std::string ascii;
    ascii.reserve(text.size());
    for (char32_t c : text) {
        if (c < 128) {
            ascii.push_back(char(c));
            continue;
        }
        int d = decimal(c);
        if (d < 0) return false;
        ascii.push_back(char('0' + d));
    }
    return qcol::parse_decimal(ascii, out) && out.kind == qcol::Decimal::FINITE;
}

namespace qc = qh7::qcol;

namespace {

// A value of a condition: an exact number, or a text (of a text side or a text equality).
struct Value {
    bool text = false;
    qc::Decimal num;
    std::u32string str;
};
// The order of two values of one kind: -1, 0 or 1.
int cmp_values(const Value& a, const Value& b) {
    if (a.text) return a.str < b.str ? -1 : (a.str == b.str ? 0 : 1);
    const bool an = a.num.kind == qc::Decimal::NAN_, bn = b.num.kind == qc::Decimal::NAN_;
    if (an || bn) return an == bn ? 0 : (an ? 1 : -1);  // NaN above every number
    return qc::cmp_decimal(a.num, b.num);
}

// One side of a range: its value (to find the tighter of two sides), what the reader is given
// for it, and whether it leaves the value itself out.
struct RangeSide {
    bool set = false;
    Value v;
    Given given;
    bool strict = false;
};

Given int_given(const qc::Decimal& d) {
    Given g;
    g.kind = Given::INT;
    g.digits = qh7::qpred::whole_digits(d);
    return g;
}
Given exact_given(size_t lit, const qc::Decimal& d) {
    Given g;
    g.kind = Given::EXACT;
    g.lit = lit;
    g.dec = d;
    return g;
}

// How the bounds of one column are compared, by the rule every door keeps (the reader's
// `_numeric`): on a column of numbers every literal is a number, exact (integers on an integer
// column of a table); on a text column a quoted literal is a text, compared as one, and a number
// compares the cells that read as numbers by value.
struct ColumnRule {
    size_t col;
    const WhereColumn& column;
    const std::vector<WhereLit>& lits;
    const WhereColumns& ask;
    int type;    // 0 text, 1 int, 2 dec
    bool whole;  // every cell a range or an equality tests is an integer

    const WhereLit& lit(size_t k) const {
        if (k >= lits.size()) throw qh7::IndexError("literal out of range");
        return lits[k];
    }
    [[noreturn]] void not_number(const WhereLit& l) const {
        const std::string name = ask.label ? ask.label(col) : column.repr;
        throw qh7::ValueError(qh7::qpred::number_mistake(name, l.repr));
    }
    // The number a literal stands for on this column: a quoted one by the grammar of the cells
    // on a column of numbers (so '007' and '+5' are none, 'nan' is NaN), an unquoted one by the
    // grammar of SQL numbers (the word nan is NaN on a column of numbers). False: none.
    bool number(const WhereLit& l, qc::Decimal& d) const {
        if (type != 0 && l.str) {
            if (!l.cell_number) return false;
            d = *l.cell_number;
            return true;
        }
        if (type != 0 && l.nan_word) {
            d = qc::Decimal{};
            d.kind = qc::Decimal::NAN_;
            return true;
        }
        if (!l.sql_number) return false;
        d = *l.sql_number;
        return true;
    }
    // A side of a range: `strict` for > and <, exact on every column type.
    RangeSide bound(size_t k, bool strict, bool low) const {
        const WhereLit& l = lit(k);
        RangeSide s;
        s.set = true;
        if (type == 0 && l.str) {
            s.v.text = true;
            s.v.str = l.text;
            s.given.kind = Given::TEXT;
            s.given.lit = k;
            s.strict = strict;
            return s;
        }
        qc::Decimal d;
        if (!number(l, d)) not_number(l);
        if (d.kind == qc::Decimal::NAN_) {
            // NaN sorts above every number: no integer is at or past it (an empty low side), and
            // every one is below it (an open high side); on other columns the readers order it
            s.v.num = d;
            if (whole) {
                s.given.kind = Given::INF;
                s.given.sign = 1;
            } else {
                s.given.kind = Given::DECIMAL;
                s.given.dec = d;
            }
            s.strict = !whole && strict;
            return s;
        }
        if (whole) {
            const qc::IntBound b = qh7::qpred::admitted_int_side(d, low, strict, s.v.num);
            if (b.inf) {
                s.given.kind = Given::INF;
                s.given.sign = b.inf < 0 ? -1 : 1;
            } else {
                s.given.kind = Given::INT;
                s.given.digits = (b.v.neg ? "-" : "") + b.v.digits;
            }
            return s;
        }
        // the exact decimal; a strict side leaves out the value itself
        s.v.num = d;
        s.given = exact_given(k, d);
        s.strict = strict;
        return s;
    }
    // The value an equality compares: a number on a column of numbers and for a number on a
    // text column; else the text.
    Value eq_value(size_t k) const {
        const WhereLit& l = lit(k);
        Value v;
        if ((type == 0 && l.str) || !number(l, v.num)) {
            if (type != 0) not_number(l);
            v.text = true;
            v.str = l.text;
        }
        return v;
    }
};

GivenSide side_of(const RangeSide& s) {
    GivenSide g;
    if (!s.set) return g;
    g.open = false;
    g.strict = s.strict;
    g.v = s.given;
    return g;
}

WhereSpec compile_column(const ColumnRule& rule) {
    RangeSide lo, hi;  // not set: open
    bool texts = false, numbers = false;  // the kinds of range sides met
    auto tighten = [&](RangeSide v, bool low) {
        (v.v.text ? texts : numbers) = true;
        if (texts && numbers)
            throw qh7::ValueError("column " + rule.column.repr +
                                  " holds text: a range on it takes texts or numbers, not both");
        RangeSide& side = low ? lo : hi;
        int c = side.set ? cmp_values(side.v, v.v) : 0;
        if (!side.set || (low ? c < 0 : c > 0) || (c == 0 && v.strict)) side = std::move(v);
    };
    bool have_eq = false, ok = true;
    Value ev;
    size_t ev_lit = 0;
    for (const WhereCond& c : rule.column.conds) {
        const std::string& op = c.op;
        if (op == "BETWEEN") {
            tighten(rule.bound(c.a, false, true), true);
            if (!c.b) throw qh7::IndexError("tuple index out of range");
            tighten(rule.bound(*c.b, false, false), false);
        } else if (op == "=") {
            Value v = rule.eq_value(c.a);
            if (!have_eq) ev = v, ev_lit = c.a, have_eq = true;
            else ok = ok && v.text == ev.text && cmp_values(ev, v) == 0;
        } else {
            const bool low = op == ">=" || op == ">";
            tighten(rule.bound(c.a, op == ">" || op == "<", low), low);
        }
    }
    const bool ints = rule.type == 1;
    WhereSpec out;
    out.empty = texts ? WhereSpec::TEXTS : ints ? WhereSpec::INTS : WhereSpec::FLOATS;  // no text lies between
    if (!have_eq) {
        bool none = false;
        if (lo.set && hi.set) {
            int c = cmp_values(hi.v, lo.v);
            none = c < 0 || (c == 0 && (lo.strict || hi.strict));
        }
        if (none) {
            out.kind = WhereSpec::EMPTY;
        } else {
            out.kind = WhereSpec::RANGE;
            out.lo = side_of(lo);
            out.hi = side_of(hi);
        }
        return out;
    }
    const bool eq_num = !ev.text;
    if (ok && (lo.set || hi.set)) {
        ok = eq_num != texts;
        if (ok && lo.set) {
            int c = cmp_values(lo.v, ev);
            ok = lo.strict ? c < 0 : c <= 0;
        }
        if (ok && hi.set) {
            int c = cmp_values(ev, hi.v);
            ok = hi.strict ? c < 0 : c <= 0;
        }
    }
    const int64_t top = ev.num.exp + int64_t(ev.num.digits.size());
    out.kind = WhereSpec::EQ;
    if (!ok) {
        out.kind = WhereSpec::EMPTY;
    } else if (!eq_num) {
        out.value.kind = Given::TEXT;
        out.value.lit = ev_lit;
    } else if (ev.num.kind == qc::Decimal::NAN_ && ints) {
        out.kind = WhereSpec::EMPTY;  // no integer is NaN
    } else if (ev.num.kind == qc::Decimal::FINITE && ints && qh7::qpred::integral(ev.num)) {
        // an integer past every cell of an integer column is in none
        if (!ev.num.digits.empty() && top > qh7::qpred::INT_DIGITS) out.kind = WhereSpec::EMPTY;
        else out.value = int_given(ev.num);
    } else if (rule.whole) {
        out.kind = WhereSpec::EMPTY;  // a table's integer column holds the value only when it is whole
    } else {
        out.value = exact_given(ev_lit, ev.num);
        if (!ints && rule.type != 2) out.kind = WhereSpec::POINT;
    }
    return out;
}

}  // namespace

std::vector<WhereSpec> compile_where(const std::vector<WhereColumn>& columns, const std::vector<WhereLit>& lits,
                                     const WhereColumns& ask, bool qcolumnar) {
    std::vector<WhereSpec> out;
    out.reserve(columns.size());
    for (size_t k = 0; k < columns.size(); ++k) {
        const int type = ask.type ? ask.type(k) : 0;
        ColumnRule rule{k, columns[k], lits, ask, type, type == 1 && qcolumnar};
        out.push_back(compile_column(rule));
    }
    return out;
}

}  // namespace qh7::sql
