// The store's SQL dialect: tokens, literals, the parser, the folding of conditions into
// inclusive ranges and the exact test of one cell. Texts are code-point strings; classifying a
// non-ASCII character (white space, decimal digit) is asked of the caller's CharClass, so the
// rules match the interpreter's Unicode database exactly.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/s3_bridge/s3_bridge_select.hpp"

namespace qh7::cloud::sql {

using Text = std::u32string;

// White space as str.isspace; decimal digit value (0-9) or -1 as unicodedata.decimal: the
// classes the select routes read a limit's text by.
using CharClass = qh7::s3::select::CharClass;

// An SqlError message: head, then the quoted form of `quoted` (None when absent) when
// `has_quoted`, then `tail`. The binding writes the quoted form.
struct SqlFailure {
    std::string head;
    bool has_quoted = false;
    std::optional<Text> quoted;
    std::string tail;
};

enum class Kind { NONE, STR, NUM, OP, PUNC, IDENT };
const char* kind_name(Kind k);
// The kind a name of kind_name names (NONE for another text).
Kind kind_named(std::string_view name);

struct Token {
    Kind kind = Kind::NONE;
    Text val;
};

// A literal: numbers keep their exact decimal value (never a binary64 one).
struct Literal {
    enum Type { TEXT, INT, DEC } type = TEXT;
    Text text;           // TEXT
    std::string digits;  // INT: optional "-" then ASCII digits (no leading-zero trimming);
                         // DEC: the number in ASCII ("-2.5e-3"), as a cell would write it
};

struct Condition {
    Text column;
    std::string op;
    Literal value;
};

struct Parsed {
    Text key;
    std::optional<std::vector<Text>> select;
    std::vector<Condition> conditions;
    std::optional<std::string> limit;  // decimal digits with optional "-"
};

std::vector<Token> tokenize(const Text& sql, const CharClass& cc);  // throws SqlFailure
Text unquote_ident(const Text& t);
Literal literal(const Token& t, const CharClass& cc);  // throws SqlFailure
Parsed parse(const Text& sql, const CharClass& cc);    // throws SqlFailure

// A bound of the folded map: absent, or a literal.
struct Bound {
    bool present = false;
    Literal v;
};
struct Range {
    uint64_t col = 0;
    bool eq = false;
    Bound lo, hi;  // eq: lo holds the value
};
// Folds conditions whose columns are already resolved (same order as `conds`).
std::vector<Range> fold(const std::vector<std::pair<uint64_t, const Condition*>>& conds);

// Numeric order of two numeric literals (-1, 0, 1; 2 when one is no number), exact.
int num_cmp(const Literal& a, const Literal& b);

// The ASCII form of a number written in any decimal digits and white space (float()'s syntax:
// sign, underscores, exponent, inf and nan words); false for a character outside it.
bool number_text(const Text& s, const CharClass& cc, std::string& out);
// The cell without CSV quotes (doubled quotes inside made single).
Text csv_cell(const Text& cell);
// The exact test of one cell as the reader gives it (quotes removed).
bool exact_ok(const Text& cell, const std::string& op, const Literal& val, const CharClass& cc);

}  // namespace qh7::cloud::sql
