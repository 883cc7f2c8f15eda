// Bindings of the managed object store: CloudStore (the store of qh7_cloud_store.hpp with the
// memo of open readers), the SQL dialect's functions and SqlError, CloudService (the service of
// qh7_cloud_http.hpp, its SQL runner and select route over the readers), the command line and
// the constants.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/envvar.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/http_server.hpp"
#include "py/http_server_py.hpp"
#include "common/sha256.hpp"
#include "common/sigv4.hpp"
#include "common/stop.hpp"
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "qh7_cloud.hpp"
#include "qh7_cloud_http.hpp"
#include "qh7_cloud_sql.hpp"
#include "qh7_cloud_store.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace cl = qh7::cloud;
namespace sq = qh7::cloud::sql;

namespace {

nb::object g_sql_error;       // SqlError (process lifetime)
constexpr size_t JSON_DEPTH = 1000;  // the interpreter's own bound on nested containers

// json.loads of a request body's bytes: the encoding told from its first bytes as the
// interpreter tells it (a byte order mark, or the zero bytes of UTF-16 and UTF-32 text), lone
// surrogates let through. ValueError for what is no JSON text, RecursionError past the nesting
// the interpreter takes.
nb::object loads_body(std::string_view b) {
    using namespace std::string_view_literals;
    auto at = [&](size_t i) { return (unsigned char)b[i]; };
    const char* enc = "utf-8";
    size_t skip = 0;
    if (b.starts_with("\x00\x00\xfe\xff"sv) || b.starts_with("\xff\xfe\x00\x00"sv)) enc = "utf-32";
    else if (b.starts_with("\xfe\xff"sv) || b.starts_with("\xff\xfe"sv)) enc = "utf-16";
    else if (b.starts_with("\xef\xbb\xbf"sv)) skip = 3;
    else if (b.size() >= 4 && !at(0)) enc = at(1) ? "utf-16-be" : "utf-32-be";
    else if (b.size() >= 4 && !at(1)) enc = at(2) || at(3) ? "utf-16-le" : "utf-32-le";
    else if (b.size() == 2 && !at(0)) enc = "utf-16-be";
    else if (b.size() == 2 && !at(1)) enc = "utf-16-le";
    PyObject* s = PyUnicode_Decode(b.data() + skip, Py_ssize_t(b.size() - skip), enc, "surrogatepass");
    if (!s) throw nb::python_error();
    try {
        return qh7py::json::loads(nb::steal(s), JSON_DEPTH);
    } catch (const qh7::json::DepthError& e) {
        PyErr_SetString(PyExc_RecursionError, e.what());
        throw nb::python_error();
    }
}
int64_t g_max_sql_rows = 100000;

// ---------- texts ----------

sq::Text text_of(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) qh7py::raise_from(PyExc_TypeError, "expected str");
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    sq::Text t(size_t(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) t[size_t(i)] = PyUnicode_READ(kind, data, i);
    return t;
}

nb::str str_of(const sq::Text& t) {
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), Py_ssize_t(t.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

const sq::CharClass& charclass() {
    static const sq::CharClass cc{[](char32_t c) { return bool(Py_UNICODE_ISSPACE(Py_UCS4(c))); },
                                  [](char32_t c) { return int(Py_UNICODE_TODECIMAL(Py_UCS4(c))); }};
    return cc;
}

[[noreturn]] void raise_sql(const std::string& msg) {
    PyErr_SetString(g_sql_error.ptr(), msg.c_str());
    throw nb::python_error();
}

[[noreturn]] void raise_failure(const sq::SqlFailure& f) {
    std::string m = f.head;
    if (f.has_quoted) m += f.quoted ? qh7py::repr(str_of(*f.quoted)) : std::string("None");
    raise_sql(m);
}

nb::object lit_py(const sq::Literal& l) {
    switch (l.type) {
        case sq::Literal::TEXT: return str_of(l.text);
        case sq::Literal::INT: {
            PyObject* o = PyLong_FromString(l.digits.c_str(), nullptr, 10);
            if (!o) throw nb::python_error();
            return nb::steal(o);
        }
        default: {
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
    return (PyLong_Check(x.ptr()) && !PyBool_Check(x.ptr())) || PyFloat_Check(x.ptr()) || is_decimal_py(x);
}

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
    for (auto& t : toks) out.append(nb::make_tuple(sq::kind_name(t.kind), str_of(t.val)));
    return out;
}

sq::Kind kind_of(nb::handle k) {
    if (k.is_none()) return sq::Kind::NONE;
    std::string s = nb::cast<std::string>(k);
    if (s == "str") return sq::Kind::STR;
    if (s == "num") return sq::Kind::NUM;
    if (s == "op") return sq::Kind::OP;
    if (s == "punc") return sq::Kind::PUNC;
    if (s == "ident") return sq::Kind::IDENT;
    return sq::Kind::NONE;
}

nb::object literal_py(nb::handle kind, nb::handle val) {
    sq::Token t{kind_of(kind), val.is_none() ? sq::Text() : text_of(val)};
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

nb::object limit_py(const std::optional<std::string>& l) {
    if (!l) return nb::none();
    PyObject* o = PyLong_FromString(l->c_str(), nullptr, 10);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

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

// ---------- the store ----------

struct MemoEntry {
    double mtime;
    nb::object reader, names;
};

// The store object of the interpreter: the store itself and the memo of open readers (which
// holds interpreter objects).
struct CloudStore {
    std::unique_ptr<cl::Store> s;
    std::mutex lock;  // the memo only
    std::map<std::string, MemoEntry> readers;
    std::list<std::string> memo_order;  // oldest first
    static constexpr size_t MEMO_MAX = 256;

    const std::string& root() const { return s->root; }
    // GIL held (memo holds interpreter objects).
    void memo_drop(const std::string& key) {
        nb::object keep_r, keep_n;  // released after the lock
        {
            std::lock_guard lk(lock);
            auto it = readers.find(key);
            if (it != readers.end()) {
                keep_r = std::move(it->second.reader);
                keep_n = std::move(it->second.names);
                readers.erase(it);
                memo_order.remove(key);
            }
        }
    }
};

std::string key_utf8(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) qh7py::raise_from(PyExc_TypeError, "key must be str");
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        qh7py::raise_from(PyExc_ValueError, "invalid key");
    }
    return std::string(s, size_t(n));
}

// A file-system path as the interpreter names it (os.fsdecode).
nb::object fs_str(const std::string& p) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(p.data(), Py_ssize_t(p.size()));
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

std::string path_for(CloudStore& s, nb::handle key, const char* suffix) {
    std::string k = key_utf8(key);
    return cl::key_path(s.root(), k, suffix);
}

nb::object qh7_attr(const char* name) { return nb::module_::import_("qh7").attr(name); }

// f() with the GIL released; an interpreter error met inside (in a call of the pipeline) is
// raised again as it was.
template <class F>
auto released(F&& f) -> decltype(f()) {
    std::optional<qh7py::PyFailure> failure;
    {
        nb::gil_scoped_release rel;
        try {
            return f();
        } catch (const qh7py::PyFailure& e) {
            failure = e;
        }
    }
    failure->restore();
}


// The pipeline's functions, looked up when they are called (a test can replace them), each with
// the GIL taken for the call.
nb::handle g_pipeline_decompress;  // the pipeline's own decompress, which can be quiet
cl::Pipeline pipeline(CloudStore* self) {
    cl::Pipeline p;
    p.encode = [](const std::string& in, const std::string& out) {
        return qh7py::with_gil([&] {
            nb::object sel = qh7_attr("auto_select")(fs_str(in), "query");
            nb::object domain = sel[0];
            nb::object delim = sel[1];
            if (delim.is_none() || nb::len(delim) == 0) delim = nb::str(",");
            qh7_attr("compress")(domain, fs_str(in), fs_str(out), 9, nb::none(), nb::none(), delim, true,
                                 qh7_attr("B_XZ"), nb::none(), "quiet"_a = true, "keep_queryable"_a = true);
            return qh7py::utf8_of(domain);
        });
    };
    // A write's check is quiet: a server's standard output is no place for a line per upload.
    // A replacement of the pipeline's function is called with the two paths alone.
    p.decode = [](const std::string& in, const std::string& out, bool quiet) {
        qh7py::with_gil([&] {
            nb::object f = qh7_attr("decompress");
            if (quiet && f.is(g_pipeline_decompress)) f(fs_str(in), fs_str(out), "quiet"_a = true);
            else f(fs_str(in), fs_str(out));
        });
    };
    p.is_table = [](const std::string& in) {
        return qh7py::with_gil([&] {
            try {
                nb::object fam = qh7_attr("detect_family")(fs_str(in));
                if (nb::len(fam) < 1) return false;
                nb::object f = fam[0];
                return PyUnicode_Check(f.ptr()) && qh7py::utf8_of(f) == "table";
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return false;
            }
        });
    };
    // The pipeline refuses an object with SystemExit (status 2), QH7Error or RuntimeError; a
    // ValueError is a value it does not take.
    p.refusal = [](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const qh7py::PyFailure& f) {
            qh7py::GilHold g;
            nb::object qe = qh7_attr("QH7Error");
            PyObject* kind = reinterpret_cast<PyObject*>(Py_TYPE(f.exc.get()));
            if (PyErr_GivenExceptionMatches(kind, PyExc_SystemExit) || PyErr_GivenExceptionMatches(kind, qe.ptr()) ||
                PyErr_GivenExceptionMatches(kind, PyExc_RuntimeError))
                return cl::Refusal::VERIFY;
            if (PyErr_GivenExceptionMatches(kind, PyExc_ValueError)) return cl::Refusal::DENIED;
        } catch (...) {
        }
        return cl::Refusal::NONE;
    };
    if (self) p.changed = [self](const std::string& key) { qh7py::with_gil([&] { self->memo_drop(key); }); };
    return p;
}

nb::dict record_py(const cl::Record& r) {
    nb::dict d;
    d["key"] = qh7py::utf8_str(r.key);
    d["content_type"] = qh7py::utf8_str(r.content_type);
    d["orig_bytes"] = nb::int_(r.orig_bytes);
    d["compressed_bytes"] = nb::int_(r.compressed_bytes);
    d["ratio"] = nb::float_(r.ratio);
    d["sha256"] = nb::str(r.sha256.c_str());
    d["codec"] = qh7py::utf8_str(r.codec);
    d["ts"] = nb::int_(r.ts);
    d["md5"] = nb::str(r.md5.c_str());
    auto members = [](const cl::HeaderList& hs) {
        nb::dict m;
        for (auto& [k, v] : hs) m[qh7py::latin1_str(k)] = qh7py::latin1_str(v);
        return m;
    };
    if (!r.headers.user.empty()) d["metadata"] = members(r.headers.user);
    if (!r.headers.standard.empty()) d["headers"] = members(r.headers.standard);
    return d;
}

// The encode of a child process (`_encode_child` of the encoder module): 0 proven, 3 refused by
// the pipeline or the check, 4 a value error; other errors leave with the interpreter's report.
int encode_child_py(nb::handle stage, nb::handle digest) {
    cl::Staged st;
    st.name(qh7py::path_of(stage));
    st.digest = nb::cast<std::string>(digest);
    st.orig = cl::file_size(st.in);
    cl::Pipeline pipe = pipeline(nullptr);
    cl::Refusal r = released([&] { return cl::encode_outcome(pipe, [&] { cl::encode_staged(pipe, st, true); }); });
    if (r == cl::Refusal::VERIFY) return 3;
    if (r == cl::Refusal::DENIED) return 4;
    qh7::io::write_atomic(st.stage + "/domain", st.domain);
    return 0;
}

nb::object put_py(CloudStore& s, nb::handle key, nb::handle data, nb::handle content_type) {
    std::string keyb = key_utf8(key);
    std::string ctype = content_type.is_none() ? std::string("application/octet-stream") : key_utf8(content_type);
    qh7py::View view(data);
    cl::Record r = released([&] { return s.s->put(keyb, view.sv(), ctype); });
    return record_py(r);
}

nb::object get_bytes(CloudStore& s, nb::handle key) {
    std::string keyb = key_utf8(key);
    auto c = released([&] { return s.s->decoded_copy(keyb); });
    if (!c) return nb::none();
    uint64_t n = c->size;
    // read straight into the bytes object: one copy of the object in memory
    PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
    if (!b) throw nb::python_error();
    nb::object out = nb::steal(b);
    {
        nb::gil_scoped_release rel;
        cl::read_copy(*c, PyBytes_AS_STRING(b), 0, n);
    }
    return out;
}

nb::object meta_py(CloudStore& s, nb::handle key) {
    std::string keyb = key_utf8(key);
    std::optional<std::string> text = released([&] { return s.s->sidecar_text(keyb); });
    if (text) {
        PyObject* u = PyUnicode_DecodeUTF8(text->data(), Py_ssize_t(text->size()), nullptr);
        try {
            if (!u) throw nb::python_error();
            return qh7py::json::loads(nb::steal(u), JSON_DEPTH);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        } catch (const qh7::json::ParseError&) {
        }
    }
    cl::Record r;
    if (!released([&] { return s.s->derived_record(keyb, r); })) return nb::none();
    nb::dict d;
    d["key"] = nb::borrow(key);
    d["content_type"] = "application/octet-stream";
    d["orig_bytes"] = nb::int_(r.orig_bytes);
    d["compressed_bytes"] = nb::int_(r.compressed_bytes);
    d["sha256"] = nb::str(r.sha256.c_str());
    d["md5"] = nb::str(r.md5.c_str());
    return d;
}

bool delete_py(CloudStore& s, nb::handle key) {
    std::string keyb;
    try {
        keyb = key_utf8(key);
    } catch (nb::python_error&) {
        return false;
    }
    bool removed = false;
    released([&] { return s.s->delete_key(keyb, nullptr, removed); });
    return removed;
}

nb::tuple reader_for_py(CloudStore& s, nb::handle key) {
    nb::module_ rm = nb::module_::import_("qh7reader");
    nb::object cls = rm.attr("QH7Reader"), nq = rm.attr("NotQueryable");
    std::string keyb = key_utf8(key);
    std::string path = cl::key_path(s.root(), keyb, cl::QH7_SUFFIX);
    if (!cl::is_regular(path)) return nb::make_tuple(nb::none(), nb::none());
    double mt;
    if (!cl::mtime_of(path, mt)) throw qh7::OSError(ENOENT, path);
    {
        nb::object r, n;
        {
            std::lock_guard lk(s.lock);
            auto it = s.readers.find(keyb);
            if (it != s.readers.end() && it->second.mtime == mt) {
                r = it->second.reader;
                n = it->second.names;
            }
        }
        if (r.is_valid()) return nb::make_tuple(r, n);
    }
    nb::object reader;
    try {
        reader = cls(fs_str(path));
    } catch (nb::python_error& e) {
        if (e.matches(nq)) return nb::make_tuple(nb::none(), nb::none());
        throw;
    }
    nb::object names = reader.attr("column_names")();
    nb::object old_r, old_n, ev_r, ev_n;
    {
        std::lock_guard lk(s.lock);
        auto it = s.readers.find(keyb);
        if (it != s.readers.end()) {
            old_r = std::move(it->second.reader);
            old_n = std::move(it->second.names);
            it->second = MemoEntry{mt, reader, names};
            s.memo_order.remove(keyb);
        } else {
            s.readers.emplace(keyb, MemoEntry{mt, reader, names});
        }
        s.memo_order.push_back(keyb);
        if (s.readers.size() > CloudStore::MEMO_MAX) {
            auto victim = s.readers.find(s.memo_order.front());
            ev_r = std::move(victim->second.reader);
            ev_n = std::move(victim->second.names);
            s.readers.erase(victim);
            s.memo_order.pop_front();
        }
    }
    return nb::make_tuple(reader, names);
}


nb::dict stats_py(CloudStore& s) {
    cl::Counters c = s.s->counters();
    nb::dict d;
    for (size_t i = 0; i < cl::N_COUNTERS; ++i) d[cl::COUNTER_NAMES[i]] = nb::int_(c[i]);
    return d;
}

// ---------- the service ----------

struct CloudService {
    nb::object store;  // CloudStore
    std::string bucket, host, region;
    int port = 0;
    nb::object verifier, sql_token;
    std::shared_ptr<cl::Service> svc{};
};

CloudStore& store_of(CloudService& sv) { return nb::cast<CloudStore&>(sv.store); }

int64_t stat_int(nb::handle stats, const char* name) {
    try {
        nb::object v = stats.attr("get")(name, 0);
        return nb::cast<int64_t>(v);
    } catch (...) {
        return 0;
    }
}

// A table whose codec kept some records as plain lines (a row shorter or longer than the others)
// cannot be answered whole: a scan returns only the rows of its columns. Such an object fails the
// query with one line instead of answering without them. Checked when the archive holds lines
// that are not rows, by counting its records once per archive file.
void require_whole_table(CloudStore& st, const nb::str& key, nb::handle reader, size_t nnames) {
    nb::object schema = reader.attr("schema");
    if (!schema.attr("get")("kind").equal(nb::str("qcolumnar"))) return;
    nb::object rows = schema["rows"], structured = schema["structured"];
    if (!rows.attr("__gt__")(structured).equal(nb::bool_(true))) return;  // every line is a row
    std::string path = path_for(st, key, cl::QH7_SUFFIX);
    cl::FileSig sig;
    if (!cl::file_sig(path, sig)) return;
    if (auto known = st.s->whole_known(path, sig)) {
        if (*known) return;
        goto refuse;
    }
    {
        std::string keyb = key_utf8(key);
        auto c = released([&] { return st.s->decoded_copy(keyb); });
        if (!c) return;
        uint64_t records;
        {
            nb::gil_scoped_release rel;
            records = cl::count_records(*c);
        }
        nb::list one;
        one.append(nb::int_(0));
        nb::object scanned = reader.attr("scan")(nb::none(), one)[0];
        size_t got = nb::len(scanned);
        uint64_t data = records - (nnames > 0 && records > 0 ? 1 : 0);
        bool whole = uint64_t(got) == data;  // the reader gives no row for the names
        st.s->set_whole(path, sig, whole);
        if (whole) return;
    }
refuse:
    raise_sql("object " + qh7py::repr(key) + " holds rows with another number of cells than its " +
              std::to_string(nb::cast<int64_t>(schema["columns"])) + " columns; a query would leave them out");
}

// The reader's predicate map of the conditions, compiled as every SQL door compiles them
// (qh7_sql): bounds typed by their columns, compared exactly. A text range on a text column is
// no bound the compiler takes; the exact test alone applies it. The exact test also leaves out
// what a strict side excludes, so the map's sides are inclusive. None without conditions.
nb::object sql_where(nb::handle reader, const std::vector<sq::Condition>& conds, const std::vector<int64_t>& cols,
                     std::vector<sq::Literal>& typed) {
    typed.clear();
    for (auto& c : conds) typed.push_back(c.value);
    if (conds.empty()) return nb::none();
    std::vector<int> codes;  // 0 text, 1 int, 2 dec, by column
    nb::object words = reader.attr("schema").attr("get")("coltypes");
    if (!words.is_none())
        for (nb::handle w : words) {
            std::string t = nb::cast<std::string>(nb::str(w));
            codes.push_back(t == "int" ? 1 : t == "dec" ? 2 : 0);
        }
    // the comparing type, by the rule of every door (the reader's `_numeric`: empty cells are
    // nulls, a cell such as "007" makes the column text): 0 text, 1 int, 2 numbers
    nb::object numeric = reader.attr("_numeric");
    std::map<int64_t, int> comparing;
    auto type_of = [&](int64_t c) {
        auto it = comparing.find(c);
        if (it != comparing.end()) return it->second;
        const int stored = c >= 0 && size_t(c) < codes.size() ? codes[size_t(c)] : 0;
        const int t = !nb::cast<bool>(numeric(nb::int_(c))) ? 0 : stored == 1 ? 1 : 2;
        comparing[c] = t;
        return t;
    };
    // column -> its conditions as the compiler's record {"all": [(op, ("num" | "str", text)), ...]},
    // under the column's name as the query first wrote it (the compiler's messages name it)
    std::map<int64_t, std::pair<nb::object, nb::list>> compiled;
    for (size_t i = 0; i < conds.size(); ++i) {
        const sq::Condition& c = conds[i];
        const bool text = c.value.type == sq::Literal::TEXT;
        const int t = type_of(cols[i]);
        if (text && t == 0 && c.op != "=") continue;
        nb::object lit = text ? nb::make_tuple("str", str_of(c.value.text)) : nb::make_tuple("num", nb::str(c.value.digits.c_str()));
        auto it = compiled.find(cols[i]);
        if (it == compiled.end()) it = compiled.emplace(cols[i], std::make_pair(nb::object(str_of(c.column)), nb::list())).first;
        it->second.second.append(nb::make_tuple(nb::str(c.op.c_str()), lit));
        if (text && t != 0) {  // the number a text writes (the compiler refuses one that is none)
            std::string a;
            if (sq::number_text(c.value.text, charclass(), a)) {
                typed[i].type = sq::Literal::DEC;
                typed[i].digits = a;
            }
        }
    }
    if (compiled.empty()) return nb::none();
    nb::object compile = nb::module_::import_("qh7_sql").attr("_compile_where"), kind = reader.attr("kind");
    nb::dict out;
    for (auto& [col, named] : compiled) {
        const int t = type_of(col);
        nb::dict one, rec;
        rec["all"] = named.second;
        one[named.first] = rec;
        nb::object where;
        try {
            where = compile(one, nb::cpp_function([t](nb::handle) { return t; }), kind);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_sql("query error: " + nb::cast<std::string>(nb::str(e.value())));
        }
        nb::object spec = where[named.first];
        if (nb::isinstance<nb::tuple>(spec) && nb::len(spec) == 2 && !nb::isinstance<nb::str>(spec[0])) {
            auto inclusive = [](nb::handle side) -> nb::object {
                if (nb::isinstance<nb::tuple>(side) && nb::len(side) == 2) return side[1];  // (">", v) / ("<", v)
                return nb::borrow(side);
            };
            spec = nb::make_tuple(inclusive(spec[0]), inclusive(spec[1]));
        }
        out[nb::int_(col)] = spec;
    }
    return out;
}

// Whether a reader's failure is a damaged archive (the readers' QH7Error "damaged archive: ...").
bool is_damage(nb::python_error& e) {
    return e.matches(nb::module_::import_("qh7").attr("QH7Error")) &&
           nb::cast<std::string>(nb::str(e.value())).starts_with("damaged archive: ");
}

// f(), a damaged archive met in it said as the query's one line.
template <class F>
auto damage_as_sql(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        if (!is_damage(e)) throw;
        raise_sql(nb::cast<std::string>(nb::str(e.value())));
    }
}

nb::dict run_sql_on(CloudService& sv, nb::handle sql);

// A damaged archive met anywhere in the query (its open, its column types, its scan) is the
// query's one line in the words of every door.
nb::dict run_sql_py(CloudService& sv, nb::handle sql) {
    return damage_as_sql([&] { return run_sql_on(sv, sql); });
}

nb::dict run_sql_on(CloudService& sv, nb::handle sql) {
    sq::Parsed q = parse_text(sql);
    CloudStore& st = store_of(sv);
    nb::str keystr = str_of(q.key);
    nb::tuple rn = reader_for_py(st, keystr);
    nb::object reader = rn[0], names = rn[1];
    if (reader.is_none()) {
        bool there = cl::is_regular(cl::key_path(st.root(), key_utf8(keystr), cl::QH7_SUFFIX));
        raise_sql("object " + qh7py::repr(keystr) + (there ? " is not queryable (it holds no table)" : " not found"));
    }
    nb::dict name_idx;
    size_t nnames = names.is_none() ? 0 : nb::len(names);
    for (size_t i = 0; i < nnames; ++i) name_idx[names[i]] = nb::int_(i);
    require_whole_table(st, keystr, reader, nnames);
    nb::object reader_resolve = reader.attr("resolve");
    auto resolve = [&](const sq::Text& col) -> int64_t {
        nb::str c = str_of(col);
        if (name_idx.contains(c)) return nb::cast<int64_t>(name_idx[c]);
        try {
            return nb::cast<int64_t>(reader_resolve(c));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
        raise_sql("unknown column " + qh7py::repr(c));
    };
    std::vector<int64_t> cond_cols;
    for (auto& c : q.conditions) cond_cols.push_back(resolve(c.column));
    std::vector<int64_t> want;
    if (!q.select) {
        int64_t n = nb::cast<int64_t>(reader.attr("schema")["columns"]);
        for (int64_t i = 0; i < n; ++i) want.push_back(i);
    } else {
        for (auto& c : *q.select) want.push_back(resolve(c));
    }
    std::vector<int64_t> need = want;
    need.insert(need.end(), cond_cols.begin(), cond_cols.end());
    std::sort(need.begin(), need.end());
    need.erase(std::unique(need.begin(), need.end()), need.end());
    std::map<int64_t, size_t> proj_pos;
    for (size_t i = 0; i < need.size(); ++i) proj_pos[need[i]] = i;
    // Each literal typed by its column, as the exact test below compares it: a number on any
    // column, a text on a text column, a text on a number column as the number it writes.
    std::vector<sq::Literal> typed;
    nb::object where = sql_where(reader, q.conditions, cond_cols, typed);
    nb::list need_py;
    for (auto n : need) need_py.append(nb::int_(n));
    nb::object rows, stats;
    try {
        nb::object res = reader.attr("scan")(where, need_py);
        rows = res[0];
        stats = res[1];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = nb::cast<std::string>(nb::str(e.value()));
        if (is_damage(e)) raise_sql(msg);
        raise_sql("query error: " + msg);
    }
    int64_t cap = g_max_sql_rows;
    if (q.limit) {
        sq::Literal l;
        l.type = sq::Literal::INT;
        l.digits = *q.limit;
        sq::Literal c;
        c.type = sq::Literal::INT;
        c.digits = std::to_string(cap);
        if (sq::num_cmp(l, c) < 0) cap = std::stoll(*q.limit) < 0 ? 0 : std::stoll(*q.limit);
    }
    if (cap < 0) cap = 0;
    nb::list out;
    int64_t nout = 0;
    const auto& cc = charclass();
    if (cap > 0) {
        for (nb::handle row : rows) {
            bool ok = true;
            for (size_t i = 0; i < q.conditions.size() && ok; ++i) {
                nb::object cell = row[proj_pos[cond_cols[i]]];
                ok = PyUnicode_Check(cell.ptr()) && sq::exact_ok(text_of(cell), q.conditions[i].op, typed[i], cc);
            }
            if (!ok) continue;
            nb::list o;
            for (auto w : want) o.append(row[proj_pos[w]]);  // cells come as text, quotes removed
            out.append(o);
            if (++nout >= cap) break;
        }
    }
    nb::list cols;
    for (auto w : want) {
        if (w >= 0 && size_t(w) < nnames) cols.append(names[size_t(w)]);
        else cols.append(nb::str(("c" + std::to_string(w)).c_str()));
    }
    st.s->add({{cl::SQL, 1}, {cl::SQL_ROWS, uint64_t(nout)}, {cl::SQL_BYTES_READ, uint64_t(stat_int(stats, "bytes_read"))},
            {cl::SQL_BLOCK_BYTES, uint64_t(stat_int(stats, "total_block_bytes"))}});
    nb::dict r;
    r["columns"] = cols;
    r["rows"] = out;
    r["row_count"] = nb::int_(nout);
    r["object"] = keystr;
    r["stats"] = stats;
    return r;
}

// Object select: (status, body bytes, body is XML).
nb::object select_reply_py(CloudService& sv, nb::handle key, nb::handle body) {
    auto json_reply = [](int code, nb::handle obj) {
        return nb::make_tuple(code, qh7py::to_bytes(qh7py::json::dumps_utf8(obj, qh7::json::Format{}, JSON_DEPTH)), false);
    };
    auto err = [&](int code, const std::string& msg) {
        nb::dict d;
        d["error"] = qh7py::utf8_str(msg);
        return json_reply(code, d);
    };
    nb::tuple rn;
    try {
        rn = reader_for_py(store_of(sv), key);
    } catch (nb::python_error& e) {
        if (!is_damage(e)) throw;
        return err(500, nb::cast<std::string>(nb::str(e.value())));
    }
    nb::object reader = rn[0], names = rn[1];
    if (reader.is_none()) return err(409, "object is not a queryable QH-7");
    nb::object req;
    try {
        qh7py::View v(body);
        req = loads_body(v.sv().empty() ? std::string_view("{}") : v.sv());
    } catch (nb::python_error& e) {
        // RecursionError: nesting too deep for the parser, which is a malformed body here too.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_RecursionError)) throw;
        std::string x = cl::error_xml("MalformedJSON", "select body");
        return nb::make_tuple(400, qh7py::to_bytes(x), true);
    }
    if (!nb::isinstance<nb::dict>(req)) return err(400, "bad request: the body must be a JSON object");
    nb::dict rq = nb::borrow<nb::dict>(req);
    int64_t ncols = nb::cast<int64_t>(reader.attr("schema")["columns"]);
    nb::dict name_idx;
    size_t nnames = names.is_none() ? 0 : nb::len(names);
    for (size_t i = 0; i < nnames; ++i) name_idx[names[i]] = nb::int_(i);
    nb::object reader_resolve = reader.attr("resolve");
    struct Bad {
        std::string msg;
    };
    auto resolve = [&](nb::handle c) -> nb::object {
        if (PyLong_Check(c.ptr()) && !PyBool_Check(c.ptr())) {
            int64_t i;
            if (!nb::try_cast<int64_t>(c, i) || i < 0 || i >= ncols)
                throw Bad{"column index " + qh7py::repr(c) + " out of range"};
            return nb::borrow(c);
        }
        if (nb::isinstance<nb::str>(c) && name_idx.contains(c)) return name_idx[c];
        return reader_resolve(c);
    };
    nb::object preds = nb::none(), proj = nb::none();
    int64_t limit = 1000;
    try {
        try {
            if (rq.contains("where")) {
                nb::object w = rq["where"];
                if (!nb::isinstance<nb::dict>(w)) throw Bad{"\"where\" must be an object"};
                nb::dict pm;
                for (auto [name, pred] : nb::borrow<nb::dict>(w)) {
                    if (nb::isinstance<nb::str>(pred)) throw Bad{"a predicate is a list, not a text"};
                    if (nb::isinstance<nb::dict>(pred)) PyErr_SetObject(PyExc_KeyError, pred.ptr()), throw nb::python_error();
                    nb::object first = pred[0];
                    nb::object val;
                    if (nb::isinstance<nb::str>(first) && nb::cast<std::string>(first) == "=")
                        val = nb::make_tuple("=", pred[1]);
                    else
                        val = nb::module_::import_("builtins").attr("tuple")(pred);
                    pm[resolve(name)] = val;
                }
                if (nb::len(pm) > 0) preds = pm;
            }
            if (rq.contains("select")) {
                nb::object s = rq["select"];
                if (!s.is_none() && nb::len(s) > 0) {
                    nb::list l;
                    for (nb::handle c : s) l.append(resolve(c));
                    proj = l;
                }
            }
            if (rq.contains("limit")) {
                nb::object l = rq["limit"];
                if (l.is_none()) throw Bad{"\"limit\" must be a number"};
                nb::object iv;
                try {
                    iv = nb::module_::import_("builtins").attr("int")(l);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
                    throw Bad{"\"limit\" must be a number"};
                }
                nb::object lo = nb::module_::import_("builtins").attr("max")(0, nb::module_::import_("builtins").attr("min")(g_max_sql_rows, iv));
                limit = nb::cast<int64_t>(lo);
            }
            limit = std::min(limit, g_max_sql_rows);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_IndexError)) throw;
            throw Bad{nb::cast<std::string>(nb::str(e.value()))};
        }
    } catch (const Bad& b) {
        return err(400, "bad request: " + b.msg);
    }
    nb::object rows, stats;
    try {
        nb::object res = reader.attr("scan")(preds, proj);
        rows = res[0];
        stats = res[1];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (is_damage(e)) return err(500, nb::cast<std::string>(nb::str(e.value())));
        return err(400, "query error: " + nb::cast<std::string>(nb::str(e.value())));
    }
    nb::list cols_idx;
    if (proj.is_none())
        for (int64_t i = 0; i < ncols; ++i) cols_idx.append(nb::int_(i));
    else
        cols_idx = nb::borrow<nb::list>(proj);
    nb::list cols;
    for (nb::handle i : cols_idx) {
        int64_t k = nb::cast<int64_t>(i);
        if (k >= 0 && size_t(k) < nnames) cols.append(names[size_t(k)]);
        else cols.append(nb::str(("c" + std::to_string(k)).c_str()));
    }
    size_t total = nb::len(rows);
    nb::list out;
    for (size_t r = 0; r < total && int64_t(r) < limit; ++r) {
        nb::list o;
        for (nb::handle cell : rows[r]) o.append(PyUnicode_Check(cell.ptr()) ? nb::borrow(cell) : nb::none());
        out.append(o);
    }
    nb::dict d;
    d["columns"] = cols;
    d["rows"] = out;
    d["row_count"] = nb::int_(nb::len(out));
    d["truncated"] = nb::bool_(int64_t(total) > limit);
    d["stats"] = stats;
    return json_reply(200, d);
}

