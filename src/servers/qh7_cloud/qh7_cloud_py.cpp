// Bindings of the managed object store: CloudStore (verified writes, exact reads, deletes, the
// reader memo), the SQL dialect's functions and SqlError, CloudService.run_sql, the constants.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "py/kit.hpp"
#include "qh7_cloud.hpp"
#include "qh7_cloud_sql.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace cl = qh7::cloud;
namespace sq = qh7::cloud::sql;

namespace {

nb::object g_sql_error;       // SqlError (process lifetime)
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
        default: return nb::float_(l.d);
    }
}

bool is_num_py(nb::handle x) {
    return (PyLong_Check(x.ptr()) && !PyBool_Check(x.ptr())) || PyFloat_Check(x.ptr());
}

sq::Literal lit_of(nb::handle x) {
    sq::Literal l;
    if (PyUnicode_Check(x.ptr())) {
        l.type = sq::Literal::TEXT;
        l.text = text_of(x);
    } else if (PyLong_Check(x.ptr()) && !PyBool_Check(x.ptr())) {
        l.type = sq::Literal::INT;
        l.digits = nb::cast<std::string>(nb::str(x));
        l.d = std::strtod(l.digits.c_str(), nullptr);
    } else if (PyFloat_Check(x.ptr())) {
        l.type = sq::Literal::DEC;
        l.d = PyFloat_AS_DOUBLE(x.ptr());
    } else {
        qh7py::raise_from(PyExc_TypeError, "a literal is a str, int or float");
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

struct CloudStore {
    std::string root;  // UTF-8 / file-system bytes
    double t0 = 0;
    std::mutex lock;   // counters and memo only
    uint64_t counters[cl::N_COUNTERS] = {};
    std::map<std::string, MemoEntry> readers;
    std::list<std::string> memo_order;  // oldest first
    cl::KeyLocks key_locks;
    static constexpr size_t MEMO_MAX = 256;

    void add(std::initializer_list<std::pair<cl::Counter, uint64_t>> adds) {
        std::lock_guard lk(lock);
        for (auto& [c, n] : adds) counters[c] += n;
    }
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

nb::object fs_str(const std::string& p) {
    return nb::module_::import_("os").attr("fsdecode")(nb::bytes(p.data(), p.size()));
}

std::string path_for(CloudStore& s, nb::handle key, const char* suffix) {
    std::string k = key_utf8(key);
    return cl::key_path(s.root, k, suffix);
}

std::string tempdir() { return qh7py::path_of(nb::module_::import_("tempfile").attr("gettempdir")()); }

nb::object qh7_attr(const char* name) { return nb::module_::import_("qh7").attr(name); }

struct Cleanup {
    std::vector<std::string> paths;
    ~Cleanup() {
        for (auto& p : paths) cl::remove_tree(p);
    }
};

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
    return d;
}

nb::object put_py(CloudStore& s, nb::handle key, nb::handle data, nb::handle content_type) {
    std::string keyb = key_utf8(key);
    std::string path = cl::key_path(s.root, keyb, cl::QH7_SUFFIX);
    std::string mpath = cl::key_path(s.root, keyb, cl::META_SUFFIX);
    std::string ctype = content_type.is_none() ? std::string("application/octet-stream") : key_utf8(content_type);
    if (cl::is_dir(path)) throw qh7::OSError(EISDIR, path);
    qh7py::View view(data);
    std::string_view bytes = view.sv();
    Cleanup guard;
    std::string stage = cl::make_staging(tempdir(), "qh7cloud");
    guard.paths.push_back(stage);
    std::string in = stage + "/in", chk = stage + "/chk";
    std::string digest;
    {
        nb::gil_scoped_release rel;
        cl::write_file(in, bytes);
        digest = qh7::sha256_hex(bytes);
    }
    uint64_t orig = bytes.size();
    nb::object sel = qh7_attr("auto_select")(fs_str(in), "query");
    nb::object domain = sel[0];
    nb::object delim = sel[1];
    if (delim.is_none() || nb::len(delim) == 0) delim = nb::str(",");
    size_t slash = path.rfind('/');
    cl::make_dirs(path.substr(0, slash));
    std::string tmp = cl::hidden_temp_beside(path);
    guard.paths.push_back(tmp);
    qh7_attr("compress")(domain, fs_str(in), fs_str(tmp), 9, nb::none(), nb::none(), delim, true, qh7_attr("B_XZ"),
                         nb::none(), "quiet"_a = true, "keep_queryable"_a = true);
    uint64_t comp = cl::file_size(tmp);
    qh7_attr("decompress")(fs_str(tmp), fs_str(chk));
    cl::Record r;
    {
        nb::gil_scoped_release rel;
        std::string back = cl::read_file(chk);
        if (qh7::sha256_hex(back) != digest) throw qh7::RuntimeError("verify_failed");
        if (cl::file_size(tmp) != comp) throw qh7::RuntimeError("verify_failed");
    }
    r.key = keyb;
    r.content_type = ctype;
    r.orig_bytes = orig;
    r.compressed_bytes = comp;
    r.ratio = cl::ratio_of(orig, comp);
    r.sha256 = digest;
    r.codec = qh7py::utf8_of(domain);
    {
        nb::gil_scoped_release rel;
        cl::KeyLock kl(s.key_locks, path);
        if (cl::is_dir(path)) throw qh7::OSError(EISDIR, path);
        cl::rename_into(tmp, path);
        r.ts = int64_t(std::time(nullptr));
        cl::write_replace(mpath, cl::sidecar_json(r));
    }
    s.add({{cl::PUTS, 1}, {cl::ORIG_BYTES_IN, orig}, {cl::STORED_BYTES, comp}});
    s.memo_drop(keyb);
    return record_py(r);
}

nb::object get_bytes(CloudStore& s, nb::handle key) {
    std::string path = path_for(s, key, cl::QH7_SUFFIX);
    if (!cl::is_regular(path)) return nb::none();
    Cleanup guard;
    std::string stage = cl::make_staging(tempdir(), "qh7cloudr");
    guard.paths.push_back(stage);
    std::string out = stage + "/out";
    qh7_attr("decompress")(fs_str(path), fs_str(out));
    std::string b;
    {
        nb::gil_scoped_release rel;
        b = cl::read_file(out);
    }
    return qh7py::to_bytes(b);
}

nb::object meta_py(CloudStore& s, nb::handle key) {
    try {
        std::string mp = path_for(s, key, cl::META_SUFFIX);
        std::string text;
        {
            nb::gil_scoped_release rel;
            text = cl::read_file(mp);
        }
        nb::object bytes = qh7py::to_bytes(text);
        return nb::module_::import_("json").attr("loads")(bytes.attr("decode")("utf-8"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    } catch (const qh7::OSError&) {
    } catch (const qh7::ValueError&) {
    }
    std::string path = path_for(s, key, cl::QH7_SUFFIX);
    if (!cl::is_regular(path)) return nb::none();
    nb::object b = get_bytes(s, key);
    if (b.is_none()) return nb::none();
    qh7py::View v(b);
    nb::dict d;
    d["key"] = nb::borrow(key);
    d["content_type"] = "application/octet-stream";
    d["orig_bytes"] = nb::int_(v.sv().size());
    uint64_t cs = 0;
    try {
        cs = cl::file_size(path);
    } catch (const qh7::OSError&) {
        return nb::none();
    }
    d["compressed_bytes"] = nb::int_(cs);
    d["sha256"] = nb::str(qh7::sha256_hex(v.sv()).c_str());
    return d;
}

bool delete_py(CloudStore& s, nb::handle key) {
    bool removed = false;
    std::string keyb;
    try {
        keyb = key_utf8(key);
    } catch (nb::python_error&) {
        return false;
    }
    try {
        std::string path = cl::key_path(s.root, keyb, cl::QH7_SUFFIX);
        std::string mpath = cl::key_path(s.root, keyb, cl::META_SUFFIX);
        nb::gil_scoped_release rel;
        cl::KeyLock kl(s.key_locks, path);
        removed = cl::remove_file(path);
        cl::remove_file(mpath);
    } catch (const qh7::ValueError&) {
    }
    s.memo_drop(keyb);
    if (removed) s.add({{cl::DELETES, 1}});
    return removed;
}

nb::tuple reader_for_py(CloudStore& s, nb::handle key) {
    nb::module_ rm = nb::module_::import_("qh7reader");
    nb::object cls = rm.attr("QH7Reader"), nq = rm.attr("NotQueryable");
    std::string keyb = key_utf8(key);
    std::string path = cl::key_path(s.root, keyb, cl::QH7_SUFFIX);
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
    uint64_t c[cl::N_COUNTERS];
    {
        std::lock_guard lk(s.lock);
        std::memcpy(c, s.counters, sizeof c);
    }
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
};

CloudStore& store_of(CloudService& sv) { return nb::cast<CloudStore&>(sv.store); }

// Bounds of a range that the column's type can take: numbers on int/dec columns, texts on text.
nb::object fitted_where(const std::vector<sq::Range>& rs, nb::handle coltypes) {
    nb::dict d;
    size_t nct = coltypes.is_none() ? 0 : nb::len(coltypes);
    for (auto& r : rs) {
        bool text_col = true;  // a column the schema does not type takes texts only
        if (int64_t(r.col) >= 0 && r.col < nct) {
            nb::object t = coltypes[r.col];
            text_col = !(nb::isinstance<nb::str>(t) && (nb::cast<std::string>(t) == "int" || nb::cast<std::string>(t) == "dec"));
        }
        auto fits = [&](const sq::Literal& l) { return (l.type == sq::Literal::TEXT) == text_col; };
        nb::object k = nb::int_(int64_t(r.col));
        if (r.eq) {
            if (fits(r.lo.v)) d[k] = nb::make_tuple("=", lit_py(r.lo.v));
            continue;
        }
        nb::object lo = r.lo.present && fits(r.lo.v) ? lit_py(r.lo.v) : nb::none();
        nb::object hi = r.hi.present && fits(r.hi.v) ? lit_py(r.hi.v) : nb::none();
        if (lo.is_none() && hi.is_none()) continue;
        d[k] = nb::make_tuple(lo, hi);
    }
    if (nb::len(d) == 0) return nb::none();
    return d;
}

int64_t stat_int(nb::handle stats, const char* name) {
    try {
        nb::object v = stats.attr("get")(name, 0);
        return nb::cast<int64_t>(v);
    } catch (...) {
        return 0;
    }
}

nb::dict run_sql_py(CloudService& sv, nb::handle sql) {
    sq::Parsed q = parse_text(sql);
    CloudStore& st = store_of(sv);
    nb::str keystr = str_of(q.key);
    nb::tuple rn = reader_for_py(st, keystr);
    nb::object reader = rn[0], names = rn[1];
    if (reader.is_none()) raise_sql("object " + qh7py::repr(keystr) + " not found or not queryable");
    nb::dict name_idx;
    size_t nnames = names.is_none() ? 0 : nb::len(names);
    for (size_t i = 0; i < nnames; ++i) name_idx[names[i]] = nb::int_(i);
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
    nb::object where = nb::none();
    if (!q.conditions.empty()) {
        std::vector<std::pair<uint64_t, const sq::Condition*>> in;
        for (size_t i = 0; i < q.conditions.size(); ++i) in.push_back({uint64_t(cond_cols[i]), &q.conditions[i]});
        auto rs = sq::fold(in);
        nb::object schema = reader.attr("schema");
        nb::object ct = nb::none();
        if (schema.attr("get")("coltypes").is_valid()) ct = schema.attr("get")("coltypes");
        where = fitted_where(rs, ct);
    }
    nb::list need_py;
    for (auto n : need) need_py.append(nb::int_(n));
    nb::object rows, stats;
    try {
        nb::object res = reader.attr("scan")(where, need_py);
        rows = res[0];
        stats = res[1];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object v = nb::borrow(e.value());
        std::string kind = nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(v.ptr())).attr("__name__"));
        std::string msg = nb::cast<std::string>(nb::str(v));
        raise_sql("query error: " + kind + ": " + msg);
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
                ok = PyUnicode_Check(cell.ptr()) && sq::exact_ok(text_of(cell), q.conditions[i].op, q.conditions[i].value, cc);
            }
            if (!ok) continue;
            nb::list o;
            for (auto w : want) {
                nb::object cell = row[proj_pos[w]];
                if (PyUnicode_Check(cell.ptr())) {
                    Py_ssize_t n = PyUnicode_GET_LENGTH(cell.ptr());
                    if (n >= 2 && PyUnicode_READ_CHAR(cell.ptr(), 0) == '"' && PyUnicode_READ_CHAR(cell.ptr(), n - 1) == '"')
                        o.append(str_of(sq::csv_cell(text_of(cell))));
                    else
                        o.append(cell);
                } else {
                    o.append(cell);
                }
            }
            out.append(o);
            if (++nout >= cap) break;
        }
    }
    nb::list cols;
    for (auto w : want) {
        if (w >= 0 && size_t(w) < nnames) cols.append(names[size_t(w)]);
        else cols.append(nb::str(("c" + std::to_string(w)).c_str()));
    }
    st.add({{cl::SQL, 1}, {cl::SQL_ROWS, uint64_t(nout)}, {cl::SQL_BYTES_READ, uint64_t(stat_int(stats, "bytes_read"))},
            {cl::SQL_BLOCK_BYTES, uint64_t(stat_int(stats, "total_block_bytes"))}});
    nb::dict r;
    r["columns"] = cols;
    r["rows"] = out;
    r["row_count"] = nb::int_(nout);
    r["object"] = keystr;
    r["stats"] = stats;
    return r;
}

