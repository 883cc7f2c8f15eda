// Bindings of qh7: the module constants and error class, the back-ends, packed stream sets,
// the integrity trailer, the verified compress and decompress paths, the framed streaming
// file, the bounded-memory queryable compress, structural sniffing, automatic codec selection
// and the codec registry.
//
// Calls from one of these functions to another go through the module's attribute of that
// name at call time, so a caller can replace any of them; the byte work itself is C++ (qh7.hpp).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "py/kit.hpp"
#include "qh7.hpp"
#include "qh7_cli.hpp"
#include "qh7_reuse.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace pl = qh7::pl;

namespace {

// Set once in module init; every call through attr() reads the module's current attribute, so
// Python code can replace functions.
PyObject* g_module = nullptr;     // borrowed: the module lives as long as the interpreter
// The module's own function objects, captured at the end of init; original() compares by identity
// against these.
PyObject* g_originals = nullptr;  // borrowed: dict of the module's own functions, kept on it

// The index of each name is its codec id byte: CODEC_ID and ID_DOMAIN are built from this table,
// and decompress maps ids 0 to 11 back through it.
const char* const DOMAINS[12] = {"ssh", "json", "osm", "log", "columnar", "vcf",
                                 "jsondoc", "qcolumnar", "qjson", "dicom", "embed", "qjson2"};

nb::object attr(const char* name) {
    PyObject* v = PyObject_GetAttrString(g_module, name);
    // A missing attribute raises the pending Python AttributeError.
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// Whether the module attribute `name` is still this module's own function.
bool original(const char* name) {
    nb::object cur = attr(name);
    PyObject* o = PyDict_GetItemString(g_originals, name);  // borrowed
    // A name absent from the originals dict always counts as replaced.
    return o && cur.ptr() == o;
}

nb::object getattr_or(nb::handle o, const char* name, nb::handle fallback) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (v) return nb::steal(v);
    // Only AttributeError falls back; any other error raised while getting the attribute
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}

// Bytes of a buffer, safe to read without the GIL: bytes are held, other buffers copied.
struct Buf {
    // Holds a reference so the bytes object's buffer, which sv points into, stays valid.
    nb::object keep;
    // For non-bytes buffers sv points into this string, so a Buf is set in place; a copy of a Buf
    // would still view the source's storage.
    std::string copy;
    std::string_view sv;
    Buf() = default;
    explicit Buf(nb::handle o) { set(o); }
    void set(nb::handle o) {
        if (PyBytes_Check(o.ptr())) {
            keep = nb::borrow(o);
            sv = std::string_view(PyBytes_AS_STRING(o.ptr()), size_t(PyBytes_GET_SIZE(o.ptr())));
        } else {
            View v(o);
            copy.assign(v.sv());
            sv = copy;
        }
    }
};

// Raises when the object's truth test itself raises.
bool truth(nb::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

bool py_eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

std::string str_of(nb::handle o) { return utf8_of(nb::str(o)); }

// Wall-clock seconds, used only for elapsed-time reports.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string basename_text(nb::handle path) {
    nb::object b = nb::module_::import_("os").attr("path").attr("basename")(path);
    return str_of(b);
}

// ---- back-ends --------------------------------------------------------------------------

// A back-end id: ints as they are; anything else compares with 1 and 2 the way == does.
int64_t backend_id(nb::handle b) {
    if (is_int(b)) {
        qh7::i128 v;
        if (int_to_i128(b, v) && v >= INT64_MIN && v <= INT64_MAX) return int64_t(v);
        return -1;
    }
    if (py_eq(b, nb::int_(1))) return 1;
    if (py_eq(b, nb::int_(2))) return 2;
    return -1;
}

// Only the settings the chosen back-ends use are computed, so an unused preset is never checked.
pl::Preset preset_for(nb::handle preset, bool need_xz, bool need_zstd) {
    pl::Preset p;
    if (need_zstd) {
        // A zstd preset must be an int; one too large for i128 becomes INT32_MAX when positive and
        // 0 otherwise.
        if (!is_int(preset)) raise_from(PyExc_TypeError, "an integer is required");
        qh7::i128 v;
        if (!int_to_i128(preset, v)) {
            int pos = PyObject_RichCompareBool(preset.ptr(), nb::int_(0).ptr(), Py_GT);
            if (pos < 0) throw nb::python_error();
            v = pos ? INT32_MAX : 0;
        }
        // Values of 10 and up are a zstd level, capped at INT32_MAX; anything below maps to level
        // 3. So preset 9 gives level 3 and preset 19 gives level 19.
        p.zstd = v >= 10 ? int(std::min<qh7::i128>(v, INT32_MAX)) : 3;
    }
    if (need_xz) p.xz = xz_preset(preset);
    return p;
}

uint64_t backend_ceiling() {
    nb::object v = attr("_MAX_BACKEND_OUT");
    qh7::u128 u;
    if (!is_int(v) || !int_to_u128(v, u)) raise_from(PyExc_ValueError, "_MAX_BACKEND_OUT must be a non-negative int");
    // The ceiling is read from the module at call time; values beyond 64 bits clamp to UINT64_MAX.
    return u > UINT64_MAX ? UINT64_MAX : uint64_t(u);
}

nb::bytes backend_compress_py(nb::handle data, nb::handle backend, nb::handle preset) {
    int64_t b = backend_id(backend);
    Buf d(data);
    // Id 1 needs the zstd setting, id 2 needs neither, any other id is given the xz setting.
    pl::Preset p = preset_for(preset, b != 1 && b != 2, b == 1);
    std::string out;
    {
        nb::gil_scoped_release g;
        out = pl::backend_compress(d.sv, b, p);
    }
    return to_bytes(out);
}

nb::bytes backend_decompress_py(nb::handle data, nb::handle backend) {
    int64_t b = backend_id(backend);
    Buf d(data);
    uint64_t ceiling = backend_ceiling();
    std::string out;
    {
        nb::gil_scoped_release g;
        out = pl::backend_decompress(d.sv, b, ceiling);
    }
    return to_bytes(out);
}

// ---- packed stream set ------------------------------------------------------------------

std::string name_utf8(nb::handle name) {
    // Only str names are accepted; they are stored as UTF-8 in the packed set.
    if (!PyUnicode_Check(name.ptr())) raise_from(PyExc_TypeError, "stream names must be str");
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, size_t(n));
}

// One pack call split in three: the streams read under the GIL, the bodies compressed
// without it, the result built under it again.
struct PackJob {
    // items views the stream bytes held by bufs, keys keeps the caller's key objects for the
    // report, and lens receives the packed body length of each item.
    std::vector<pl::PackItem> items;
    std::vector<Buf> bufs;
    std::vector<nb::object> keys;
    pl::Preset p;
    bool need_xz = false, need_zstd = false;
    std::string packed;
    std::vector<size_t> lens;
};