int64_t g_max_put_body = int64_t(512) << 20;
std::string g_max_put_text;  // the variable's text, for the refusal of a store that takes no upload

// The service's calls into the interpreter: the signature check of its verifier, the SQL runner
// and the select route (looked up through the module attribute at each call).
cl::ServiceHooks service_hooks(PyObject* service, PyObject* verifier) {
    cl::ServiceHooks h;
    if (verifier != Py_None)
        h.verify = [verifier](const std::string& method, const std::string& raw_path, const std::string& raw_query,
                              const std::map<std::string, std::string>& hs, bool as_bytes) {
            return qh7py::with_gil([&] {
                nb::dict d;
                for (auto& [k, v] : hs) d[qh7py::latin1_str(k)] = as_bytes ? qh7py::utf8_str(v) : qh7py::latin1_str(v);
                nb::object verdict = nb::handle(verifier).attr("verify")(
                    qh7py::latin1_str(method), qh7py::latin1_str(raw_path), qh7py::latin1_str(raw_query), d);
                bool ok = nb::cast<bool>(nb::bool_(verdict[0]));
                return std::make_pair(ok, ok ? std::string() : qh7py::utf8_of(verdict[1]));
            });
        };
    h.sql = [service](const std::string& body) {
        int code = 200;
        std::string out = qh7py::with_gil([&]() -> std::string {
            nb::object doc;
            const char* bad = "body must be {\"sql\": \"...\"}";
            try {
                doc = loads_body(body.empty() ? std::string_view("{}") : std::string_view(body));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_RecursionError))
                    throw;
                code = 400;
                return cl::json_error(bad);
            }
            if (!nb::isinstance<nb::dict>(doc) || !nb::borrow<nb::dict>(doc).contains("sql") ||
                !nb::isinstance<nb::str>(doc["sql"])) {
                code = 400;
                return cl::json_error(bad);
            }
            try {
                nb::dict res = run_sql_py(nb::cast<CloudService&>(nb::handle(service)), doc["sql"]);
                return qh7py::json::dumps_utf8(res, qh7::json::Format{}, JSON_DEPTH);
            } catch (nb::python_error& e) {
                if (e.matches(g_sql_error)) {
                    code = 400;
                    return cl::json_error(nb::cast<std::string>(nb::str(e.value())));
                }
                if (!e.matches(PyExc_Exception)) throw;
            } catch (const qh7::ValueError& e) {
                if (e.message() == "invalid key") {  // FROM names a key the store refuses
                    code = 400;
                    return cl::json_error(e.message());
                }
            } catch (const std::exception&) {
            }
            code = 500;
            return cl::json_error("internal error");
        });
        return std::make_pair(code, out);
    };
    h.select = [service](const std::string& key, const std::string& body) {
        return qh7py::with_gil([&] {
            nb::object sel = nb::module_::import_("qh7_cloud").attr("_select_reply");
            nb::object res = sel(nb::handle(service), qh7py::utf8_str(key), qh7py::to_bytes(body));
            cl::ServiceHooks::Reply r;
            r.status = nb::cast<int>(res[0]);
            r.xml = nb::cast<bool>(res[2]);
            qh7py::View v(res[1]);
            r.body.assign(v.sv());
            return r;
        });
    };
    return h;
}

