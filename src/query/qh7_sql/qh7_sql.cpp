/*
 * Splits a query's code points into tokens by hand, matching TOKEN_PATTERN the way the
 * interpreter's re would. It then compiles the caller's Token list into a projection and one
 * record of bounds per column. Both name tokens by position, so the caller keeps every text.
 * Tokenizing reports a bad place as ParseAt at the start of the failed match. Compiling throws
 * ParseAt or a ValueError carrying the grammar's message. The command line's fixed texts live here
 * too: the usage, the row overflow line and the statistics line with its grouped numbers.
 */
#include "qh7_sql.hpp"
#include <cmath>

#include <initializer_list>

#include "common/errors.hpp"
#include "common/textfmt.hpp"

namespace qh7::sql {

// match_end below mirrors these alternatives one by one, in this order, so a change here must be
// made there too.
const char* const TOKEN_PATTERN =
    R"(\s*(>=|<=|=|>|<|,|\*|'[^']*'|"[^"]*"|[A-Za-z_][\w.]*|-?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?))";

namespace {

// The end of the match of `q` from `p` on, past the blanks, or -1 for none: the pattern's
// alternatives tried in order (which the first character tells apart).
int64_t match_end(const std::u32string& q, size_t p, const CharClass& cc) {
    const size_t n = q.size();
    // Reading past the end yields 0, which no class takes, so lookaheads such as at(p + 1) need no
    // bounds check of their own.
    auto at = [&](size_t k) { return k < n ? q[k] : char32_t(0); };
    auto digit = [&](size_t k) {
        const char32_t c = at(k);
        // ASCII digits are tested directly; other code points ask cc.digit, the interpreter's
        // decimal class behind \d.
        return k < n && ((c >= U'0' && c <= U'9') || (c > 0x7F && cc.digit(c)));
    };
    const char32_t c = at(p);
    if (p >= n) return -1;
    // A two-character ">=" or "<=" is preferred, so "a>=1" yields ">=" rather than ">" then "=".
    if (c == U'>' || c == U'<') return int64_t(p) + (at(p + 1) == U'=' ? 2 : 1);
    if (c == U'=' || c == U',' || c == U'*') return int64_t(p) + 1;
    if (c == U'\'' || c == U'"') {
        // A quote runs to the next quote of the same kind with no escapes, and an unclosed one
        // fails the match. Doubled single quotes are joined by tokenize, not here.
        const size_t close = q.find(c, p + 1);
        return close == std::u32string::npos ? -1 : int64_t(close) + 1;
    }
    // Only an ASCII letter or "_" starts a name. After it come ASCII letters, digits, "_", "." and
    // non-ASCII word characters, so "t.price" is one token. A non-ASCII first letter falls through
    // to the number branch and fails.
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'_') {
        size_t k = p + 1;
        for (; k < n; ++k) {
            const char32_t w = q[k];
            const bool ascii = (w >= U'0' && w <= U'9') || (w >= U'A' && w <= U'Z') || (w >= U'a' && w <= U'z');
            if (!(ascii || w == U'_' || w == U'.' || (w > 0x7F && cc.word(w)))) break;
        }
        return int64_t(k);
    }
    // -?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?
    size_t k = c == U'-' ? p + 1 : p;
    if (digit(k)) {
        while (digit(k)) ++k;
        if (at(k) == U'.')
            for (++k; digit(k);) ++k;
    } else if (at(k) == U'.' && digit(k + 1)) {
        for (k += 1; digit(k);) ++k;
    } else {
        return -1;
    }
    // The exponent is taken only when digits follow. "-2.5E-3" ends after the 3, while in "1e" the
    // match stops before "e", which then starts a name token.
    if (at(k) == U'e' || at(k) == U'E') {
        size_t j = k + 1;
        if (at(j) == U'+' || at(j) == U'-') ++j;
        if (digit(j)) {
            while (digit(j)) ++j;
            k = j;
        }
    }
    return int64_t(k);
}

// This is \s as the interpreter's str.isspace reads it: space, tab through carriage return, the
// controls 0x1C to 0x1F, and non-ASCII spaces from cc.
bool blank(char32_t c, const CharClass& cc) {
    return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F) || (c > 0x7F && cc.space(c));
}

}  // namespace

std::vector<Span> tokenize(const std::u32string& q, const CharClass& cc) {
    std::vector<Span> out;
    const size_t n = q.size();
    size_t pos = 0;
    while (pos < n) {
        // pos is where this match starts, blanks included; it becomes Span.start, and from is the
        // first character after the blanks.
        size_t p = pos;
        while (p < n && blank(q[p], cc)) ++p;
        if (p == n) break;  // blanks end it
        int64_t end = match_end(q, p, cc);
        // The error's place is the match start before any blanks, so the message quotes text from
        // there.
        if (end < 0) throw ParseAt{int64_t(pos)};
        // a single-quoted text goes on past a doubled quote ('I''m here'), as in SQL
        if (q[p] == U'\'')
            while (size_t(end) < n && q[size_t(end)] == U'\'') {
                // Trace 'I''m here': match_end closes at index 2 (end 3), the quote at index 3
                // reopens the text, and the quote at 9 gives end 10. A reopened text left unclosed
                // is a ParseAt.
                const size_t close = q.find(U'\'', size_t(end) + 1);
                if (close == std::u32string::npos) throw ParseAt{int64_t(pos)};
                end = int64_t(close) + 1;
            }
        out.push_back({int64_t(pos), int64_t(p), end});
        pos = size_t(end);
    }
    return out;
}

