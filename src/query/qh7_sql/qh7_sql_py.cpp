// Bindings of qh7_sql: the SQL subset compiler, the runner over the local range reader, and the
// command line.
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
#include "qh7_sql_command.hpp"
#include "qh7_sql_where.hpp"

namespace nb = nanobind;
namespace qc = qh7::qcol;
using namespace qh7py;

namespace {

nb::object slice(nb::handle s, Py_ssize_t a, Py_ssize_t b) {
    PyObject* r = PyUnicode_Substring(s.ptr(), a, b);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

[[noreturn]] void parse_error(nb::handle s, Py_ssize_t pos) {
    raise_from(PyExc_ValueError, "parse error near " + qh7py::repr(slice(s, pos, pos + 24)));
}

struct Tokens {
    std::vector<nb::object> t;
    std::vector<Py_ssize_t> start;  // where each token's match began (blanks before it included)
};

// The classes of the token pattern, as the interpreter's re takes them.
const qh7::sql::CharClass& char_class() {
    static const qh7::sql::CharClass cc{[](char32_t c) { return bool(Py_UNICODE_ISSPACE(Py_UCS4(c))); },
                                        [](char32_t c) { return bool(Py_UNICODE_ISDECIMAL(Py_UCS4(c))); },
                                        [](char32_t c) { return bool(Py_UNICODE_ISALNUM(Py_UCS4(c))) || c == U'_'; }};
    return cc;
}

Tokens tokenize(nb::handle s) {
    if (!nb::isinstance<nb::str>(s)) raise_from(PyExc_TypeError, "query must be a str");
    Tokens out;
    std::vector<qh7::sql::Span> spans;
    try {
        spans = qh7::sql::tokenize(qh7py::qpred::code_points(s), char_class());
    } catch (const qh7::sql::ParseAt& at) {
        parse_error(s, Py_ssize_t(at.pos));
    }
    for (const qh7::sql::Span& t : spans) {
        out.t.push_back(slice(s, Py_ssize_t(t.from), Py_ssize_t(t.end)));
        out.start.push_back(Py_ssize_t(t.start));
    }
    return out;
}

nb::object up(nb::handle t) { return t.attr("upper")(); }
bool is(nb::handle a, const char* b) { return a.equal(nb::str(b)); }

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

// A number literal's exact value (qh7::sql::exact_number): its text stripped as the interpreter
// strips it, digits of other scripts read by the interpreter's table.
bool exact_number(nb::handle text, qc::Decimal& out) {
    nb::object t = nb::borrow(text).attr("strip")();
    return qh7::sql::exact_number(qh7py::qpred::code_points(t), [](char32_t c) { return int(Py_UNICODE_TODECIMAL(Py_UCS4(c))); },
                                  out);
}

// Whether a literal spells NaN ("nan" in any case, an optional sign, white space around).
bool nan_word(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    nb::object s = nb::borrow(text).attr("strip")().attr("lower")();
    const Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    const Py_UCS4 c = n ? PyUnicode_ReadChar(s.ptr(), 0) : 0;
    return PyUnicode_CompareWithASCIIString(slice(s, c == '+' || c == '-' ? 1 : 0, n).ptr(), "nan") == 0;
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

// A literal of a condition, ("str", text) or ("num", text), with the readings of its text the
// where map's rule takes.
qh7::sql::WhereLit where_lit(nb::handle lit) {
    qh7::sql::WhereLit l;
    nb::object text = lit[1];
    l.str = is(lit[0], "str");
    l.text = qh7py::qpred::code_points(text);
    l.repr = qh7py::repr(text);
    qc::Decimal d;
    if (l.str && qh7py::qpred::text_number(text, d)) l.cell_number = d;
    l.nan_word = nan_word(text);
    if (exact_number(text, d)) l.sql_number = d;
    return l;
}

// What a reader is given for a side or a value.
nb::object given_obj(const qh7::sql::Given& g, const std::vector<nb::object>& texts) {
    using G = qh7::sql::Given;
    switch (g.kind) {
    case G::INT: {
        PyObject* o = PyLong_FromString(g.digits.c_str(), nullptr, 10);
        if (!o) throw nb::python_error();
        return nb::steal(o);
    }
    case G::INF: return nb::float_(g.sign < 0 ? -HUGE_VAL : HUGE_VAL);
    case G::EXACT: return exact_decimal(texts[g.lit], g.dec);
    case G::DECIMAL: return qh7py::qpred::decimal_object(g.dec);
    case G::TEXT: break;
    }
    return texts[g.lit];
}

// A range side: the value, or (">", v) / ("<", v) when strict; None when open.
nb::object side_obj(const qh7::sql::GivenSide& s, bool low, const std::vector<nb::object>& texts) {
    if (s.open) return nb::none();
    nb::object v = given_obj(s.v, texts);
    if (!s.strict) return v;
    return nb::make_tuple(low ? ">" : "<", v);
}

nb::object spec_obj(const qh7::sql::WhereSpec& s, const std::vector<nb::object>& texts) {
    using S = qh7::sql::WhereSpec;
    switch (s.kind) {
    case S::EMPTY:
        if (s.empty == S::TEXTS) return nb::make_tuple(nb::str("b"), nb::str("a"));
        if (s.empty == S::INTS) return nb::make_tuple(1, 0);
        return nb::make_tuple(1.0, 0.0);
    case S::RANGE: return nb::make_tuple(side_obj(s.lo, true, texts), side_obj(s.hi, false, texts));
    case S::EQ: return nb::make_tuple("=", given_obj(s.value, texts));
    case S::POINT: break;
    }
    nb::object d = given_obj(s.value, texts);
    return nb::make_tuple(d, d);
}

// The reader's predicate map of compiled conditions: each column's bounds typed by
// `coltype(col)` (0 text, 1 int, 2 dec) of an archive of `kind` ("qcolumnar", "qjson", ...).
// Every SQL door compiles here: the local and vault `sql`, and the object store's.
// `label(col)`, when given, words a column in messages (else the column as written).
nb::dict compile_where(nb::handle conds, nb::handle coltype, nb::handle kind, nb::handle label) {
    std::vector<nb::object> cols, texts;
    std::vector<qh7::sql::WhereColumn> columns;
    std::vector<qh7::sql::WhereLit> lits;
    auto add_lit = [&](nb::handle lit) {
        lits.push_back(where_lit(lit));
        texts.push_back(lit[1]);
        return lits.size() - 1;
    };
    auto add = [&](qh7::sql::WhereColumn& w, const char* op, nb::handle lit) {
        qh7::sql::WhereCond c;
        c.op = op;
        c.a = add_lit(lit);
        w.conds.push_back(std::move(c));
    };
    for (auto [col, rec] : nb::borrow<nb::dict>(conds)) {
        qh7::sql::WhereColumn w;
        w.repr = qh7py::repr(col);
        nb::dict r = nb::borrow<nb::dict>(rec);
        if (r.contains("all")) {
            for (nb::handle c : nb::borrow<nb::list>(r["all"])) {
                nb::object op = c[0];
                qh7::sql::WhereCond wc;
                if (PyUnicode_Check(op.ptr()) && PyUnicode_IS_ASCII(op.ptr())) wc.op = qh7py::utf8_of(op);
                wc.a = add_lit(c[1]);
                if (wc.op == "BETWEEN" && nb::len(c) > 2) wc.b = add_lit(c[2]);
                w.conds.push_back(std::move(wc));
            }
        } else {
            if (r.contains("eq")) add(w, "=", r["eq"]);
            if (r.contains("lo")) add(w, r.contains("lo_excl") && nb::cast<bool>(r["lo_excl"]) ? ">" : ">=", r["lo"]);
            if (r.contains("hi")) add(w, r.contains("hi_excl") && nb::cast<bool>(r["hi_excl"]) ? "<" : "<=", r["hi"]);
        }
        cols.push_back(nb::borrow(col));
        columns.push_back(std::move(w));
    }
    qh7::sql::WhereColumns ask;
    ask.type = [&](size_t k) {
        nb::object t = coltype(cols[k]);
        return nb::isinstance<nb::int_>(t) ? int(nb::cast<long>(t)) : 0;
    };
    if (!label.is_none()) ask.label = [&](size_t k) { return nb::cast<std::string>(label(cols[k])); };
    std::vector<qh7::sql::WhereSpec> specs = qh7::sql::compile_where(columns, lits, ask, is(kind, "qcolumnar"));
    nb::dict res;
    for (size_t k = 0; k < specs.size(); ++k) res[cols[k]] = spec_obj(specs[k], texts);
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
    nb::list all(argv_in);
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

// The answer as the command prints it: the cells of the rows it shows and the statistics.
qh7::sql::Answer answer_of(nb::handle r) {
    qh7::sql::Answer a;
    nb::object rows = r[0][0], st = r[0][1];
    a.nrows = nb::len(rows);
    a.no_fields = a.nrows && !nb::len(nb::object(rows[0]));
    if (a.no_fields) return a;
    for (nb::handle row : rows) {
        if (a.shown.size() >= qh7::sql::ROW_LIMIT) break;
        auto& cells = a.shown.emplace_back();
        for (nb::handle cell : row)
            cells.push_back(cell.is_none() ? std::nullopt : std::optional<std::string>(nb::cast<std::string>(nb::str(cell))));
    }
    nb::object fread = st["file_bytes_read"];
    if (PyMapping_HasKeyString(st.ptr(), "names_bytes_read")) fread = fread + st["names_bytes_read"];
    a.matched = text(st["matched"]);
    a.groups_scanned = text(st["groups_scanned"]);
    a.total_groups = text(st["total_groups"]);
    a.bytes_read = nb::cast<uint64_t>(fread);
    a.file_size = nb::cast<uint64_t>(st["file_size"]);
    a.lines_outside = lines_outside(r[1], st);
    return a;
}

int main_f(nb::handle argv) {
    const size_t argc = nb::len(argv);
    // qh7's sql subcommand hands the module's name as item 0; the module's own entry hands its path
    const bool door = argc && nb::isinstance<nb::str>(argv[0]) && text(argv[0]) == "qh7_sql";
    qh7::sql::Command io;
    io.out = [](const std::string& s) { write("stdout", s); };
    io.err = [](const std::string& s) { write("stderr", s); };
    io.run = [&] {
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
            throw qh7::sql::QueryMistake{nb::len(args) == 1 && nb::isinstance<nb::str>(args[0]) ? text(args[0]) : text(v)};
        }
        return answer_of(r);
    };
    return qh7::sql::command(argc, door, [&] { return qh7py::repr(argv[1]); }, io);
}

}  // namespace

QH7_MODULE(qh7_sql, m) {
    install(m);
    m.attr("__doc__") = nb::str(qh7::sql::usage_text().c_str());
    m.attr("_TOK") = nb::module_::import_("re").attr("compile")(qh7::sql::TOKEN_PATTERN);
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
