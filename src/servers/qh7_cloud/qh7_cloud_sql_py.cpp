// Bindings of the store's SQL: the dialect's functions and SqlError, CloudService.run_sql (the
// runner of qh7_cloud_query.hpp over the query reader's objects) and the object select route.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "qh7_cloud.hpp"
#include "qh7_cloud_py.hpp"
#include "qh7_cloud_query.hpp"
#include "qh7_cloud_select.hpp"
#include "qh7_cloud_http.hpp"
#include "qh7_cloud_sql.hpp"
#include "servers/s3_bridge/s3_bridge_py.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace cl = qh7::cloud;
namespace sq = qh7::cloud::sql;
namespace cq = qh7::cloud::query;
using qh7::s3::bind::charclass;
using qh7::s3::bind::utf8_pass;

namespace qh7::cloud::bind {

// This row cap is read once per request by run_sql_json and select_reply. def_sql publishes its
// value at setup as _MAX_SQL_ROWS.
int64_t g_max_sql_rows = 100000;

}  // namespace qh7::cloud::bind

using namespace qh7::cloud::bind;

namespace {

// This is set in def_sql; the raising helpers need it set before they run.
nb::object g_sql_error;  // SqlError (process lifetime)

// ---------- texts ----------

sq::Text text_of(nb::handle s) {
    // Each code point of the str is read into the text, lone surrogates included. A value that is
    // not a str raises TypeError.
    if (!PyUnicode_Check(s.ptr())) qh7py::raise_from(PyExc_TypeError, "expected str");
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    sq::Text t(size_t(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) t[size_t(i)] = PyUnicode_READ(kind, data, i);
    return t;
}

nb::str str_of(const sq::Text& t) {
    // The str is built from 4-byte code points, so every code point of the text, surrogates
    // included, comes back unchanged.
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), Py_ssize_t(t.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}


// The SqlError is set as the pending interpreter error, and python_error carries it through
// nanobind to the caller.
[[noreturn]] void raise_sql(const std::string& msg) {
    PyErr_SetString(g_sql_error.ptr(), msg.c_str());
    throw nb::python_error();
}

[[noreturn]] void raise_failure(const sq::SqlFailure& f) {
    // The message is head, then repr of the quoted text or "None", then tail, e.g. "unexpected
    // character at 4: '#'".
    std::string m = f.head;
    if (f.has_quoted) m += f.quoted ? qh7py::repr(str_of(*f.quoted)) : std::string("None");
    m += f.tail;
    raise_sql(m);
}

// TEXT becomes a str. INT becomes an int read in base 10 from its digits, so "007" gives 7. DEC
// becomes a decimal.Decimal of its ASCII text, which keeps the exact value.
nb::object lit_py(const sq::Literal& l) {
    switch (l.type) {
        case sq::Literal::TEXT: return str_of(l.text);
        case sq::Literal::INT: {
            PyObject* o = PyLong_FromString(l.digits.c_str(), nullptr, 10);
            if (!o) throw nb::python_error();
            return nb::steal(o);
        }
        default: {
            // The Decimal class is imported once, and its released handle is kept for the life of
            // the process.
            static nb::handle decimal = nb::object(nb::module_::import_("decimal").attr("Decimal")).release();
            return decimal(nb::str(l.digits.c_str()));
        }
    }
}

bool is_decimal_py(nb::handle x) {
    static nb::handle decimal = nb::object(nb::module_::import_("decimal").attr("Decimal")).release();
    int r = PyObject_IsInstance(x.ptr(), decimal.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_num_py(nb::handle x) {
    // bool is an int subclass, so it is excluded by hand.
    return (PyLong_Check(x.ptr()) && !PyBool_Check(x.ptr())) || PyFloat_Check(x.ptr()) || is_decimal_py(x);
}

// This reverses lit_py. A str becomes TEXT. An int that is not a bool becomes INT through str(). A
// Decimal or float becomes DEC, a float through repr. Any other type raises TypeError.
sq::Literal lit_of(nb::handle x) {
    sq::Literal l;
    if (PyUnicode_Check(x.ptr())) {
        l.type = sq::Literal::TEXT;
        l.text = text_of(x);
    } else if (PyLong_Check(x.ptr()) && !PyBool_Check(x.ptr())) {
        l.type = sq::Literal::INT;
        l.digits = nb::cast<std::string>(nb::str(x));
    } else if (is_decimal_py(x) || PyFloat_Check(x.ptr())) {
        // a Decimal's own digits; a float's shortest text, which reads back as that float
        l.type = sq::Literal::DEC;
        l.digits = nb::cast<std::string>(nb::str(PyFloat_Check(x.ptr()) ? nb::repr(x) : nb::str(x)));
    } else {
        qh7py::raise_from(PyExc_TypeError, "a literal is a str, int, float or Decimal");
    }
    return l;
}

// ---------- SQL functions ----------

nb::list tokenize_py(nb::handle sql) {
    std::vector<sq::Token> toks;
    try {
        toks = sq::tokenize(text_of(sql), charclass());
    } catch (const sq::SqlFailure& f) {
        raise_failure(f);
    }
    nb::list out;
    // Each token becomes a (kind name, text) pair.
    for (auto& t : toks) out.append(nb::make_tuple(sq::kind_name(t.kind), str_of(t.val)));
    return out;
}

// None and any name kind_named does not know both give NONE.
sq::Kind kind_of(nb::handle k) { return k.is_none() ? sq::Kind::NONE : sq::kind_named(nb::cast<std::string>(k)); }

nb::object literal_py(nb::handle kind, nb::handle val) {
    sq::Token t{kind_of(kind), val.is_none() ? sq::Text() : text_of(val)};
    // An unknown kind name with a value fails here so the message quotes the value. sq::literal
    // would quote None for a NONE token.
    if (t.kind == sq::Kind::NONE && !val.is_none()) {
        std::string m = "expected a literal, got " + qh7py::repr(val);
        raise_sql(m);
    }
    try {
        return lit_py(sq::literal(t, charclass()));
    } catch (const sq::SqlFailure& f) {
        raise_failure(f);
    }
}

sq::Parsed parse_text(nb::handle sql) {
    try {
        return sq::parse(text_of(sql), charclass());
    } catch (const sq::SqlFailure& f) {
        raise_failure(f);
    }
}

// The limit digits may carry a '-', so "-5" gives -5.
nb::object limit_py(const std::optional<std::string>& l) {
    if (!l) return nb::none();
    PyObject* o = PyLong_FromString(l->c_str(), nullptr, 10);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// The result is (key, select list or None, [(column, op, literal)], limit or None).
nb::tuple parsed_py(const sq::Parsed& q) {
    nb::object sel = nb::none();
    if (q.select) {
        nb::list l;
        for (auto& c : *q.select) l.append(str_of(c));
        sel = l;
    }
    nb::list conds;
    for (auto& c : q.conditions) conds.append(nb::make_tuple(str_of(c.column), c.op, lit_py(c.value)));
    return nb::make_tuple(str_of(q.key), sel, conds, limit_py(q.limit));
}

nb::dict where_py(const std::vector<sq::Range>& rs) {
    nb::dict d;
    for (auto& r : rs) {
        nb::object k = nb::int_(r.col);
        // An equality gives ("=", v). Any other range gives (lo, hi), with None for a missing
        // side.
        if (r.eq) d[k] = nb::make_tuple("=", lit_py(r.lo.v));
        else
            d[k] = nb::make_tuple(r.lo.present ? lit_py(r.lo.v) : nb::none(), r.hi.present ? lit_py(r.hi.v) : nb::none());
    }
    return d;
}

uint64_t index_of(nb::handle idx) {
    int64_t v = nb::cast<int64_t>(idx);
    return uint64_t(v);  // negative indexes keep their identity through the fold
}

nb::dict compile_pushdown_py(nb::handle conditions, nb::handle resolve) {
    std::vector<sq::Condition> cs;
    std::vector<uint64_t> cols;
    for (nb::handle c : conditions) {
        nb::object col = c[0];
        cols.push_back(index_of(resolve(col)));
        sq::Condition cd;
        cd.op = nb::cast<std::string>(c[1]);
        cd.value = lit_of(c[2]);
        cs.push_back(std::move(cd));
    }
    std::vector<std::pair<uint64_t, const sq::Condition*>> in;
    for (size_t i = 0; i < cs.size(); ++i) in.push_back({cols[i], &cs[i]});
    return where_py(sq::fold(in));
}

bool exact_ok_py(nb::handle cell, nb::handle op, nb::handle val) {
    if (!PyUnicode_Check(cell.ptr())) qh7py::raise_from(PyExc_TypeError, "cell must be str");
    return sq::exact_ok(text_of(cell), nb::cast<std::string>(op), lit_of(val), charclass());
}

int64_t stat_int(nb::handle stats, const char* name) {
    try {
        // Any failure in the lookup or the cast, a missing stat included, yields 0.
        nb::object v = stats.attr("get")(name, 0);
        return nb::cast<int64_t>(v);
    } catch (...) {
        return 0;
    }
}

// Whether a reader's failure is a damaged archive (the readers' QH7Error "damaged archive: ...").
bool is_damage(nb::python_error& e) {
    // Only a QH7Error whose text starts with the damaged-archive prefix counts.
    return e.matches(nb::module_::import_("qh7").attr("QH7Error")) &&
           nb::cast<std::string>(nb::str(e.value())).starts_with("damaged archive: ");
}


// ---------- the runner over the query reader ----------

// f() under the GIL (from the runner, which runs without it); a damaged archive met in it is
// the runner's Damaged, other interpreter errors leave as they were raised.
template <class F>
auto reader_call(F&& f) -> decltype(f()) {
    // with_gil takes the GIL around f, so a runner thread can call the interpreter's reader.
    return qh7py::with_gil([&]() -> decltype(f()) {
        try {
            return f();
        } catch (nb::python_error& e) {
            if (is_damage(e)) throw cq::Damaged(nb::cast<std::string>(nb::str(e.value())));
            throw;
        }
    });
}

// reader.scan(where, columns): (rows, stats); a failure is the runner's Damaged or ScanFailed.
std::pair<nb::object, nb::object> scan_of(nb::handle reader, nb::handle where, nb::handle columns) {
    // Only Exception subclasses are converted, with damage checked first; any other interpreter
    // error is rethrown. A malformed result that fails indexing also becomes ScanFailed.
    try {
        nb::object res = reader.attr("scan")(where, columns);
        return {res[0], res[1]};
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = nb::cast<std::string>(nb::str(e.value()));
        if (is_damage(e)) throw cq::Damaged(msg);
        throw cq::ScanFailed(msg);
    }
}

// The interpreter's reader of one archive and its column names, let go of under the GIL.
struct Held {
    nb::object reader, names_;
    // Dropping a reference changes interpreter reference counts, which needs the GIL. The owner
    // may be destroyed on the runner's thread without it, so both objects are reset here before
    // the members' own destructors run.
    ~Held() {
        qh7py::GilHold g;
        reader = nb::object();
        names_ = nb::object();
    }
};

struct PyScan final : cq::Scan {
    nb::object rows_, stats_;
    ~PyScan() override {
        qh7py::GilHold g;
        rows_ = nb::object();
        stats_ = nb::object();
    }
    size_t rows() override {
        return reader_call([&] { return nb::len(rows_); });
    }
    // rows_ is indexed by row, then by column position. A cell that is not a str gives an absent
    // cell.
    std::vector<std::optional<sq::Text>> cells(size_t pos, const std::vector<size_t>& rows) override {
        return reader_call([&] {
            std::vector<std::optional<sq::Text>> out;
            out.reserve(rows.size());
            for (size_t r : rows) {
                nb::object cell = rows_[r][pos];
                if (PyUnicode_Check(cell.ptr())) out.emplace_back(text_of(cell));
                else out.emplace_back(std::nullopt);
            }
            return out;
        });
    }
    uint64_t stat(const char* name) override {
        return reader_call([&] { return uint64_t(stat_int(stats_, name)); });
    }
    std::string stats_json() override {
        return reader_call([&] { return qh7py::json::dumps_utf8(stats_, qh7::json::Format{}, JSON_DEPTH); });
    }
};

// The where map of the reader, compiled as every SQL door compiles it (qh7_sql). The exact test
// leaves out what a strict side excludes, so the map's sides are inclusive. None when empty.
nb::object compile_where(nb::handle reader, const std::vector<cq::WhereColumn>& where) {
    // Each column is compiled alone by qh7_sql._compile_where from {name: {"all": [(op, (kind,
    // literal))]}}, with a type callback that returns that column's type. A ValueError from it
    // becomes ScanFailed, and the result is keyed by column index.
    if (where.empty()) return nb::none();
    nb::object compile = nb::module_::import_("qh7_sql").attr("_compile_where"), kind = reader.attr("kind");
    nb::dict out;
    for (const cq::WhereColumn& w : where) {
        nb::list all;
        for (auto& [op, v] : w.all) {
            nb::object lit = v.type == sq::Literal::TEXT ? nb::make_tuple("str", str_of(v.text))
                                                         : nb::make_tuple("num", nb::str(v.digits.c_str()));
            all.append(nb::make_tuple(nb::str(op.c_str()), lit));
        }
        nb::object name = str_of(w.name);
        nb::dict one, rec;
        rec["all"] = all;
        one[name] = rec;
        nb::object compiled;
        const int t = w.type;
        try {
            compiled = compile(one, nb::cpp_function([t](nb::handle) { return t; }), kind);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            throw cq::ScanFailed(nb::cast<std::string>(nb::str(e.value())));
        }
        nb::object spec = compiled[name];
        // A first item that is a str marks ("=", v), which is kept as it is. Any other two-item
        // tuple is a range whose strict sides come as (op, v) and are unwrapped to v.
        if (nb::isinstance<nb::tuple>(spec) && nb::len(spec) == 2 && !nb::isinstance<nb::str>(spec[0])) {
            auto inclusive = [](nb::handle side) -> nb::object {
                if (nb::isinstance<nb::tuple>(side) && nb::len(side) == 2) return side[1];  // (">", v) / ("<", v)
                return nb::borrow(side);
            };
            spec = nb::make_tuple(inclusive(spec[0]), inclusive(spec[1]));
        }
        out[nb::int_(w.col)] = spec;
    }
    return out;
}

struct PyReader final : cq::Reader, Held {
    // Fields read through schema.get that are absent or not ints become none; columns falls back
    // to 0. Each coltype is kept as its str().
    cq::Schema schema() override {
        return reader_call([&] {
            cq::Schema s;
            nb::object get = reader.attr("schema").attr("get");
            nb::object kind = get("kind");
            if (nb::isinstance<nb::str>(kind)) s.kind = nb::cast<std::string>(kind);
            auto num = [&](const char* k) -> std::optional<int64_t> {
                nb::object v = get(k);
                int64_t i = 0;
                if (!v.is_none() && nb::try_cast<int64_t>(v, i)) return i;
                return std::nullopt;
            };
            s.rows = num("rows");
            s.structured = num("structured");
            s.columns = num("columns").value_or(0);
            nb::object words = get("coltypes");
            if (!words.is_none()) {
                s.coltypes.emplace();
                for (nb::handle w : words) s.coltypes->push_back(nb::cast<std::string>(nb::str(w)));
            }
            return s;
        });
    }
    std::optional<std::vector<sq::Text>> names() override {
        return reader_call([&]() -> std::optional<std::vector<sq::Text>> {
            if (names_.is_none()) return std::nullopt;
            std::vector<sq::Text> out;
            for (size_t i = 0, n = nb::len(names_); i < n; ++i) out.push_back(text_of(names_[i]));
            return out;
        });
    }
    // A KeyError means no such column and gives none; any other error propagates.
    std::optional<int64_t> resolve(const sq::Text& name) override {
        return reader_call([&]() -> std::optional<int64_t> {
            try {
                return nb::cast<int64_t>(reader.attr("resolve")(str_of(name)));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_KeyError)) throw;
            }
            return std::nullopt;
        });
    }
    bool numeric(int64_t col) override {
        return reader_call([&] { return nb::cast<bool>(reader.attr("_numeric")(nb::int_(col))); });
    }
    std::unique_ptr<cq::Scan> scan(const std::vector<cq::WhereColumn>& where, const std::vector<int64_t>& cols) override {
        return reader_call([&]() -> std::unique_ptr<cq::Scan> {
            // The where map is compiled and the scan run inside one GIL hold.
            nb::object w = compile_where(reader, where);
            nb::list need;
            for (auto c : cols) need.append(nb::int_(c));
            auto s = std::make_unique<PyScan>();
            std::tie(s->rows_, s->stats_) = scan_of(reader, w, need);
            return s;
        });
    }
    // The reader scans with no filter and only column 0, and the number of rows it returns is the
    // count.
    size_t count_rows() override {
        return reader_call([&] {
            nb::list one;
            one.append(nb::int_(0));
            nb::object scanned = reader.attr("scan")(nb::none(), one)[0];
            return nb::len(scanned);
        });
    }
};

// The store's memo of open readers.
struct PyReaders final : cq::Readers {
    CloudStore& st;
    explicit PyReaders(CloudStore& s) : st(s) {}
    // keyb receives the key's UTF-8 bytes. reader_for_py gives (reader, names); a None reader
    // means the object is not queryable and yields nullptr.
    std::shared_ptr<cq::Reader> open(const sq::Text& key, std::string& keyb) override {
        return reader_call([&]() -> std::shared_ptr<cq::Reader> {
            nb::str k = str_of(key);
            keyb = key_utf8(k);
            nb::tuple rn = reader_for_py(st, k);
            if (rn[0].is_none()) return nullptr;
            auto r = std::make_shared<PyReader>();
            r->reader = rn[0];
            r->names_ = rn[1];
            return r;
        });
    }
};

}  // namespace

namespace qh7::cloud::bind {

// The query runs without the GIL; the reader's calls take it.
std::string run_sql_json(CloudService& sv, nb::handle sql) {
    // The text, the char classes and the cap are read while the GIL is held. released then drops
    // the GIL for the run, and the SqlFailure is turned into SqlError only after the GIL is back.
    const sq::Text text = text_of(sql);
    CloudStore& st = store_of(sv);
    PyReaders readers(st);
    const sq::CharClass& cc = charclass();
    const int64_t max_rows = g_max_sql_rows;
    try {
        return released([&] {
            cq::Answer a = cq::run_sql(*st.s, readers, text, cc, max_rows);
            return cq::answer_json(a);
        });
    } catch (const sq::SqlFailure& f) {
        raise_failure(f);
    }
}

}  // namespace qh7::cloud::bind

namespace {


// A request value as the interpreter's object json.loads gives for it.
nb::object node_py(const qh7::json::Node& n) {
    // The value is dumped and read back with json.loads, so the reader sees the same types a
    // client's JSON would give it.
    return qh7py::json::loads(qh7py::utf8_str(qh7::json::dump_node(n)), JSON_DEPTH);
}

// One object's reader for the select route; its calls take the GIL.
struct PySelectSource final : cl::select::Source, Held {
    int64_t columns() override {
        return reader_call([&] { return nb::cast<int64_t>(reader.attr("schema")["columns"]); });
    }
    std::vector<std::string> names() override {
        return reader_call([&] {
            std::vector<std::string> out;
            if (!names_.is_none())
                for (size_t i = 0, n = nb::len(names_); i < n; ++i) out.push_back(utf8_pass(names_[i]));
            return out;
        });
    }
    int64_t resolve(const qh7::json::Node& name) override {
        return reader_call([&] {
            try {
                return nb::cast<int64_t>(reader.attr("resolve")(node_py(name)));
            } catch (nb::python_error& e) {
                // KeyError, TypeError and IndexError are the request's fault and become BadRequest
                // with the reader's message. Any other error propagates.
                if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_IndexError)) throw;
                throw cl::select::BadRequest{nb::cast<std::string>(nb::str(e.value()))};
            }
        });
    }
    cl::select::Scanned scan(const std::vector<std::pair<int64_t, cl::select::Predicate>>& where,
                             const std::optional<std::vector<int64_t>>& cols, size_t limit) override {
        // where becomes {col: tuple(items)}, or None when empty. The projection is None when no
        // columns are named. scanned applies the row limit.
        return reader_call([&] {
            nb::object preds = nb::none(), proj = nb::none();
            if (!where.empty()) {
                nb::dict d;
                for (auto& [c, p] : where) {
                    nb::list items;
                    for (auto& v : p) items.append(node_py(v));
                    d[nb::int_(c)] = nb::tuple(items);
                }
                preds = d;
            }
            if (cols) {
                nb::list l;
                for (int64_t c : *cols) l.append(nb::int_(c));
                proj = l;
            }
            auto [rows, stats] = scan_of(reader, preds, proj);
            return qh7::s3::bind::scanned(rows, stats, limit);
        });
    }
};

}  // namespace