std::string usage_text() {
    static const char* const lines[] = {
        "",
        "A small SQL-ish front-end over queryable QH-7 files. Compiles a constrained",
        "SELECT ... WHERE into predicate/projection pushdown on the range-GET reader, so a",
        "query fetches only the touched blocks (and, on an object store, only those byte ranges).",
        "",
        "Supported grammar (case-insensitive keywords, conditions joined by AND):",
        "",
        "    SELECT * | col[, col...]",
        "    [ WHERE <cond> [ AND <cond> ]* ]",
        "    <cond> := col BETWEEN v AND v",
        "            | col (>= | <= | > | <) v          (numeric)",
        "            | col = v                          (numeric or 'string')",
        "",
        "`col` is a field/column name or index. Numbers (1e5 and -2.5E-3 too) compare as",
        "exact decimals on every column. Run:",
        "",
        "    qh7 sql trades.qh7 \"SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND 1704067201000 AND price >= 42000\"",
        "",
    };
    std::string out;
    for (const char* l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

std::string more_rows_line(uint64_t nrows) {
    // With 1234 rows the line reads "... (1,234 rows total; showing 50)"; the 50 in the text is
    // ROW_LIMIT written out.
    if (nrows <= ROW_LIMIT) return {};
    return "... (" + grouped(std::to_string(nrows)) + " rows total; showing 50)\n";
}

std::string stats_line(std::string_view matched, std::string_view groups_scanned, std::string_view total_groups,
                       uint64_t read, uint64_t size, uint64_t lines_outside) {
    // A read of 0 counts as 1, so the ratio stays finite. For example, 2500 bytes of size with
    // 1000 read is 2.5, printed as 2x.
    const double q = double(size) / double(read < 1 ? 1 : read);
    const long long saving = (long long)std::nearbyint(q);  // half to even, as round() does
    return "# matched " + grouped(matched) + " | groups " + std::string(groups_scanned) + "/" +
           std::string(total_groups) + " | read " + grouped(std::to_string(read)) + "/" + grouped(std::to_string(size)) +
           " B (" + std::to_string(saving) + "x less I/O)" + qh7::fmt::lines_outside_note(lines_outside) + "\n";
}

std::string grouped(std::string_view d) {
    std::string sign;
    if (!d.empty() && d[0] == '-') {
        sign = "-";
        d.remove_prefix(1);
    }
    std::string out;
    size_t n = d.size();
    for (size_t i = 0; i < n; ++i) {
        // A comma goes before each digit that has a multiple of three digits after it, never
        // before the first. "1234567" gets commas at i=1 and i=4, giving "1,234,567". "-1000"
        // keeps its sign ahead: "-1,000".
        if (i && (n - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return sign + out;
}

// ---------------------------------------------------------------- the grammar

void Record::set(const std::string& name, Lit l, bool flag) {
    // A key set again is overwritten in place, keeping the order of its first setting. So "x >= 1
    // AND x >= 2" leaves one "lo" holding 2, while seen keeps both conditions.
    for (Key& k : keys)
        if (k.name == name) {
            k.lit = l, k.flag = flag;
            return;
        }
    keys.push_back({name, l, flag});
}

namespace {

// A bare word of the grammar's values and names: a letter, digit, "_" or "-" first, and none of
// the given keywords.
bool bare_word(const Token& t, std::initializer_list<const char*> keywords) {
    // upper is empty for non-ASCII text, so such a token never equals a keyword and is judged by
    // word_first alone.
    for (const char* k : keywords)
        if (t.upper == k) return false;
    return t.word_first;
}

// A column reference: a name (letters, digits, "_", ".") or a column index.
bool ident(const Token& t) {
    if (t.length == 0) return false;
    // Operators and commas fail word_first, while digits and "-" pass it, so "3" and "-1" are
    // accepted as column references.
    if (t.first == '\'' || t.first == '"') return t.length >= 2;  // a quoted name
    return bare_word(t, {"AND", "WHERE", "BETWEEN", "SELECT", "FROM"});
}

// A literal: a quoted text, a number or a bare word (read as text), never an operator or a
// keyword of the grammar.
bool literal_token(const Token& t) {
    if (t.length == 0) return false;
    if (t.first == '\'' || t.first == '"' || t.first == '.') return true;  // "." starts a number (.5)
    // SELECT and FROM are not in this list, so as bare words they pass as values.
    return bare_word(t, {"AND", "WHERE", "BETWEEN"});
}

// str is true for quoted tokens only; numbers and bare words both get false.
Lit lit_of(const std::vector<Token>& T, size_t i) { return Lit{i, T[i].first == '\'' || T[i].first == '"'}; }

}  // namespace

Compiled compile(const std::vector<Token>& T, int64_t query_length) {
    const size_t n = T.size();
    size_t i = 0;
    if (!n || T[0].upper != "SELECT") throw qh7::ValueError("query must start with SELECT");
    i = 1;
    Compiled out;
    if (i < n && T[i].text == "*") {
        ++i;
        // After "*" only WHERE or the end may follow, so "SELECT * FROM t" fails at FROM.
        if (i < n && T[i].upper != "WHERE") throw ParseAt{T[i].start};
    } else {
        std::vector<size_t> cols;
        bool want_col = true;
        for (; i < n && T[i].upper != "WHERE"; ++i) {
            // columns separated by commas; a table name (FROM) is no part of this grammar
            const bool comma = T[i].text == ",";
            // want_col alternates between columns and commas. A comma where a column is due fails
            // at that token, and so do two columns in a row. Any other token, operators included,
            // is taken as a column here.
            if (comma == want_col || T[i].upper == "FROM" || T[i].text == "*") throw ParseAt{T[i].start};
            if (!comma) cols.push_back(i);
            want_col = comma;
        }
        // A trailing comma fails at WHERE or at the query's end. With no column at all ("SELECT"
        // or "SELECT WHERE ...") nothing is thrown, and the projection is an empty list rather
        // than none.
        if (want_col && !cols.empty()) throw ParseAt{i < n ? T[i].start : query_length};
        out.projection = std::move(cols);
    }
    auto record_of = [&](size_t col) -> Record& {
        // Conditions on the same column text share one record, and conds keeps first appearances
        // in order. "price", "PRICE" and "'price'" have different reprs, so each gets its own
        // record.
        for (auto& [c, r] : out.conds)
            if (T[c].length == T[col].length && T[c].repr == T[col].repr) return r;  // the same text
        out.conds.emplace_back(col, Record{});
        return out.conds.back().second;
    };
    if (i < n && T[i].upper == "WHERE") {
        ++i;
        while (i < n) {
            const size_t col = i++;
            if (!ident(T[col])) throw ParseAt{T[col].start};
            if (i >= n) throw qh7::ValueError("expected an operator after " + T[col].repr);
            const Token& op = T[i];
            ++i;
            // value checks the next token and takes it as a literal; the missing-value message
            // names the token it follows.
            auto value = [&](const std::string& after) {
                if (i >= n) throw qh7::ValueError("expected a value after " + after);
                if (!literal_token(T[i])) throw ParseAt{T[i].start};
                return lit_of(T, i++);
            };
            Record& rec = record_of(col);
            const std::string& o = op.upper;
            if (o == "BETWEEN") {
                Lit lo = value("BETWEEN");
                rec.set("lo", lo);
                // The AND inside BETWEEN is consumed here, so in "ts BETWEEN 1 AND 2 AND p >= 3"
                // the second AND is read as the conjunction.
                if (i >= n || T[i].upper != "AND") throw qh7::ValueError("BETWEEN expects AND");
                ++i;
                Lit hi = value("AND");
                rec.set("hi", hi);
                rec.seen.push_back({"BETWEEN", lo, hi});
            } else if (o == ">=" || o == ">" || o == "<=" || o == "<" || o == "=") {
                Lit v = value(o);
                if (o == "=") {
                    rec.set("eq", v);
                } else {
                    const bool low = o == ">=" || o == ">";
                    const bool strict = o == ">" || o == "<";
                    rec.set(low ? "lo" : "hi", v);
                    // The flag key is set for every one-sided bound, false for ">=" and "<=". Only
                    // its flag is read, not its Lit.
                    rec.set(low ? "lo_excl" : "hi_excl", Lit{0, false}, strict);
                }
                rec.seen.push_back({o, v, std::nullopt});
            } else {
                throw qh7::ValueError("unsupported operator " + op.upper_repr);
            }
            if (i < n) {
                // Conditions must be joined by AND. An AND as the last token is consumed, and the
                // loop then ends without an error.
                if (T[i].upper != "AND") throw ParseAt{T[i].start};
                ++i;
            }
        }
    }
    // A column whose conditions the record's keys cannot hold keeps them all, to be intersected
    // when the conditions are typed.
    for (auto& [col, rec] : out.conds) {
        const size_t k = rec.seen.size();
        if (k <= 1) continue;
        // Two conditions fit the keys only as one low and one high bound, as in "x > 1 AND x <=
        // 9". Any other pair sets keep_all: "x = 1 AND x > 0", two lows, or a BETWEEN beside
        // another condition.
        if (k == 2) {
            auto lowop = [](const std::string& x) { return x == ">=" || x == ">"; };
            auto highop = [](const std::string& x) { return x == "<=" || x == "<"; };
            const std::string &a = rec.seen[0].op, &b = rec.seen[1].op;
            if ((lowop(a) && highop(b)) || (highop(a) && lowop(b))) continue;
        }
        rec.keep_all = true;
    }
    return out;
}

}  // namespace qh7::sql
