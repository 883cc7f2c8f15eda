// Bindings of qh7_sql: the SQL subset compiler (tokens by the interpreter's re, a cold path),
// the runner over the local range reader, and the command line.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <string>
#include <vector>
#include "common/textfmt.hpp"
#include "py/damage_messages.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "codecs/exact_qcolumnar/qcol_core.hpp"
#include "py/predicates.hpp"
#include "query/qpred/qpred.hpp"
#include "qh7_sql.hpp"

namespace nb = nanobind;
namespace qc = qh7::qcol;
using namespace qh7py;

namespace {

nb::handle g_tok;  // kept for the life of the process

[[noreturn]] void value_error(const std::string& msg) {
    PyErr_SetObject(PyExc_ValueError, nb::str(msg.data(), msg.size()).ptr());
    throw nb::python_error();
}

nb::object slice(nb::handle s, Py_ssize_t a, Py_ssize_t b) {
    PyObject* r = PyUnicode_Substring(s.ptr(), a, b);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

[[noreturn]] void parse_error(nb::handle s, Py_ssize_t pos) {
    value_error("parse error near " + qh7py::repr(slice(s, pos, pos + 24)));
}

struct Tokens {
    std::vector<nb::object> t;
    std::vector<Py_ssize_t> start;  // where each token's match began (blanks before it included)
};

Tokens tokenize(nb::handle s) {
    if (!nb::isinstance<nb::str>(s)) raise_from(PyExc_TypeError, "query must be a str");
    Tokens out;
    Py_ssize_t n = PyUnicode_GetLength(s.ptr()), pos = 0;
    nb::object match = g_tok.attr("match");
    while (pos < n) {
        nb::object m = match(s, pos);
        if (m.is_none()) {
            if (!nb::len(slice(s, pos, n).attr("strip")())) break;
            parse_error(s, pos);
        }
        nb::object tok = m.attr("group")(1);
        Py_ssize_t end = nb::cast<Py_ssize_t>(m.attr("end")());
        // a single-quoted text goes on past a doubled quote ('I''m here'), as in SQL
        if (PyUnicode_GetLength(tok.ptr()) && PyUnicode_ReadChar(tok.ptr(), 0) == '\'') {
            const Py_ssize_t from = nb::cast<Py_ssize_t>(m.attr("start")(1));
            while (end < n && PyUnicode_ReadChar(s.ptr(), end) == '\'') {
                Py_ssize_t close = PyUnicode_FindChar(s.ptr(), '\'', end + 1, n, 1);
                if (close == -2) throw nb::python_error();
                if (close < 0) parse_error(s, pos);
                end = close + 1;
            }
            tok = slice(s, from, end);
        }
        out.t.push_back(tok);
        out.start.push_back(pos);
        pos = end;
    }
    return out;
}

nb::object up(nb::handle t) { return t.attr("upper")(); }
bool is(nb::handle a, const char* b) {
    nb::str s(b);
    int r = PyObject_RichCompareBool(a.ptr(), s.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r;
}

nb::tuple litval(nb::handle t) {
    Py_ssize_t n = PyUnicode_GetLength(t.ptr());
    if (n > 0) {
        Py_UCS4 c = PyUnicode_ReadChar(t.ptr(), 0);
        if (c == '"') return nb::make_tuple("str", slice(t, 1, n - 1));
        if (c == '\'') return nb::make_tuple("str", slice(t, 1, n - 1).attr("replace")("''", "'"));
    }
    return nb::make_tuple("num", nb::borrow(t));
}

nb::list tokenize_f(nb::handle s) {
    nb::list l;
    for (auto& t : tokenize(s).t) l.append(t);
    return l;
}

// A token as the grammar reads it (see qh7::sql::Token).
qh7::sql::Token token_of(nb::handle t, Py_ssize_t start) {
    qh7::sql::Token k;
    k.length = size_t(PyUnicode_GetLength(t.ptr()));
    k.first = k.length ? char32_t(PyUnicode_ReadChar(t.ptr(), 0)) : 0;
    const Py_UCS4 c = Py_UCS4(k.first);
    k.word_first = k.length && (c == '_' || c == '-' || Py_UNICODE_ISALPHA(c) || Py_UNICODE_ISDECIMAL(c));
    nb::object u = up(t);
    if (PyUnicode_IS_ASCII(t.ptr())) k.text = qh7py::utf8_of(t);
    if (PyUnicode_IS_ASCII(u.ptr())) k.upper = qh7py::utf8_of(u);
    k.start = start;
    k.repr = qh7py::repr(t);
    k.upper_repr = qh7py::repr(u);
    return k;
}

nb::tuple compile_sql(nb::handle query) {
    Tokens T = tokenize(query);
    std::vector<qh7::sql::Token> tokens;
    tokens.reserve(T.t.size());
    for (size_t k = 0; k < T.t.size(); ++k) tokens.push_back(token_of(T.t[k], T.start[k]));
    qh7::sql::Compiled c;
    try {
        c = qh7::sql::compile(tokens, PyUnicode_GetLength(query.ptr()));
    } catch (const qh7::sql::ParseAt& at) {
        parse_error(query, Py_ssize_t(at.pos));
    }
    nb::object proj = nb::none();
    if (c.projection) {
        nb::list l;
        for (size_t k : *c.projection) l.append(T.t[k]);
        proj = l;
    }
    nb::dict conds;
    for (auto& [col, rec] : c.conds) {
        nb::dict r;
        for (auto& key : rec.keys) {
            if (key.name.ends_with("_excl")) r[key.name.c_str()] = nb::bool_(key.flag);
            else r[key.name.c_str()] = litval(T.t[key.lit.token]);
        }
        if (rec.keep_all) {
            nb::list all;
            for (auto& x : rec.seen) {
                if (x.b) all.append(nb::make_tuple(x.op, litval(T.t[x.a.token]), litval(T.t[x.b->token])));
                else all.append(nb::make_tuple(x.op, litval(T.t[x.a.token])));
            }
            r["all"] = all;
        }
        conds[T.t[col]] = r;
    }
    return nb::make_tuple(proj, conds);
}

bool lt(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r;
}
bool eqv(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r;
}

// A number literal's exact value, by the interpreter's number syntax (a sign, decimal digits of
// any script with single underscores between them, a point, an exponent of any size): its
// digits and a power of ten, so no literal makes work in proportion to its value (1e999999999
// is one digit and an exponent). The words inf and nan name no literal number. False for any
// other text.
bool exact_number(nb::handle text, qc::Decimal& out) {
    nb::object t = nb::borrow(text).attr("strip")();
    const Py_ssize_t n = PyUnicode_GetLength(t.ptr());
    if (n <= 0) return false;
    std::string ascii;
    ascii.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(t.ptr(), i);
        if (c < 128) {
            ascii.push_back(char(c));
            continue;
        }
        int d = Py_UNICODE_TODECIMAL(c);  // a digit of another script stands for its value
        if (d < 0) return false;
        ascii.push_back(char('0' + d));
    }
    return qc::parse_decimal(ascii, out) && out.kind == qc::Decimal::FINITE;
}

// Whether a literal spells NaN ("nan" in any case, an optional sign, white space around).
bool nan_word(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    std::string s = nb::cast<std::string>(nb::borrow(text).attr("strip")().attr("lower")());
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.erase(0, 1);
    return s == "nan";
}

// The literal as a decimal.Decimal (what the readers compare exactly): its own text where the
// interpreter reads it, else its digits and exponent.
nb::object exact_decimal(nb::handle text, const qc::Decimal& d) {
    static nb::handle decimal = nb::object(nb::module_::import_("decimal").attr("Decimal")).release();
    nb::object t = nb::borrow(text).attr("strip")();
    PyObject* r = PyObject_CallOneArg(decimal.ptr(), t.ptr());
    if (r) return nb::steal(r);
    PyErr_Clear();
    return qh7py::qpred::decimal_object(d);  // its digits and exponent, however far
}

using qh7::qpred::INT_DIGITS;
using qh7::qpred::integral;

// The int of a whole decimal of at most INT_DIGITS digits.
nb::object int_of(const qc::Decimal& d) {
    PyObject* o = PyLong_FromString(qh7::qpred::whole_digits(d).c_str(), nullptr, 10);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// The integers a side admits on an integer column as the readers take it: an int, or far past
// every cell an infinity (float), an open or an empty side. `as_dec` gets its exact value.
nb::object int_side(const qc::Decimal& d, bool low, bool strict, qc::Decimal& as_dec) {
    const qc::IntBound b = qh7::qpred::admitted_int_side(d, low, strict, as_dec);
    if (b.inf) return nb::float_(b.inf < 0 ? -HUGE_VAL : HUGE_VAL);
    PyObject* o = PyLong_FromString(((b.v.neg ? "-" : "") + b.v.digits).c_str(), nullptr, 10);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// A value of a condition: an exact number, or a text (of a text side or a text equality).
struct Value {
    bool text = false;
    qc::Decimal num;
    nb::object str;
};
// The order of two values of one kind: -1, 0 or 1.
int cmp_values(const Value& a, const Value& b) {
    if (a.text) return lt(a.str, b.str) ? -1 : (eqv(a.str, b.str) ? 0 : 1);
    const bool an = a.num.kind == qc::Decimal::NAN_, bn = b.num.kind == qc::Decimal::NAN_;
    if (an || bn) return an == bn ? 0 : (an ? 1 : -1);  // NaN above every number
    return qc::cmp_decimal(a.num, b.num);
}

// One side of a range: its value (to find the tighter of two sides), what the reader is given
// for it, and whether it leaves the value itself out.
struct RangeSide {
    bool set = false;
    Value v;
    nb::object given;
    bool strict = false;
};

// How the bounds of one column are compared, by the rule every door keeps (the reader's
// `_numeric`): on a column of numbers every literal is a number, exact (integers on an integer
// column of a table); on a text column a quoted literal is a text, compared as one, and a number
// compares the cells that read as numbers by value.
struct ColumnRule {
    nb::handle col;
    int type;    // 0 text, 1 int, 2 dec
    bool whole;  // every cell a range or an equality tests is an integer
    nb::handle label;  // label(col): the column in messages, its name's quoted form; none: as written

    [[noreturn]] void not_number(nb::handle lit) const {
        std::string name = label.is_none() ? qh7py::repr(col) : nb::cast<std::string>(label(col));
        value_error(qh7py::qpred::number_mistake(name, lit[1]));
    }
    // The number a literal stands for on this column: a quoted one by the grammar of the cells
    // on a column of numbers (so '007' and '+5' are none, 'nan' is NaN), an unquoted one by the
    // grammar of SQL numbers (the word nan is NaN on a column of numbers). False: none.
    bool number(nb::handle lit, qc::Decimal& d) const {
        nb::object text = lit[1];
        if (type != 0 && is(lit[0], "str")) return qh7py::qpred::text_number(text, d);
        if (type != 0 && nan_word(text)) {
            d = qc::Decimal{};
            d.kind = qc::Decimal::NAN_;
            return true;
        }
        return exact_number(text, d);
    }
    // A side of a range: `strict` for > and <, exact on every column type.
    RangeSide bound(nb::handle lit, bool strict, bool low) const {
        nb::object text = lit[1];
        RangeSide s;
        s.set = true;
        if (type == 0 && is(lit[0], "str")) {
            s.v.text = true;
            s.v.str = text;
            s.given = text;
            s.strict = strict;
            return s;
        }
        qc::Decimal d;
        if (!number(lit, d)) not_number(lit);
        if (d.kind == qc::Decimal::NAN_) {
            // NaN sorts above every number: no integer is at or past it (an empty low side), and
            // every one is below it (an open high side); on other columns the readers order it
            s.v.num = d;
            s.given = whole ? nb::object(nb::float_(HUGE_VAL)) : qh7py::qpred::decimal_object(d);
            s.strict = !whole && strict;
            return s;
        }
        if (whole) {
            s.given = int_side(d, low, strict, s.v.num);
            return s;
        }
        // the exact decimal; a strict side leaves out the value itself
        s.v.num = d;
        s.given = exact_decimal(text, d);
        s.strict = strict;
        return s;
    }
    // The value an equality compares: a number on a column of numbers and for a number on a
    // text column; else the text.
    Value eq_value(nb::handle lit) const {
        nb::object text = lit[1];
        Value v;
        if ((type == 0 && is(lit[0], "str")) || !number(lit, v.num)) {
            if (type != 0) not_number(lit);
            v.text = true;
            v.str = text;
        }
        return v;
    }
};

// What the reader is given for a range side: the value, or (">", v) / ("<", v) when strict.
nb::object side_given(const RangeSide& s, bool low) {
    if (!s.strict) return s.given;
    return nb::make_tuple(low ? ">" : "<", s.given);
}

// The reader's predicate map of compiled conditions: each column's bounds typed by
// `coltype(col)` (0 text, 1 int, 2 dec) of an archive of `kind` ("qcolumnar", "qjson", ...).
// Every SQL door compiles here: the local and vault `sql`, and the object store's.
// `label(col)`, when given, words a column in messages (else the column as written).
nb::dict compile_where(nb::handle conds, nb::handle coltype, nb::handle kind, nb::handle label) {
    nb::dict res;
    for (auto [col, rec] : nb::borrow<nb::dict>(conds)) {
        nb::object t = coltype(col);
        const int type = nb::isinstance<nb::int_>(t) ? int(nb::cast<long>(t)) : 0;
        ColumnRule rule{col, type, type == 1 && is(kind, "qcolumnar"), label};
        nb::dict r = nb::borrow<nb::dict>(rec);
        nb::list seen;
        if (r.contains("all")) {
            seen = nb::borrow<nb::list>(r["all"]);
        } else {
            if (r.contains("eq")) seen.append(nb::make_tuple("=", r["eq"]));
            if (r.contains("lo"))
                seen.append(nb::make_tuple(r.contains("lo_excl") && nb::cast<bool>(r["lo_excl"]) ? ">" : ">=", r["lo"]));
            if (r.contains("hi"))
                seen.append(nb::make_tuple(r.contains("hi_excl") && nb::cast<bool>(r["hi_excl"]) ? "<" : "<=", r["hi"]));
        }
        RangeSide lo, hi;  // not set: open
        bool texts = false, numbers = false;  // the kinds of range sides met
        auto tighten = [&](RangeSide v, bool low) {
            (v.v.text ? texts : numbers) = true;
            if (texts && numbers)
                value_error("column " + qh7py::repr(col) + " holds text: a range on it takes texts or numbers, not both");
            RangeSide& side = low ? lo : hi;
            int c = side.set ? cmp_values(side.v, v.v) : 0;
            if (!side.set || (low ? c < 0 : c > 0) || (c == 0 && v.strict)) side = v;
        };
        bool have_eq = false, ok = true;
        Value ev;
        nb::object ev_text;
        for (nb::handle c : seen) {
            nb::object op = c[0];
            if (is(op, "BETWEEN")) {
                tighten(rule.bound(c[1], false, true), true);
                tighten(rule.bound(c[2], false, false), false);
            } else if (is(op, "=")) {
                Value v = rule.eq_value(c[1]);
                if (!have_eq) ev = v, ev_text = c[1][1], have_eq = true;
                else ok = ok && v.text == ev.text && cmp_values(ev, v) == 0;
            } else {
                bool low = is(op, ">=") || is(op, ">");
                tighten(rule.bound(c[1], is(op, ">") || is(op, "<"), low), low);
            }
        }
        const bool ints = rule.type == 1;
        nb::object empty = ints ? nb::make_tuple(1, 0) : nb::make_tuple(1.0, 0.0);
        if (texts) empty = nb::make_tuple(nb::str("b"), nb::str("a"));  // no text lies between
        if (!have_eq) {
            bool none = false;
            if (lo.set && hi.set) {
                int c = cmp_values(hi.v, lo.v);
                none = c < 0 || (c == 0 && (lo.strict || hi.strict));
            }
            res[col] = none ? empty
                            : nb::make_tuple(lo.set ? side_given(lo, true) : nb::none(),
                                             hi.set ? side_given(hi, false) : nb::none());
            continue;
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
        if (!ok) {
            res[col] = empty;
        } else if (!eq_num) {
            res[col] = nb::make_tuple("=", ev.str);
        } else if (ev.num.kind == qc::Decimal::NAN_ && ints) {
            res[col] = empty;  // no integer is NaN
        } else if (ev.num.kind == qc::Decimal::FINITE && ints && integral(ev.num)) {
            // an integer past every cell of an integer column is in none
            res[col] = !ev.num.digits.empty() && top > INT_DIGITS ? empty : nb::make_tuple("=", int_of(ev.num));
        } else if (rule.whole) {
            res[col] = empty;  // a table's integer column holds the value only when it is whole
        } else if (ints) {
            res[col] = nb::make_tuple("=", exact_decimal(ev_text, ev.num));
        } else {
            nb::object d = exact_decimal(ev_text, ev.num);
            res[col] = rule.type == 2 ? nb::make_tuple("=", d) : nb::make_tuple(d, d);
        }
    }
    return res;
}

// The comparing type of a column, by the reader's rule (`_numeric`): 0 text, else its stored
// type (2 for a text column of numbers).
// A column's type is read from the archive (its traits, or its cells): damage met there is the
// archive's; a column it does not have stays the query's mistake (KeyError).
nb::dict build_where(nb::handle reader, nb::handle conds) {
    nb::object coltype = reader.attr("coltype");
    nb::object numeric = nb::getattr(reader, "_numeric", nb::none());
    // a column by its name, as the reader knows it
    nb::object label = nb::cpp_function([reader](nb::handle col) {
        nb::object names = nb::getattr(reader, "column_names", nb::none());
        return qh7py::qpred::column_label(names.is_none() ? names : names(), reader.attr("resolve")(col), col);
    });
    nb::object typed = nb::cpp_function([coltype, numeric](nb::handle col) -> nb::object {
        try {
            nb::object t = coltype(col);
            if (numeric.is_none()) return t;
            if (!nb::cast<bool>(numeric(col))) return nb::int_(0);
            return nb::isinstance<nb::int_>(t) && nb::cast<long>(t) == 1 ? t : nb::object(nb::int_(2));
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_KeyError)) throw;
            std::string what = qh7damage::words_of_current();
            if (what.empty()) throw;
            throw qh7::QH7Error(what);
        }
    });
    return compile_where(conds, typed, reader.attr("kind"), label);
}

// The archive's damage met while it is opened or scanned is QH7Error "damaged archive: ..."; a
// mistake in the query keeps its own error.
nb::tuple run_sql(nb::handle path, nb::handle query) {
    nb::object reader = qh7damage::at_door([&] { return nb::module_::import_("qh7_rangereader").attr("RangeReader")(path); });
    nb::tuple c = compile_sql(query);
    nb::dict where = build_where(reader, c[1]);
    nb::kwargs kw;
    kw["where"] = where;
    kw["select"] = c[0];
    nb::object res = qh7damage::at_door([&] { return reader.attr("scan")(**kw); });
    return nb::make_tuple(res, reader);
}

// Lines of a table in no row of the answer (another field count); JSON lines kept verbatim
// are read and take part.
uint64_t lines_outside(nb::handle reader, nb::handle stats) {
    if (!nb::getattr(reader, "kind", nb::none()).equal(nb::str("qcolumnar"))) return 0;
    uint64_t v = 0;
    return nb::try_cast<uint64_t>(stats.attr("get")("verbatim_lines", 0), v) ? v : 0;
}

void write(const char* stream, const std::string& s) {
    if (std::string_view(stream) == "stdout") return qh7py::write_stdout(s);
    nb::module_::import_("sys").attr(stream).attr("write")(nb::str(s.data(), s.size()));
}
std::string text(nb::handle o) { return nb::cast<std::string>(nb::str(o)); }

// The command line's words as `main` takes them: help and unknown options are refused here,
// at the program's entry, and a lone "--" ends the options, so a query text that starts with
// '-' is a query. `main` itself reads its words by position only, as `qh7 sql` hands them over.
int cli_f(nb::handle argv_in) {
    PyObject* given = PySequence_List(argv_in.ptr());
    if (!given) throw nb::python_error();
    nb::list all = nb::steal<nb::list>(given);
    nb::object rest = nb::object(all)[nb::slice(nb::int_(1), nb::none(), nb::none())];
    qh7py::check_plain_args(rest, "qh7_sql", "usage: python -m qh7_sql FILE.qh7 \"SELECT ... WHERE ...\"", {},
                            qh7::sql::usage_text(), /*end_marker=*/true);
    nb::list argv;
    argv.append(nb::len(all) ? nb::object(all[0]) : nb::object(nb::str("qh7_sql")));
    argv.extend(qh7py::positional_words(rest));
    try {
        return nb::cast<int>(nb::module_::import_("qh7_sql").attr("main")(argv));
    } catch (nb::python_error& e) {
        // no queryable table: the reader's sentence with the program's name, as `qh7 arrow` says it
        if (!e.matches(nb::module_::import_("qh7").attr("_NotQueryableLike"))) throw;
        write("stderr", "qh7_sql: error: " + qh7py::utf8_of(nb::str(e.value())) + "\n");
        return 1;
    }
}

int main_f(nb::handle argv) {
    if (nb::len(argv) < 3) {
        write("stdout", qh7::sql::usage_text());
        return 2;
    }
    nb::object r;
    try {
        r = nb::module_::import_("qh7_sql").attr("run_sql")(argv[1], argv[2]);
    } catch (nb::python_error& e) {
        // a mistake in the query (or a column it names) is one line and status 2; a damaged
        // archive is the program's own line (its front door's)
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError)) throw;
        if (qh7py::utf8_of(nb::str(e.value())).starts_with("damaged archive: ") &&
            e.matches(nb::module_::import_("qh7").attr("QH7Error")))
            throw;
        nb::object v = nb::borrow(e.value());
        nb::object args = v.attr("args");
        std::string msg = nb::len(args) == 1 && nb::isinstance<nb::str>(args[0]) ? text(args[0]) : text(v);
        // qh7's sql subcommand (which hands the module's name as item 0; the module's own entry
        // hands its path) says a number bound's mistake in the main program's one-line form
        const bool door = nb::isinstance<nb::str>(argv[0]) && text(argv[0]) == "qh7_sql";
        write("stderr", (door && qh7py::qpred::is_number_mistake(msg) ? "qh7: error: " : "error: ") + msg + "\n");
        return 2;
    }
    nb::object rows = r[0][0], st = r[0][1];
    // records without a field would print as empty lines: an archive of no columns has no answer
    if (nb::len(rows) && !nb::len(nb::object(rows[0]))) {
        const bool door = nb::isinstance<nb::str>(argv[0]) && text(argv[0]) == "qh7_sql";
        write("stderr", std::string(door ? "qh7" : "qh7_sql") + ": error: " + qh7py::repr(argv[1]) + qh7damage::NO_FIELDS + "\n");
        return 2;
    }
    const size_t limit = qh7::sql::ROW_LIMIT;
    size_t nrows = nb::len(rows), k = 0;
    for (nb::handle row : rows) {
        if (k++ >= limit) break;
        std::vector<std::string> keep;
        std::vector<std::optional<std::string_view>> cells;
        for (nb::handle cell : row) {
            keep.push_back(cell.is_none() ? std::string() : nb::cast<std::string>(nb::str(cell)));
            cells.emplace_back(cell.is_none() ? std::nullopt : std::optional<std::string_view>(""));
        }
        for (size_t i = 0; i < cells.size(); ++i)
            if (cells[i]) cells[i] = keep[i];
        std::string line;
        qh7::fmt::append_csv_record(line, cells);
        qh7py::write_stdout(line);
    }
    if (nrows > limit) write("stdout", qh7::sql::more_rows_line(nrows));
    nb::object fsize = st["file_size"], fread = st["file_bytes_read"];
    // what the command read: the head, the scan's blocks and the blocks read for column names
    if (PyMapping_HasKeyString(st.ptr(), "names_bytes_read")) {
        PyObject* t = PyNumber_Add(fread.ptr(), nb::object(st["names_bytes_read"]).ptr());
        if (!t) throw nb::python_error();
        fread = nb::steal(t);
    }
    write("stderr", qh7::sql::stats_line(text(st["matched"]), text(st["groups_scanned"]), text(st["total_groups"]),
                                         nb::cast<uint64_t>(fread), nb::cast<uint64_t>(fsize), lines_outside(r[1], st)));
    return 0;
}

}  // namespace

QH7_MODULE(qh7_sql, m) {
    install(m);
    m.attr("__doc__") = nb::str(qh7::sql::usage_text().c_str());
    g_tok = nb::module_::import_("re").attr("compile")(qh7::sql::TOKEN_PATTERN).release();
    m.attr("_TOK") = g_tok;
    m.def("_tokenize", &tokenize_f, nb::arg("s"));
    m.def("_litval", &litval, nb::arg("t"));
    m.def("compile_sql", &compile_sql, nb::arg("query"));
    m.def("_build_where", &build_where, nb::arg("reader"), nb::arg("conds"));
    m.def("_compile_where", &compile_where, nb::arg("conds"), nb::arg("coltype"), nb::arg("kind"),
          nb::arg("label").none() = nb::none());
    m.def("run_sql", &run_sql, nb::arg("qh7_path"), nb::arg("query"));
    m.def("main", &main_f, nb::arg("argv"));
    m.def("_cli", &cli_f, nb::arg("argv"));
    qh7py::def_entry(m, "qh7_sql", "_cli");
    m.def("cli", [] { return cli_f(nb::module_::import_("sys").attr("argv")); });
}
