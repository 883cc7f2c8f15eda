// The SQL subset's grammar without the interpreter: projections, each column's record of bounds
// (and every condition where the record's keys cannot hold them), and the mistakes with the
// place they are met.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "query/qh7_sql/qh7_sql.hpp"

namespace sql = qh7::sql;

namespace {

// ASCII tokens of a query split at spaces (each starting where its word does).
std::vector<sql::Token> tokens(const std::string& q) {
    // Splits on spaces only, so "a,b" stays one token and everything in it is treated as ASCII.
    std::vector<sql::Token> out;
    size_t i = 0;
    while (i < q.size()) {
        // start is taken before the spaces are skipped, so it is where the previous token ended.
        // In "SELECT a b", 'b' sits at 9 but gets start 8, which the parse positions below expect.
        size_t from = i;
        while (i < q.size() && q[i] == ' ') ++i;
        // Trailing spaces give no token.
        if (i == q.size()) break;
        size_t end = q.find(' ', i);
        if (end == std::string::npos) end = q.size();
        sql::Token t;
        t.text = q.substr(i, end - i);
        for (char c : t.text) t.upper += char(std::toupper((unsigned char)c));
        // first is the first byte widened to a code point. word_first holds for a letter, digit,
        // '_' or '-'.
        t.first = char32_t((unsigned char)t.text[0]);
        t.word_first = std::isalnum((unsigned char)t.text[0]) || t.text[0] == '_' || t.text[0] == '-';
        t.length = t.text.size();
        t.start = int64_t(from);
        t.repr = "'" + t.text + "'";
        t.upper_repr = "'" + t.upper + "'";
        out.push_back(t);
        i = end;
    }
    return out;
}

// The compiled query in a short form: "proj=a,b | col{lo=5 lo_excl=1 ...}".
std::string shape(const std::string& q) {
    auto T = tokens(q);
    // The end position passed is the query's byte length. "SELECT a ," expects its error at 10,
    // the length, because nothing follows the comma.
    sql::Compiled c = sql::compile(T, int64_t(q.size()));
    std::ostringstream o;
    o << "proj=";
    // A null projection prints '*'. An empty one prints nothing, as "SELECT" alone gives "proj=".
    if (!c.projection) o << "*";
    else
        for (size_t k = 0; k < c.projection->size(); ++k) o << (k ? "," : "") << T[(*c.projection)[k]].text;
    // A literal prints with s: or n: by its str flag and with the token's raw text, quotes
    // included.
    auto lit = [&](const sql::Lit& l) { return (l.str ? "s:" : "n:") + T[l.token].text; };
    for (auto& [col, rec] : c.conds) {
        o << " | " << T[col].text << "{";
        for (auto& k : rec.keys) {
            o << k.name << "=";
            // Keys ending in _excl print their 0 or 1 flag instead of a literal.
            if (k.name.ends_with("_excl")) o << k.flag << " ";
            else o << lit(k.lit) << " ";
        }
        // When keep_all is set, every seen condition is listed as its operator followed by its one
        // or two literals. For "p > 1 AND p > 2" this gives lo=n:2 lo_excl=1 and then
        // all=>(n:1)>(n:2).
        if (rec.keep_all) {
            o << "all=";
            for (auto& s : rec.seen) o << s.op << "(" << lit(s.a) << (s.b ? "," + lit(*s.b) : "") << ")";
        }
        o << "}";
    }
    return o.str();
}

TEST(Qh7SqlGrammar, QueriesCompileToProjectionsAndRecords) {
    struct Case {
        const char* q;
        const char* want;
    };
    // In these cases, all conditions are kept when two conditions meet the same side, or an
    // equality meets a side. ">= 4 AND < 9" fills both sides and keeps nothing more. "'a'" as a
    // column is printed by its token text.
    const Case cases[] = {
        {"SELECT *", "proj=*"},
        {"select a , b", "proj=a,b"},
        {"SELECT", "proj="},
        {"SELECT * WHERE ts BETWEEN 1 AND 2", "proj=* | ts{lo=n:1 hi=n:2 }"},
        {"SELECT a WHERE p >= 4 AND p < 9", "proj=a | p{lo=n:4 lo_excl=0 hi=n:9 hi_excl=1 }"},
        {"SELECT * WHERE s = 'x' AND n = \"y\"", "proj=* | s{eq=s:'x' } | n{eq=s:\"y\" }"},
        {"SELECT * WHERE p > 1 AND p > 2",
         "proj=* | p{lo=n:2 lo_excl=1 all=>(n:1)>(n:2)}"},
        {"SELECT * WHERE p = 1 AND q < 3 AND p <= 7",
         "proj=* | p{eq=n:1 hi=n:7 hi_excl=0 all==(n:1)<=(n:7)} | q{hi=n:3 hi_excl=1 }"},
        {"SELECT * WHERE 'a' = .5", "proj=* | 'a'{eq=n:.5 }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shape(c.q), c.want) << c.q;
    }
}

TEST(Qh7SqlGrammar, MistakesAndWhereTheyAre) {
    struct Case {
        const char* q;
        int64_t at;         // a parse error's place, or -1
        const char* words;  // else the message
    };
    // A position is a token's start, including the space before it. "SELECT * FROM t" fails at 8,
    // where FROM's preceding space is.
    const Case cases[] = {
        {"", -1, "query must start with SELECT"},
        {"UPDATE t", -1, "query must start with SELECT"},
        {"SELECT * FROM t", 8, ""},
        {"SELECT a b", 8, ""},
        {"SELECT a ,", 10, ""},
        {"SELECT a FROM t", 8, ""},
        {"SELECT , a", 6, ""},
        {"SELECT * WHERE x", -1, "expected an operator after 'x'"},
        {"SELECT * WHERE x LIKE 3", -1, "unsupported operator 'LIKE'"},
        {"SELECT * WHERE x BETWEEN 1 OR 2", -1, "BETWEEN expects AND"},
        {"SELECT * WHERE x BETWEEN 1", -1, "BETWEEN expects AND"},
        {"SELECT * WHERE x BETWEEN 1 AND", -1, "expected a value after AND"},
        {"SELECT * WHERE x >=", -1, "expected a value after >="},
        {"SELECT * WHERE x = AND", 18, ""},
        {"SELECT * WHERE x = 1 x", 20, ""},
        {"SELECT * WHERE AND = 1", 14, ""},
        {"SELECT * WHERE x = >", 18, ""},
    };
    // Compiling must throw. A ParseAt must carry the expected position. A ValueError is accepted
    // only for cases marked -1, and its text must match exactly.
    for (const Case& c : cases) {
        auto T = tokens(c.q);
        try {
            sql::compile(T, int64_t(std::string(c.q).size()));
            ADD_FAILURE() << "compiled: " << c.q;
        } catch (const sql::ParseAt& p) {
            EXPECT_EQ(p.pos, c.at) << c.q;
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(c.at, -1) << c.q;
            EXPECT_STREQ(e.what(), c.words) << c.q;
        }
    }
}

TEST(Qh7SqlGrammar, NumberForms) {
    // Commas go every three digits from the right, and a leading minus stays in front.
    EXPECT_EQ(sql::grouped("1234567"), "1,234,567");
    EXPECT_EQ(sql::grouped("-1000"), "-1,000");
    EXPECT_EQ(sql::grouped("999"), "999");
}

TEST(Qh7SqlGrammar, TheCommandsLastLines) {
    // No line is printed when the row count does not exceed the 50 shown.
    EXPECT_EQ(sql::more_rows_line(50), "");
    EXPECT_EQ(sql::more_rows_line(1234), "... (1,234 rows total; showing 50)\n");
    // 1048576 / 4096 gives 256.
    EXPECT_EQ(sql::stats_line("1200", "1", "8", 4096, 1048576, 0),
              "# matched 1,200 | groups 1/8 | read 4,096/1,048,576 B (256x less I/O)\n");
    // nothing read counts as one byte; the ratio rounds half to even
    EXPECT_EQ(sql::stats_line("0", "0", "0", 0, 10, 0), "# matched 0 | groups 0/0 | read 0/10 B (10x less I/O)\n");
    // 10 / 4 = 2.5 rounds to the even 2, while 14 / 4 = 3.5 rounds to 4.
    EXPECT_EQ(sql::stats_line("0", "0", "1", 4, 10, 0), "# matched 0 | groups 0/1 | read 4/10 B (2x less I/O)\n");
    EXPECT_EQ(sql::stats_line("0", "0", "1", 4, 14, 0), "# matched 0 | groups 0/1 | read 4/14 B (4x less I/O)\n");
    // A nonzero last argument adds text after the statistics. Only the prefix and the greater
    // length are checked.
    const std::string with_lines = sql::stats_line("3", "1", "1", 10, 10, 2);
    EXPECT_TRUE(with_lines.starts_with("# matched 3 | groups 1/1 | read 10/10 B (1x less I/O)")) << with_lines;
    EXPECT_GT(with_lines.size(), std::string("# matched 3 | groups 1/1 | read 10/10 B (1x less I/O)\n").size());
}

}  // namespace

namespace {

// The tokens of a query as "start:text" each (or "error@POS"), with a blank (U+2003), a decimal
// digit (U+0663) and a word character (U+00E9) of other scripts.
std::string token_list(const std::u32string& q) {
    // The three predicates mark U+2003 as blank, U+0663 as a digit, and U+00E9 and U+0663 as word
    // characters.
    const sql::CharClass cc{[](char32_t c) { return c == 0x2003; }, [](char32_t c) { return c == 0x663; },
                            [](char32_t c) { return c == 0xE9 || c == 0x663; }};
    std::string out;
    try {
        // start counts the blanks before a token, while from and end bound its own text. "x <> 5"
        // prints "1:<", although '<' is at 2. Non-ASCII characters print as '#'.
        for (const sql::Span& t : sql::tokenize(q, cc)) {
            out += (out.empty() ? "" : " ") + std::to_string(t.start) + ":";
            for (int64_t k = t.from; k < t.end; ++k) out += q[size_t(k)] < 0x80 ? char(q[size_t(k)]) : '#';
        }
    } catch (const sql::ParseAt& at) {
        // Any tokenizing failure is reported as its position alone, which in the cases below is
        // where the failing token's blank begins.
        return "error@" + std::to_string(at.pos);
    }
    return out;
}

TEST(Qh7SqlGrammar, TokensAsThePatternMatchesThem) {
    struct Case {
        std::u32string q;
        const char* want;
    } cases[] = {
        {U"a>=5", "0:a 1:>= 3:5"},
        {U"x <> 5", "0:x 1:< 3:> 4:5"},
        {U"t.col = -1.25e+3", "0:t.col 5:= 7:-1.25e+3"},
        {U"x=1e", "0:x 1:= 2:1 3:e"},                 // no exponent without its digits
        {U"x=.5 , -.5 , 5.", "0:x 1:= 2:.5 4:, 6:-.5 10:, 12:5."},
        {U"s = 'I''m' \x2003", "0:s 1:= 3:'I''m'"},  // a doubled quote goes on; trailing blanks end it
        {U"s = \"a'b\"", "0:s 1:= 3:\"a'b\""},
        {U"\x663\x663 x\xe9\x663", "0:## 2:x##"},      // digits and word characters of other scripts
        {U"", ""},
        {U"a 'open", "error@1"},
        {U"a 'x''y", "error@1"},
        {U"a -", "error@1"},
        {U"a \xe9", "error@1"},  // a word character that no name starts with
        {U"a ;", "error@1"},
    };
    // Each case is labelled by its expected string, since the query itself may not be ASCII.
    for (const Case& c : cases) EXPECT_EQ(token_list(c.q), c.want) << c.want;
}

}  // namespace