int64_t env_int(const char* name, const char* dflt) {
    nb::object os = nb::module_::import_("os");
    nb::object v = os.attr("environ").attr("get")(name, dflt);
    return nb::cast<int64_t>(nb::module_::import_("builtins").attr("int")(v));
}

}  // namespace

QH7_MODULE(qh7_cloud, m) {
    qh7py::install(m);
    nb::set_leak_warnings(false);
    nb::module_::import_("qh7");
    nb::object builtins = nb::module_::import_("builtins");
    m.attr("QH7_SUFFIX") = cl::QH7_SUFFIX;
    m.attr("META_SUFFIX") = cl::META_SUFFIX;
    int64_t mb = env_int("QH7_CLOUD_MAX_PUT_MB", "512");
    m.attr("_MAX_PUT_BODY") = nb::int_(mb).attr("__lshift__")(20);
    m.attr("_MAX_SQL_BODY") = nb::int_(1048576);
    g_max_sql_rows = env_int("QH7_CLOUD_MAX_ROWS", "100000");
    m.attr("_MAX_SQL_ROWS") = nb::int_(g_max_sql_rows);
    m.attr("_TOKEN") = nb::module_::import_("re").attr("compile")(
        R"TOK((?P<str>'(?:[^']|'')*') | (?P<num>-?\d+(?:\.\d+)?) | (?P<op><=|>=|<>|!=|=|<|>) | (?P<punc>[(),*]) | (?P<ident>"[^"]+"|`[^`]+`|[A-Za-z_][A-Za-z0-9_./-]*))TOK",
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
                 nb::object os = nb::module_::import_("os");
                 nb::object abs = os.attr("path").attr("abspath")(os.attr("fspath")(root));
                 std::string r = qh7py::path_of(abs);
                 os.attr("makedirs")(abs, "exist_ok"_a = true);
                 new (self) CloudStore();
                 self->root = r;
                 self->t0 = nb::cast<double>(nb::module_::import_("time").attr("time")());
             },
             "root"_a)
        .def_prop_ro("root", [](CloudStore& s) { return fs_str(s.root); })
        .def_prop_ro("t0", [](CloudStore& s) { return s.t0; })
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
                     ks = cl::list_keys(s.root, p);
                 }
                 nb::list out;
                 for (auto& k : ks) out.append(qh7py::utf8_str(k));
                 return out;
             }, "prefix"_a = "")
        .def("put", &put_py, "key"_a, "data"_a, "content_type"_a.none() = "application/octet-stream")
        .def("meta", &meta_py, "key"_a)
        .def("get", &get_bytes, "key"_a)
        .def("delete", &delete_py, "key"_a)
        .def("reader_for", &reader_for_py, "key"_a);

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
        .def("run_sql", &run_sql_py, "sql"_a);
}
