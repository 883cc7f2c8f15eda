// The store's SQL dialect (see qh7_cloud_sql.hpp).
#include "qh7_cloud_sql.hpp"

#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"

namespace qh7::cloud::sql {

namespace {

// ASCII white space is the space, tab through carriage return (9 to 13) and the separators 0x1c to
// 0x1f, as str.isspace counts them. For any character above ASCII, the caller's CharClass decides.
bool space(char32_t c, const CharClass& cc) {
    if (c < 128) return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f);
    return cc.is_space(c);
}

// ASCII 0-9 give their value and other ASCII gives -1. Any other character gets its value from
// cc.decimal, so a decimal digit of another script counts inside a number token.
int digit(char32_t c, const CharClass& cc) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c < 128) return -1;
    return cc.decimal(c);
}

// fail gives an SqlFailure with no quoted part. fail_q sets has_quoted, so the binding appends the
// repr of q, or None when q is absent.
[[noreturn]] void fail(std::string head) { throw SqlFailure{std::move(head), false, std::nullopt, {}}; }
[[noreturn]] void fail_q(std::string head, std::optional<Text> q) { throw SqlFailure{std::move(head), true, std::move(q), {}}; }

// These are the characters an unquoted identifier may start with. is_word adds digits, '.', '/'
// and '-' for the rest, so "dir/a-1.csv" scans as one identifier rather than an identifier, an
// operator and a number.
bool is_alpha_(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_word(char32_t c) {
    return is_alpha_(c) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '-';
}

// Length of a match of the alternative at i, 0 when none.
size_t match_str(const Text& s, size_t i) {
    // A doubled quote is an escaped quote and is skipped as a pair. A single quote closes the
    // string. Example: 'it''s' sees the pair at offsets 3-4 and closes at offset 6, so the match
    // is 7 long.
    if (s[i] != '\'') return 0;
    size_t j = i + 1;
    size_t last_pair = Text::npos;
    while (j < s.size()) {
        if (s[j] != '\'') {
            ++j;
        } else if (j + 1 < s.size() && s[j + 1] == '\'') {
            last_pair = j;
            j += 2;
        } else {
            return j + 1 - i;
        }
    }
    // Ran off the end: backtrack to the last doubled quote, whose first half closes the string.
    if (last_pair != Text::npos) return last_pair + 1 - i;
    // An unclosed string with no doubled quote matches nothing. The quote then fails every later
    // alternative and ends in the unexpected-character failure.
    return 0;
}

// The number is an optional '-' and at least one digit. A fraction is taken only when a digit
// follows the '.', so "-3." matches "-3" and leaves '.' unmatched. An exponent is taken only when
// a digit follows the 'e' and its optional sign; otherwise the 'e' is left to start an identifier.
size_t match_num(const Text& s, size_t i, const CharClass& cc) {
    size_t j = i;
    if (s[j] == '-') ++j;
    size_t d0 = j;
    while (j < s.size() && digit(s[j], cc) >= 0) ++j;
    if (j == d0) return 0;
    if (j + 1 < s.size() && s[j] == '.' && digit(s[j + 1], cc) >= 0) {
        j += 1;
        while (j < s.size() && digit(s[j], cc) >= 0) ++j;
    }
    // an exponent: "e" or "E", an optional sign, one digit at least
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && digit(s[k], cc) >= 0) {
            while (k < s.size() && digit(s[k], cc) >= 0) ++k;
            j = k;
        }
    }
    return j - i;
}

// The two-character operators are checked first, so "<=" is one token, not "<" then "=". Past the
// end of the text, d is 0.
size_t match_op(const Text& s, size_t i) {
    char32_t c = s[i], d = i + 1 < s.size() ? s[i + 1] : 0;
    if ((c == '<' && (d == '=' || d == '>')) || (c == '>' && d == '=') || (c == '!' && d == '=')) return 2;
    if (c == '=' || c == '<' || c == '>') return 1;
    return 0;
}

// A quoted identifier runs to the next matching quote and may hold spaces. An empty one or an
// unclosed one matches nothing. The token keeps its quotes until unquote_ident.
size_t match_ident(const Text& s, size_t i) {
    char32_t c = s[i];
    if (c == '"' || c == '`') {
        size_t j = i + 1;
        while (j < s.size() && s[j] != c) ++j;
        if (j >= s.size() || j == i + 1) return 0;
        return j + 1 - i;
    }
    if (!is_alpha_(c)) return 0;
    size_t j = i + 1;
    while (j < s.size() && is_word(s[j])) ++j;
    return j - i;
}

// A number token in ASCII: its decimal digits made 0-9, the rest ("-", ".", "e", "+") kept.
std::string to_ascii_digits(const Text& t, const CharClass& cc) {
    // Only '-', '.', 'e', 'E', '+' and digits reach here, because match_num accepts nothing else.
    // Each digit becomes its ASCII form and the rest keep their byte.
    std::string out;
    for (char32_t c : t) {
        int d = digit(c, cc);
        out += d >= 0 ? char('0' + d) : char(c);
    }
    return out;
}