// The byte range of a GET, read by the gateways' own parser.
cl::ByteRange byte_range(const std::optional<std::string>& range, uint64_t total) {
    return qh7py::with_gil([&] {
        cl::ByteRange br;
        nb::module_ ib = nb::module_::import_("iceberg_bridge");
        try {
            nb::object r = ib.attr("parse_byte_range")(range ? nb::object(qh7py::latin1_str(*range)) : nb::none(), total);
            if (!r.is_none()) {
                br.state = cl::ByteRange::RANGE;
                br.start = nb::cast<int64_t>(r[0]);
                br.end = nb::cast<int64_t>(r[1]);
            }
        } catch (nb::python_error& e) {
            if (e.matches(ib.attr("RangeNotSatisfiable"))) br.state = cl::ByteRange::UNSATISFIABLE;
            else if (e.matches(PyExc_ValueError)) br.state = cl::ByteRange::MALFORMED;
            else throw;
        }
        return br;
    });
}

// How long a body may stall before it counts as incomplete: the module attribute _BODY_STALL_S,
// read when a service starts.
double body_stall_s() {
    nb::object v = nb::module_::import_("qh7_cloud").attr("_BODY_STALL_S");
    double d = nb::cast<double>(nb::module_::import_("builtins").attr("float")(v));
    if (!(d > 0) || d > 86400) qh7py::raise_from(PyExc_ValueError, "_BODY_STALL_S must be between 0 and 86400 seconds");
    return d;
}