namespace qh7::cloud::bind {

cl::select::Reply select_reply(CloudService& sv, nb::handle key, std::string_view body) {
    std::unique_ptr<PySelectSource> src;
    try {
        // The reader is opened while the GIL is held. A damaged archive answers 500 with a JSON
        // error; other errors propagate. src stays null for an object that is not queryable.
        nb::tuple rn = reader_for_py(store_of(sv), key);
        if (!rn[0].is_none()) {
            src = std::make_unique<PySelectSource>();
            src->reader = rn[0];
            src->names_ = rn[1];
        }
    } catch (nb::python_error& e) {
        if (!is_damage(e)) throw;
        return {500, cl::json_error(nb::cast<std::string>(nb::str(e.value()))), false};
    }
    // The body is decoded before the GIL is dropped. The route then runs without the GIL, and each
    // Source call takes it back through reader_call.
    std::optional<std::string> text = cl::select::body_text(body);
    const int64_t max_rows = g_max_sql_rows;
    return released([&] { return cl::select::reply(src.get(), text, max_rows, charclass()); });
}

nb::handle sql_error() { return g_sql_error; }

void def_sql(nb::module_& m) {
    nb::object builtins = nb::module_::import_("builtins");
    m.attr("_MAX_SQL_ROWS") = nb::int_(g_max_sql_rows);
    m.attr("_TOKEN") = nb::module_::import_("re").attr("compile")(
        R"TOK((?P<str>'(?:[^']|'')*') | (?P<num>-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?) | (?P<op><=|>=|<>|!=|=|<|>) | (?P<punc>[(),*]) | (?P<ident>"[^"]+"|`[^`]+`|[A-Za-z_][A-Za-z0-9_./-]*))TOK",
        nb::module_::import_("re").attr("VERBOSE"));

    nb::dict ns;
    ns["__module__"] = "qh7_cloud";
    ns["__doc__"] = "A query outside the store's SQL subset.";
    // SqlError is made with type() as an Exception subclass. It must exist before any binding
    // below can raise it.
    g_sql_error = builtins.attr("type")("SqlError", nb::make_tuple(builtins.attr("Exception")), ns);
    // The extra reference means the class is never freed, even when the global's destructor runs
    // at process exit.
    g_sql_error.inc_ref();
    m.attr("SqlError") = g_sql_error;

    m.def("_tokenize", &tokenize_py, "sql"_a);
    m.def("_unquote_ident", [](nb::handle t) { return str_of(sq::unquote_ident(text_of(t))); }, "t"_a);
    m.def("_literal", &literal_py, "kind"_a.none(), "val"_a.none());
    m.def("parse_sql", [](nb::handle sql) { return parsed_py(parse_text(sql)); }, "sql"_a);
    m.def("_num", [](nb::handle x) { return is_num_py(x); }, "x"_a.none());
    m.def("_compile_pushdown", &compile_pushdown_py, "conditions"_a, "resolve"_a);
    m.def("_exact_ok", &exact_ok_py, "cell"_a.none(), "op"_a, "val"_a);
    m.def("_select_reply", [](CloudService& sv, nb::handle key, nb::handle body) -> nb::object {
        cl::select::Reply r = select_reply(sv, key, qh7py::View(body).sv());
        // The result is (status, body bytes, xml flag).
        return nb::make_tuple(r.status, qh7py::to_bytes(r.body), r.xml);
    }, "service"_a, "key"_a, "body"_a);
}

}  // namespace qh7::cloud::bind