// Reads every stream under the GIL: keys in the mapping's iteration order, each value held by a
// Buf, and per stream the back-end id, with names in `stored` forced to B_STORED.
void pack_prepare(PackJob& j, nb::handle streams, nb::handle backend, nb::handle stored) {
    nb::object names = nb::steal(PySequence_List(streams.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    // `stored` as None means no stream is stored.
    nb::object stored_set = nb::steal(stored.is_none() ? PySet_New(nullptr) : PySet_New(stored.ptr()));
    if (!stored_set.is_valid()) throw nb::python_error();
    int64_t b = backend_id(backend);
    size_t n = size_t(PyList_GET_SIZE(names.ptr()));
    j.items.resize(n);
    // bufs is sized once before any set(), so the views placed in items keep pointing at fixed Buf
    // objects.
    j.bufs.resize(n);
    j.keys.resize(n);
    for (size_t i = 0; i < n; ++i) {
        j.keys[i] = nb::borrow(PyList_GET_ITEM(names.ptr(), Py_ssize_t(i)));
        j.items[i].name = name_utf8(j.keys[i]);
        nb::object v = nb::steal(PyObject_GetItem(streams.ptr(), j.keys[i].ptr()));
        if (!v.is_valid()) throw nb::python_error();
        j.bufs[i].set(v);
        j.items[i].data = j.bufs[i].sv;
        int in = PySet_Contains(stored_set.ptr(), j.keys[i].ptr());
        if (in < 0) throw nb::python_error();
        int64_t id = in ? pl::B_STORED : b;
        // An id outside a byte cannot be written in the one-byte back-end field; a stored stream
        // takes B_STORED instead, so only non-stored streams are checked.
        if (id < 0 || id > 255) {
            // The id byte cannot be written.
            if (!in) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
        }
        j.items[i].backend = uint8_t(id);
        // Records which preset settings the later preset_for must compute.
        if (id == 1) j.need_zstd = true;
        else if (id != 2) j.need_xz = true;
    }
}

// The bodies by the module's own back-ends; no Python object is touched.
void pack_run(PackJob& j, unsigned workers) { j.packed = pl::pack(j.items, j.p, workers, &j.lens); }

nb::tuple pack_finish(PackJob& j) {
    nb::dict report;
    for (size_t i = 0; i < j.items.size(); ++i)
        report[j.keys[i]] = nb::make_tuple(nb::int_(j.items[i].data.size()), nb::int_(j.lens[i]));
    return nb::make_tuple(to_bytes(j.packed), report);
}

nb::tuple pack_py(nb::handle streams, nb::handle preset, nb::handle backend, nb::handle stored) {
    PackJob j;
    pack_prepare(j, streams, backend, stored);
    // With the module's own back-end the bodies are packed in C++ without the GIL; a replaced
    // _backend_compress is called once per stream with the raw preset object, and the same layout
    // is assembled here.
    if (original("_backend_compress")) {
        j.p = preset_for(preset, j.need_xz, j.need_zstd);
        unsigned workers = qh7::encode_workers();
        nb::gil_scoped_release g;
        pack_run(j, workers);
    } else {
        nb::object bc = attr("_backend_compress");
        size_t n = j.items.size();
        std::vector<std::string> bodies(n);
        for (size_t i = 0; i < n; ++i) {
            nb::object body = bc(to_bytes(j.items[i].data), nb::int_(j.items[i].backend), preset);
            Buf bb(body);
            bodies[i].assign(bb.sv);
        }
        // Layout: a varint stream count, then per stream a varint name length, the name, one
        // back-end byte, a varint body length and the body.
        qh7::put_varint(j.packed, n);
        for (size_t i = 0; i < n; ++i) {
            qh7::put_varint(j.packed, j.items[i].name.size());
            j.packed.append(j.items[i].name);
            j.packed.push_back(char(j.items[i].backend));
            qh7::put_varint(j.packed, bodies[i].size());
            j.packed.append(bodies[i]);
            j.lens.push_back(bodies[i].size());
        }
    }
    return pack_finish(j);
}

nb::dict unpack_py(nb::handle blob, nb::handle pos_obj) {
    Buf b(blob);
    size_t pos = 0;
    if (!is_int(pos_obj)) raise_from(PyExc_TypeError, "pos must be an integer");
    qh7::i128 pv;
    // A position that is not in 0..size is turned into one past the end rather than raised here,
    // and the header reader receives it.
    if (!int_to_i128(pos_obj, pv) || pv < 0 || pv > qh7::i128(b.sv.size())) pos = b.sv.size() + 1;
    else pos = size_t(pv);
    std::exception_ptr failure;
    std::vector<pl::PackedEntry> entries;
    std::vector<std::string> bodies;
    if (original("_backend_decompress")) {
        uint64_t ceiling = backend_ceiling();
        unsigned workers = qh7::env_workers("QH7_DECODE_WORKERS");
        nb::gil_scoped_release g;
        // Header problems are parked in `failure` while the entries read before them are returned;
        // their bodies are decoded first, so an error decoding those bodies surfaces before the
        // header failure.
        entries = pl::unpack_headers(b.sv, pos, failure);
        bodies = pl::decode_bodies(entries, ceiling, workers);
    } else {
        entries = pl::unpack_headers(b.sv, pos, failure);
        nb::object bd = attr("_backend_decompress");
        for (auto& e : entries) {
            Buf r(bd(to_bytes(e.body), nb::int_(e.backend)));
            bodies.emplace_back(r.sv);
        }
    }
    if (failure) std::rethrow_exception(failure);
    nb::dict d;
    // Names become str keys; a name that appears twice keeps the later body.
    for (size_t i = 0; i < entries.size(); ++i) d[utf8_str(entries[i].name)] = to_bytes(bodies[i]);
    return d;
}

// ---- integrity trailer ------------------------------------------------------------------

nb::bytes append_integrity_py(nb::handle archive, nb::handle source) {
    Buf a(archive), s(source);
    std::string out;
    {
        nb::gil_scoped_release g;
        out = pl::append_integrity(a.sv, s.sv);
    }
    return to_bytes(out);
}

nb::tuple split_integrity_py(nb::handle archive) {
    Buf a(archive);
    std::string_view digest;
    std::string_view core = pl::split_integrity(a.sv, &digest);
    // A core as long as the archive means no trailer was found, reported as None.
    if (core.size() == a.sv.size()) return nb::make_tuple(to_bytes(core), nb::none());
    return nb::make_tuple(to_bytes(core), to_bytes(digest));
}

// Errors from unlink are ignored; the path may not exist.
void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

const char* const INTEGRITY_FAILED =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
    "output); output discarded";

void verify_integrity_py(nb::handle decoded, nb::handle expected, nb::handle output_path) {
    if (expected.is_none()) {
        print("  (no integrity hash in file)");
        return;
    }
    // The digest is computed without the GIL and compared as raw bytes.
    Buf d(decoded), e(expected);
    std::string dig;
    {
        nb::gil_scoped_release g;
        dig = qh7::sha256_bytes(d.sv);
    }
    if (dig != e.sv) {
        // On mismatch whatever is at the output path is removed before the error is raised.
        remove_quietly(path_of(output_path));
        throw qh7::QH7Error(INTEGRITY_FAILED);
    }
    print("  integrity: SHA-256 verified (decode == original)");
}

nb::object codec_id_py(nb::handle path) {
    nb::object head;
    try {
        nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
        try {
            // Reads 4 magic bytes and the codec id byte that follows them.
            head = f.attr("read")(5);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } catch (nb::python_error& e) {
        // An unreadable path yields None, as does a file too short or with another magic.
        if (e.matches(PyExc_OSError)) return nb::none();
        throw;
    }
    Buf h(head);
    if (h.sv.size() >= 5 && (h.sv.substr(0, 4) == pl::MAGIC || h.sv.substr(0, 4) == pl::MAGIC_STREAM))
        return nb::int_(uint8_t(h.sv[4]));
    return nb::none();
}

bool is_queryable_py(nb::handle path) {
    nb::object id = attr("qh7_codec_id")(path);
    if (id.is_none()) return false;
    // Ids 7 and 8 are qcolumnar and qjson in DOMAINS.
    return py_eq(id, nb::int_(7)) || py_eq(id, nb::int_(8));
}

// ---- codec registry ---------------------------------------------------------------------

nb::object make_codec_py(nb::handle domain, nb::handle template_csv, nb::handle delimiter, nb::handle quote_aware,
                         nb::handle row_group, nb::handle bloom, nb::handle block_backend) {
    // Comparisons use == on the given object, in the order below, and stop at the first hit.
    int hit = -1;
    for (int i = 0; i < 12 && hit < 0; ++i) {
        // The order of the registry's comparisons.
        static const int order[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 9, 10};
        if (py_eq(domain, nb::str(DOMAINS[order[i]]))) hit = order[i];
    }
    nb::object obj;
    switch (hit) {
        case 0: obj = attr("LosslessSSH")(template_csv); break;
        case 1: obj = attr("ShredDeriveJSON")(); break;
        case 2: obj = attr("ColumnarOSM")(); break;
        case 3: obj = attr("LosslessLog")(); break;
        case 4: obj = attr("ColumnarDelimited")(delimiter, quote_aware); break;
        case 5: obj = attr("LosslessVCF")(); break;
        case 6: obj = attr("JSONDoc")(); break;
        case 7:
            obj = attr("QueryableColumnar")(delimiter, row_group, nb::arg("bloom") = bloom,
                                            nb::arg("quote_aware") = quote_aware);
            break;
        case 8: obj = attr("QueryableJSON")(row_group); break;
        // These three codecs come from modules imported only when their domain is asked for.
        case 11: obj = nb::module_::import_("exact_qjson2").attr("MultiTemplateJSON")(row_group); break;
        case 9: obj = nb::module_::import_("exact_dicom").attr("LosslessDICOM")(); break;
        case 10: obj = nb::module_::import_("exact_embed").attr("LosslessEmbed")(); break;
        default: raise_from(PyExc_ValueError, "unknown domain: " + str_of(domain));
    }
    // Only the queryable codecs take block_backend.
    if (hit == 7 || hit == 8 || hit == 11) obj.attr("block_backend") = block_backend;
    return obj;
}

// The codec-id byte of a domain, from the module's CODEC_ID (KeyError for a domain it lacks).
uint8_t codec_id_of(nb::handle domain) {
    // The lookup raises KeyError for a domain missing from the module's CODEC_ID; a value outside
    // a byte raises ValueError.
    nb::object id = attr("CODEC_ID")[domain];
    qh7::i128 v;
    if (!is_int(id) || !int_to_i128(id, v) || v < 0 || v > 255) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
    return uint8_t(v);
}

// ---- verified compress ------------------------------------------------------------------

// The RAW candidate of a file's bytes, compressed beside the encoding on a thread of its own.
// The thread owns its state, so a job nobody waits for any more ends on its own.
struct RawState {
    std::mutex mu;
    std::condition_variable cv;
    // done is set once the thread has finished; ok only when both read and compression succeeded.
    bool done = false, ok = false;
    std::string file, body;
};

struct RawJob {
    // Shared with the thread, so dropping the RawJob never frees state the thread still writes.
    std::shared_ptr<RawState> st;
    std::string path;
    int64_t backend = -1;
    pl::Preset preset;

    void start(std::string p, int64_t b, pl::Preset pr) {
        path = p;
        backend = b;
        preset = pr;
        st = std::make_shared<RawState>();
        try {
            // The thread reads the file itself, so the RAW body is of the bytes on disk at that
            // moment; failures leave ok false.
            std::thread([s = st, p = std::move(p), b, pr] {
                std::string file, body;
                bool ok = false;
                try {
                    file = qh7::io::read_file(p);
                    body = pl::backend_compress(file, b, pr);
                    ok = true;
                } catch (...) {
                }
                std::lock_guard<std::mutex> g(s->mu);
                // Results are swapped in under the mutex before done is set and waiters are woken.
                s->file.swap(file);
                s->body.swap(body);
                s->ok = ok;
                s->done = true;
                s->cv.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread the job is done and not ok, so wait_for returns false at once.
            st->done = true;  // no thread: the candidate is made by the caller
        }
    }
    bool started() const { return bool(st); }
    // Waits for the job (the GIL released); true when it compressed exactly `source`.
    bool wait_for(std::string_view source) {
        // A job never started reports false, and the caller compresses the source itself.
        if (!st) return false;
        {
            nb::gil_scoped_release g;
            std::unique_lock<std::mutex> lk(st->mu);
            st->cv.wait(lk, [&] { return st->done; });
        }
        // The body is used only when the file read matches `source` exactly, which catches a file
        // that changed or a source that is not the file's bytes.
        return st->ok && st->file == source;
    }
    void drop() { st.reset(); }
};

// Work that one step of `qh7 compress auto` leaves for the next (see qh7_reuse.hpp).
RawJob g_prefetch;
struct PackHint {
    // The back-end and preset that hint_pack announced for the coming compress.
    nb::object backend, preset;
};
PackHint* g_hint = nullptr;  // heap-held: never released after the interpreter ends

// A packing that runs on a thread of its own over its own copy of the streams (nothing of
// Python is touched there), so that nobody has to wait for it who does not want its result.
struct PackState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false;
    std::string packed;
};

std::shared_ptr<PackState> start_pack(const std::vector<pl::PackItem>& items, const pl::Preset& p, unsigned workers) {
    // The thread packs its own copies: the stream bytes are copied and the items repointed, so the
    // caller's buffers may be released at once.
    struct Owned {
        std::vector<std::string> data;
        std::vector<pl::PackItem> items;
    };
    auto own = std::make_shared<Owned>();
    own->data.reserve(items.size());
    for (auto& it : items) own->data.emplace_back(it.data);
    own->items = items;
    for (size_t i = 0; i < items.size(); ++i) own->items[i].data = own->data[i];
    auto st = std::make_shared<PackState>();
    // Creating the thread can throw std::system_error, which reaches the caller.
    std::thread([st, own, p, workers] {
        std::string out;
        bool ok = false;
        try {
            out = pl::pack(own->items, p, workers, nullptr);
            ok = true;
        } catch (...) {
        }
        // The copies are freed before the result is published.
        own->data.clear();
        std::lock_guard<std::mutex> g(st->mu);
        st->packed.swap(out);
        st->ok = ok;
        st->done = true;
        st->cv.notify_all();
    }).detach();
    return st;
}

// What a trial over the whole input computed, kept for the compress that follows it.
struct TrialKeep {
    // The values compress compares against its own arguments before it reuses the encoding.
    nb::object domain, delim;  // as the trial was given them
    std::string path;          // the input's path
    nb::object codec_type;
    nb::object streams, stats, data, stored;
    nb::object hint_backend, hint_preset;
    // Started from the hint; compress waits on it only when its preset and back-end equal the
    // hint's.
    std::shared_ptr<PackState> spec_pack;  // packed with the hint on a thread of its own
};
// Set by auto_select for the winner and taken over, then cleared, by the next compress.
TrialKeep* g_keep = nullptr;

[[noreturn]] void refuse(const char* line) {
    print(line);
    // Exits with status 2.
    system_exit(2);
}

nb::tuple three_items(nb::handle res) {
    nb::object t = nb::steal(PySequence_Tuple(res.ptr()));
    if (!t.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    // Any iterable of exactly three items is accepted; other lengths raise the same messages as
    // Python's tuple unpacking.
    if (n > 3) raise_from(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (n < 3) raise_from(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    return nb::borrow<nb::tuple>(t);
}

// Codecs without stored_streams store nothing.
nb::object stored_of(nb::handle codec) { return getattr_or(codec, "stored_streams", nb::list()); }

bool is_queryable_domain(nb::handle domain) {
    return py_eq(domain, nb::str("qcolumnar")) || py_eq(domain, nb::str("qjson")) || py_eq(domain, nb::str("qjson2"));
}

std::string right14(uint64_t v) { return qh7::fmt::right(qh7::fmt::grouped_u(v), 14); }

void write_whole(nb::handle output_path, std::string_view data) {
    std::string out = path_of(output_path);
    nb::gil_scoped_release g;
    qh7::io::write_atomic(out, data);
}

// Encodes (or reuses a trial's encoding), packs, proves the packed set decodes back to the source,
// builds a RAW candidate, keeps the smaller unless a queryable encoding is to be kept, proves a
// RAW choice too, then appends the integrity trailer and writes the file.
nb::int_ compress_py(nb::handle domain, nb::handle input_path, nb::handle output_path, nb::handle preset,
                     nb::handle template_csv, nb::handle max_lines, nb::handle delimiter, nb::handle quote_aware,
                     nb::handle backend, nb::handle row_group, nb::handle bloom, nb::handle quiet,
                     nb::handle keep_queryable, nb::handle block_backend) {
    nb::object codec = attr("make_codec")(domain, template_csv, delimiter, quote_aware, row_group,
                                          nb::arg("bloom") = bloom, nb::arg("block_backend") = block_backend);
    double t0 = now();
    int64_t b = backend_id(backend);
    // Ownership of any kept trial moves here, so it is released on every path and never serves a
    // second compress.
    std::unique_ptr<TrialKeep> kept(g_keep);
    g_keep = nullptr;
    RawJob job;
    // The RAW job runs only with the module's own back-end and a back-end id that fits a byte.
    if (original("_backend_compress") && b >= 0 && b <= 255) {
        // The file's bytes are usually the source bytes: compress them meanwhile, or take
        // the job that the command line started while the codec was being chosen.
        try {
            pl::Preset p = preset_for(preset, b != 1 && b != 2, b == 1);
            std::string in = path_of(input_path);
            // A prefetched job is taken only when path, back-end and both preset settings match;
            // otherwise a new job starts.
            if (g_prefetch.started() && g_prefetch.path == in && g_prefetch.backend == b &&
                g_prefetch.preset.xz == p.xz && g_prefetch.preset.zstd == p.zstd)
                job = std::move(g_prefetch);
            else job.start(in, b, p);
        } catch (nb::python_error&) {
            // Not a path or a preset the back-end refuses: the RAW candidate is made below.
        }
    }
    // Any prefetch not taken is dropped, so it cannot match a later call.
    g_prefetch.drop();
    // A trial that encoded this very input with these very settings already holds its encoding.
    bool reuse = false;
    // Reuse needs every option at its default, so encode would get the same arguments the trial
    // gave, plus the same domain, delimiter and codec type.
    if (kept && original("make_codec") && template_csv.is_none() && max_lines.is_none() && !truth(quote_aware) &&
        row_group.is_none() && !truth(bloom) && py_eq(block_backend, nb::str("auto")) && py_eq(domain, kept->domain) &&
        py_eq(delimiter, kept->delim) && (PyObject*)Py_TYPE(codec.ptr()) == kept->codec_type.ptr()) {
        std::string in;
        try {
            in = path_of(input_path);
        } catch (nb::python_error&) {
        }
        // The file is read again and must equal the kept bytes; a changed file is encoded afresh.
        if (!in.empty() && in == kept->path) {
            Buf kd(kept->data);
            nb::gil_scoped_release g;
            try {
                reuse = qh7::io::read_file(in) == kd.sv;
            } catch (...) {
                reuse = false;  // the encode below meets the same failure and reports it
            }
        }
    }
    nb::object streams, stats, source, stored;
    if (reuse) {
        streams = kept->streams;
        stats = kept->stats;
        source = kept->data;
        stored = kept->stored;
    } else {
        // Expects (streams, stats, source bytes).
        nb::tuple res = three_items(codec.attr("encode")(input_path, nb::arg("max_lines") = max_lines));
        streams = res[0];
        stats = res[1];
        source = res[2];
        stored = stored_of(codec);
    }
    nb::object packed;
    // The speculative pack used the hint's preset and back-end, so it fits only when those equal
    // this call's and pack is not replaced.
    bool hinted = reuse && original("pack") && kept->hint_preset.is_valid() && py_eq(preset, kept->hint_preset) &&
                  py_eq(backend, kept->hint_backend);
    if (hinted && kept->spec_pack) {
        std::shared_ptr<PackState> ps = kept->spec_pack;
        {
            nb::gil_scoped_release g;
            std::unique_lock<std::mutex> lk(ps->mu);
            ps->cv.wait(lk, [&] { return ps->done; });
        }
        // A failed speculative pack leaves `packed` unset and the pack below runs.
        if (ps->ok) packed = to_bytes(ps->packed);
    }
    if (!packed.is_valid())
        packed = attr("pack")(streams, nb::arg("preset") = preset, nb::arg("backend") = backend,
                              nb::arg("stored") = stored)[0];
    // The trial's objects are released before verification.
    kept.reset();
    uint8_t id = codec_id_of(domain);
    Buf pk(packed), src(source);
    std::string structured;
    // Structured container: the 4-byte magic, the codec id byte, then the packed set.
    structured.reserve(5 + pk.sv.size());
    structured.append(pl::MAGIC);
    structured.push_back(char(id));
    structured.append(pk.sv);

    // Verification gate: a fresh codec decodes the unpacked set.
    nb::object checker = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
    // The packed set is unpacked from position 0, before the container header is added to it.
    nb::object decoded = checker.attr("decode")(attr("unpack")(packed, 0));
    {
        Buf dec(decoded);
        if (dec.sv != src.sv) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
    }
    decoded = nb::object();

    std::string raw;
    // RAW container: magic, RAW_ID, one back-end byte, then the compressed source.
    raw.append(pl::MAGIC);
    raw.push_back(char(pl::RAW_ID));
    if (b < 0 || b > 255) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
    raw.push_back(char(uint8_t(b)));
    // When the job is missing or compressed other bytes, the body is made here through the module
    // attribute.
    if (job.wait_for(src.sv)) {
        raw.append(job.st->body);
    } else {
        Buf body(attr("_backend_compress")(source, backend, preset));
        raw.append(body.sv);
    }
    job.drop();

    bool queryable = is_queryable_domain(domain);
    // Strictly shorter only: on a tie the structured container is kept.
    bool raw_shorter = raw.size() < structured.size();
    bool keep = truth(keep_queryable) && queryable;
    bool q = truth(quiet);
    std::string dom = str_of(domain), label;
    bool use_raw = false;
    // Structured when RAW is not smaller; still structured when the caller asks to keep a
    // queryable domain queryable; otherwise RAW.
    if (!raw_shorter) {
        label = dom + " transform";
    } else if (keep) {
        label = dom + " transform (kept queryable; raw would be " + qh7::fmt::grouped_u(raw.size()) + " B)";
    } else {
        label = "RAW-LZMA fallback";
        use_raw = true;
        if (queryable && !q)
            print("  note: RAW fallback won on size -- this file will NOT be queryable in place "
                  "(use keep_queryable/--keep-queryable to keep the queryable encoding)");
    }
    if (use_raw) {
        // The RAW body is proven too before it is written.
        Buf back(attr("_backend_decompress")(to_bytes(std::string_view(raw).substr(6)), backend));
        if (back.sv != src.sv) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
    }
    const std::string& chosen = use_raw ? raw : structured;
    // The trailer is computed over the source, whichever container was chosen.
    nb::object final_obj = attr("_append_integrity")(to_bytes(chosen), source);
    Buf fin(final_obj);
    write_whole(output_path, fin.sv);
    double elapsed = now() - t0;
    if (!q) {
        print("[" + dom + "] " + basename_text(input_path));
        print("  original : " + right14(src.sv.size()) + " bytes");
        // An empty source has no ratio.
        std::string ratio = src.sv.empty()
                                ? std::string("empty input")
                                : qh7::fmt::fixed(double(fin.sv.size()) / double(src.sv.size()) * 100.0, 2) +
                                      "% of original";
        print("  QH-7     : " + right14(fin.sv.size()) + " bytes  (" + ratio + ")  [" + label + "]");
        print("  vs structured " + qh7::fmt::grouped_u(structured.size()) + " / raw-lzma " +
              qh7::fmt::grouped_u(raw.size()));
        print("  stats    : " + qh7py::repr(stats));
        print("  LOSSLESS (byte-for-byte): True   (" + qh7::fmt::fixed(elapsed, 1) + "s)");
    }
    // Returns the size of the written file.
    return nb::int_(fin.sv.size());
}

// ---- decompress -------------------------------------------------------------------------

std::string domain_of_id(uint8_t id) {
    // Ids 0 to 11 name a domain; decompress handles 12 and RAW_ID before calling this.
    if (id < 12) return DOMAINS[id];
    throw qh7::QH7Error("unknown codec id " + std::to_string(id));
}

// Writes the decoded bytes to a temporary beside the output, checks them against the trailer
// and only then puts them in place. A digest mismatch removes the output path.
void write_checked(nb::handle decoded, nb::handle expected, nb::handle output_path, const std::string& line) {
    Buf d(decoded);
    std::string out = path_of(output_path);
    // With a replaced _verify_integrity the output is written in place first and the replacement
    // decides what happens to it.
    if (!original("_verify_integrity")) {
        write_whole(output_path, d.sv);
        print(line);
        attr("_verify_integrity")(decoded, expected, output_path);
        return;
    }
    std::optional<qh7::io::TempFile> tf;
    bool match = true;
    {
        nb::gil_scoped_release g;
        // The temporary sits beside the output, so the final file appears only through commit.
        tf.emplace(out);
        tf->write(d.sv);
        if (!expected.is_none()) {
            // expected is read below under the GIL
        }
    }
    print(line);
    // Without a trailer the output is committed unchecked.
    if (expected.is_none()) {
        {
            nb::gil_scoped_release g;
            tf->commit();
        }
        print("  (no integrity hash in file)");
        return;
    }
    Buf e(expected);
    {
        nb::gil_scoped_release g;
        // Only a matching digest commits; otherwise the temporary is discarded.
        match = qh7::sha256_bytes(d.sv) == e.sv;
        if (match) tf->commit();
        else tf->discard();
    }
    if (!match) {
        // Anything already at the output path is removed too.
        remove_quietly(out);
        throw qh7::QH7Error(INTEGRITY_FAILED);
    }
    print("  integrity: SHA-256 verified (decode == original)");
}

void decompress_py(nb::handle input_path, nb::handle output_path) {
    std::string in = path_of(input_path);
    std::string data;
    {
        nb::gil_scoped_release g;
        data = qh7::io::read_file(in);
    }
    // The trailer is split through the module attribute; the reply is (core, digest or None).
    nb::tuple sp = nb::borrow<nb::tuple>(attr("_split_integrity")(to_bytes(data)));
    // The whole file now lives in `core`, so the local copy is freed.
    data.clear();
    nb::object core = sp[0], expected = sp[1];
    Buf c(core);
    if (c.sv.size() < 5) throw qh7::QH7Error("not an QH-7 file (only " + std::to_string(c.sv.size()) + " bytes)");
    // Stream archives go to decompress_stream together with the digest.
    if (c.sv.substr(0, 4) == pl::MAGIC_STREAM) {
        attr("decompress_stream")(core, output_path, expected);
        return;
    }
    if (c.sv.substr(0, 4) != pl::MAGIC)
        throw qh7::QH7Error("not an QH-7 file (bad magic " + qh7::fmt::bytes_repr(c.sv.substr(0, 4)) + ")");
    uint8_t id = uint8_t(c.sv[4]);
    // Id 12 is a bundle: the extractor is given the input path itself.
    if (id == 12) {
        nb::object paths = nb::module_::import_("qh7_bundle").attr("extract")(input_path, output_path);
        print("[bundle] extracted " + std::to_string(nb::len(paths)) + " entries -> " + str_of(output_path));
        return;
    }
    if (id == pl::RAW_ID) {
        // A RAW container needs byte 5, the back-end id.
        if (c.sv.size() < 6) throw qh7::QH7Error("truncated raw container");
        nb::object result = attr("_backend_decompress")(to_bytes(c.sv.substr(6)), nb::int_(uint8_t(c.sv[5])));
        Buf r(result);
        write_checked(result, expected, output_path,
                      "[raw] decompressed -> " + str_of(output_path) + " (" + qh7::fmt::grouped_u(r.sv.size()) +
                          " bytes)");
        return;
    }
    std::string domain = domain_of_id(id);
    // The packed set starts after the 5-byte header.
    nb::object streams = attr("unpack")(core, 5);
    nb::object codec = attr("make_codec")(domain);
    nb::object result = codec.attr("decode")(streams);
    Buf r(result);
    write_checked(result, expected, output_path,
                  "[" + domain + "] decompressed -> " + str_of(output_path) + " (" +
                      qh7::fmt::grouped_u(r.sv.size()) + " bytes)");
}

// ---- framed streaming file --------------------------------------------------------------

// Lazy chunker: whole lines of a path (opened on the first request, closed at the end, on
// close() and when dropped) or of any iterable of byte lines (never closed here).
struct Qh7LineChunks {
    // The path or iterable given; iter is made on first use for non-path sources.
    nb::object src;
    nb::object iter;
    std::string path;
    bool is_path = false, opened = false, done = false;
    int fd = -1;
    uint64_t chunk_lines = 0;
    // Bytes read but not yet handed out; a partial line waits here until its newline or the end of
    // the file.
    std::string buf;  // bytes read from the file and not yet handed out
    bool eof = false;

    ~Qh7LineChunks() { close_fd(); }
    void close_fd() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Next chunk from the file, or false at the end.
    bool next_file(std::string& chunk) {
        if (!opened) {
            opened = true;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw qh7::OSError(errno, path);
            struct stat st{};
            // A directory opens on many systems but cannot be read as lines, so it is refused as
            // EISDIR.
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                close_fd();
                throw qh7::OSError(EISDIR, path);
            }
        }
        uint64_t want = chunk_lines ? chunk_lines : 1;
        uint64_t lines = 0;
        // The offset just past the last newline counted.
        size_t scan = 0;
        while (true) {
            while (lines < want) {
                const void* hit = scan < buf.size() ? std::memchr(buf.data() + scan, '\n', buf.size() - scan) : nullptr;
                if (!hit) break;
                scan = size_t(static_cast<const char*>(hit) - buf.data()) + 1;
                ++lines;
            }
            if (lines >= want) break;
            if (eof) {
                // At end of file all remaining bytes form the chunk.
                scan = buf.size();
                break;
            }
            scan = buf.size();
            size_t old = buf.size();
            buf.resize(old + (1 << 20));
            ssize_t n;
            do {
                // Reads 1 MiB at a time, retrying on EINTR.
                n = ::read(fd, buf.data() + old, 1 << 20);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                int e = errno;
                buf.resize(old);
                throw qh7::OSError(e, path);
            }
            buf.resize(old + size_t(n));
            if (n == 0) eof = true;
            // The search resumes at the first new byte, since the bytes before it held no further
            // newline.
            scan = old;
        }
        // Nothing left at end of file ends the iteration, closing the descriptor.
        if (scan == 0) {
            close_fd();
            return false;
        }
        chunk.assign(buf, 0, scan);
        buf.erase(0, scan);
        return true;
    }
};

nb::object line_chunks_py(nb::handle src, nb::handle chunk_lines) {
    // Goes through the module's _LineChunks attribute.
    nb::object cls = attr("_LineChunks");
    return cls(src, chunk_lines);
}

nb::object chunks_next(Qh7LineChunks& self) {
    if (self.done) throw nb::stop_iteration();
    if (self.is_path) {
        std::string chunk;
        bool got;
        {
            // File reads run without the GIL.
            nb::gil_scoped_release g;
            got = self.next_file(chunk);
        }
        if (!got) {
            self.done = true;
            throw nb::stop_iteration();
        }
        return to_bytes(chunk);
    }
    if (!self.iter.is_valid()) {
        PyObject* it = PyObject_GetIter(self.src.ptr());
        if (!it) throw nb::python_error();
        self.iter = nb::steal(it);
    }
    nb::list pending;
    // For an iterable, a chunk is up to chunk_lines items, counted as items, not newlines.
    uint64_t want = self.chunk_lines ? self.chunk_lines : 1;
    while (uint64_t(nb::len(pending)) < want) {
        PyObject* line = PyIter_Next(self.iter.ptr());
        if (!line) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        pending.append(nb::steal(line));
    }
    if (nb::len(pending) == 0) {
        self.done = true;
        throw nb::stop_iteration();
    }
    // Items are joined with nothing between them, so each must be bytes carrying its own line
    // feed.
    return nb::bytes("").attr("join")(pending);
}

nb::tuple chunk_to_lines_py(nb::handle chunk) {
    Buf c(chunk);
    std::vector<std::string_view> pieces;
    qh7::lines::split(c.sv, '\n', pieces);
    bool tnl = !c.sv.empty() && c.sv.back() == '\n';
    // A chunk ending in '\n' drops the empty piece after it and reports the trailing newline:
    // "a\nb\n" gives ["a", "b"] and True, "a\nb" gives ["a", "b"] and False.
    if (tnl) pieces.pop_back();
    nb::list out;
    // Each line becomes a str with one character per byte, Latin-1.
    for (auto p : pieces) out.append(latin1_str(p));
    return nb::make_tuple(out, nb::bool_(tnl));
}

// Device and inode of a path or an open stream, when there is one.
bool file_identity(nb::handle src, dev_t& dev, ino_t& ino) {
    struct stat st{};
    // Paths are stat'ed; other objects are asked for fileno(). Any failure returns false, and the
    // same-file check is then skipped.
    if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PyObject_HasAttrString(src.ptr(), "__fspath__")) {
        if (::stat(path_of(src).c_str(), &st) != 0) return false;
    } else {
        PyObject* fn = PyObject_GetAttrString(src.ptr(), "fileno");
        if (!fn) {
            PyErr_Clear();
            return false;
        }
        PyObject* r = PyObject_CallNoArgs(fn);
        Py_DECREF(fn);
        if (!r) {
            PyErr_Clear();
            return false;
        }
        long fd = PyLong_AsLong(r);
        Py_DECREF(r);
        if (fd == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (::fstat(int(fd), &st) != 0) return false;
    }
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

// Writes a framed archive chunk by chunk: MAGIC_STREAM, codec id byte, varint chunk_lines, then
// frames, each a varint length and a body, then the input's SHA-256 followed by INTEG_MAGIC.
// Everything goes to a temporary that is committed only when every frame decoded back to its
// chunk.
nb::int_ compress_stream_py(nb::handle domain, nb::handle input_path, nb::handle output_path, nb::handle preset,
                            nb::handle chunk_lines, nb::handle delimiter, nb::handle quote_aware, nb::handle backend,
                            nb::handle label) {
    nb::object streamable = attr("STREAMABLE");
    int in = PySequence_Contains(streamable.ptr(), domain.ptr());
    if (in < 0) throw nb::python_error();
    if (!in) {
        nb::object sorted = nb::module_::import_("builtins").attr("sorted")(streamable);
        raise_from(PyExc_ValueError, "domain '" + str_of(domain) + "' does not support streaming (use " +
                                         qh7py::repr(nb::list(sorted)) + ")");
    }
    std::string out_path = path_of(output_path);
    {
        dev_t d1, d2;
        ino_t i1, i2;
        // Writing over the input while reading it would destroy the input, so the same device and
        // inode are refused.
        if (file_identity(input_path, d1, i1) && file_identity(output_path, d2, i2) && d1 == d2 && i1 == i2)
            raise_from(PyExc_ValueError, "input and output are the same file: " + out_path);
    }
    // The encoder gets quote_aware, while the checker is built from domain and delimiter only.
    nb::object enc = attr("make_codec")(domain, nb::arg("delimiter") = delimiter, nb::arg("quote_aware") = quote_aware);
    nb::object chk = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
    double t0 = now();
    uint64_t in_bytes = 0, frames = 0, raw_frames = 0, size = 0;
    bool trusted = true;
    qh7::Sha256 sha;
    int64_t b = backend_id(backend);
    if (b < 0 || b > 255) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
    if (!is_int(chunk_lines)) raise_from(PyExc_TypeError, "chunk_lines must be an integer");
    qh7::u128 cl;
    // A negative or over-64-bit chunk_lines is refused.
    if (!int_to_u128(chunk_lines, cl) || cl > UINT64_MAX) raise_from(PyExc_ValueError, "chunk_lines must be at least 0");
    qh7::io::TempFile tf(out_path);
    std::string head(pl::MAGIC_STREAM);
    head.push_back(char(codec_id_of(domain)));
    // Recorded in the header; decompress_stream reads and skips it.
    qh7::put_varint(head, uint64_t(cl));
    tf.write(head);
    size += head.size();
    nb::object chunks = attr("_line_chunks")(input_path, chunk_lines);
    nb::object it = nb::steal(PyObject_GetIter(chunks.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    nb::object to_lines = attr("_chunk_to_lines"), pack = attr("pack"), unpack = attr("unpack");
    // With the module's own back-ends, a chunk's packing and RAW body are made on a thread of
    // their own while the next chunks are read and encoded; frames are still checked and
    // written strictly in order, so the file is the same for any number of workers.
    const bool native = original("_backend_compress") && original("pack");
    pl::Preset pr;
    if (native) pr = preset_for(preset, b != 1 && b != 2, b == 1);
    const unsigned workers = qh7::encode_workers();
    // Two chunks at most: one packing while the next is encoded (memory stays near two chunks).
    const size_t depth = native && workers >= 2 ? 2 : 1;
    // The thread is joined in the destructor, so a Job unwound by an exception never frees memory
    // its thread still uses.
    struct Job {
        nb::object chunk;
        Buf cb;
        PackJob pj;
        nb::object packed;  // the packed set, when packed through the module attribute
        std::string raw;
        std::exception_ptr err;
        std::thread t;
        ~Job() {
            if (t.joinable()) t.join();
        }
    };
    std::deque<std::unique_ptr<Job>> flight;
    // Finishes one job in order: joins its thread, rethrows its error, checks that its packed set
    // decodes back to the chunk, picks the frame and writes it.
    auto finish = [&](Job& j) {
        if (j.t.joinable()) {
            nb::gil_scoped_release g;
            j.t.join();
        }
        if (j.err) std::rethrow_exception(j.err);
        if (native) j.packed = to_bytes(j.pj.packed);
        nb::object back = chk.attr("decode")(unpack(j.packed));
        {
            Buf bk(back);
            // A mismatch does not stop the run: the report is printed and the output refused at
            // the end.
            if (bk.sv != j.cb.sv) trusted = false;
        }
        if (!native) {
            Buf rb(attr("_backend_compress")(j.chunk, backend, preset));
            j.raw.assign(rb.sv);
        }
        Buf pb(j.packed);
        std::string frame;
        // RAW frame body is 2 + raw bytes, packed frame body 1 + packed bytes, so RAW wins only
        // when strictly shorter. With raw 99 and packed 101, 100 < 101 gives a RAW frame of 101
        // bytes instead of 102.
        if (j.raw.size() + 1 < pb.sv.size()) {
            // The frame length counts the flag byte 1, the back-end byte and the RAW body.
            qh7::put_varint(frame, j.raw.size() + 2);
            frame.push_back('\x01');
            frame.push_back(char(uint8_t(b)));
            frame.append(j.raw);
            ++raw_frames;
        } else {
            qh7::put_varint(frame, pb.sv.size() + 1);
            frame.push_back('\x00');
            frame.append(pb.sv);
        }
        {
            nb::gil_scoped_release g;
            tf.write(frame);
        }
        size += frame.size();
        in_bytes += j.cb.sv.size();
        ++frames;
    };
    try {
        while (true) {
            PyObject* ch = PyIter_Next(it.ptr());
            if (!ch) {
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            auto job = std::make_unique<Job>();
            job->chunk = nb::steal(ch);
            job->cb.set(job->chunk);
            // The digest covers the input chunks in read order, so it equals the SHA-256 of the
            // whole input.
            sha.update(job->cb.sv);
            nb::tuple lt = nb::borrow<nb::tuple>(to_lines(job->chunk));
            nb::object st = nb::borrow<nb::tuple>(enc.attr("encode_lines")(lt[0], lt[1]))[0];
            if (native) {
                // Nothing is stored in streaming frames.
                pack_prepare(job->pj, st, backend, nb::list());
                job->pj.p = preset_for(preset, job->pj.need_xz, job->pj.need_zstd);
                Job* jp = job.get();
                // Packs and makes the RAW body; with several workers the RAW body runs beside the
                // packing, otherwise after it on the same thread. A packing error wins over a RAW
                // error.
                auto work = [jp, b, pr, workers] {
                    qh7::Background raw;
                    auto raw_body = [jp, b, pr] { jp->raw = pl::backend_compress(jp->cb.sv, b, pr); };
                    if (workers > 1) raw.start(raw_body);
                    try {
                        pack_run(jp->pj, workers);
                    } catch (...) {
                        jp->err = std::current_exception();
                    }
                    if (workers > 1) raw.join();
                    else raw.run_here(raw_body);
                    if (!jp->err) jp->err = raw.error();
                };
                if (depth > 1) {
                    try {
                        job->t = std::thread(work);
                    } catch (const std::system_error&) {
                        // Without a thread the work runs here with the GIL held.
                        work();
                    }
                } else {
                    nb::gil_scoped_release g;
                    work();
                }
            } else {
                // A replaced pack is called under the GIL at once, one job at a time.
                job->packed = pack(st, nb::arg("preset") = preset, nb::arg("backend") = backend)[0];
            }
            flight.push_back(std::move(job));
            // With depth 1 each job is finished as soon as it is queued; with depth 2 one job
            // packs while the next chunk is read and encoded.
            while (flight.size() >= depth) {
                finish(*flight.front());
                flight.pop_front();
            }
        }
        while (!flight.empty()) {
            finish(*flight.front());
            flight.pop_front();
        }
        std::string tail = sha.digest_bytes();
        tail.append(pl::INTEG_MAGIC);
        tf.write(tail);
        size += tail.size();
    } catch (...) {
        // Any failure discards the temporary before the error leaves.
        tf.discard();
        throw;
    }
    double elapsed = now() - t0;
    std::string name;
    // A non-empty str label names the report, then a path's base name, else "stream".
    if (!label.is_none() && PyUnicode_Check(label.ptr()) && PyUnicode_GET_LENGTH(label.ptr()) > 0) name = str_of(label);
    else if (PyUnicode_Check(input_path.ptr()) || PyBytes_Check(input_path.ptr()) ||
             PyObject_HasAttrString(input_path.ptr(), "__fspath__"))
        name = basename_text(input_path);
    else name = "stream";
    print("[" + str_of(domain) + "/stream] " + name);
    print("  original : " + right14(in_bytes) + " bytes   (" + std::to_string(frames) + " frames x " +
          qh7::fmt::grouped_u(uint64_t(cl)) + " lines, " + std::to_string(raw_frames) + " raw-fallback)");
    std::string ratio = in_bytes ? qh7::fmt::fixed(100.0 * double(size) / double(in_bytes), 2) + "% of original"
                                 : std::string("empty input");
    print("  QH-7     : " + right14(size) + " bytes  (" + ratio + ")");
    print(std::string("  LOSSLESS (byte-for-byte): ") + (trusted ? "True" : "False") + "   (" +
          qh7::fmt::fixed(elapsed, 1) + "s, peak memory ~ one chunk)");
    if (!trusted) {
        tf.discard();
        // Refusal exits with status 2 after the report.
        refuse("  !! REFUSING TO TRUST THIS OUTPUT");
    }
    {
        nb::gil_scoped_release g;
        tf.commit();
    }
    return nb::int_(size);
}

// Reads the framed archive from `blob`, decodes each frame in order into a temporary beside the
// output, and commits only when the running SHA-256 equals `expected` (or when there is none).
void decompress_stream_py(nb::handle blob, nb::handle output_path, nb::handle expected) {
    Buf b(blob);
    std::string_view v = b.sv;
    if (v.size() < 5) throw qh7::QH7Error("not an QH-7 file (only " + std::to_string(v.size()) + " bytes)");
    // Byte 4 names the domain; the chunk_lines varint that follows is skipped.
    std::string domain = domain_of_id(uint8_t(v[4]));
    size_t pos = 5;
    qh7::get_varint(v, pos);
    nb::object codec = attr("make_codec")(domain);
    nb::object unpack = attr("unpack"), bdec = attr("_backend_decompress");
    qh7::Sha256 sha;
    std::string out = path_of(output_path);
    qh7::io::TempFile tf(out);
    while (pos < v.size()) {
        qh7::u128 L = qh7::get_varint(v, pos);
        // A zero length or a frame running past the end is refused before any slice is taken.
        if (L == 0 || qh7::u128(pos) + L > v.size()) throw qh7::QH7Error("frame length out of range");
        std::string_view frame = v.substr(pos, size_t(L));
        pos += size_t(L);
        nb::object chunk;
        // Flag 0x01 is a RAW body after a back-end byte; any other flag is decoded as a packed
        // set.
        if (frame[0] == '\x01') {
            if (frame.size() < 2) throw qh7::QH7Error("truncated raw frame");
            chunk = bdec(to_bytes(frame.substr(2)), nb::int_(uint8_t(frame[1])));
        } else {
            chunk = codec.attr("decode")(unpack(to_bytes(frame.substr(1))));
        }
        Buf c(chunk);
        // Hashing and writing run without the GIL; c keeps the chunk's bytes.
        nb::gil_scoped_release g;
        sha.update(c.sv);
        tf.write(c.sv);
    }
    print("[" + domain + "/stream] decompressed -> " + str_of(output_path));
    if (expected.is_none()) {
        tf.commit();
        print("  (no integrity hash in file)");
        return;
    }
    Buf e(expected);
    if (sha.digest_bytes() != e.sv) {
        tf.discard();
        // On mismatch anything at the output path is removed too.
        remove_quietly(out);
        throw qh7::QH7Error("INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
    }
    tf.commit();
    print("  integrity: SHA-256 verified (decode == original)");
}

// ---- bounded-memory queryable compress --------------------------------------------------

nb::int_ compress_queryable_streaming_py(nb::handle domain, nb::handle input_path, nb::handle output_path,
                                         nb::handle preset, nb::handle delimiter, nb::handle backend,
                                         nb::handle row_group) {
    nb::object codec = attr("make_codec")(domain, nb::arg("delimiter") = delimiter, nb::arg("row_group") = row_group);
    double t0 = now();
    nb::object res = codec.attr("encode_streaming")(input_path, nb::arg("row_group") = row_group);
    nb::tuple t = three_items(res);
    nb::object streams = t[0], stats = t[1];
    nb::object packed = attr("pack")(streams, nb::arg("preset") = preset, nb::arg("backend") = backend,
                                     nb::arg("stored") = stored_of(codec))[0];
    Buf pk(packed);
    std::string container(pl::MAGIC);
    container.push_back(char(codec_id_of(domain)));
    container.append(pk.sv);
    std::string in = path_of(input_path);
    std::string source;
    {
        nb::gil_scoped_release g;
        source = qh7::io::read_file(in);
    }
    nb::object checker = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
    nb::object decoded = checker.attr("decode")(attr("unpack")(packed));
    {
        Buf d(decoded);
        if (d.sv != source) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
    }
    nb::object src_obj = to_bytes(source);
    source.clear();
    Buf fin(attr("_append_integrity")(to_bytes(container), src_obj));
    write_whole(output_path, fin.sv);
    // The reported original size is the file's size on disk.
    long long fsize = qh7::io::file_size(in);
    double elapsed = now() - t0;
    print("[" + str_of(domain) + " stream] " + basename_text(input_path));
    print("  original : " + right14(uint64_t(fsize)) + " bytes");
    std::string ratio = fsize ? qh7::fmt::fixed(100.0 * double(fin.sv.size()) / double(fsize), 2) + "% of original"
                              : std::string("empty input");
    print("  QH-7     : " + right14(fin.sv.size()) + " bytes  (" + ratio + ")  [bounded-memory]");
    print("  stats    : " + qh7py::repr(stats));
    print("  LOSSLESS (byte-for-byte): True   (" + qh7::fmt::fixed(elapsed, 1) + "s)");
    return nb::int_(fin.sv.size());
}

// ---- structural sniffing ----------------------------------------------------------------

nb::bytes read_head_py(nb::handle path, nb::handle n) {
    // Reads at most n bytes.
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
    nb::object data;
    try {
        data = f.attr("read")(n);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return nb::borrow<nb::bytes>(data);
}

// The first `limit` lines that are not empty after strip().
nb::list nonblank_lines(nb::handle text, size_t limit) {
    nb::list out;
    for (nb::handle l : text.attr("splitlines")()) {
        if (nb::len(out) >= limit) break;
        if (truth(l.attr("strip")())) out.append(l);
    }
    return out;
}

// Scores each candidate by the share of lines having its modal count times that count. With 10
// lines, 9 holding three commas and 1 holding two, comma scores 0.9 * 3 = 2.7; a tab once on every
// line scores 1.0. Fewer than three usable lines give None.
nb::object detect_delim_py(nb::handle text) {
    nb::list lines = nonblank_lines(text, 200);
    size_t n = nb::len(lines);
    if (n < 3) return nb::none();
    static const char* const cands[4] = {",", "\t", ";", "|"};
    int best = -1;
    double best_score = 0.0;
    for (int c = 0; c < 4; ++c) {
        nb::str ch(cands[c]);
        std::vector<long long> counts;
        long long mx = 0;
        for (nb::handle l : lines) {
            long long k = nb::cast<long long>(l.attr("count")(ch));
            counts.push_back(k);
            mx = std::max(mx, k);
        }
        if (mx < 1) continue;
        // The modal count: the most frequent value, the first in line order on a tie.
        std::vector<std::pair<long long, size_t>> freq;  // value, count, in first-seen order
        for (long long k : counts) {
            auto it = std::find_if(freq.begin(), freq.end(), [&](auto& p) { return p.first == k; });
            if (it == freq.end()) freq.emplace_back(k, 1);
            else ++it->second;
        }
        long long modal = freq[0].first;
        size_t mf = freq[0].second;
        for (auto& [val, cnt] : freq)
            if (cnt > mf) {
                modal = val;
                mf = cnt;
            }
        // When most lines lack the character, its modal count is 0 and it is not a delimiter.
        if (modal < 1) continue;
        double score = double(mf) / double(n) * double(modal);
        // Strictly greater, so on a tie the earlier candidate in the order , tab ; | wins.
        if (score > best_score) {
            best = c;
            best_score = score;
        }
    }
    if (best < 0) return nb::none();
    return nb::str(cands[best]);
}

bool looks_like_json_py(nb::handle stripped) {
    try {
        nb::module_::import_("json").attr("loads")(stripped);
        return true;
    } catch (nb::python_error& e) {
        // Only Exception subclasses mean "not JSON"; others such as KeyboardInterrupt propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // The head is cut at 64 KiB, so a larger document does not parse whole; a quoted key followed
    // by a colon in the first 8192 characters is then taken as JSON.
    nb::object head = nb::steal(PySequence_GetSlice(stripped.ptr(), 0, 8192));
    if (!head.is_valid()) throw nb::python_error();
    nb::object m = nb::module_::import_("re").attr("search")("\"[^\"\\n]{1,60}\"\\s*:", head);
    return !m.is_none();
}

nb::tuple detect_family_py(nb::handle path) {
    nb::object head = attr("_read_head")(path, 65536);
    Buf h(head);
    // Checks in order: "DICM" at offset 128, the NumPy magic, a VCF header, JSON, then a delimited
    // table, else log.
    if (h.sv.size() >= 132 && h.sv.substr(128, 4) == "DICM") return nb::make_tuple("dicom", nb::none());
    if (h.sv.substr(0, 6) == "\x93NUMPY") return nb::make_tuple("embed", nb::none());
    nb::object text = head.attr("decode")("utf-8", "replace");
    nb::object stripped = text.attr("lstrip")();
    if (truth(stripped.attr("startswith")("##fileformat=VCF"))) return nb::make_tuple("vcf", nb::none());
    if (truth(stripped.attr("startswith")(nb::make_tuple("{", "["))) && truth(attr("_looks_like_json")(stripped))) {
        nb::list lines = nonblank_lines(stripped, 5);
        // JSON lines needs at least two of the first five non-blank lines, each starting with "{".
        bool nd = nb::len(lines) >= 2;
        for (nb::handle l : lines)
            if (!truth(l.attr("lstrip")().attr("startswith")("{"))) nd = false;
        return nb::make_tuple(nd ? "ndjson" : "jsondoc", nb::none());
    }
    nb::object d = attr("_detect_delim")(text);
    if (!d.is_none()) return nb::make_tuple("table", d);
    return nb::make_tuple("log", nb::none());
}

// ---- automatic codec selection ----------------------------------------------------------

nb::object newline_slice_py(nb::handle path, nb::handle cap_obj) {
    uint64_t cap = nb::cast<uint64_t>(cap_obj);
    // One MiB beyond the cap is read, so a file longer than the cap is seen as such.
    nb::object head = attr("_read_head")(path, nb::int_(cap + 1048576));
    Buf h(head);
    std::string_view keep = h.sv;
    if (h.sv.size() > cap) {
        std::string_view first = h.sv.substr(0, size_t(cap));
        size_t k = first.rfind('\n');
        // A longer file is cut at the last newline within the cap, without that newline; with none
        // past offset 0 it is cut at the cap. With cap 10 and "abc\ndefghijkl", the slice is
        // "abc". A file within the cap is kept whole.
        keep = (k != std::string_view::npos && k > 0) ? first.substr(0, k) : first;
    }
    nb::module_ os = nb::module_::import_("os");
    nb::tuple fdname = nb::borrow<nb::tuple>(nb::module_::import_("tempfile").attr("mkstemp")(nb::arg("suffix") = ".qh7autosel"));
    nb::object name = fdname[1];
    try {
        // mkstemp's descriptor is closed and the file reopened by name through Python.
        os.attr("close")(fdname[0]);
        nb::object f = nb::module_::import_("builtins").attr("open")(name, "wb");
        try {
            f.attr("write")(to_bytes(keep));
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } catch (...) {
        // A slice that could not be written is not left behind.
        PyObject *t, *v, *tb;
        // The pending Python error is put aside while the file is removed, then raised again.
        PyErr_Fetch(&t, &v, &tb);
        ::unlink(path_of(name).c_str());
        PyErr_Restore(t, v, tb);
        throw;
    }
    return name;
}

// The packing that the announced compress will ask for, started on a thread of its own, or
// none when no compress was announced or the streams cannot be packed so.
std::shared_ptr<PackState> start_hinted_pack(nb::handle streams, nb::handle stored) {
    // Needs an announced hint and the module's own back-end; errors and missing threads give none,
    // and the compress then packs for itself.
    if (!g_hint || !original("_backend_compress")) return nullptr;
    try {
        PackJob j;
        pack_prepare(j, streams, g_hint->backend, stored);
        j.p = preset_for(g_hint->preset, j.need_xz, j.need_zstd);
        unsigned workers = qh7::encode_workers();
        nb::gil_scoped_release g;
        return start_pack(j.items, j.p, workers);
    } catch (nb::python_error&) {
        // the compress packs for itself, and reports what it meets
    } catch (const std::system_error&) {
    }
    return nullptr;
}

// What an encode of `domain` gave, kept for the compress that may follow.
TrialKeep keep_of(nb::handle domain, nb::handle delim, nb::handle codec, nb::tuple t, nb::handle stored,
                  std::shared_ptr<PackState> pack) {
    TrialKeep k;
    k.domain = nb::borrow(domain);
    k.delim = nb::borrow(delim);
    k.codec_type = nb::borrow((PyObject*)Py_TYPE(codec.ptr()));
    k.streams = t[0];
    k.stats = t[1];
    k.data = t[2];
    k.stored = nb::borrow(stored);
    k.spec_pack = std::move(pack);
    if (g_hint) {
        k.hint_backend = g_hint->backend;
        k.hint_preset = g_hint->preset;
    }
    return k;
}

// A trial run for the selection itself: the RAW size is the selection's (one count of the
// slice serves every candidate), and what the encode gave is kept for the compress after it.
struct TrialCtx {
    // The structured container size of the slice.
    size_t structured = 0;
    bool data_is_slice = false;  // the encode's bytes are the slice's
    nb::object raw_size;         // the trial's own RAW size when they are not
    std::optional<TrialKeep> keep;
    // Errors kept for rethrowing on the caller's thread.
    std::exception_ptr err;      // what escaped the trial (an interruption)
};

// Without ctx this is the public trial, returning the smaller of structured and RAW container
// sizes at xz preset 6. With ctx it returns the structured size only, leaving RAW to the shared
// count, and keeps the encoding.
nb::object trial_impl(nb::handle domain, nb::handle path, nb::handle delimiter, TrialCtx* ctx,
                      std::string_view slice) {
    try {
        // A None or empty delimiter becomes ",".
        nb::object delim = truth(delimiter) ? nb::borrow(delimiter) : nb::object(nb::str(","));
        nb::object codec = attr("make_codec")(domain, nb::arg("delimiter") = delim);
        RawJob job;
        if (!ctx && original("_backend_compress")) {
            pl::Preset p;
            p.xz = 6;
            try {
                job.start(path_of(path), pl::B_XZ, p);
            } catch (nb::python_error&) {
                // not a path: the RAW size is taken below
            }
        }
        nb::tuple t = three_items(codec.attr("encode")(path));
        nb::object stored = stored_of(codec);
        nb::object packed;
        std::shared_ptr<PackState> spec_pack;
        if (ctx && original("pack")) {
            // The trial's pack and, for the compress that may follow, the pack it will ask for.
            PackJob j6;
            pack_prepare(j6, t[0], attr("B_XZ"), stored);
            j6.p = preset_for(nb::int_(6), j6.need_xz, j6.need_zstd);
            unsigned workers = qh7::encode_workers();
            spec_pack = start_hinted_pack(t[0], stored);
            {
                nb::gil_scoped_release g;
                pack_run(j6, workers);
            }
            packed = to_bytes(j6.packed);
        } else {
            packed = attr("pack")(t[0], nb::arg("preset") = 6, nb::arg("backend") = attr("B_XZ"),
                                  nb::arg("stored") = stored)[0];
        }
        // 4 magic bytes, 1 codec id byte, then the packed set.
        size_t structured = 4 + 1 + nb::len(packed);
        if (ctx) {
            Buf data(t[2]);
            ctx->structured = structured;
            ctx->data_is_slice = data.sv == slice;
            // When the encoded bytes are not the slice, the shared RAW count does not apply, so
            // this trial compresses its own bytes.
            if (!ctx->data_is_slice) ctx->raw_size = nb::int_(nb::len(attr("_backend_compress")(t[2], attr("B_XZ"), 6)));
            TrialKeep k = keep_of(domain, delim, codec, t, stored, spec_pack);
            ctx->keep = std::move(k);
            return nb::int_(structured);
        }
        Buf data(t[2]);
        // 4 magic bytes plus RAW_ID and the back-end byte before the body.
        size_t raw = 4 + 2 + (job.wait_for(data.sv) ? job.st->body.size()
                                                     : nb::len(attr("_backend_compress")(t[2], attr("B_XZ"), 6)));
        return nb::int_(std::min(structured, raw));
    } catch (nb::python_error& e) {
        // Ordinary errors mark the candidate unusable with None; non-Exception errors such as
        // KeyboardInterrupt propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    } catch (const nb::builtin_exception&) {
        return nb::none();
    } catch (const qh7::Error&) {
        return nb::none();
    }
}

nb::object trial_size_py(nb::handle domain, nb::handle path, nb::handle delimiter) {
    return trial_impl(domain, path, delimiter, nullptr, {});
}

struct Result {
    uint64_t size;
    std::string domain;
    nb::object delim;
};

// The selection among the trial results: the smallest, unless a queryable one is within 10 %.
const Result& pick(std::vector<Result>& results) {
    // Ties on size fall back to domain name, then delimiter text, so the order is fixed.
    std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
        if (a.size != b.size) return a.size < b.size;
        if (a.domain != b.domain) return a.domain < b.domain;
        std::string da = a.delim.is_none() ? "" : utf8_of(a.delim), db = b.delim.is_none() ? "" : utf8_of(b.delim);
        return da < db;
    });
    double best = double(results[0].size);
    for (auto& r : results)
        if ((r.domain == "qcolumnar" || r.domain == "qjson") && double(r.size) <= best * 1.1) return r;
    return results[0];
}

nb::tuple auto_select_py(nb::handle path, nb::handle optimize) {
    nb::tuple fam = nb::borrow<nb::tuple>(attr("detect_family")(path));
    std::string family = str_of(fam[0]);
    nb::object delim = fam[1];
    // These families have one codec and need no trial.
    if (family == "vcf" || family == "jsondoc" || family == "dicom" || family == "embed")
        return nb::make_tuple(fam[0], nb::none());
    std::vector<std::pair<std::string, nb::object>> cands;
    if (family == "ndjson") {
        cands = {{"json", nb::none()}, {"jsondoc", nb::none()}};
    } else if (family == "table") {
        cands = {{"columnar", delim}, {"qcolumnar", delim}};
    } else {
        cands = {{"log", nb::none()}};
        nb::object head = attr("_read_head")(path, 65536);
        nb::object text = head.attr("decode")("utf-8", "replace");
        // SSH is tried only when the first 64 KiB hold "sshd[".
        if (truth(text.attr("__contains__")("sshd["))) cands.emplace_back("ssh", nb::none());
    }
    // Optimizing for queries takes the first queryable candidate without trials.
    if (py_eq(optimize, nb::str("query"))) {
        for (const char* q : {"qcolumnar", "qjson"})
            for (auto& c : cands)
                if (c.first == q) return nb::make_tuple(c.first, c.second);
    }
    if (cands.size() == 1) return nb::make_tuple(cands[0].first, cands[0].second);
    nb::object cap = attr("_AUTO_SLICE");
    nb::object slice = attr("_newline_slice_to_tmp")(path, cap);
    // The slice is unlinked on every way out of this function.
    struct Remove {
        std::string p;
        ~Remove() { ::unlink(p.c_str()); }
    } remove{path_of(slice)};
    std::vector<Result> results;
    const size_t n = cands.size();
    if (original("_trial_size")) {
        // The module's own trials: every candidate at once (each on a thread that takes the GIL
        // for its Python steps), and one RAW count of the slice for all of them, which stops
        // once it can no longer make any candidate smaller.
        std::string slice_bytes;
        {
            std::string sp = remove.p;
            nb::gil_scoped_release g;
            slice_bytes = qh7::io::read_file(sp);
        }
        std::vector<TrialCtx> ctx(n);
        std::vector<nb::object> sizes(n);
        const unsigned workers = qh7::encode_workers();
        // With cores to spare, an input larger than the slice (up to SPEC_CAP, 16 MiB) is also encoded
        // whole by every candidate while the trials run, and packed for the compress that the
        // command line announced; the winner's work is kept, the others' dropped.
        const uint64_t SPEC_CAP = uint64_t(16) << 20;
        std::string in_path;
        long long in_size = -1;
        try {
            in_path = path_of(path);
            in_size = qh7::io::file_size(in_path);
        } catch (...) {
            in_size = -1;
        }
        // Speculation needs an announced compress, at least 4 workers, an input larger than the
        // slice but at most SPEC_CAP, and none of the module functions replaced.
        const bool spec = g_hint && workers >= 4 && in_size > 0 && uint64_t(in_size) > slice_bytes.size() &&
                          uint64_t(in_size) <= SPEC_CAP && original("pack") && original("_backend_compress") &&
                          original("make_codec");
        struct SpecOut {
            std::optional<TrialKeep> keep;
            std::exception_ptr err;
        };
        std::vector<SpecOut> specs(n);
        // Encodes the whole input for candidate i under the GIL and starts the hinted pack; only
        // non-Exception Python errors are kept for rethrowing.
        auto run_spec = [&](size_t i) {
            nb::gil_scoped_acquire acq;
            try {
                nb::object delim = truth(cands[i].second) ? cands[i].second : nb::object(nb::str(","));
                nb::object codec = attr("make_codec")(nb::str(cands[i].first.c_str()), nb::arg("delimiter") = delim);
                nb::tuple t = three_items(codec.attr("encode")(path));
                nb::object stored = stored_of(codec);
                std::shared_ptr<PackState> pack = start_hinted_pack(t[0], stored);
                if (!pack) return;  // nothing to gain from the encoding alone
                TrialKeep k = keep_of(nb::str(cands[i].first.c_str()), delim, codec, t, stored, std::move(pack));
                specs[i].keep = std::move(k);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) specs[i].err = std::current_exception();
            } catch (const std::system_error&) {
                // no thread for the packing: the compress packs for itself
            } catch (const nb::builtin_exception&) {
            } catch (const qh7::Error&) {
            }
        };
        // The RAW counter is given this limit, lowered once every trial has finished.
        std::atomic<size_t> raw_stop{SIZE_MAX};
        size_t raw_len = 0;
        bool raw_native = original("_backend_compress");
        std::exception_ptr raw_err;
        {
            std::vector<std::thread> ts;
            nb::gil_scoped_release g;
            qh7::Background raw_bg;
            if (raw_native) {
                raw_bg.start([&] {
                    qh7::xz::SizeCounter counter;
                    raw_len = counter.count(slice_bytes, 6, raw_stop);
                });
            }
            // Each trial takes the GIL for its Python steps; any escaping error is parked in its
            // context.
            auto run = [&](size_t i) {
                nb::gil_scoped_acquire acq;
                try {
                    sizes[i] = trial_impl(nb::str(cands[i].first.c_str()), slice, cands[i].second, &ctx[i], slice_bytes);
                } catch (...) {
                    ctx[i].err = std::current_exception();
                }
            };
            if (workers >= 2) {
                for (size_t i = 1; i < n; ++i) {
                    try {
                        ts.emplace_back(run, i);
                    } catch (const std::system_error&) {
                        break;  // the rest run here
                    }
                }
            }
            std::vector<std::thread> spec_ts;
            if (spec) {
                for (size_t i = 0; i < n; ++i) {
                    try {
                        spec_ts.emplace_back(run_spec, i);
                    } catch (const std::system_error&) {
                        break;  // nothing speculative for the rest
                    }
                }
            }
            run(0);
            for (auto& t : ts) t.join();
            // Candidates that got no thread, because of a failure or fewer than 2 workers, run
            // here in turn.
            for (size_t i = 1 + ts.size(); i < n; ++i) run(i);
            for (auto& t : spec_ts) t.join();
            size_t worst = 0;
            for (size_t i = 0; i < n; ++i)
                if (!ctx[i].err && sizes[i].is_valid() && !sizes[i].is_none()) worst = std::max(worst, ctx[i].structured);
            // A RAW container of the slice that reaches the largest structured size changes no
            // candidate's size any more.
            raw_stop.store(worst >= 6 ? worst - 6 : 0);
            raw_bg.join();
            raw_err = raw_bg.error();
        }
        for (size_t i = 0; i < n; ++i)
            if (ctx[i].err) std::rethrow_exception(ctx[i].err);
        for (size_t i = 0; i < n; ++i)
            if (specs[i].err) std::rethrow_exception(specs[i].err);
        // The count is a true size only when it finished below the final limit; otherwise RAW
        // lowers no candidate.
        bool raw_known = raw_native && !raw_err && raw_len < raw_stop.load();
        std::optional<size_t> raw_size;
        for (size_t i = 0; i < n; ++i) {
            if (sizes[i].is_none()) continue;
            size_t sz = ctx[i].structured;
            if (!ctx[i].data_is_slice) {
                sz = std::min(sz, 6 + nb::cast<size_t>(ctx[i].raw_size));
            } else if (raw_known) {
                sz = std::min(sz, 6 + raw_len);
            } else if (!raw_native || raw_err) {
                // Without the native count, one RAW size of the slice is computed and shared by
                // all candidates.
                if (!raw_size) raw_size = 6 + nb::len(attr("_backend_compress")(to_bytes(slice_bytes), attr("B_XZ"), 6));
                sz = std::min(sz, *raw_size);
            }
            results.push_back(Result{sz, cands[i].first, cands[i].second});
        }
        // The winner's encoding serves the compress that follows when the slice was the input.
        auto keep_for = [&](const std::string& dom, nb::handle dl) {
            if (spec) {
                for (size_t i = 0; i < n; ++i)
                    if (cands[i].first == dom && py_eq(cands[i].second, dl) && specs[i].keep) {
                        delete g_keep;
                        g_keep = new TrialKeep(std::move(*specs[i].keep));
                        g_keep->path = in_path;
                    }
                return;
            }
            if (slice_bytes.size() > nb::cast<uint64_t>(cap)) return;
            long long fsize = -1;
            std::string in;
            try {
                in = path_of(path);
                fsize = qh7::io::file_size(in);
            } catch (...) {
                return;
            }
            // A file size equal to the slice size means the slice is the whole file.
            if (fsize < 0 || uint64_t(fsize) != slice_bytes.size()) return;
            for (size_t i = 0; i < n; ++i)
                if (cands[i].first == dom && py_eq(cands[i].second, dl) && ctx[i].keep && ctx[i].data_is_slice) {
                    delete g_keep;
                    g_keep = new TrialKeep(std::move(*ctx[i].keep));
                    g_keep->path = in;
                }
        };
        // When every trial failed the first candidate is returned.
        if (results.empty()) return nb::make_tuple(cands[0].first, cands[0].second);
        const Result& r = pick(results);
        keep_for(r.domain, r.delim);
        return nb::make_tuple(r.domain, r.delim);
    }
    nb::object trial = attr("_trial_size");
    // Replaced trials run one after another through the module attribute.
    for (auto& c : cands) {
        nb::object s = trial(c.first, slice, c.second);
        if (!s.is_none()) results.push_back(Result{nb::cast<uint64_t>(s), c.first, c.second});
    }
    if (results.empty()) return nb::make_tuple(cands[0].first, cands[0].second);
    const Result& r = pick(results);
    return nb::make_tuple(r.domain, r.delim);
}

}  // namespace

namespace qh7reuse {

// Starts the RAW compression of the input for a compress announced by the command line; errors are
// left for that compress to report.
void prefetch_raw(nb::handle path, nb::handle backend, nb::handle preset) {
    if (!original("_backend_compress")) return;
    int64_t b = backend_id(backend);
    if (b < 0 || b > 255) return;
    try {
        pl::Preset p = preset_for(preset, b != 1 && b != 2, b == 1);
        g_prefetch.start(path_of(path), b, p);
    } catch (nb::python_error&) {
        // compress meets the same value and reports it
    }
}

void hint_pack(nb::handle backend, nb::handle preset) {
    delete g_hint;
    // Replaces any earlier hint.
    g_hint = new PackHint{nb::borrow(backend), nb::borrow(preset)};
}

// True when a regular file has at most max(chunk_lines, 1) lines, an unterminated last line
// counting as one; streams, unreadable paths and non-regular files give false. With chunk_lines 2,
// "a\nb\n" gives true and "a\nb\nc" false.
bool one_chunk(nb::handle path, nb::handle chunk_lines) {
    qh7::u128 cl;
    if (!is_int(chunk_lines) || !int_to_u128(chunk_lines, cl)) return false;
    std::string in;
    try {
        in = path_of(path);
    } catch (nb::python_error&) {
        return false;  // an open stream: its length is not known beforehand
    }
    nb::gil_scoped_release g;
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const qh7::u128 limit = cl ? cl : 1;
    qh7::u128 lines = 0;
    bool open_line = false;
    std::string buf(1 << 20, '\0');
    // Reading stops once the count passes the limit, so a large file is not read to its end.
    while (lines <= limit) {
        ssize_t k = ::read(fd, buf.data(), buf.size());
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        const char* p = buf.data();
        const char* e = p + k;
        for (const void* q; (q = std::memchr(p, '\n', size_t(e - p))); p = static_cast<const char*>(q) + 1) ++lines;
        // Records whether the last buffer read ended inside a line.
        open_line = p < e;
    }
    ::close(fd);
    if (open_line) ++lines;
    return lines <= limit;
}

// Rewrites the output as a RAW container when that, with its trailer, is strictly smaller than the
// streamed archive of size `streamed`; otherwise `streamed` is returned unchanged.
nb::object stream_raw_fallback(nb::handle input_path, nb::handle output_path, nb::handle backend, nb::handle preset,
                               nb::handle streamed) {
    int64_t b = backend_id(backend);
    if (b < 0 || b > 255) return nb::borrow(streamed);
    std::string in = path_of(input_path);
    std::string source;
    {
        nb::gil_scoped_release g;
        source = qh7::io::read_file(in);
    }
    std::string body;
    if (g_prefetch.started() && g_prefetch.path == in && g_prefetch.backend == b && g_prefetch.wait_for(source)) {
        body.swap(g_prefetch.st->body);
    } else {
        Buf bb(attr("_backend_compress")(to_bytes(source), backend, preset));
        body.assign(bb.sv);
    }
    g_prefetch.drop();
    qh7::u128 n = 0;
    // The RAW file is body + 6 header bytes + INTEG_LEN trailer bytes; the streamed size must
    // exceed that.
    if (!is_int(streamed) || !int_to_u128(streamed, n) || n <= qh7::u128(body.size()) + 6 + pl::INTEG_LEN)
        return nb::borrow(streamed);
    std::string raw(pl::MAGIC);
    raw.push_back(char(pl::RAW_ID));
    raw.push_back(char(uint8_t(b)));
    raw.append(body);
    body.clear();
    {
        // The RAW body is proven before it replaces the streamed archive.
        Buf back(attr("_backend_decompress")(to_bytes(std::string_view(raw).substr(6)), backend));
        // A RAW body that does not decode back to the source leaves the streamed archive in place.
        if (back.sv != source) return nb::borrow(streamed);
    }
    std::string fin = pl::append_integrity(raw, source);
    write_whole(output_path, fin);
    print("  note: RAW fallback won on size -- wrote the RAW container (" + qh7::fmt::grouped_u(fin.size()) +
          " bytes) in place of the streamed archive of " + qh7::fmt::grouped_u(uint64_t(n)) + " bytes");
    return nb::int_(fin.size());
}

// Drops prefetch, hint and kept trial, so nothing carries into a later command.
void clear() {
    g_prefetch.drop();
    delete g_hint;
    g_hint = nullptr;
    delete g_keep;
    g_keep = nullptr;
}

}  // namespace qh7reuse

QH7_MODULE(qh7, m) {
    // Set first: attr() and original() read it.
    g_module = m.ptr();
    // The error class first, so that every error translated from here on finds it.
    PyObject* err = PyErr_NewExceptionWithDoc(
        "qh7.QH7Error", "Malformed/untrusted QH-7 input -- rejected cleanly (never a raw traceback).",
        PyExc_ValueError, nullptr);
    // QH7Error derives from ValueError, so callers catching ValueError also catch it.
    if (!err) throw nb::python_error();
    m.attr("QH7Error") = nb::steal(err);
    qh7py::install(m);

    m.attr("encode_varint") = nb::module_::import_("qh7_core").attr("encode_varint");
    m.attr("decode_varint") = nb::module_::import_("exact_ssh").attr("decode_varint");
    struct Bind {
        const char* module;
        const char* cls;
    };
    // The codec classes become module attributes, which make_codec looks up at call time.
    for (Bind bd : {Bind{"exact_ssh", "LosslessSSH"}, Bind{"exact_json_v3", "ShredDeriveJSON"},
                    Bind{"exact_osm_v2", "ColumnarOSM"}, Bind{"exact_log", "LosslessLog"},
                    Bind{"exact_columnar", "ColumnarDelimited"}, Bind{"exact_vcf", "LosslessVCF"},
                    Bind{"exact_jsondoc", "JSONDoc"}, Bind{"exact_qcolumnar", "QueryableColumnar"},
                    Bind{"exact_qjson", "QueryableJSON"}})
        m.attr(bd.cls) = nb::module_::import_(bd.module).attr(bd.cls);
    try {
        m.attr("_NotQueryableLike") = nb::module_::import_("qh7reader").attr("NotQueryable");
    } catch (nb::python_error&) {
        // Without qh7reader the alias is an empty tuple, and an except clause naming it catches
        // nothing.
        m.attr("_NotQueryableLike") = nb::tuple();
    }

    m.attr("MAGIC") = to_bytes(pl::MAGIC);
    m.attr("MAGIC_STREAM") = to_bytes(pl::MAGIC_STREAM);
    m.attr("INTEG_MAGIC") = to_bytes(pl::INTEG_MAGIC);
    m.attr("INTEG_LEN") = pl::INTEG_LEN;
    nb::dict codec_id, id_domain;
    // Codec ids are the DOMAINS indexes, in both directions.
    for (int i = 0; i < 12; ++i) codec_id[DOMAINS[i]] = i;
    for (int i = 0; i < 12; ++i) id_domain[nb::int_(i)] = DOMAINS[i];
    m.attr("CODEC_ID") = codec_id;
    m.attr("ID_DOMAIN") = id_domain;
    m.attr("RAW_ID") = int(pl::RAW_ID);
    nb::object streamable = nb::steal(PySet_New(nb::make_tuple("log", "columnar", "vcf", "ssh", "json").ptr()));
    m.attr("STREAMABLE") = streamable;
    // 4 MiB, the slice cap for automatic selection.
    m.attr("_AUTO_SLICE") = 4194304;
    m.attr("B_XZ") = int(pl::B_XZ);
    m.attr("B_ZSTD") = int(pl::B_ZSTD);
    m.attr("B_STORED") = int(pl::B_STORED);
    m.attr("_MAX_BACKEND_OUT") = nb::int_(pl::MAX_BACKEND_OUT);
    m.attr("QH7_VERSION") = "0.2.3";

    // Defaults use the int 0 as back-end.
    nb::object B_XZ = nb::int_(0);
    m.def("_backend_compress", &backend_compress_py, nb::arg("data"), nb::arg("backend"), nb::arg("preset"));
    m.def("_backend_decompress", &backend_decompress_py, nb::arg("data"), nb::arg("backend"));
    // stored=None is accepted and means an empty set.
    m.def("pack", &pack_py, nb::arg("streams"), nb::arg("preset") = 9, nb::arg("backend") = B_XZ,
          nb::arg("stored").none() = nb::tuple());
    m.def("unpack", &unpack_py, nb::arg("blob"), nb::arg("pos") = 0);
    m.def("_append_integrity", &append_integrity_py, nb::arg("archive"), nb::arg("source"));
    m.def("_split_integrity", &split_integrity_py, nb::arg("archive"));
    m.def("_verify_integrity", &verify_integrity_py, nb::arg("decoded"), nb::arg("expected").none(),
          nb::arg("output_path"));
    m.def("qh7_codec_id", &codec_id_py, nb::arg("path"));
    m.def("is_queryable_qh7", &is_queryable_py, nb::arg("path"));
    m.def("make_codec", &make_codec_py, nb::arg("domain"), nb::arg("template_csv").none() = nb::none(),
          nb::arg("delimiter").none() = ",", nb::arg("quote_aware").none() = false, nb::arg("row_group").none() = nb::none(),
          nb::arg("bloom").none() = false, nb::arg("block_backend").none() = "auto");
    m.def("compress", &compress_py, nb::arg("domain"), nb::arg("input_path"), nb::arg("output_path"),
          nb::arg("preset") = 9, nb::arg("template_csv").none() = nb::none(), nb::arg("max_lines").none() = nb::none(),
          nb::arg("delimiter").none() = ",", nb::arg("quote_aware").none() = false, nb::arg("backend") = B_XZ,
          nb::arg("row_group").none() = nb::none(), nb::arg("bloom").none() = false, nb::arg("quiet").none() = false,
          nb::arg("keep_queryable").none() = false, nb::arg("block_backend").none() = "auto");
    m.def("decompress", &decompress_py, nb::arg("input_path"), nb::arg("output_path"));

    nb::class_<Qh7LineChunks>(m, "_LineChunks")
        .def("__init__",
             [](Qh7LineChunks* self, nb::handle src, nb::handle chunk_lines) {
                 new (self) Qh7LineChunks();
                 self->src = nb::borrow(src);
                 qh7::u128 cl = 0;
                 if (!is_int(chunk_lines) || !int_to_u128(chunk_lines, cl) || cl > UINT64_MAX)
                     raise_from(PyExc_ValueError, "chunk_lines must be a whole number of at least 0");
                 self->chunk_lines = uint64_t(cl);
                 if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) ||
                     PyObject_HasAttrString(src.ptr(), "__fspath__")) {
                     self->is_path = true;
                     self->path = path_of(src);
                 }
             })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &chunks_next)
        .def("close", [](Qh7LineChunks& self) {
            self.close_fd();
            self.done = true;
        });
    m.def("_line_chunks", &line_chunks_py, nb::arg("src"), nb::arg("chunk_lines"));
    m.def("_chunk_to_lines", &chunk_to_lines_py, nb::arg("chunk"));
    m.def("compress_stream", &compress_stream_py, nb::arg("domain"), nb::arg("input_path"), nb::arg("output_path"),
          nb::arg("preset") = 9, nb::arg("chunk_lines") = 500000, nb::arg("delimiter").none() = ",",
          nb::arg("quote_aware").none() = false, nb::arg("backend") = B_XZ, nb::arg("label").none() = nb::none());
    m.def("decompress_stream", &decompress_stream_py, nb::arg("blob"), nb::arg("output_path"),
          nb::arg("expected").none() = nb::none());
    m.def("compress_queryable_streaming", &compress_queryable_streaming_py, nb::arg("domain"), nb::arg("input_path"),
          nb::arg("output_path"), nb::arg("preset") = 9, nb::arg("delimiter").none() = ",", nb::arg("backend") = B_XZ,
          nb::arg("row_group").none() = nb::none());

    m.def("_read_head", &read_head_py, nb::arg("path"), nb::arg("n"));
    m.def("_detect_delim", &detect_delim_py, nb::arg("sample_text"));
    m.def("_looks_like_json", &looks_like_json_py, nb::arg("stripped"));
    m.def("detect_family", &detect_family_py, nb::arg("path"));
    m.def("auto_select", &auto_select_py, nb::arg("path"), nb::arg("optimize") = "size");
    m.def("_newline_slice_to_tmp", &newline_slice_py, nb::arg("path"), nb::arg("cap"));
    m.def("_trial_size", &trial_size_py, nb::arg("domain"), nb::arg("path"), nb::arg("delimiter").none());

    // Captured after every definition, so original() compares against the functions defined here.
    nb::dict originals;
    for (const char* name : {"_backend_compress", "_backend_decompress", "_verify_integrity", "pack", "make_codec",
                             "_trial_size"})
        originals[name] = m.attr(name);
    m.attr("_ORIGINALS") = originals;
    g_originals = originals.ptr();
    qh7_cli_register(m);
}