std::string start_service(nb::handle self) {
    CloudService& sv = nb::cast<CloudService&>(self);
    if (sv.svc) qh7py::raise_from(PyExc_RuntimeError, "service already started");
    if (sv.host != "127.0.0.1" && sv.host != "localhost" && sv.host != "::1" && sv.verifier.is_none())
        qh7py::raise_from(PyExc_RuntimeError, "refusing to bind non-loopback host without credentials");
    if (g_max_put_body <= 0)
        qh7py::raise_from(PyExc_ValueError, "QH7_CLOUD_MAX_PUT_MB must be at least 1, not '" + g_max_put_text + "'");
    cl::ServiceConfig cfg;
    cfg.bucket = sv.bucket;
    cfg.region = sv.region;
    if (!sv.sql_token.is_none()) cfg.token = qh7py::utf8_of(sv.sql_token);
    cfg.max_put_body = g_max_put_body;
    qh7::httpd::Options opt;
    opt.host = sv.host;
    opt.port = sv.port;
    opt.http11 = true;
    opt.server_name = "qh7-cloud";
    opt.head_timeout_s = 60;
    opt.body_timeout_s = body_stall_s();
    opt.continue_on_read = true;  // refusals of the body's framing and size come before "100 Continue"
    nb::module_ self_mod = nb::module_::import_("qh7_cloud");
    auto num = [&](const char* name) { return nb::cast<double>(nb::module_::import_("builtins").attr("float")(self_mod.attr(name))); };
    cfg.spawn_bytes = int64_t(num("_SPAWN_ENCODE_BYTES"));
    cfg.encode_wait_s = num("_ENCODE_WAIT_S");
    cfg.keepalive_s = std::max(0.05, num("_PUT_KEEPALIVE_S"));
    cfg.answer_s = std::max(0.0, num("_PUT_ANSWER_S"));
    cfg.stop_wait_s = num("_STOP_WAIT_S");
    opt.worker_idle_s = num("_WORKER_IDLE_S");
    cfg.python = qh7py::path_of(nb::module_::import_("sys").attr("executable"));
    cfg.library = qh7py::path_of(self_mod.attr("__file__"));
    // handler threads may outlive the caller's references: the service and its verifier stay
    self.inc_ref();
    sv.verifier.inc_ref();
    auto svc = std::make_shared<cl::Service>(*store_of(sv).s, std::move(cfg), service_hooks(self.ptr(), sv.verifier.ptr()),
                                             byte_range);
    qh7py::register_exit_guard();
    try {
        svc->start(opt, qh7py::report_hook());
    } catch (const qh7::httpd::SocketError& e) {
        qh7py::raise_socket_error(e);
    }
    sv.svc = svc;
    sv.port = svc->port();
    return "http://" + sv.host + ":" + std::to_string(sv.port);
}