// This compares case-insensitively, folding only ASCII A-Z. A quoted identifier keeps its quotes
// in val, so "from" written with double quotes never matches the FROM keyword.
bool lower_eq(const Token& t, const char* kw) {
    if (t.kind != Kind::IDENT) return false;
    size_t i = 0;
    for (; kw[i]; ++i) {
        if (i >= t.val.size()) return false;
        char32_t c = t.val[i];
        if (c >= 'A' && c <= 'Z') c += 32;
        if (c != char32_t(kw[i])) return false;
    }
    return i == t.val.size();
}

// A number token with a fraction or an exponent: a decimal, not an integer.
bool has_point(const Text& t) { return t.find_first_of(U".eE") != Text::npos; }

// Compares two decimal integer texts (optional "-", ASCII digits).
int bigint_cmp(const std::string& a, const std::string& b) {
    // mag drops the sign and the leading zeros but keeps at least one digit, and a zero magnitude
    // counts as non-negative, so "-0" equals "0". Example: "-007" against "-12" compares "7" with
    // "12" by length (-1) and flips the result for two negatives, giving 1.
    bool na = !a.empty() && a[0] == '-', nb = !b.empty() && b[0] == '-';
    auto mag = [](const std::string& s, bool neg) {
        size_t k = neg ? 1 : 0;
        while (k + 1 < s.size() && s[k] == '0') ++k;
        return s.substr(k);
    };
    std::string ma = mag(a, na), mb = mag(b, nb);
    if (ma == "0") na = false;
    if (mb == "0") nb = false;
    if (na != nb) return na ? -1 : 1;
    int c = ma.size() != mb.size() ? (ma.size() < mb.size() ? -1 : 1) : (ma < mb ? -1 : ma > mb ? 1 : 0);
    return na ? -c : c;
}

// The exact value of a numeric literal.
qcol::Decimal decimal_of(const Literal& l) {
    // An INT goes to decimal_of_int with its sign split off. A DEC is read by parse_decimal, and
    // text it cannot read is given the NaN kind.
    qcol::Decimal d;
    if (l.type == Literal::INT) {
        bool neg = !l.digits.empty() && l.digits[0] == '-';
        return qcol::decimal_of_int(neg, std::string_view(l.digits).substr(neg ? 1 : 0));
    }
    if (!qcol::parse_decimal(l.digits, d)) d.kind = qcol::Decimal::NAN_;
    return d;
}

}  // namespace

// These are the names tokenize_py hands to the interpreter and kind_named reads back. NONE has the
// empty name.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::STR: return "str";
        case Kind::NUM: return "num";
        case Kind::OP: return "op";
        case Kind::PUNC: return "punc";
        case Kind::IDENT: return "ident";
        default: return "";
    }
}

Kind kind_named(std::string_view name) {
    for (Kind k : {Kind::STR, Kind::NUM, Kind::OP, Kind::PUNC, Kind::IDENT})
        if (name == kind_name(k)) return k;
    return Kind::NONE;
}

// White space between tokens is skipped. The alternatives are tried in a fixed order and the first
// non-zero match wins, so "1abc" gives a number then an identifier. Offsets in the failure message
// are code points into the trimmed query.
std::vector<Token> tokenize(const Text& s, const CharClass& cc) {
    std::vector<Token> toks;
    size_t i = 0;
    while (i < s.size()) {
        if (space(s[i], cc)) {
            ++i;
            continue;
        }
        size_t n;
        Kind k;
        if ((n = match_str(s, i))) k = Kind::STR;
        else if ((n = match_num(s, i, cc))) k = Kind::NUM;
        else if ((n = match_op(s, i))) k = Kind::OP;
        else if (s[i] == '(' || s[i] == ')' || s[i] == ',' || s[i] == '*') k = Kind::PUNC, n = 1;
        else if ((n = match_ident(s, i))) k = Kind::IDENT;
        else fail_q("unexpected character at " + std::to_string(i) + ": ", Text(1, s[i]));
        toks.push_back({k, s.substr(i, n)});
        i += n;
    }
    return toks;
}

// A quoted identifier loses its first and last character, with no escape handling. Any other text
// comes back as it is.
Text unquote_ident(const Text& t) {
    if (!t.empty() && (t[0] == '"' || t[0] == '`')) return t.size() >= 2 ? t.substr(1, t.size() - 2) : Text();
    return t;
}

