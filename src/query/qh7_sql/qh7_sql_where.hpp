// The where map of a compiled query: each column's conditions typed by its column and folded into
// the one side pair (or equality) the readers take, by the rule every SQL door keeps (the local
// and vault `sql` and the object store's compile here). The literals come read by the caller,
// which knows their text's grammar (a digit of another script, the interpreter's white space);
// what the readers are given is described here and made into the interpreter's values there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "codecs/exact_qcolumnar/qcol_core.hpp"

namespace qh7::sql {

// A literal of a condition: a quoted text or a number's text, with the readings of its text.
struct WhereLit {
    bool str = false;             // a quoted text
    std::u32string text;          // its text (less its quotes), compared as a text by code point
    std::string repr;             // the text as a message shows it
    std::optional<qcol::Decimal> cell_number;  // a number by the grammar of the cells (a quoted one)
    std::optional<qcol::Decimal> sql_number;   // a finite number by the grammar of SQL numbers
    bool nan_word = false;        // "nan" in any case, an optional sign, white space around
};

// A number literal's exact value by the interpreter's number syntax, over the code points of its
// text with the white space around it stripped: a sign, decimal digits (a digit of another
// script stands for its value, `decimal(c)`, -1 for a code point that is no digit) with single
// underscores between them, a point, an exponent of any size. Its digits and a power of ten, so
// no literal makes work in proportion to its value (1e999999999 is one digit and an exponent).
// The words inf and nan name no literal number. False for any other text.
bool exact_number(const std::u32string& text, const std::function<int(char32_t)>& decimal, qcol::Decimal& out);

// One condition as written: ("BETWEEN", a, b) or (op, a); an op other than =, >=, >, < and
// BETWEEN is a high side that keeps its value (as <=).
struct WhereCond {
    std::string op;
    size_t a = 0;
    std::optional<size_t> b;  // BETWEEN's high side
};

// A column of the query: its conditions, with literals by their index in the query's list.
struct WhereColumn {
    std::string repr;  // the column as written, as a message shows it
    std::vector<WhereCond> conds;
};

// What the readers are given for a side or an equality's value.
struct Given {
    enum Kind {
        INT,      // the integer `digits` ("-" first when negative)
        INF,      // a float infinity of `sign`
        EXACT,    // literal `lit` as decimal.Decimal reads its text, else `dec`'s digits and exponent
        DECIMAL,  // `dec` as a decimal.Decimal
        TEXT,     // literal `lit`'s text
    } kind = INT;
    std::string digits;
    int sign = 1;
    size_t lit = 0;
    qcol::Decimal dec;
};
// One side of a range: open, or its value (strict: (">", v) low, ("<", v) high).
struct GivenSide {
    bool open = true;
    bool strict = false;
    Given v;
};
// A column's entry of the map: a range (lo, hi); an empty one (1, 0), (1.0, 0.0) or ("b", "a");
// ("=", v); or the point (v, v) of a decimal on a text column.
struct WhereSpec {
    enum Kind { RANGE, EMPTY, EQ, POINT } kind = RANGE;
    enum Empty { INTS, FLOATS, TEXTS } empty = INTS;
    GivenSide lo, hi;
    Given value;  // EQ, POINT
};

// The caller's side of the compile: each column's comparing type (0 text, 1 int, 2 dec; asked
// once per column, in order, before its conditions are read) and, for a mistake's message, the
// column's label (its name's quoted form); a column has its `repr` where `label` is empty.
struct WhereColumns {
    std::function<int(size_t column)> type;
    std::function<std::string(size_t column)> label;
};

// The map's entries, column by column. `qcolumnar`: the archive is a table, whose integer column
// holds whole numbers only. ValueError for a literal that is no number on a column of numbers
// ("column 'price' holds numbers, and 'abc' is no number") and for a range of texts and numbers
// on one column.
std::vector<WhereSpec> compile_where(const std::vector<WhereColumn>& columns, const std::vector<WhereLit>& lits,
                                     const WhereColumns& ask, bool qcolumnar);

}  // namespace qh7::sql