// Stops serving: no new connections, the encodes under way cancelled (their uploads answered
// 503, their children killed) and uploads waiting for a slot refused; waits for the requests
// under way to end, then removes the store's work folder (staging, decoded copies, lock).
void stop_service(CloudService& sv) {
    CloudStore& st = store_of(sv);
    auto svc = sv.svc;
    nb::gil_scoped_release rel;
    if (svc) {
        svc->stop(svc->cfg.stop_wait_s);
    } else {
        st.s->close_work();
        malloc_trim(0);
    }
}

nb::object cloud_main(nb::handle argv) {
    try {
        qh7::env::whole_number("QH7_CLOUD_MAX_ROWS");
        // A store that takes no upload is no store: the user's mistake, one line and status 2
        // as for every count the programs are given.
        try {
            qh7::env::count("QH7_CLOUD_MAX_PUT_MB");
        } catch (const qh7::ValueError& e) {
            qh7py::refuse_environment("qh7-cloud", e.message());
        }
    } catch (const qh7::ValueError& e) {
        qh7py::raise_from(PyExc_ValueError, e.message());
    }
    nb::object argparse = nb::module_::import_("argparse");
    // the credentials' defaults: their variables as the interpreter reads the environment
    auto env = [](const char* name) -> nb::object {
        const char* v = std::getenv(name);
        return v ? fs_str(v) : nb::none();
    };
    nb::object parser = argparse.attr("ArgumentParser")(
        "prog"_a = "qh7-cloud", "description"_a = "managed cloud: S3-compatible write + transparent read + SQL REST");
    nb::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
    nb::object s = sub.attr("add_parser")("serve");
    s.attr("add_argument")("root");
    s.attr("add_argument")("--bucket", "default"_a = "qh7");
    s.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "bind address; non-loopback requires credentials");
    s.attr("add_argument")("--port", "type"_a = qh7py::port_arg(), "default"_a = 9100);
    s.attr("add_argument")("--access-key", "default"_a = env("QH7_CLOUD_ACCESS_KEY"));
    s.attr("add_argument")("--secret-key", "default"_a = env("QH7_CLOUD_SECRET_KEY"));
    s.attr("add_argument")("--sql-token", "default"_a = env("QH7_CLOUD_TOKEN"));
    s.attr("add_argument")("--region", "default"_a = "us-east-1");
    nb::object a = parser.attr("parse_args")(argv.is_none() ? nb::object(nb::none()) : nb::borrow(argv));
    nb::object svc = nb::module_::import_("qh7_cloud").attr("CloudService")(
        a.attr("root"), "bucket"_a = a.attr("bucket"), "host"_a = a.attr("host"), "port"_a = a.attr("port"),
        "access_key"_a = a.attr("access_key"), "secret_key"_a = a.attr("secret_key"), "sql_token"_a = a.attr("sql_token"),
        "region"_a = a.attr("region"));
    // a supervisor's `kill -INT` stops it also when the shell that started it left SIGINT ignored
    qh7py::take_interrupt_signal();
    // Ctrl-C and SIGTERM (what service managers send) stop the service alike, and raise the stop
    // flag: the work that runs in this process (small uploads' encodes, copies, decodes of
    // reads, SQL scans) ends within moments, so that the service stops within a second; the
    // flag stays up until the service has stopped.
    qh7py::StopOnSignal stop_scope;
    std::string url = nb::cast<std::string>(svc.attr("start")());
    try {
        // from here on an interruption, wherever it lands, stops the service
        auto set = [](nb::handle h) { return !h.is_none() && nb::len(h) > 0; };
        std::string bucket = qh7py::utf8_of(a.attr("bucket"));
        qh7py::print("QH-7 cloud: bucket '" + bucket + "' over " + qh7py::utf8_of(nb::str(a.attr("root"))) + " at " +
                     url + " (S3 auth=" + (set(a.attr("access_key")) ? "SigV4" : "OFF (loopback only)") +
                     ", SQL auth=" + (set(a.attr("sql_token")) ? "bearer" : "OFF") + ")");
        qh7py::print("  PUT  s3://" + bucket + "/<key>   (writes land compressed+verified)");
        qh7py::print("  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}");
        qh7py::flush_stdout();
        qh7py::wait_for_interrupt();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    svc.attr("stop")();
    qh7py::print("\nstopped");
    nb::module_ sys = nb::module_::import_("sys");
    sys.attr("stdout").attr("flush")();
    int status = qh7py::stop_status();  // the status of a program ended by that signal
    CloudService& cs = nb::cast<CloudService&>(svc);
    if (cs.svc && cs.svc->busy() > 0) {
        // A request outlived stop()'s wait: the interpreter must not be torn down under it.
        sys.attr("stderr").attr("flush")();
        {
            nb::gil_scoped_release rel;
            cl::close_all_work_areas();
        }
        std::_Exit(status);
    }
    PyErr_SetObject(PyExc_SystemExit, nb::int_(status).ptr());
    throw nb::python_error();
}