// A string loses its outer quotes, and each doubled quote becomes one, so 'it''s' gives it's. A
// number is INT unless it has '.', 'e' or 'E', so "1e3" is DEC.
Literal literal(const Token& t, const CharClass& cc) {
    Literal l;
    if (t.kind == Kind::STR) {
        Text in = t.val.substr(1, t.val.size() - 2);
        for (size_t i = 0; i < in.size(); ++i) {
            l.text += in[i];
            if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') ++i;
        }
        l.type = Literal::TEXT;
        return l;
    }
    if (t.kind == Kind::NUM) {
        l.digits = to_ascii_digits(t.val, cc);
        l.type = has_point(t.val) ? Literal::DEC : Literal::INT;
        return l;
    }
    // A NONE token is what the parser reads past the end of the query. Its failure quotes None;
    // any other kind quotes its text.
    if (t.kind == Kind::NONE) fail_q("expected a literal, got ", std::nullopt);
    fail_q("expected a literal, got ", t.val);
}

Parsed parse(const Text& raw, const CharClass& cc) {
    // White space is trimmed first and semicolons after it. So "... t; ;" keeps its first ';'
    // after the trim, and tokenize then fails on that ';'.
    size_t a = 0, b = raw.size();
    while (a < b && space(raw[a], cc)) ++a;
    while (b > a && space(raw[b - 1], cc)) --b;
    while (b > a && raw[b - 1] == ';') --b;
    std::vector<Token> toks = tokenize(raw.substr(a, b - a), cc);
    size_t pos = 0;
    // take() past the last token returns this NONE token, so each kind check fails cleanly instead
    // of reading out of range.
    const Token end{};
    auto peek = [&]() -> const Token& { return pos < toks.size() ? toks[pos] : end; };
    auto take = [&]() -> const Token& {
        const Token& t = peek();
        ++pos;
        return t;
    };
    auto kw = [&](const char* k) { return lower_eq(peek(), k); };
    auto is_punc = [&](char32_t c) { return peek().kind == Kind::PUNC && peek().val.size() == 1 && peek().val[0] == c; };

    Parsed q;
    // "*" leaves select empty (every column). A list gives its names unquoted.
    if (!kw("select")) fail("query must start with SELECT");
    take();
    if (is_punc('*')) {
        take();
    } else {
        q.select.emplace();
        // A trailing comma makes FROM the next list item, because it is an IDENT. The failure is
        // then "expected FROM" at the object name.
        for (;;) {
            const Token& t = take();
            if (t.kind != Kind::IDENT) fail("expected a column name in the SELECT list");
            q.select->push_back(unquote_ident(t.val));
            if (is_punc(',')) {
                take();
                continue;
            }
            break;
        }
    }
    if (!kw("from")) fail("expected FROM");
    take();
    {
        const Token& t = take();
        if (t.kind != Kind::IDENT) fail("expected an object name after FROM");
        q.key = unquote_ident(t.val);
    }
    // Conditions are joined only by AND. The AND inside BETWEEN is consumed before the loop's own
    // AND check. "a BETWEEN 1 AND 5" becomes a >= 1 and a <= 5.
    if (kw("where")) {
        take();
        for (;;) {
            const Token& c = take();
            if (c.kind != Kind::IDENT) fail("expected a column name in WHERE");
            Text col = unquote_ident(c.val);
            const Token& o = take();
            if (lower_eq(o, "between")) {
                Literal lo = literal(take(), cc);
                if (!kw("and")) fail("BETWEEN requires AND");
                take();
                Literal hi = literal(take(), cc);
                q.conditions.push_back({col, ">=", lo});
                q.conditions.push_back({col, "<=", hi});
            } else if (o.kind == Kind::OP) {
                std::string op;
                // != is rewritten to <>, so both spellings fail with the same message.
                for (char32_t ch : o.val) op += char(ch);
                if (op == "!=") op = "<>";
                if (op == "<>") fail("the <> / != operator is not supported in v1");
                q.conditions.push_back({col, op, literal(take(), cc)});
            } else {
                fail_q("expected an operator after ", col);
            }
            if (kw("and")) {
                take();
                continue;
            }
            break;
        }
    }
    if (kw("limit")) {
        take();
        const Token& t = take();
        // A LIMIT needs a number token with no point and no exponent. A negative one such as "-5"
        // passes here.
        if (t.kind != Kind::NUM || has_point(t.val)) fail("LIMIT requires an integer");
        q.limit = to_ascii_digits(t.val, cc);
    }
    // Any token left means the grammar ended early, e.g. "... ORDER BY x" fails near 'ORDER'.
    if (pos != toks.size()) {
        if (pos < toks.size()) fail_q("unexpected trailing tokens near ", toks[pos].val);
        fail_q("unexpected trailing tokens near ", std::nullopt);
    }
    return q;
}

