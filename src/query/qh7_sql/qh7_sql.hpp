// SQL subset over queryable archives: the tokens and the grammar of a query, the fixed texts of
// the command line and the number forms of its statistics line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh7::sql {

// The token pattern (Unicode \s, \w, \d), as the interpreter's re reads it.
extern const char* const TOKEN_PATTERN;

// A query's mistake at a place in its text: "parse error near '...'" (the caller words it).
struct ParseAt {
    int64_t pos;
};

// The classes of non-ASCII characters the pattern's \s, \d and \w take, as the interpreter's
// Unicode database has them: str.isspace, str.isdecimal, and str.isalnum or "_".
struct CharClass {
    std::function<bool(char32_t)> space, digit, word;
};
// Where a token stands in its query (in characters): where its match began (blanks before it
// included), and its text.
struct Span {
    int64_t start = 0, from = 0, end = 0;
};
// The tokens of a query (code points) as TOKEN_PATTERN matches them one after another from its
// start, a single-quoted text going on past a doubled quote ('I''m here') as in SQL; blanks end
// it. ParseAt (the start of the match) where nothing matches before the end.
std::vector<Span> tokenize(const std::u32string& query, const CharClass& cc);
// The 18 lines of the usage text, each with its line end.
std::string usage_text();
// Decimal digits (an optional leading "-") with "," between groups of three.
std::string grouped(std::string_view digits);

// The rows the command prints of an answer, and the line after them when there are more:
// "... (N rows total; showing 50)" (empty when all were shown).
inline constexpr size_t ROW_LIMIT = 50;
std::string more_rows_line(uint64_t nrows);
// The command's statistics line on standard error: "# matched M | groups G/T | read R/S B (Qx
// less I/O)" and the note of lines in no row. Q is S / max(R, 1) rounded half to even.
std::string stats_line(std::string_view matched, std::string_view groups_scanned, std::string_view total_groups,
                       uint64_t read, uint64_t size, uint64_t lines_outside);

// One token of a query as the grammar reads it. Its text stays with the caller: the compiled
// query names tokens by their position.
struct Token {
    std::string text;    // as written, when that is ASCII (else empty: no operator nor keyword)
    std::string upper;   // its upper case by the interpreter's rule, when that is ASCII (else empty)
    char32_t first = 0;  // its first character (0 for an empty token)
    bool word_first = false;  // that character is "_", "-", a letter or a decimal digit
    size_t length = 0;   // in characters
    int64_t start = 0;   // where its match began (blanks before it included)
    std::string repr;        // as a message shows it: 'price'
    std::string upper_repr;  // its upper case so
};

// A literal: a quoted text ("str": the token less its quotes, '' as ' in a single-quoted one) or
// a number's text ("num": the token as written).
struct Lit {
    size_t token;
    bool str = false;
};
// One condition as written: ("BETWEEN", lo, hi) or (op, v), op in upper case.
struct Seen {
    std::string op;
    Lit a;
    std::optional<Lit> b;
};
// A column's record: its keys in the order they were first set ("lo", "hi", "eq" take literals,
// "lo_excl", "hi_excl" flags), and "all" last when its conditions do not fit the keys (more
// than one bound on a side, an equality beside anything): every one of them, in order.
struct Record {
    struct Key {
        std::string name;
        Lit lit{0, false};
        bool flag = false;  // for the *_excl keys
    };
    std::vector<Key> keys;
    std::vector<Seen> seen;
    bool keep_all = false;
    void set(const std::string& name, Lit l, bool flag = false);
};
struct Compiled {
    std::optional<std::vector<size_t>> projection;  // the column tokens, none for *
    std::vector<std::pair<size_t, Record>> conds;   // by column token (its first), in order
};
// Compiles `SELECT * | col[, col...] [WHERE cond [AND cond]*]`: throws ParseAt, or ValueError
// with the grammar's message ("query must start with SELECT", "BETWEEN expects AND",
// "expected an operator after 'x'", "unsupported operator 'LIKE'"...). `query_length` is the
// query's length in characters (the place of a mistake at its end).
Compiled compile(const std::vector<Token>& tokens, int64_t query_length);

}  // namespace qh7::sql