// A limit from its environment variable. Loading the module takes the default for a value
// that is no number (the module must load for anything to report it); `serve` refuses it.
int64_t env_int(const char* name, int64_t dflt) {
    try {
        auto v = qh7::env::whole_number(name);
        return v ? int64_t(std::clamp<long long>(*v, INT64_MIN / 2, INT64_MAX / 2)) : dflt;
    } catch (const qh7::ValueError&) {
        return dflt;
    }
}

}  // namespace

QH7_MODULE(qh7_cloud, m) {
    qh7py::install(m);
    qh7py::json::install();
    nb::set_leak_warnings(false);
    g_pipeline_decompress = nb::object(nb::module_::import_("qh7").attr("decompress")).release();
    {
        // The gateway helpers this module serves with; it does not load without them.
        nb::module_ s3 = nb::module_::import_("s3_bridge"), ib = nb::module_::import_("iceberg_bridge");
        for (const char* n : {"SigV4Verifier", "_xml_error", "_csv_cell"}) m.attr(n) = s3.attr(n);
        for (const char* n : {"parse_byte_range", "RangeNotSatisfiable"}) m.attr(n) = ib.attr(n);
    }
    nb::object builtins = nb::module_::import_("builtins");
    m.attr("QH7_SUFFIX") = cl::QH7_SUFFIX;
    m.attr("META_SUFFIX") = cl::META_SUFFIX;
    int64_t mb = env_int("QH7_CLOUD_MAX_PUT_MB", 512);
    if (const char* v = std::getenv("QH7_CLOUD_MAX_PUT_MB")) g_max_put_text = v;
    m.attr("_MAX_PUT_BODY") = nb::int_(mb).attr("__lshift__")(20);
    g_max_put_body = mb >= (int64_t(1) << 42) ? (int64_t(1) << 62) : mb <= -(int64_t(1) << 42) ? -1 : mb * 1048576;
    m.attr("_MAX_SQL_BODY") = nb::int_(1048576);
    m.attr("_BODY_STALL_S") = nb::float_(60.0);
    // Uploads from this size on are encoded by a child process; the longest wait for an encode
    // slot; the pause between interim replies of a long encode; stop()'s wait for requests.
    m.attr("_SPAWN_ENCODE_BYTES") = nb::int_(int64_t(1) << 20);
    m.attr("_ENCODE_WAIT_S") = nb::float_(20.0);
    m.attr("_PUT_KEEPALIVE_S") = nb::float_(15.0);
    // A large upload whose encode runs longer is stored in a quick archive and answered; its
    // encode replaces that archive when it ends.
    m.attr("_PUT_ANSWER_S") = nb::float_(45.0);
    m.attr("_STOP_WAIT_S") = nb::float_(30.0);
    m.attr("_WORKER_IDLE_S") = nb::float_(30.0);  // a request thread without work this long ends
    // the work folders of the stores go with the process
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        nb::gil_scoped_release rel;
        cl::close_all_work_areas();
    }));
    // Bound of the decoded copies a store keeps on disk for ranged and repeated reads.
    m.attr("_DECODED_CACHE_BYTES") = nb::int_(uint64_t(4) << 30);
    g_max_sql_rows = env_int("QH7_CLOUD_MAX_ROWS", 100000);
    m.attr("_MAX_SQL_ROWS") = nb::int_(g_max_sql_rows);
    m.attr("_TOKEN") = nb::module_::import_("re").attr("compile")(
        R"TOK((?P<str>'(?:[^']|'')*') | (?P<num>-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?) | (?P<op><=|>=|<>|!=|=|<|>) | (?P<punc>[(),*]) | (?P<ident>"[^"]+"|`[^`]+`|[A-Za-z_][A-Za-z0-9_./-]*))TOK",
        nb::module_::import_("re").attr("VERBOSE"));

    nb::dict ns;
    ns["__module__"] = "qh7_cloud";
    ns["__doc__"] = "A query outside the store's SQL subset.";
    g_sql_error = builtins.attr("type")("SqlError", nb::make_tuple(builtins.attr("Exception")), ns);
    g_sql_error.inc_ref();
    m.attr("SqlError") = g_sql_error;

    m.def("_tokenize", &tokenize_py, "sql"_a);
    m.def("_unquote_ident", [](nb::handle t) { return str_of(sq::unquote_ident(text_of(t))); }, "t"_a);
    m.def("_literal", &literal_py, "kind"_a.none(), "val"_a.none());
    m.def("parse_sql", [](nb::handle sql) { return parsed_py(parse_text(sql)); }, "sql"_a);
    m.def("_num", [](nb::handle x) { return is_num_py(x); }, "x"_a.none());
    m.def("_compile_pushdown", &compile_pushdown_py, "conditions"_a, "resolve"_a);
    m.def("_exact_ok", &exact_ok_py, "cell"_a.none(), "op"_a, "val"_a);

    nb::class_<CloudStore>(m, "CloudStore")
        .def("__init__",
             [](CloudStore* self, nb::handle root) {
                 // the limits first: a variable that holds no count makes no folder
                 size_t slots = cl::default_encode_slots(g_max_put_body);
                 uint64_t budget = cl::default_encode_budget();
                 std::string r = qh7py::path_of(root);
                 uint64_t cache_max = nb::cast<uint64_t>(nb::module_::import_("qh7_cloud").attr("_DECODED_CACHE_BYTES"));
                 double t0 = nb::cast<double>(nb::module_::import_("time").attr("time")());
                 std::unique_ptr<cl::Store> store;
                 {
                     nb::gil_scoped_release rel;
                     r = cl::absolute_path(r);
                     cl::make_root(r);
                     // the memo it tells of changes is the object's, made just below
                     store = std::make_unique<cl::Store>(r, pipeline(self), cache_max, slots, budget, t0);
                 }
                 new (self) CloudStore();
                 self->s = std::move(store);
             },
             "root"_a)
        .def_prop_ro("root", [](CloudStore& s) { return fs_str(s.root()); })
        .def_prop_ro("t0", [](CloudStore& s) { return s.s->t0; })
        .def_prop_ro("stats", &stats_py)
        .def_prop_ro("_readers", [](CloudStore& s) {
            nb::dict d;
            std::lock_guard lk(s.lock);
            for (auto& [k, e] : s.readers) d[qh7py::utf8_str(k)] = nb::make_tuple(e.mtime, e.reader, e.names);
            return d;
        })
        .def("_path", [](CloudStore& s, nb::handle key, nb::handle suffix) {
                 std::string suf = nb::cast<std::string>(suffix);
                 return fs_str(path_for(s, key, suf.c_str()));
             }, "key"_a, "suffix"_a = cl::QH7_SUFFIX)
        .def("list_keys", [](CloudStore& s, nb::handle prefix) {
                 std::string p = key_utf8(prefix);
                 std::vector<std::string> ks;
                 {
                     nb::gil_scoped_release rel;
                     ks = cl::list_keys(s.root(), p);
                 }
                 nb::list out;
                 for (auto& k : ks) out.append(qh7py::utf8_str(k));
                 return out;
             }, "prefix"_a = "")
        .def("put", &put_py, "key"_a, "data"_a, "content_type"_a.none() = "application/octet-stream")
        .def("meta", &meta_py, "key"_a)
        .def("get", &get_bytes, "key"_a)
        .def("delete", &delete_py, "key"_a)
        .def("reader_for", &reader_for_py, "key"_a)
        .def_prop_ro("_encode_slots", [](CloudStore& s) { return s.s->gate().slots(); })
        .def_prop_ro("_encode_budget", [](CloudStore& s) { return s.s->gate().budget(); })
        .def_prop_ro("_work_dir", [](CloudStore& s) { return fs_str(s.s->work().dir()); });

    nb::class_<CloudService>(m, "CloudService")
        .def("__init__",
             [](CloudService* self, nb::handle root, std::string bucket, std::string host, int port, nb::handle ak,
                nb::handle sk, nb::handle token, std::string region) {
                 auto set = [](nb::handle h) { return !h.is_none() && nb::len(h) > 0; };
                 if (set(ak) != set(sk))
                     qh7py::raise_from(PyExc_ValueError, "access_key and secret_key must be set together");
                 nb::object store = nb::module_::import_("qh7_cloud").attr("CloudStore")(root);
                 nb::object ver = nb::none();
                 if (set(ak)) ver = nb::module_::import_("s3_bridge").attr("SigV4Verifier")(ak, sk);
                 nb::object tok = set(token) ? nb::borrow(token) : nb::none();
                 new (self) CloudService{store, bucket, host, region, port, ver, tok};
             },
             "root"_a, "bucket"_a = "qh7", "host"_a = "127.0.0.1", "port"_a = 0, "access_key"_a.none() = nb::none(),
             "secret_key"_a.none() = nb::none(), "sql_token"_a.none() = nb::none(), "region"_a = "us-east-1")
        .def_prop_ro("store", [](CloudService& s) { return s.store; })
        .def_ro("bucket", &CloudService::bucket)
        .def_ro("host", &CloudService::host)
        .def_ro("port", &CloudService::port)
        .def_ro("region", &CloudService::region)
        .def_prop_ro("verifier", [](CloudService& s) { return s.verifier; })
        .def_prop_ro("sql_token", [](CloudService& s) { return s.sql_token; })
        .def_prop_ro("_httpd", [](CloudService& s) -> nb::object { return s.svc ? nb::object(nb::bool_(true)) : nb::none(); })
        .def("run_sql", &run_sql_py, "sql"_a)
        .def_prop_ro("_server_threads", [](CloudService& s) -> size_t { return s.svc ? s.svc->workers() : 0; })
        .def("start", &start_service)
        .def("stop", &stop_service);
    m.def("_select_reply", &select_reply_py, "service"_a, "key"_a, "body"_a);
    m.def("main", &cloud_main, "argv"_a.none() = nb::none());
    qh7py::def_entry(m, "qh7-cloud");
}

// The encoder module of the children that encode large uploads, loaded from this library's file
// under its own name: it loads the pipeline only, so a child holds no more than its encode needs.
QH7_MODULE(qh7_cloud_encoder, m) {
    qh7py::install(m);
    nb::set_leak_warnings(false);
    // Blocks of a megabyte and more are mapped on their own and go back to the system when freed,
    // so that what one step of the encode frees is not kept for the next.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    nb::module_::import_("qh7");
    m.def("_encode_child", &encode_child_py, "stage"_a, "digest"_a);
}
