// Bindings of the managed object store: CloudStore (verified writes, exact reads, deletes, the
// reader memo), the SQL dialect's functions and SqlError, CloudService.run_sql, the constants.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <pthread.h>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <optional>
#include <cctype>
#include <malloc.h>
#include <mutex>
#include <thread>
#include <utility>

#include "common/envvar.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/http_server.hpp"
#include "common/json.hpp"
#include "common/pool.hpp"
#include "py/http_server_py.hpp"
#include "common/sha256.hpp"
#include "common/sigv4.hpp"
#include "common/stop.hpp"
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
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

struct CloudStore {
    std::string root;  // UTF-8 / file-system bytes
    double t0 = 0;
    std::mutex lock;   // counters and memo only
    uint64_t counters[cl::N_COUNTERS] = {};
    std::map<std::string, MemoEntry> readers;
    std::list<std::string> memo_order;  // oldest first
    cl::KeyLocks key_locks;
    // Held (after the key's lock) while a write places its files: the folders it makes and the
    // files it names are judged and taken in one step, so keys whose files would collide on disk
    // never both land.
    std::mutex place_mu;
    std::unique_ptr<cl::WorkArea> work;     // staging and decoded copies, under the root
    std::unique_ptr<cl::DecodedCache> cache;
    std::unique_ptr<cl::EncodeGate> gate;  // bounded encodes, superseded uploads
    // Archives known to give every record through a scan (or not), by archive file.
    std::map<std::string, std::pair<cl::FileSig, bool>> whole;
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


nb::object qh7_attr(const char* name) { return nb::module_::import_("qh7").attr(name); }

// Leaves the encode gate for a job when the scope that entered it ends.
struct GateLeave {
    cl::EncodeGate& g;
    std::shared_ptr<cl::EncodeJob>& j;
    ~GateLeave() { g.leave(j); }
};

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

// The object headers a record holds ("metadata" and "headers"; none in a record written before
// objects kept them). Entries that are no Latin-1 text, or that a header line cannot carry,
// are left out (GIL held).
cl::ObjectHeaders headers_of_record(nb::handle rec) {
    cl::ObjectHeaders h;
    if (!nb::isinstance<nb::dict>(rec)) return h;
    nb::dict d = nb::borrow<nb::dict>(rec);
    auto read = [&](const char* member, cl::HeaderList& out, bool standard) {
        if (!d.contains(member) || !nb::isinstance<nb::dict>(d[member])) return;
        for (auto [k, v] : nb::borrow<nb::dict>(d[member])) {
            if (!nb::isinstance<nb::str>(k) || !nb::isinstance<nb::str>(v)) continue;
            std::string ks, vs;
            try {
                ks = qh7py::latin1_of(k);
                vs = qh7py::latin1_of(v);
            } catch (nb::python_error&) {
                continue;
            }
            bool ok = !ks.empty() && vs.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
            for (char c : ks) ok = ok && c > ' ' && c < 0x7f && c != ':';
            if (standard) {
                bool known = false;
                for (const char* n : cl::STANDARD_HEADERS) known = known || ks == n;
                ok = ok && known;
            }
            if (ok) out.emplace_back(std::move(ks), std::move(vs));
        }
    };
    read("metadata", h.user, false);
    read("headers", h.standard, true);
    std::sort(h.user.begin(), h.user.end());
    return h;
}

// One write's files in its staging folder: "in" (the upload), "out.qh7" (the archive), "chk"
// (the decoded check); what the write learnt about them.
struct Staged {
    std::string stage, in, tmp, chk;
    std::string digest, md5, domain;  // domain: UTF-8
    uint64_t orig = 0, comp = 0;
    void name(const std::string& dir) {
        stage = dir;
        in = dir + "/in";
        tmp = dir + "/out.qh7";
        chk = dir + "/chk";
    }
};

// Writes the upload to a new staging folder of the store (GIL not needed).
void stage_bytes(CloudStore& s, Staged& st, std::string_view bytes) {
    st.name(cl::make_staging(s.work->use(), "put"));
    st.orig = bytes.size();
    qh7::io::write_atomic(st.in, bytes);
    st.digest = qh7::sha256_hex(bytes);
    st.md5 = cl::md5_hex(bytes);
}

// The pipeline's steps on the staged upload (GIL held; the pipeline releases it as it works):
// codec selection, the archive, its decoded check against the upload's digest. `trim`: what the
// encode freed goes back to the system before the check decodes.
void encode_staged(Staged& st, bool trim = false) {
    nb::object sel = qh7_attr("auto_select")(fs_str(st.in), "query");
    nb::object domain = sel[0];
    nb::object delim = sel[1];
    if (delim.is_none() || nb::len(delim) == 0) delim = nb::str(",");
    qh7_attr("compress")(domain, fs_str(st.in), fs_str(st.tmp), 9, nb::none(), nb::none(), delim, true,
                         qh7_attr("B_XZ"), nb::none(), "quiet"_a = true, "keep_queryable"_a = true);
    uint64_t comp = cl::file_size(st.tmp);
    if (trim) {
        nb::gil_scoped_release rel;
        malloc_trim(0);
    }
    qh7_attr("decompress")(fs_str(st.tmp), fs_str(st.chk));
    {
        nb::gil_scoped_release rel;
        if (qh7::sha256_file_hex(st.chk) != st.digest) throw qh7::RuntimeError("verify_failed");
        cl::remove_file(st.chk);
        if (cl::file_size(st.tmp) != comp) throw qh7::RuntimeError("verify_failed");
    }
    st.comp = comp;
    st.domain = qh7py::utf8_of(domain);
}

struct Placement {
    std::string keyb, path, mpath, ctype;
    cl::ObjectHeaders headers;
};

// Moves a proven archive to `path` and writes its record, both durably (GIL not needed; the
// key's lock held). The files' folders are made here, under the store's placement lock, after
// a last look that no other key's files are in the way.
void place_files(CloudStore& s, const std::string& tmp, const std::string& path, const std::string& mpath,
                 const std::function<std::string()>& record) {
    std::lock_guard pl(s.place_mu);
    cl::check_layout(s.root, path, mpath);
    std::string dir = path.substr(0, path.rfind('/'));
    cl::make_dirs(dir);
    cl::sync_file(tmp);
    cl::rename_into(tmp, path);
    s.cache->drop(path);
    qh7::io::write_atomic(mpath, record(), true);
    cl::sync_dir(dir);
}

// Places a proven archive and its record (GIL held on entry; released for the file work). `check`
// runs under the key's lock just before the archive is placed: a status it returns (not 0)
// stores nothing and is returned.
int commit_staged(CloudStore& s, const Placement& p, Staged& st, cl::Record& r, const std::function<int()>& check,
                  cl::FileSig* placed = nullptr) {
    r.key = p.keyb;
    r.content_type = p.ctype;
    r.orig_bytes = st.orig;
    r.compressed_bytes = st.comp;
    r.ratio = cl::ratio_of(st.orig, st.comp);
    r.sha256 = st.digest;
    r.codec = st.domain;
    r.md5 = st.md5;
    r.headers = p.headers;
    {
        nb::gil_scoped_release rel;
        cl::KeyLock kl(s.key_locks, p.path);
        if (check)
            if (int code = check()) return code;
        place_files(s, st.tmp, p.path, p.mpath, [&] {
            r.ts = int64_t(std::time(nullptr));
            return cl::sidecar_json(r);
        });
        if (placed && !cl::file_sig(p.path, *placed)) throw qh7::OSError(ENOENT, p.path);
    }
    s.add({{cl::PUTS, 1}, {cl::ORIG_BYTES_IN, st.orig}, {cl::STORED_BYTES, st.comp}});
    s.memo_drop(p.keyb);
    return 0;
}

// Where a write of key goes; refuses (KeyConflict, before any work) a key whose files would
// collide on disk with another key's. The folders are made when the files are placed.
Placement place_for(CloudStore& s, const std::string& keyb, std::string ctype, cl::ObjectHeaders headers = {}) {
    Placement p{keyb, cl::key_path(s.root, keyb, cl::QH7_SUFFIX), cl::key_path(s.root, keyb, cl::META_SUFFIX),
                std::move(ctype), std::move(headers)};
    cl::check_layout(s.root, p.path, p.mpath);
    return p;
}

// An encode slot and the share of the memory budget it took.
struct SlotHold {
    cl::EncodeGate* gate = nullptr;
    uint64_t cost = 0;
    SlotHold() = default;
    SlotHold(cl::EncodeGate* g, uint64_t c) : gate(g), cost(c) {}
    SlotHold(SlotHold&& o) noexcept : gate(std::exchange(o.gate, nullptr)), cost(o.cost) {}
    SlotHold& operator=(SlotHold&& o) noexcept {
        if (this != &o) {
            if (gate) gate->release(cost);
            gate = std::exchange(o.gate, nullptr);
            cost = o.cost;
        }
        return *this;
    }
    ~SlotHold() {
        if (gate) gate->release(cost);
    }
};

// The estimated peak of an encode in this process (small uploads: one block encoder at most).
uint64_t in_process_cost(uint64_t size) { return cl::encode_peak(size, 1, true); }

// Whether the staged upload is a delimited table (GIL held): its archive is then a queryable
// encoding, which the pipeline keeps without a RAW candidate. false when the head cannot be read.
bool staged_table(const Staged& st) {
    try {
        nb::object fam = qh7_attr("detect_family")(fs_str(st.in));
        if (nb::len(fam) < 1) return false;
        nb::object f = fam[0];
        return PyUnicode_Check(f.ptr()) && qh7py::utf8_of(f) == "table";
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The verified write of `bytes` under key (GIL held; released around the file work). The bytes
// are written to the staging file once and the decoded check is hashed from its file, so the
// write holds no copy of the object beyond the caller's. Takes an encode slot unless the caller
// holds one.
nb::object put_view(CloudStore& s, nb::handle key, std::string_view bytes, nb::handle content_type, bool have_slot = false,
                    const cl::ObjectHeaders& headers = {}) {
    std::string keyb = key_utf8(key);
    std::string ctype = content_type.is_none() ? std::string("application/octet-stream") : key_utf8(content_type);
    Placement p = place_for(s, keyb, ctype, headers);
    SlotHold slot;
    if (!have_slot) {
        nb::gil_scoped_release rel;
        uint64_t cost = in_process_cost(bytes.size());
        if (!s.gate->acquire(-1, cost)) throw qh7::RuntimeError("the store is stopping");
        slot = SlotHold(s.gate.get(), cost);
    }
    Cleanup guard;
    Staged st;
    {
        nb::gil_scoped_release rel;
        stage_bytes(s, st, bytes);
    }
    guard.paths.push_back(st.stage);
    encode_staged(st);
    cl::Record r;
    commit_staged(s, p, st, r, {});
    return record_py(r);
}

// The encode of a child process (`_encode_child` of the encoder module): 0 proven, 3 refused by
// the pipeline or the check, 4 a value error; other errors leave with the interpreter's report.
int encode_child_py(nb::handle stage, nb::handle digest) {
    Staged st;
    st.name(qh7py::path_of(stage));
    st.digest = nb::cast<std::string>(digest);
    st.orig = cl::file_size(st.in);
    try {
        encode_staged(st, true);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_SystemExit) || e.matches(qh7_attr("QH7Error")) || e.matches(PyExc_RuntimeError)) return 3;
        if (e.matches(PyExc_ValueError)) return 4;
        throw;
    } catch (const qh7::QH7Error&) {
        return 3;
    } catch (const qh7::RuntimeError&) {
        return 3;
    } catch (const qh7::ValueError&) {
        return 4;
    }
    qh7::io::write_atomic(st.stage + "/domain", st.domain);
    return 0;
}

nb::object put_py(CloudStore& s, nb::handle key, nb::handle data, nb::handle content_type) {
    qh7py::View view(data);
    return put_view(s, key, view.sv(), content_type);
}

// The decoded copy of key's object (GIL held; released while waiting for a decode another
// reader has started, taken again only to run the decoder); nullptr when no archive exists.
std::shared_ptr<cl::DecodedCache::Copy> decoded_copy(CloudStore& s, nb::handle key) {
    std::string path = path_for(s, key, cl::QH7_SUFFIX);
    if (!cl::is_regular(path)) return nullptr;
    s.work->use();
    std::shared_ptr<cl::DecodedCache::Copy> c;
    std::exception_ptr err;
    {
        nb::gil_scoped_release rel;
        try {
            c = s.cache->open(path, [&](const std::string& out) {
                nb::gil_scoped_acquire g;
                qh7_attr("decompress")(fs_str(path), fs_str(out));
            });
        } catch (...) {
            err = std::current_exception();  // rethrown with the GIL held
        }
    }
    if (err) std::rethrow_exception(err);
    return c;
}

// Reads [off, off + n) of a decoded copy into dst (GIL released by the caller).
void read_copy(const cl::DecodedCache::Copy& c, char* dst, uint64_t off, uint64_t n) {
    uint64_t at = 0;
    while (at < n) {
        ssize_t k = ::pread(c.fd, dst + at, size_t(n - at), off_t(off + at));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) throw qh7::OSError(k < 0 ? errno : EIO, "decoded copy");
        at += uint64_t(k);
    }
}