int num_cmp(const Literal& a, const Literal& b) {
    // Two INTs compare exactly as big integers. Anything involving a DEC goes through qcol's exact
    // decimals.
    if (a.type == Literal::INT && b.type == Literal::INT) return bigint_cmp(a.digits, b.digits);
    return qcol::cmp_decimal(decimal_of(a), decimal_of(b));
}

// fold keeps one Range per column, in the order the columns are first seen. raise_b keeps the
// larger lower bound and lower_b the smaller upper bound. When the new literal or the bound held
// so far is text, the new literal replaces it. A num_cmp result of 2 (NaN) keeps the old bound.
std::vector<Range> fold(const std::vector<std::pair<uint64_t, const Condition*>>& conds) {
    std::vector<Range> rs;
    auto isnum = [](const Literal& l) { return l.type != Literal::TEXT; };
    for (auto& [col, c] : conds) {
        Range* r = nullptr;
        for (auto& x : rs)
            if (x.col == col) r = &x;
        if (!r) {
            rs.push_back(Range{col, false, {}, {}});
            r = &rs.back();
        }
        const Literal& v = c->value;
        auto raise_b = [&](Bound& bd) {
            if (!bd.present || !isnum(bd.v) || !isnum(v)) bd = {true, v};
            else if (num_cmp(v, bd.v) == 1) bd.v = v;
        };
        auto lower_b = [&](Bound& bd) {
            if (!bd.present || !isnum(bd.v) || !isnum(v)) bd = {true, v};
            else if (num_cmp(v, bd.v) == -1) bd.v = v;
        };
        // Strictness is dropped: ">" and ">=" both set lo. Example: a > 3 AND a >= 5 gives lo 5.
        // The strict test is left to exact_ok. Any other operator leaves the range as it was, and
        // a new column gets one with no bounds.
        if (c->op == "=") {
            raise_b(r->lo);
            lower_b(r->hi);
        } else if (c->op == ">" || c->op == ">=") {
            raise_b(r->lo);
        } else if (c->op == "<" || c->op == "<=") {
            lower_b(r->hi);
        }
    }
    for (auto& r : rs) {
        // Equal bounds make the range an equality. Text compares by type and exact text, numbers
        // by exact value. So a >= 7 AND a <= 7 becomes eq with lo 7.
        if (r.lo.present && r.hi.present) {
            const Literal &a = r.lo.v, &b = r.hi.v;
            bool same;
            if (a.type == Literal::TEXT || b.type == Literal::TEXT)
                same = a.type == b.type && a.text == b.text;
            else
                same = num_cmp(a, b) == 0;
            if (same) r.eq = true;
        }
    }
    return rs;
}

bool number_text(const Text& s, const CharClass& cc, std::string& out) {
    // As float(): non-ASCII digits and spaces map to ASCII first; the core reads the rest
    out.clear();
    out.reserve(s.size());
    // ASCII passes as it is for the number parser to judge. Other decimal digits become ASCII and
    // other Unicode white space becomes ' '. Any other character rejects the text.
    for (char32_t c : s) {
        if (c < 128) out += char(c);
        else if (int d = cc.decimal(c); d >= 0) out += char('0' + d);
        else if (cc.is_space(c)) out += ' ';
        else return false;
    }
    return true;
}

Text csv_cell(const Text& cell) {
    // Quotes are removed only when the cell both starts and ends with '"'. Each doubled quote
    // inside becomes one, so "a""b" gives a"b.
    if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') {
        Text in = cell.substr(1, cell.size() - 2), out;
        for (size_t i = 0; i < in.size(); ++i) {
            out += in[i];
            if (in[i] == '"' && i + 1 < in.size() && in[i + 1] == '"') ++i;
        }
        return out;
    }
    return cell;
}

bool exact_ok(const Text& cell, const std::string& op, const Literal& val, const CharClass& cc) {
    const Text& v = cell;  // the reader's cell: quotes already removed
    int c;
    if (val.type != Literal::TEXT) {
        // the cell's exact value against the literal's: a cell that is no number passes no test;
        // NaN equals itself and sorts above every number, as DuckDB orders doubles
        std::string a;
        qcol::Decimal x;
        if (!number_text(v, cc, a) || !qcol::parse_decimal(a, x)) return false;
        const qcol::Decimal y = decimal_of(val);
        // cmp_decimal gives 2 when NaN is involved. Both sides NaN compare equal, a NaN cell sorts
        // above the literal, and a NaN literal sorts above the cell.
        c = qcol::cmp_decimal(x, y);
        if (c == 2) c = x.kind == y.kind ? 0 : x.kind == qcol::Decimal::NAN_ ? 1 : -1;
    } else {
        // A text literal compares by code point order (u32string compare).
        c = v.compare(val.text);
    }
    if (op == "=") return c == 0;
    if (op == ">") return c > 0;
    if (op == ">=") return c >= 0;
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    // Any operator other than the five passes no cell.
    return false;
}

}  // namespace qh7::cloud::sql