nb::object get_bytes(CloudStore& s, nb::handle key) {
    auto c = decoded_copy(s, key);
    if (!c) return nb::none();
    uint64_t n = c->size;
    // read straight into the bytes object: one copy of the object in memory
    PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
    if (!b) throw nb::python_error();
    nb::object out = nb::steal(b);
    {
        nb::gil_scoped_release rel;
        read_copy(*c, PyBytes_AS_STRING(b), 0, n);
    }
    return out;
}

// The MD5 and SHA-256 (hex) of a decoded copy (GIL released by the caller).
void hash_copy(const cl::DecodedCache::Copy& c, std::string& md5, std::string& sha) {
    cl::Digests d;
    std::string piece;
    constexpr uint64_t PIECE = uint64_t(1) << 20;
    for (uint64_t at = 0; at < c.size; at += piece.size()) {
        piece.resize(size_t(std::min(c.size - at, PIECE)));
        read_copy(c, piece.data(), at, piece.size());
        d.update(piece);
    }
    d.finish(md5, sha);
}

// Records the MD5 of an object in a sidecar written before records held one, so that its next
// readers find its entity tag there: only when the sidecar names the very bytes that were hashed
// (its SHA-256 is `sha`) and is still the text that was judged when the key's lock is held; its
// other members stay as written. Any failure leaves the sidecar as it was (GIL not needed).
void record_md5(CloudStore& s, const std::string& path, const std::string& mpath, const std::string& md5,
                const std::string& sha) {
    try {
        std::string text = cl::read_file(mpath);
        if (!cl::sidecar_hex(text, "md5", 32).empty() || cl::sidecar_hex(text, "sha256", 64) != sha) return;
        std::string with = cl::sidecar_with_md5(text, md5);
        if (with.empty()) return;
        cl::KeyLock kl(s.key_locks, path);
        if (cl::read_file(mpath) != text) return;  // written or removed meanwhile
        cl::write_replace(mpath, with);
    } catch (const qh7::Error&) {
    }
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
    d["md5"] = nb::str(cl::md5_hex(v.sv()).c_str());
    return d;
}

// The entity tag (MD5, 32 hex digits) of key's object when its record holds none: hashed from
// its decoded copy, and recorded (record_md5). "" when there is no object. GIL held.
std::string md5_of_object(CloudStore& s, nb::handle key) {
    std::string path = path_for(s, key, cl::QH7_SUFFIX), mpath = path_for(s, key, cl::META_SUFFIX);
    auto c = decoded_copy(s, key);
    if (!c) return "";
    std::string md5, sha;
    nb::gil_scoped_release rel;
    hash_copy(*c, md5, sha);
    record_md5(s, path, mpath, md5, sha);
    return md5;
}

// The condition of a delete, asked under the key's lock with the object's files: 0 lets the
// delete go on, any other answer (an HTTP status) leaves the object as it is.
using DeleteCheck = std::function<int(const std::string& path, const std::string& mpath)>;

// Deletes a key's object and record (GIL held; released around the files). The condition, when
// given, is checked under the same lock as the delete, so no write can come between. Its answer,
// or 0; removed tells whether an object was there.
int delete_key(CloudStore& s, const std::string& keyb, const DeleteCheck& check, bool& removed) {
    removed = false;
    int refused = 0;
    try {
        std::string path = cl::key_path(s.root, keyb, cl::QH7_SUFFIX);
        std::string mpath = cl::key_path(s.root, keyb, cl::META_SUFFIX);
        nb::gil_scoped_release rel;
        cl::KeyLock kl(s.key_locks, path);
        if (check) refused = check(path, mpath);
        if (!refused) {
            removed = cl::remove_file(path);
            cl::remove_file(mpath);
            s.cache->drop(path);
        }
    } catch (const qh7::ValueError&) {
    }
    if (refused) return refused;
    s.memo_drop(keyb);
    if (removed) s.add({{cl::DELETES, 1}});
    return 0;
}

bool delete_py(CloudStore& s, nb::handle key) {
    std::string keyb;
    try {
        keyb = key_utf8(key);
    } catch (nb::python_error&) {
        return false;
    }
    bool removed = false;
    delete_key(s, keyb, nullptr, removed);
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
    std::shared_ptr<qh7::httpd::Server> httpd{};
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

// Records of delimited text: lines, a line break inside double quotes joining two, blank lines
// not counted (a CR before the LF is part of the break).
uint64_t count_records(const cl::DecodedCache::Copy& c) {
    uint64_t n = 0;
    bool quoted = false, filled = false;
    std::string piece;
    constexpr uint64_t PIECE = uint64_t(1) << 20;
    for (uint64_t at = 0; at < c.size; at += piece.size()) {
        piece.resize(size_t(std::min(c.size - at, PIECE)));
        read_copy(c, piece.data(), at, piece.size());
        for (char ch : piece) {
            if (ch == '"') quoted = !quoted;
            if (ch == '\n' && !quoted) {
                n += filled;
                filled = false;
            } else if (ch != '\r') {
                filled = true;
            }
        }
    }
    return n + filled;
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
    {
        std::lock_guard lk(st.lock);
        auto it = st.whole.find(path);
        if (it != st.whole.end() && it->second.first == sig) {
            if (it->second.second) return;
            goto refuse;
        }
    }
    {
        auto c = decoded_copy(st, key);
        if (!c) return;
        uint64_t records;
        {
            nb::gil_scoped_release rel;
            records = count_records(*c);
        }
        nb::list one;
        one.append(nb::int_(0));
        nb::object scanned = reader.attr("scan")(nb::none(), one)[0];
        size_t got = nb::len(scanned);
        uint64_t data = records - (nnames > 0 && records > 0 ? 1 : 0);
        bool whole = uint64_t(got) == data;  // the reader gives no row for the names
        {
            std::lock_guard lk(st.lock);
            st.whole[path] = {sig, whole};
        }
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
        bool there = cl::is_regular(cl::key_path(st.root, key_utf8(keystr), cl::QH7_SUFFIX));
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

// ---------- HTTP service ----------

using qh7::httpd::Connection;
using qh7::httpd::Headers;

int64_t g_max_put_body = int64_t(512) << 20;
std::string g_max_put_text;  // the variable's text, for the refusal of a store that takes no upload

// Uploads of at least this many bytes are encoded by a child process (killed when the upload is
// cancelled; its memory goes back with it); smaller ones in this process. Read at start.
int64_t g_spawn_bytes = int64_t(1) << 20;
double g_encode_wait_s = 20;   // how long an upload waits for an encode slot before 503 SlowDown
double g_keepalive_s = 15;     // interim "100 Continue" while a long encode runs
// How long after its body a large upload waits for its encode before it is stored in the quick
// archive and answered: Go's clients take at most five interim replies, and clients give up
// after a minute without a byte.
double g_answer_s = 45;
double g_stop_wait_s = 30;     // how long stop() waits for requests under way
// The most block encoders an encoding child runs: the blocks of a table keep three busy, and
// each one more adds its match-finder tables.
constexpr unsigned MAX_CHILD_THREADS = 3;

struct SvcCtx {
    std::string python;   // the interpreter that runs encoding children
    std::string library;  // this module's file: the children load its encoder module from it
    std::string bucket, region, root;
    std::optional<std::string> token;  // UTF-8 bytes
    bool has_verifier = false;
    nb::object service;  // the CloudService object (kept for the life of the process)
    CloudStore* store = nullptr;
};

std::string pystr(nb::handle h) {
    PyObject* o = PyObject_Str(h.ptr());
    if (!o) throw nb::python_error();
    return qh7py::utf8_of(nb::steal(o));
}

bool loopback_client(const Connection& c) {
    return c.request().client_host == "127.0.0.1" || c.request().client_host == "::1";
}

// The id of the request this thread answers (every reply names it, as S3's do).
thread_local std::string t_request_id;

std::string new_request_id() {
    static std::atomic<uint64_t> serial{0};
    static const uint64_t boot = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                 (uint64_t(::getpid()) << 40);
    uint64_t v = boot + 0x9E3779B97F4A7C15ull * (++serial);
    v ^= v >> 31;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", (unsigned long long)v);
    return buf;
}

void reply(Connection& c, int code, std::string_view body = {}, std::string_view ctype = "application/xml",
           const Headers& hs = {}, bool include = true) {
    c.send_response(code);
    c.send_header("Content-Type", ctype);
    c.send_header("Content-Length", std::to_string(body.size()));
    if (!t_request_id.empty()) c.send_header("x-amz-request-id", t_request_id);
    for (auto& [k, v] : hs) c.send_header(k, v);
    c.end_headers(include && !c.head_request() ? body : std::string_view{});
}

void reply_json_text(Connection& c, int code, const std::string& json) { reply(c, code, json, "application/json"); }

std::string json_error(std::string_view msg) {
    std::string o = "{\"error\": ";
    qh7::json::put_string_utf8(o, msg, true);
    return o + "}";
}

// The S3 error document of the store: code, message and the request's id.
std::string error_xml(std::string_view scode, std::string_view msg) {
    std::string x = qh7::httpd::xml_error(scode, msg);
    const std::string_view end = "</Error>";
    x.insert(x.size() - end.size(), "<RequestId>" + qh7::httpd::xml_escape(t_request_id) + "</RequestId>");
    return x;
}

void s3_error(Connection& c, int code, std::string_view scode, std::string_view msg, const Headers& hs = {}) {
    reply(c, code, error_xml(scode, msg), "application/xml", hs);
}

void denied(Connection& c, std::string_view reason) { s3_error(c, 403, "AccessDenied", reason); }

// A key the store cannot keep as written.
void bad_key(Connection& c) { s3_error(c, 400, "InvalidArgument", "invalid key"); }

// A single-part object's entity tag: the MD5 of its bytes, quoted.
std::string etag_of(std::string_view md5_hex) { return "\"" + std::string(md5_hex) + "\""; }

nb::object select_reply_py(CloudService& sv, nb::handle key, nb::handle body);

class CloudHandler final : public qh7::httpd::Handler {
public:
    explicit CloudHandler(std::shared_ptr<SvcCtx> ctx) : ctx_(std::move(ctx)) {}
    bool serves(std::string_view m) const override {
        return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "POST";
    }

    // The head is judged before any body byte is taken: the framing and size, then for an S3
    // request the Host rule and the signature, for "/sql" its bearer token. Only a request that
    // passes gets its "100 Continue" and has its body read; the body is then held to the payload
    // hash the signature covers.
    void handle(Connection& c) override {
        t_request_id = new_request_id();
        const auto& rq = c.request();
        const std::string& method = rq.method;
        cl::Route r = cl::route_of(rq, ctx_->bucket, ctx_->root);
        bool s3 = r.op != cl::Op::TICKER && r.op != cl::Op::SQL && r.op != cl::Op::SQL_METHOD;
        std::string body;
        // Bodies of other methods are not read: the server layer closes the connection after the
        // reply when one was declared.
        if (method == "PUT" || method == "POST") {
            auto refuse = [&](int code, const char* scode, const char* msg) {
                c.close_connection = true;  // the declared body stays unread
                s3_error(c, code, scode, msg);
            };
            cl::BodyPlan plan = cl::plan_body(rq, g_max_put_body);
            if (plan.status) return refuse(plan.status, plan.code, plan.message);
            // A refusal of the head leaves the body unread (the server layer then closes).
            if (s3 && !head_ok(c, method, r)) return;
            if (r.op == cl::Op::SQL && !sql_access(c)) return;
            // A large upload needs a place among those that may hold a body before its body is
            // taken (it then waits for an encode slot); none in time: 503 SlowDown. Small ones
            // only wait for a slot.
            if (r.op == cl::Op::PUT && plan.length >= g_spawn_bytes) {
                cl::EncodeGate& g = *ctx_->store->gate;
                if (!g.admit(g.closed() ? 0 : g_encode_wait_s)) {
                    c.close_connection = true;
                    return s3_error(c, 503, "SlowDown", g.closed() ? "the service is stopping" : "Please reduce your request rate.",
                                    {{"Retry-After", "5"}});
                }
                admitted_ = &g;
            }
            // Read also when empty: that sends the "100 Continue" a client may be waiting for.
            body = c.read_body_short(size_t(plan.length));
            if (int64_t(body.size()) < plan.length) return refuse(400, "IncompleteBody", "body");
            if (!cl::body_digests_ok(rq.headers, body))
                return s3_error(c, 400, "BadDigest", "the body does not match the digest stated for it");
        } else if (s3 && !head_ok(c, method, r)) {
            return;
        }
        struct Done {
            CloudHandler* h;
            bool trim;
            ~Done() {
                h->slot_ = SlotHold();
                if (h->admitted_) h->admitted_->unadmit();
                h->admitted_ = nullptr;
                // what a large request took goes back to the system once it is done
                if (trim || h->trim_) malloc_trim(0);
                h->trim_ = false;
            }
        } done{this, body.size() >= (size_t(1) << 20)};
        route(c, r, body, method != "HEAD");
    }

    // A request whose work failed unexpectedly (the server has logged it): S3's InternalError.
    void failed(Connection& c) override {
        c.close_connection = true;
        // work that the service's stop (Ctrl-C, SIGTERM) cut short
        if (qh7::stop::requested() || ctx_->store->gate->closed())
            return s3_error(c, 503, "SlowDown", "the service is stopping", {{"Retry-After", "5"}, {"Connection", "close"}});
        s3_error(c, 500, "InternalError", "We encountered an internal error. Please try again.", {{"Connection", "close"}});
    }

private:
    std::shared_ptr<SvcCtx> ctx_;
    SlotHold slot_;  // the encode slot of the request under way
    cl::EncodeGate* admitted_ = nullptr;  // the gate that admitted the upload under way
    bool trim_ = false;  // the request under way held much memory

    static std::string lower(std::string s) {
        for (auto& ch : s) ch = char(std::tolower((unsigned char)ch));
        return s;
    }
    bool host_ok(const Connection& c) const { return qh7::httpd::loopback_host(c.request().header("Host").value_or("")); }

    // The checks of an S3 request that need no body: the Host rule without keys, the signature
    // with them. false when it has answered.
    bool head_ok(Connection& c, const std::string& method, const cl::Route& r) {
        if (!ctx_->has_verifier && !host_ok(c)) return denied(c, "bad Host header"), false;
        return verify_head(c, method, r.raw_path, r.raw_query);
    }

    void route(Connection& c, cl::Route& r, std::string& body, bool include) {
        using cl::Op;
        if (r.op == Op::TICKER) return ticker(c, r.raw_path);
        if (r.op == Op::SQL_METHOD) return reply_json_text(c, 405, "{\"error\": \"POST /sql\"}");
        if (r.op == Op::SQL) return sql(c, body);
        if (!payload_ok(c, body)) return;
        switch (r.op) {
            case Op::NO_BUCKET: return s3_error(c, 404, "NoSuchBucket", r.text);
            case Op::NOT_IMPLEMENTED:
                if (r.text == "uploads" || r.text == "uploadId" || r.text == "partNumber")
                    return s3_error(c, 501, "NotImplemented",
                                    "multipart uploads are not supported; raise the client's multipart threshold above "
                                    "the object size (at most " + std::to_string(g_max_put_body >> 20) + " MiB)");
                return s3_error(c, 501, "NotImplemented", r.text);
            case Op::LIST: return list(c, r.query);
            case Op::DELETE_MANY: return delete_objects(c, body);
            case Op::BAD_KEY: return bad_key(c);
            case Op::CREATE_BUCKET: return reply(c, 200, {}, "application/xml", {{"Location", "/" + ctx_->bucket}});
            case Op::SELECT: return select(c, r.key, body);
            case Op::COPY: return copy(c, r.key, body);
            case Op::PUT: return put(c, r.key, body);
            case Op::DELETE: return del(c, r.key);
            case Op::GET: return get(c, r.key, include);
            default: return s3_error(c, 405, "MethodNotAllowed", r.text);
        }
    }

    void ticker(Connection& c, const std::string& raw_path) {
        if (!loopback_client(c)) return denied(c, "ticker is loopback-only");
        if (!host_ok(c)) return denied(c, "bad Host header");
        if (raw_path != "/_qh7/stats") return s3_error(c, 404, "NoSuchKey", raw_path);
        CloudStore& s = *ctx_->store;
        uint64_t v[cl::N_COUNTERS];
        {
            std::lock_guard lk(s.lock);
            std::memcpy(v, s.counters, sizeof v);
        }
        size_t objects = cl::list_keys(s.root, "").size();
        double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::string o = "{";
        for (size_t i = 0; i < cl::N_COUNTERS; ++i) o += std::string(i ? ", " : "") + "\"" + cl::COUNTER_NAMES[i] + "\": " + std::to_string(v[i]);
        int64_t saved = int64_t(v[cl::SQL_BLOCK_BYTES]) - int64_t(v[cl::SQL_BYTES_READ]);
        o += ", \"objects\": " + std::to_string(objects) + ", \"uptime_s\": " + std::to_string(int64_t(now - s.t0)) +
             ", \"pushdown_bytes_saved\": " + std::to_string(saved < 0 ? 0 : saved) + "}";
        reply_json_text(c, 200, o);
    }

    // The bearer token of "/sql" (or, without one, the loopback rule); false when it has answered.
    bool sql_access(Connection& c) {
        if (ctx_->token) {
            std::string got = c.request().header("Authorization").value_or("");
            if (!qh7::sigv4::ct_equal(got, "Bearer " + *ctx_->token))
                return reply_json_text(c, 401, json_error("missing or invalid bearer token")), false;
        } else {
            if (!loopback_client(c)) return reply_json_text(c, 401, json_error("missing or invalid bearer token")), false;
            if (!host_ok(c)) return reply(c, 403, json_error("bad Host header"), "application/json"), false;
        }
        return true;
    }

    void sql(Connection& c, const std::string& body) {
        if (!sql_access(c)) return;
        int code = 200;
        std::string out = qh7py::with_gil([&]() -> std::string {
            nb::object doc;
            const char* bad = "body must be {\"sql\": \"...\"}";
            try {
                doc = nb::module_::import_("json").attr("loads")(qh7py::to_bytes(body.empty() ? std::string("{}") : body));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_RecursionError))
                    throw;
                code = 400;
                return json_error(bad);
            }
            if (!nb::isinstance<nb::dict>(doc) || !nb::borrow<nb::dict>(doc).contains("sql") ||
                !nb::isinstance<nb::str>(doc["sql"])) {
                code = 400;
                return json_error(bad);
            }
            try {
                nb::dict res = run_sql_py(nb::cast<CloudService&>(ctx_->service), doc["sql"]);
                return nb::cast<std::string>(nb::module_::import_("json").attr("dumps")(res));
            } catch (nb::python_error& e) {
                if (e.matches(g_sql_error)) {
                    code = 400;
                    return json_error(nb::cast<std::string>(nb::str(e.value())));
                }
                if (!e.matches(PyExc_Exception)) throw;
            } catch (const qh7::ValueError& e) {
                if (e.message() == "invalid key") {  // FROM names a key the store refuses
                    code = 400;
                    return json_error(e.message());
                }
            } catch (const std::exception&) {
            }
            code = 500;
            return json_error("internal error");
        });
        reply_json_text(c, code, out);
    }

    // The signature of the request head (no body needed). false when it has answered.
    bool verify_head(Connection& c, const std::string& method, const std::string& raw_path,
                     const std::string& raw_query) {
        if (!ctx_->has_verifier) return true;
        std::map<std::string, std::string> hs;
        for (auto& [k, v] : c.request().headers) hs[lower(k)] = v;
        std::string reason;
        // Header bytes above 0x7f (a user metadata value) are signed by clients in one of two
        // ways: as the characters the bytes are in Latin-1 (Python's clients, which send a text
        // as Latin-1 and sign its UTF-8), or as the bytes themselves (Go's, curl). A mismatch
        // with the first reading is tried with the second.
        bool high = false;
        for (auto& [k, v] : hs)
            for (char ch : v) high = high || (unsigned char)ch >= 0x80;
        bool ok = qh7py::with_gil([&]() -> bool {
            nb::object ver = nb::cast<CloudService&>(ctx_->service).verifier;
            for (int as_bytes = 0; as_bytes < (high ? 2 : 1); ++as_bytes) {
                nb::dict d;
                for (auto& [k, v] : hs) d[qh7py::latin1_str(k)] = as_bytes ? qh7py::utf8_str(v) : qh7py::latin1_str(v);
                nb::object verdict = ver.attr("verify")(qh7py::latin1_str(method), qh7py::latin1_str(raw_path),
                                                        qh7py::latin1_str(raw_query), d);
                if (nb::cast<bool>(nb::bool_(verdict[0]))) return true;
                if (!as_bytes) reason = qh7py::utf8_of(verdict[1]);
                if (reason != "signature mismatch") break;
            }
            return false;
        });
        if (!ok) {
            denied(c, reason);
            return false;
        }
        return true;
    }

    // The body against the payload hash the signature covers. false when it has answered.
    bool payload_ok(Connection& c, const std::string& body) {
        if (!ctx_->has_verifier) return true;
        std::string claimed = "UNSIGNED-PAYLOAD";
        for (auto& [k, v] : c.request().headers)
            if (lower(k) == "x-amz-content-sha256") claimed = v;  // the last one, as the verifier reads them
        if (claimed == "UNSIGNED-PAYLOAD" || claimed.empty() || claimed == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") return true;
        if (qh7::sha256_hex(body) != claimed) {
            denied(c, "payload hash mismatch");
            return false;
        }
        return true;
    }

    void list(Connection& c, const std::vector<std::pair<std::string, std::string>>& q) {
        auto find = [&](const char* n) -> const std::string* {
            for (auto& kv : q)
                if (kv.first == n) return &kv.second;
            return nullptr;
        };
        if (find("location")) return reply(c, 200, cl::location_xml(ctx_->region));
        cl::ListRequest lr;
        auto decoded = [&](const char* n) { return find(n) ? qh7::httpd::percent_decode(*find(n)) : std::string(); };
        lr.prefix = decoded("prefix");
        std::string mk = find("max-keys") ? *find("max-keys") : "1000";
        int64_t max_keys = 0;
        bool parsed = qh7::httpd::parse_decimal(mk, max_keys, true);
        max_keys = std::clamp<int64_t>(max_keys, 0, 1000);
        if (!parsed) return s3_error(c, 400, "InvalidArgument", "max-keys");
        lr.max_keys = max_keys;
        lr.delimiter = decoded("delimiter");
        if (find("encoding-type")) {
            if (decoded("encoding-type") != "url")
                return s3_error(c, 400, "InvalidArgument", "Invalid Encoding Method specified in Request");
            lr.url_encoded = true;
        }
        lr.v2 = find("list-type") && *find("list-type") == "2";
        if (lr.v2) {
            lr.token = decoded("continuation-token");
            lr.start_after = decoded("start-after");
            if (!lr.token.empty()) {
                if (!cl::parse_list_token(lr.token, lr.after))
                    return s3_error(c, 400, "InvalidArgument", "The continuation token provided is incorrect");
            } else {
                lr.after = lr.start_after;
            }
        } else {
            lr.marker = decoded("marker");
            lr.after = lr.marker;
        }
        const std::string& prefix = lr.prefix;
        std::vector<std::string> keys = cl::list_keys(ctx_->root, prefix);
        cl::ListPage page = cl::list_page(keys, lr);
        keys = page.keys;
        std::vector<cl::ListEntry> rows;
        size_t i = 0;
        for (; i < keys.size(); ++i) {
            std::string md5, size = "0";
            int64_t ts = 0;
            try {
                qh7py::with_gil([&] {
                    nb::str key = qh7py::utf8_str(keys[i]);
                    nb::object m = meta_py(*ctx_->store, key);
                    if (m.is_none() || !nb::isinstance<nb::dict>(m)) return;
                    nb::dict d = nb::borrow<nb::dict>(m);
                    if (d.contains("md5") && nb::isinstance<nb::str>(d["md5"])) md5 = pystr(d["md5"]);
                    if (d.contains("orig_bytes")) size = pystr(d["orig_bytes"]);
                    if (d.contains("ts")) nb::try_cast<int64_t>(d["ts"], ts);
                    // a record written before records held the MD5: hashed once, then recorded
                    if (!cl::is_hex_digest(md5, 32)) md5 = md5_of_object(*ctx_->store, key);
                });
            } catch (const qh7::httpd::ConnectionLost&) {
                throw;
            } catch (const std::exception& e) {
                // One unreadable object must not take the whole listing with it.
                log_line("qh7-cloud: " + keys[i] + " left out of the listing: " + e.what());
                continue;
            }
            rows.push_back(cl::ListEntry{keys[i], md5, size, stored_time(keys[i], ts)});
        }
        reply(c, 200, cl::list_xml(ctx_->bucket, lr, rows, page));
    }

    // When an object was stored: its record's time (whole seconds), else its archive's
    // modification time. An archive placed within the record's second gives that second's
    // fraction, so a listing never dates an object before the file it was uploaded from.
    double stored_time(const std::string& key, int64_t ts) const {
        double mt = -1;
        try {
            if (!cl::mtime_of(cl::key_path(ctx_->root, key, cl::QH7_SUFFIX), mt)) mt = -1;
        } catch (const qh7::ValueError&) {
        }
        if (ts <= 0) return mt < 0 ? 0 : mt;
        return mt >= double(ts) && mt < double(ts) + 1 ? mt : double(ts);
    }

    static void log_line(const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    enum Outcome { STORED, DENIED, VERIFY, PENDING };

    // Runs the encode `f` (GIL held): STORED when it ends, VERIFY for the pipeline's refusal
    // (SystemExit 2) and its errors, DENIED for a value it refuses; nothing was stored then.
    template <class F>
    static Outcome encode_outcome(F&& f) {
        try {
            f();
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_SystemExit) || e.matches(qh7_attr("QH7Error")) || e.matches(PyExc_RuntimeError))
                return VERIFY;
            if (e.matches(PyExc_ValueError)) return DENIED;
            throw;
        } catch (const qh7::QH7Error&) {
            return VERIFY;
        } catch (const qh7::RuntimeError&) {
            return VERIFY;
        } catch (const qh7::ValueError&) {
            return DENIED;
        }
        return STORED;
    }

    // The verified write of one object (GIL held); `r` gets the stored record.
    Outcome store_gil(const std::string& key, std::string_view data, const std::string& ctype, cl::Record& r,
                      const cl::ObjectHeaders& headers = {}) {
        nb::object rec;
        Outcome o = encode_outcome([&] {
            rec = put_view(*ctx_->store, qh7py::utf8_str(key), data, qh7py::latin1_str(ctype), false, headers);
        });
        if (o != STORED) return o;
        r.sha256 = nb::cast<std::string>(rec["sha256"]);
        r.md5 = nb::cast<std::string>(rec["md5"]);
        r.codec = qh7py::utf8_of(rec["codec"]);
        r.orig_bytes = nb::cast<uint64_t>(rec["orig_bytes"]);
        r.compressed_bytes = nb::cast<uint64_t>(rec["compressed_bytes"]);
        r.ratio = nb::cast<double>(rec["ratio"]);
        r.ts = nb::cast<int64_t>(rec["ts"]);
        r.headers = headers;
        return STORED;
    }

    static Headers stored_headers(const cl::Record& r) {
        return {{"ETag", etag_of(r.md5)},
                {"x-qh7-sha256", r.sha256},
                {"x-qh7-codec", r.codec},
                {"x-qh7-original-bytes", std::to_string(r.orig_bytes)},
                {"x-qh7-compressed-bytes", std::to_string(r.compressed_bytes)},
                {"x-qh7-ratio", qh7::json::repr_double(r.ratio)}};
    }

    // Refusal of a write that stored nothing; false when the write succeeded.
    bool refused(Connection& c, Outcome o) {
        if (o == DENIED) return bad_key(c), true;
        if (o == VERIFY) return s3_error(c, 422, "VerifyFailed", "compressed object failed byte-exact verification"), true;
        return false;
    }

    // The preconditions of a write, "If-Match" and "If-None-Match" (entity tags or "*"), against
    // the object the key holds now: 0 when the write may go on, 412 when one fails. Called under
    // the key's lock for the answer that counts (and once before the encode, to fail early).
    // The object's tag is its MD5; the tag the store gave before its records held one (the
    // first 32 hex digits of the SHA-256) names the same object and matches too.
    static int preconditions(const qh7::httpd::Request& rq, const std::string& path, const std::string& mpath) {
        return preconditions(rq.header("If-Match"), rq.header("If-None-Match"), path, mpath);
    }
    static int preconditions(const std::optional<std::string>& im, const std::optional<std::string>& inm,
                             const std::string& path, const std::string& mpath) {
        if (!im && !inm) return 0;
        bool exists = cl::is_regular(path);
        std::string md5, sha;  // the current object's digests, from its record
        if (exists) {
            try {
                std::string side = cl::read_file(mpath);
                md5 = cl::sidecar_hex(side, "md5", 32);
                sha = cl::sidecar_hex(side, "sha256", 64).substr(0, 32);
            } catch (const qh7::Error&) {
            }
        }
        return cl::precondition_status(im, inm, exists, md5, sha);
    }

    // A record written before records held the MD5 gets it before a tag is compared with it
    // (one decode of the object, once).
    void md5_for_preconditions(const qh7::httpd::Request& rq, const std::string& key, const Placement& p) {
        auto tagged = [](const std::optional<std::string>& h) { return h && h->find('"') != std::string::npos; };
        if (!tagged(rq.header("If-Match")) && !tagged(rq.header("If-None-Match"))) return;
        md5_for_tags(key, p.path, p.mpath);
    }
    void md5_for_tags(const std::string& key, const std::string& path, const std::string& mpath) {
        if (!cl::is_regular(path)) return;
        try {
            if (!cl::sidecar_hex(cl::read_file(mpath), "md5", 32).empty()) return;
        } catch (const qh7::Error&) {
            return;
        }
        qh7py::with_gil([&] {
            try {
                md5_of_object(*ctx_->store, qh7py::utf8_str(key));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            } catch (const qh7::Error&) {
            }
        });
    }

    static void precondition_failed(Connection& c, int code, const std::string& key) {
        if (code == 404) return s3_error(c, 404, "NoSuchKey", key);
        s3_error(c, 412, "PreconditionFailed", cl::PRECONDITION_FAILED_TEXT);
    }

    // A write refused because its files would collide on disk with another key's.
    static void key_conflict(Connection& c, const cl::KeyConflict& e) {
        s3_error(c, 409, "KeyConflict",
                 e.other.ends_with("/") ? "the key's files would collide on disk with those of the keys under '" + e.other + "'"
                                        : "the key's files would collide on disk with those of the key '" + e.other + "'");
    }

    static void metadata_too_large(Connection& c) {
        s3_error(c, 400, "MetadataTooLarge", "Your metadata headers exceed the maximum allowed metadata size (" +
                                                 std::to_string(cl::MAX_USER_META) + " bytes).");
    }

    // An encode given up: a client that went away gets nothing, a superseded upload 409, one
    // cut short by the service's stop 503.
    static void cancelled(Connection& c, cl::CancelWhy why) {
        if (why == cl::CLIENT_GONE) throw qh7::httpd::ConnectionLost();
        if (why == cl::SUPERSEDED)
            return s3_error(c, 409, "OperationAborted", "superseded by a later upload of the same key");
        c.close_connection = true;
        s3_error(c, 503, "SlowDown", "the service is stopping", {{"Retry-After", "5"}});
    }

    // Keeps a client whose reply takes long: interim replies every g_keepalive_s, and a peer
    // that closed its connection cancels the job (one that only half-closed its side still reads
    // and keeps it: a closed one answers an interim reply with a reset). Call every few tens of
    // milliseconds.
    struct Watch {
        double next_keep, probed = 0;
    };
    static double mono_now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    static void watch_client(Connection& c, cl::EncodeJob& job, Watch& w) {
        if (job.cancelled()) return;
        double now = mono_now();
        auto interim = [&] {
            try {
                return c.send_continue();
            } catch (const qh7::httpd::ConnectionLost&) {
                job.cancel(cl::CLIENT_GONE);
                return true;
            }
        };
        auto ps = c.peer_state();
        if (ps == Connection::FAILED) {
            job.cancel(cl::CLIENT_GONE);
        } else if (ps == Connection::HALF_CLOSED && (!w.probed || now - w.probed > 2)) {
            if (!interim()) job.cancel(cl::CLIENT_GONE);  // no probe to an HTTP/1.0 peer
            w.probed = now;
        } else if (now >= w.next_keep) {
            interim();
            w.next_keep = now + g_keepalive_s;
        }
    }

    // An encode slot for the upload: waits until one comes free, keeping its client (`c`; none
    // once the upload has been answered); false when the job was cancelled meanwhile (the service
    // stops, the client went, a later upload) or, with a client, when `answer_by` (steady clock)
    // came first (`late`).
    bool wait_for_slot(Connection* c, cl::EncodeJob& job, bool supersedable, uint64_t cost, double answer_by, bool& late) {
        cl::EncodeGate& g = *ctx_->store->gate;
        Watch w{mono_now() + g_keepalive_s};
        late = false;
        while (!g.acquire(0.05, cost)) {
            if (g.closed()) job.cancel(cl::STOPPING);
            if (c) watch_client(*c, job, w);
            if (job.cancelled() && (supersedable || job.cancelled() != cl::SUPERSEDED)) return false;
            if (c && mono_now() >= answer_by) {
                late = true;
                return false;
            }
        }
        slot_ = SlotHold(&g, cost);
        return true;
    }

    // Starts the encode of the staged upload in a child process with `threads` block encoders.
    // The child loads only the pipeline and this library's encoder module (not this module with
    // the gateways it binds).
    void spawn_encoder(cl::EncodeJob& job, Staged& st, unsigned threads) {
        std::vector<std::string> argv = {
            ctx_->python, "-c",
            "import sys, importlib.util as u; s = u.spec_from_file_location('qh7_cloud_encoder', sys.argv[1]); "
            "m = u.module_from_spec(s); s.loader.exec_module(m); sys.exit(m._encode_child(sys.argv[2], sys.argv[3]))",
            ctx_->library, st.stage, st.digest};
        std::string n = std::to_string(threads);
        std::lock_guard lk(job.mu);
        if (job.cancelled()) return;  // the caller sees the cancel
        // made in the staging folder: what the pipeline leaves in its temporary folder goes
        // with the staging folder
        job.pid = cl::spawn_child(argv, st.stage, st.stage + "/err",
                                  {{"QH7_ENCODE_WORKERS", n}, {"QH7_DECODE_WORKERS", n}});
    }

    // Waits for the encoding child, watched: a cancel kills it; with a client (`c`), one that
    // closes its connection cancels it and a long encode keeps it waiting with interim replies
    // until `answer_by`, when PENDING comes back (the child runs on). STORED: proven (or the job
    // was cancelled, which the caller tells); VERIFY, DENIED: the encode refused the object.
    Outcome await_encoder(Connection* c, cl::EncodeJob& job, Staged& st, double answer_by) {
        Watch w{mono_now() + g_keepalive_s};
        int status = -1;
        for (;;) {
            {
                std::lock_guard lk(job.mu);
                if (job.pid < 0) return STORED;  // never started: cancelled
                status = cl::child_status(job.pid, false);
                if (status >= 0) {
                    job.pid = -1;
                    break;
                }
            }
            if (c) {
                watch_client(*c, job, w);
                if (!job.cancelled() && mono_now() >= answer_by) return PENDING;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        if (job.cancelled()) return STORED;
        if (status == 3) return VERIFY;
        if (status == 4) return DENIED;
        if (status != 0) {
            std::string err;
            try {
                err = cl::read_file(st.stage + "/err");
            } catch (const qh7::Error&) {
            }
            while (!err.empty() && err.back() == '\n') err.pop_back();
            size_t nl = err.rfind('\n');
            if (nl != std::string::npos) err = err.substr(nl + 1);
            throw std::runtime_error("the encoder of an upload ended with status " + std::to_string(status) +
                                     (err.empty() ? "" : ": " + err));
        }
        st.domain = cl::read_file(st.stage + "/domain");
        st.comp = cl::file_size(st.tmp);
        return STORED;
    }

    // An upload: staged, encoded (by a child process when it is large), proven and placed, unless
    // a later upload of the key supersedes it, its client goes away, the service stops, or a
    // precondition fails under the key's lock. An upload whose encode has not ended (or, every
    // slot being taken, not begun) g_answer_s after its body arrived is stored at once in the
    // quick archive and answered; its encode goes on and
    // takes the quick archive's place when it ends (answer_then_finish).
    void put(Connection& c, const std::string& key, std::string& body) {
        const auto& rq = c.request();
        Upload u;
        u.ctype = rq.header("Content-Type").value_or("application/octet-stream");
        if (!cl::object_headers_of(rq, u.headers)) return metadata_too_large(c);
        u.answer = [](Connection& c, const cl::Record& r, bool close) {
            Headers hs = stored_headers(r);
            if (close) hs.push_back({"Connection", "close"});
            reply(c, 200, {}, "application/xml", hs);
        };
        upload(c, key, body, u);
    }

    // What an upload stores besides its bytes, whether the request's conditions apply to it, and
    // how it is answered once stored (`close`: the connection ends after the answer).
    struct Upload {
        std::string ctype;
        cl::ObjectHeaders headers;
        bool conditions = true;
        std::function<void(Connection&, const cl::Record&, bool close)> answer;
    };

    void upload(Connection& c, const std::string& key, std::string& body, Upload& u) {
        const auto& rq = c.request();
        CloudStore& s = *ctx_->store;
        Placement p;
        try {
            p = place_for(s, key, u.ctype, u.headers);
        } catch (const qh7::ValueError&) {
            return bad_key(c);
        } catch (const cl::KeyConflict& e) {
            return key_conflict(c, e);
        }
        auto conditions = [&] { return u.conditions ? preconditions(rq, p.path, p.mpath) : 0; };
        if (u.conditions) md5_for_preconditions(rq, key, p);
        if (int pc = conditions()) return precondition_failed(c, pc, key);
        std::shared_ptr<cl::EncodeJob> job = s.gate->enter(p.path);
        GateLeave leave{*s.gate, job};
        Cleanup guard;
        Staged st;
        stage_bytes(s, st, body);
        guard.paths.push_back(st.stage);
        std::string().swap(body);  // the staged file holds it now
        // The answer is due g_answer_s after the body has arrived.
        double answer_by = mono_now() + g_answer_s;
        // A small upload's encode runs here, briefly, to its end: it is not given up (a later
        // upload of the key simply lands after it, and stop() waits for it).
        bool in_child = int64_t(st.orig) >= g_spawn_bytes;
        if (in_child) malloc_trim(0);  // the body's memory goes back while the child encodes
        // A large upload's encoder threads: a table gets as many as its share of the memory
        // holds; anything else one, so that its RAW candidate (one xz stream over the whole object)
        // is made after the structured one and stops at its length. It waits until the encodes
        // under way leave room in the budget for its estimated peak.
        unsigned threads = 1;
        uint64_t cost = in_process_cost(st.orig);
        if (in_child) {
            cl::EncodeGate& g = *s.gate;
            bool table = qh7py::with_gil([&] { return staged_table(st); });
            if (table) {
                uint64_t allowance = cl::encode_allowance(st.orig, g.budget() / g.slots(), cl::encode_peak(st.orig, 1, false));
                threads = cl::encode_threads(st.orig, allowance, std::min(qh7::encode_workers(), MAX_CHILD_THREADS));
            }
            cost = cl::encode_peak(st.orig, threads, !table);
        }
        bool late = false;
        // (a small upload that finds every slot taken by long encodes is answered in time too:
        // its encode then runs in a child after the answer)
        if (!wait_for_slot(&c, *job, in_child, cost, answer_by, late) && !late)
            return cancelled(c, job->cancelled());
        Outcome o = STORED;
        if (late) {
            o = PENDING;
        } else if (in_child) {
            spawn_encoder(*job, st, threads);
            o = await_encoder(&c, *job, st, answer_by);
        } else {
            o = qh7py::with_gil([&] { return encode_outcome([&] { encode_staged(st); }); });
        }
        if (in_child && job->cancelled()) return cancelled(c, job->cancelled());
        if (o == PENDING) return answer_then_finish(c, p, st, *job, threads, cost, !late, u, conditions);
        if (refused(c, o)) return;
        cl::Record r;
        int code = 0;
        try {
            code = qh7py::with_gil([&] {
                return commit_staged(s, p, st, r, [&] {
                    if (in_child && job->cancelled()) return -1;
                    return conditions();
                });
            });
        } catch (const cl::KeyConflict& e) {
            return key_conflict(c, e);
        }
        if (code == -1) return cancelled(c, job->cancelled());
        if (code) return precondition_failed(c, code, key);
        u.answer(c, r, false);
    }

    // A large upload whose best encode has not ended in time: its bytes are stored at once in the
    // quick archive (write_fast_archive), proven by the pipeline's decode and placed durably,
    // and the client is answered (its connection then ends, as this thread goes on). The best
    // encode then runs to its end (`spawned`: it runs already) and, proven, takes the quick
    // archive's place, unless the key was written or removed meanwhile: the object's bytes, tag,
    // digest, time and headers stay what they were; its record gains the codec and size.
    void answer_then_finish(Connection& c, Placement& p, Staged& st, cl::EncodeJob& job, unsigned threads,
                            uint64_t cost, bool spawned, Upload& u, const std::function<int()>& conditions) {
        CloudStore& s = *ctx_->store;
        Staged quick = st;
        quick.tmp = st.stage + "/quick.qh7";
        quick.chk = st.stage + "/quickchk";
        quick.domain = "raw";
        Outcome o = STORED;
        try {
            write_fast_archive_checked(quick, job);
        } catch (const qh7::RuntimeError& e) {
            if (e.message() == "verify_failed") o = VERIFY;
            else if (job.cancelled()) return cancelled(c, job.cancelled());
            else throw;
        }
        if (job.cancelled()) return cancelled(c, job.cancelled());
        if (refused(c, o)) return;
        cl::Record r;
        cl::FileSig placed;
        int code = 0;
        try {
            code = qh7py::with_gil([&] {
                return commit_staged(
                    s, p, quick, r,
                    [&] {
                        if (job.cancelled()) return -1;
                        return conditions();
                    },
                    &placed);
            });
        } catch (const cl::KeyConflict& e) {
            return key_conflict(c, e);
        }
        if (code == -1) return cancelled(c, job.cancelled());
        if (code) return precondition_failed(c, code, p.keyb);
        std::string record_text = cl::sidecar_json(r);
        u.answer(c, r, true);
        // from here on nobody waits for this thread: the best encode, then the swap
        if (!spawned) {
            bool late = false;
            if (!wait_for_slot(nullptr, job, true, cost, INFINITY, late)) return;
            spawn_encoder(job, st, threads);
        }
        Outcome best = await_encoder(nullptr, job, st, INFINITY);
        if (job.cancelled()) return;
        if (best != STORED) {
            log_line("qh7-cloud: " + p.keyb + " stays in its quick archive: its encode refused it");
            return;
        }
        cl::Record nr = r;
        nr.compressed_bytes = st.comp;
        nr.ratio = cl::ratio_of(st.orig, st.comp);
        nr.codec = st.domain;
        if (swap_in(job, p.path, p.mpath, placed, record_text, cl::sidecar_json(nr), st.tmp))
            qh7py::with_gil([&] { s.memo_drop(p.keyb); });
    }

    // The best archive (`tmp`) takes the quick archive's place, when the key still holds the very
    // archive and record that were placed (a write or delete since wins); true when it did.
    bool swap_in(cl::EncodeJob& job, const std::string& path, const std::string& mpath, const cl::FileSig& placed,
                 const std::string& record_text, const std::string& new_text, const std::string& tmp) {
        CloudStore& s = *ctx_->store;
        cl::KeyLock kl(s.key_locks, path);
        cl::FileSig now;
        std::string text;
        try {
            text = cl::read_file(mpath);
        } catch (const qh7::Error&) {
            return false;
        }
        if (job.cancelled() || !cl::file_sig(path, now) || !(now == placed) || text != record_text) return false;
        place_files(s, tmp, path, mpath, [&] { return new_text; });
        return true;
    }

public:
    // The objects that an earlier run left in their quick archive (stopped before their best
    // encode ended) get that encode now, one at a time as slots come free, on a thread of their
    // own that ends when the service stops. An object written, removed or being written meanwhile
    // is left as it is.
    void finish_left_over() {
        CloudStore& s = *ctx_->store;
        for (const std::string& key : cl::list_keys(s.root, "")) {
            if (s.gate->closed()) return;
            try {
                finish_one(key);
            } catch (const qh7::httpd::ConnectionLost&) {
                return;  // the interpreter ends
            } catch (const std::exception& e) {
                if (!s.gate->closed()) log_line("qh7-cloud: " + key + " stays in its quick archive: " + e.what());
            }
        }
    }

private:
    void finish_one(const std::string& key) {
        CloudStore& s = *ctx_->store;
        std::string path, mpath, text;
        try {
            path = cl::key_path(s.root, key, cl::QH7_SUFFIX);
            mpath = cl::key_path(s.root, key, cl::META_SUFFIX);
            text = cl::read_file(mpath);
        } catch (const qh7::Error&) {
            return;
        }
        cl::FileSig placed;
        std::string sha = cl::sidecar_hex(text, "sha256", 64);
        if (!cl::sidecar_is_quick(text) || sha.empty() || !cl::file_sig(path, placed)) return;
        std::shared_ptr<cl::EncodeJob> job = s.gate->enter(path);  // a later upload supersedes it
        GateLeave leave{*s.gate, job};
        Cleanup guard;
        Staged st;
        st.name(cl::make_staging(s.work->use(), "put"));
        guard.paths.push_back(st.stage);
        st.digest = sha;
        if (!cl::read_fast_archive(path, st.in,
                                   [&] { return !job->cancelled() && !s.gate->closed() && !qh7::stop::requested(); }))
            return;
        st.orig = cl::file_size(st.in);
        uint64_t cost = cl::encode_peak(st.orig, 1, true);
        bool late = false;
        if (!wait_for_slot(nullptr, *job, true, cost, INFINITY, late)) return;
        spawn_encoder(*job, st, 1);
        Outcome best = await_encoder(nullptr, *job, st, INFINITY);
        slot_ = SlotHold();
        if (job->cancelled() || best != STORED) return;
        std::string now = cl::sidecar_with_encode(text, st.comp, cl::ratio_of(st.orig, st.comp), st.domain);
        if (!now.empty()) swap_in(*job, path, mpath, placed, text, now, st.tmp);
    }

    // The quick archive of a staged upload, proven: the pipeline decodes it back and the bytes
    // must be the upload's (RuntimeError "verify_failed" otherwise). A cancel of the job ends it.
    void write_fast_archive_checked(Staged& q, cl::EncodeJob& job) {
        cl::write_fast_archive(q.in, q.tmp, [&] { return !job.cancelled() && !qh7::stop::requested(); });
        q.comp = cl::file_size(q.tmp);
        qh7py::with_gil([&] {
            qh7_attr("decompress")(fs_str(q.tmp), fs_str(q.chk));
            nb::gil_scoped_release rel;
            if (qh7::sha256_file_hex(q.chk) != q.digest) throw qh7::RuntimeError("verify_failed");
            cl::remove_file(q.chk);
        });
    }

    // CopyObject: the source object's bytes are read back and written under the new key through
    // the same verified write as an upload, so a copy is proven byte-exact before it answers.
    void copy(Connection& c, const std::string& key, const std::string& body) {
        const auto& rq = c.request();
        if (!body.empty()) return s3_error(c, 400, "InvalidRequest", "a copy request carries no body");
        cl::CopySource cs = cl::copy_source_of(rq, ctx_->bucket, ctx_->root, key);
        if (cs.status) return s3_error(c, cs.status, cs.code, cs.text);
        const std::string& skey = cs.key;
        // REPLACE: the request's own metadata and headers; COPY: the source's
        cl::ObjectHeaders oh;
        if (cs.replace_metadata && !cl::object_headers_of(rq, oh)) return metadata_too_large(c);
        enum { FOUND, MISSING, UNREADABLE, LARGE } state = FOUND;
        cl::Record r;
        Outcome o = STORED;
        Upload u;
        std::string bytes;  // a large source's, for the upload road
        try {
            qh7py::with_gil([&] {
                nb::object data, m;
                try {
                    data = get_bytes(*ctx_->store, qh7py::utf8_str(skey));
                    if (!data.is_none()) m = meta_py(*ctx_->store, qh7py::utf8_str(skey));
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    state = UNREADABLE;
                    return;
                } catch (const qh7::Error&) {
                    state = UNREADABLE;
                    return;
                }
                if (data.is_none()) {
                    state = MISSING;
                    return;
                }
                std::string ctype = "application/octet-stream";
                if (cs.replace_metadata) ctype = rq.header("Content-Type").value_or(ctype);
                else if (m.is_valid() && nb::isinstance<nb::dict>(m) && nb::borrow<nb::dict>(m).contains("content_type"))
                    ctype = qh7py::latin1_of(nb::borrow(m["content_type"]));
                if (!cs.replace_metadata && m.is_valid()) oh = headers_of_record(m);
                qh7py::View v(data);
                if (int64_t(v.sv().size()) >= g_spawn_bytes) {
                    // encoded as a large upload is: in a child, answered in time
                    state = LARGE;
                    u.ctype = ctype;
                    u.headers = oh;
                    bytes.assign(v.sv());
                    return;
                }
                o = store_gil(key, v.sv(), ctype, r, oh);
            });
        } catch (const cl::KeyConflict& e) {
            return key_conflict(c, e);
        }
        if (state == MISSING) return s3_error(c, 404, "NoSuchKey", skey);
        if (state == LARGE) {
            u.conditions = false;  // the copy's conditions are its source's (not served)
            u.answer = [this, key](Connection& c, const cl::Record& r, bool close) {
                Headers hs = stored_headers(r);
                if (close) hs.push_back({"Connection", "close"});
                reply(c, 200, cl::copy_result_xml(stored_time(key, r.ts), r.md5), "application/xml", hs);
            };
            return upload(c, key, bytes, u);
        }
        if (state == UNREADABLE) {
            log_line("qh7-cloud: copy source " + skey + " cannot be read");
            return s3_error(c, 500, "InternalError", "the copy source cannot be read");
        }
        if (refused(c, o)) return;
        std::string doc = cl::copy_result_xml(stored_time(key, r.ts), r.md5);
        reply(c, 200, doc, "application/xml", stored_headers(r));
    }

    // DeleteObjects: every named key is deleted (a key that holds nothing counts as deleted, as a
    // single delete does); a key the store refuses is reported as an error entry.
    void delete_objects(Connection& c, const std::string& body) {
        cl::DeleteRequest dr;
        if (!cl::parse_delete(body, dr))
            return s3_error(c, 400, "MalformedXML", "the Delete document is not well-formed or names more than 1000 keys");
        std::vector<cl::DeleteOutcome> outcomes;
        for (size_t i = 0; i < dr.keys.size(); ++i) {
            const std::string& k = dr.keys[i];
            std::string path, mpath;
            try {
                path = cl::key_path(ctx_->root, k, cl::QH7_SUFFIX);
                mpath = cl::key_path(ctx_->root, k, cl::META_SUFFIX);
            } catch (const qh7::ValueError&) {
                outcomes.push_back({k, false});
                continue;
            }
            // An <ETag> makes that key's delete conditional, as If-Match does a single one.
            int code = conditional_delete(k, dr.etags[i], path, mpath);
            if (code == 404) outcomes.push_back({k, false, "NoSuchKey", "The specified key does not exist."});
            else if (code) outcomes.push_back({k, false, "PreconditionFailed", cl::PRECONDITION_FAILED_TEXT});
            else outcomes.push_back({k, true});
        }
        reply(c, 200, cl::delete_result_xml(outcomes, dr.quiet));
    }

    // A delete, conditional when if_match is given: checked against the object under the key's
    // lock, so a failed condition deletes nothing. 0, or the refusal's status (404, 412).
    int conditional_delete(const std::string& key, const std::optional<std::string>& if_match, const std::string& path,
                           const std::string& mpath) {
        DeleteCheck check;
        if (if_match) {
            if (if_match->find('"') != std::string::npos || if_match->find('*') == std::string::npos)
                md5_for_tags(key, path, mpath);
            check = [&](const std::string& p, const std::string& mp) { return preconditions(if_match, std::nullopt, p, mp); };
        }
        bool removed = false;
        return qh7py::with_gil([&] { return delete_key(*ctx_->store, key, check, removed); });
    }

    void del(Connection& c, const std::string& key) {
        std::string path = cl::key_path(ctx_->root, key, cl::QH7_SUFFIX), mpath = cl::key_path(ctx_->root, key, cl::META_SUFFIX);
        if (int code = conditional_delete(key, c.request().header("If-Match"), path, mpath))
            return precondition_failed(c, code, key);
        reply(c, 204);
    }

    // The object's decoded copy comes from the store's cache (one decode shared by the readers
    // of an object at once, kept for the next ranged read); the reply's bytes are sent from it in
    // 1 MiB pieces (none for HEAD), so a request in flight holds no decoded copy of its own.
    void get(Connection& c, const std::string& key, bool include) {
        std::shared_ptr<cl::DecodedCache::Copy> dec;
        uint64_t total = 0;
        std::string ctype = "application/octet-stream", comp = "0", sha, md5;
        std::optional<std::string> range = c.request().header("Range");
        int rstate = 0;  // 0 whole, 1 range, 2 malformed, 3 unsatisfiable
        int64_t start = 0, end = 0, ts = 0;
        cl::ObjectHeaders oh;
        qh7py::with_gil([&] {
            dec = decoded_copy(*ctx_->store, qh7py::utf8_str(key));
            if (!dec) return;
            total = dec->size;
            nb::object m = meta_py(*ctx_->store, qh7py::utf8_str(key));
            oh = headers_of_record(m);
            if (nb::isinstance<nb::dict>(m)) {
                nb::dict d = nb::borrow<nb::dict>(m);
                if (d.contains("content_type")) ctype = qh7py::latin1_of(nb::borrow(d["content_type"]));
                if (d.contains("compressed_bytes")) comp = pystr(d["compressed_bytes"]);
                if (d.contains("ts")) nb::try_cast<int64_t>(d["ts"], ts);
                // the record's digests name these bytes when it is of their length (the write
                // proved it); otherwise they are hashed from the copy
                uint64_t ob = 0;
                if (d.contains("orig_bytes") && nb::try_cast<uint64_t>(d["orig_bytes"], ob) && ob == total) {
                    if (d.contains("sha256") && nb::isinstance<nb::str>(d["sha256"])) sha = pystr(d["sha256"]);
                    if (d.contains("md5") && nb::isinstance<nb::str>(d["md5"])) md5 = pystr(d["md5"]);
                }
            }
            nb::module_ ib = nb::module_::import_("iceberg_bridge");
            try {
                nb::object r = ib.attr("parse_byte_range")(range ? nb::object(qh7py::latin1_str(*range)) : nb::none(),
                                                           total);
                if (!r.is_none()) {
                    rstate = 1;
                    start = nb::cast<int64_t>(r[0]);
                    end = nb::cast<int64_t>(r[1]);
                }
            } catch (nb::python_error& e) {
                if (e.matches(ib.attr("RangeNotSatisfiable"))) rstate = 3;
                else if (e.matches(PyExc_ValueError)) rstate = 2;
                else throw;
            }
        });
        if (!dec) return s3_error(c, 404, "NoSuchKey", key);
        if (rstate == 2) return s3_error(c, 400, "InvalidRange", "malformed Range");
        if (rstate == 3)
            return s3_error(c, 416, "InvalidRange", "unsatisfiable", {{"Content-Range", "bytes */" + std::to_string(total)}});
        constexpr uint64_t PIECE = uint64_t(1) << 20;
        std::string piece;
        if (!cl::is_hex_digest(sha, 64) || !cl::is_hex_digest(md5, 32)) {
            bool legacy = cl::is_hex_digest(sha, 64);  // a record from before records held the MD5
            hash_copy(*dec, md5, sha);
            if (legacy)
                record_md5(*ctx_->store, cl::key_path(ctx_->root, key, cl::QH7_SUFFIX),
                           cl::key_path(ctx_->root, key, cl::META_SUFFIX), md5, sha);
        }
        Headers hs = {{"ETag", etag_of(md5)},
                      {"Accept-Ranges", "bytes"},
                      {"x-qh7-compressed-bytes", comp},
                      {"x-qh7-sha256", sha},
                      {"Last-Modified", qh7::httpd::http_date(stored_time(key, ts))}};
        for (auto& kv : cl::reply_headers(oh)) hs.push_back(kv);
        if (!cl::apply_response_overrides(c.request().query(), ctype, hs))
            return s3_error(c, 400, "InvalidArgument", "a response-* header value holds a line break");
        // the whole object's checksum, for a client that asks to check it (S3 gives none for a range)
        std::string mode = c.request().header("x-amz-checksum-mode").value_or("");
        for (auto& ch : mode) ch = char(std::toupper((unsigned char)ch));
        if (mode == "ENABLED" && rstate != 1) hs.push_back({"x-amz-checksum-sha256", cl::hex_base64(sha)});
        uint64_t off = 0, len = total;
        int code = 200;
        if (rstate == 1) {
            off = uint64_t(start);
            len = uint64_t(end - start + 1);
            code = 206;
            hs.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                               std::to_string(total)});
        }
        ctx_->store->add({{cl::GETS, 1}, {cl::BYTES_SERVED, len}});
        trim_ = len >= (uint64_t(1) << 20);
        bool send = include && !c.head_request();
        piece.resize(send ? size_t(std::min(len, PIECE)) : 0);
        read_copy(*dec, piece.data(), off, piece.size());
        c.send_response(code);
        c.send_header("Content-Type", ctype);
        c.send_header("Content-Length", std::to_string(len));
        for (auto& [k, v] : hs) c.send_header(k, v);
        c.end_headers(piece);
        // the rest goes out piece by piece from the decoded copy
        for (uint64_t at = piece.size(); send && at < len; at += piece.size()) {
            piece.resize(size_t(std::min(len - at, PIECE)));
            read_copy(*dec, piece.data(), off + at, piece.size());
            c.send_more(piece);
        }
    }

    void select(Connection& c, const std::string& key, const std::string& body) {
        int code = 200;
        bool xml = false;
        std::string out = qh7py::with_gil([&]() -> std::string {
            nb::object sel = nb::module_::import_("qh7_cloud").attr("_select_reply");
            nb::object res = sel(ctx_->service, qh7py::utf8_str(key), qh7py::to_bytes(body));
            code = nb::cast<int>(res[0]);
            xml = nb::cast<bool>(res[2]);
            qh7py::View v(res[1]);
            return std::string(v.sv());
        });
        if (xml) return reply(c, code, out);
        reply_json_text(c, code, out);
    }
};

// Object select: (status, body bytes, body is XML).
nb::object select_reply_py(CloudService& sv, nb::handle key, nb::handle body) {
    auto json_reply = [](int code, nb::handle obj) {
        nb::object text = nb::module_::import_("json").attr("dumps")(obj);
        return nb::make_tuple(code, text.attr("encode")("utf-8"), false);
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
        nb::object b = v.sv().empty() ? nb::object(qh7py::to_bytes("{}")) : nb::borrow(body);
        req = nb::module_::import_("json").attr("loads")(b);
    } catch (nb::python_error& e) {
        // RecursionError: nesting too deep for the parser, which is a malformed body here too.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_RecursionError)) throw;
        std::string x = error_xml("MalformedJSON", "select body");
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
    if (sv.httpd) qh7py::raise_from(PyExc_RuntimeError, "service already started");
    if (sv.host != "127.0.0.1" && sv.host != "localhost" && sv.host != "::1" && sv.verifier.is_none())
        qh7py::raise_from(PyExc_RuntimeError, "refusing to bind non-loopback host without credentials");
    if (g_max_put_body <= 0)
        qh7py::raise_from(PyExc_ValueError, "QH7_CLOUD_MAX_PUT_MB must be at least 1, not '" + g_max_put_text + "'");
    auto ctx = std::make_shared<SvcCtx>();
    ctx->bucket = sv.bucket;
    ctx->region = sv.region;
    ctx->store = &store_of(sv);
    ctx->root = ctx->store->root;
    if (!sv.sql_token.is_none()) ctx->token = qh7py::utf8_of(sv.sql_token);
    ctx->has_verifier = !sv.verifier.is_none();
    ctx->service = nb::borrow(self);
    ctx->service.inc_ref();  // handler threads may outlive the caller's reference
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
    g_spawn_bytes = int64_t(num("_SPAWN_ENCODE_BYTES"));
    g_encode_wait_s = num("_ENCODE_WAIT_S");
    g_keepalive_s = std::max(0.05, num("_PUT_KEEPALIVE_S"));
    g_answer_s = std::max(0.0, num("_PUT_ANSWER_S"));
    g_stop_wait_s = num("_STOP_WAIT_S");
    opt.worker_idle_s = num("_WORKER_IDLE_S");
    ctx->python = qh7py::path_of(nb::module_::import_("sys").attr("executable"));
    ctx->library = qh7py::path_of(self_mod.attr("__file__"));
    ctx->store->gate->reopen();
    qh7py::register_exit_guard();
    try {
        sv.httpd = std::make_shared<qh7::httpd::Server>(
            opt, [ctx] { return std::make_unique<CloudHandler>(ctx); }, qh7py::report_hook());
    } catch (const qh7::httpd::SocketError& e) {
        qh7py::raise_socket_error(e);
    }
    sv.port = sv.httpd->port();
    {
        // The serve thread and the connection threads it makes inherit this mask: the process'
        // signals (Ctrl-C) then reach the interpreter's threads, never a request thread, so the
        // main thread's sleep is woken.
        sigset_t block, old;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        sv.httpd->start();
        std::thread([ctx] {
            try {
                CloudHandler(ctx).finish_left_over();
            } catch (...) {
            }
        }).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    return "http://" + sv.host + ":" + std::to_string(sv.port);
}

// Memory freed by requests goes back to the system (the allocator keeps it otherwise).
void give_back_memory() { malloc_trim(0); }

// Stops serving: no new connections, the encodes under way cancelled (their uploads answered
// 503, their children killed) and uploads waiting for a slot refused; waits for the requests
// under way to end, then removes the store's work folder (staging, decoded copies, lock).
void stop_service(CloudService& sv) {
    CloudStore& st = store_of(sv);
    auto srv = sv.httpd;
    nb::gil_scoped_release rel;
    if (srv) {
        srv->shutdown();
        st.gate->close();
        // after Ctrl-C or SIGTERM the work under way has been told to stop: a request that still
        // runs after a moment is not waited for
        srv->wait_idle(qh7::stop::requested() ? std::min(g_stop_wait_s, 0.4) : g_stop_wait_s);
        st.gate->reopen();  // the store stays usable as a library
    }
    st.cache->clear();
    st.work->close();
    give_back_memory();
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
    nb::object os = nb::module_::import_("os");
    nb::object env = os.attr("environ");
    nb::object parser = argparse.attr("ArgumentParser")(
        "prog"_a = "qh7-cloud", "description"_a = "managed cloud: S3-compatible write + transparent read + SQL REST");
    nb::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
    nb::object s = sub.attr("add_parser")("serve");
    s.attr("add_argument")("root");
    s.attr("add_argument")("--bucket", "default"_a = "qh7");
    s.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "bind address; non-loopback requires credentials");
    s.attr("add_argument")("--port", "type"_a = qh7py::port_arg(), "default"_a = 9100);
    s.attr("add_argument")("--access-key", "default"_a = env.attr("get")("QH7_CLOUD_ACCESS_KEY"));
    s.attr("add_argument")("--secret-key", "default"_a = env.attr("get")("QH7_CLOUD_SECRET_KEY"));
    s.attr("add_argument")("--sql-token", "default"_a = env.attr("get")("QH7_CLOUD_TOKEN"));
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
    if (cs.httpd && cs.httpd->busy() > 0) {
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
    nb::set_leak_warnings(false);
    nb::module_::import_("qh7");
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
                 nb::object os = nb::module_::import_("os");
                 nb::object abs = os.attr("path").attr("abspath")(os.attr("fspath")(root));
                 std::string r = qh7py::path_of(abs);
                 os.attr("makedirs")(abs, "exist_ok"_a = true);
                 uint64_t cache_max = nb::cast<uint64_t>(nb::module_::import_("qh7_cloud").attr("_DECODED_CACHE_BYTES"));
                 std::unique_ptr<cl::WorkArea> work;
                 {
                     nb::gil_scoped_release rel;
                     cl::sweep_stale(r);
                     work = std::make_unique<cl::WorkArea>(r);
                 }
                 new (self) CloudStore();
                 self->root = r;
                 self->cache = std::make_unique<cl::DecodedCache>(work->dir() + "/cache", cache_max);
                 self->gate = std::make_unique<cl::EncodeGate>(slots, budget);
                 self->work = std::move(work);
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
        .def("reader_for", &reader_for_py, "key"_a)
        .def_prop_ro("_encode_slots", [](CloudStore& s) { return s.gate->slots(); })
        .def_prop_ro("_encode_budget", [](CloudStore& s) { return s.gate->budget(); })
        .def_prop_ro("_work_dir", [](CloudStore& s) { return fs_str(s.work->dir()); });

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
        .def_prop_ro("_httpd", [](CloudService& s) -> nb::object { return s.httpd ? nb::object(nb::bool_(true)) : nb::none(); })
        .def("run_sql", &run_sql_py, "sql"_a)
        .def_prop_ro("_server_threads", [](CloudService& s) -> size_t { return s.httpd ? s.httpd->workers() : 0; })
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
