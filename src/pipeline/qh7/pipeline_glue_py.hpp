// Helpers shared by the binding files of the qh7 pipeline (qh7_py.cpp, qh7_roads_py.cpp,
// qh7_select_py.cpp): calls through the module's attributes, byte views safe without the GIL, the
// packing split around the GIL, the work one step of `qh7 compress auto` leaves for the next
// (auto_carryover_py.hpp), and the roads' functions. Not part of the module's interface.
#pragma once
#include <nanobind/nanobind.h>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/pool.hpp"
#include "common/xz.hpp"
#include "py/binding_kit.hpp"
#include "qh7.hpp"
#include "qh7_frames.hpp"
#include "qh7_raw.hpp"

namespace qh7bind {
namespace nb = nanobind;
namespace pl = qh7::pl;
using namespace qh7py;

inline PyObject* g_module = nullptr;     // borrowed: the module lives as long as the interpreter
inline PyObject* g_originals = nullptr;  // borrowed: dict of the module's own functions, kept on it

inline nb::object attr(const char* name) {
    PyObject* v = PyObject_GetAttrString(g_module, name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// Whether the module attribute `name` is still this module's own function.
inline bool original(const char* name) {
    nb::object cur = attr(name);
    PyObject* o = PyDict_GetItemString(g_originals, name);  // borrowed
    return o && cur.ptr() == o;
}

inline nb::object getattr_or(nb::handle o, const char* name, nb::handle fallback) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}

// Bytes of a buffer, safe to read without the GIL: bytes are held, other buffers copied.
struct Buf {
    nb::object keep;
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

inline bool truth(nb::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

inline bool py_eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

inline std::string str_of(nb::handle o) { return utf8_of(nb::str(o)); }

// A back-end id: ints as they are; anything else compares with 1 and 2 the way == does.
inline int64_t backend_id(nb::handle b) {
    if (is_int(b)) {
        qh7::i128 v;
        if (int_to_i128(b, v) && v >= INT64_MIN && v <= INT64_MAX) return int64_t(v);
        return -1;
    }
    if (py_eq(b, nb::int_(1))) return 1;
    if (py_eq(b, nb::int_(2))) return 2;
    return -1;
}

inline pl::Preset preset_for(nb::handle preset, bool need_xz, bool need_zstd) {
    pl::Preset p;
    if (need_zstd) {
        if (!is_int(preset)) raise_from(PyExc_TypeError, "an integer is required");
        qh7::i128 v;
        if (!int_to_i128(preset, v)) {
            int pos = PyObject_RichCompareBool(preset.ptr(), nb::int_(0).ptr(), Py_GT);
            if (pos < 0) throw nb::python_error();
            v = pos ? INT32_MAX : 0;
        }
        p.zstd = v >= 10 ? int(std::min<qh7::i128>(v, INT32_MAX)) : 3;
    }
    if (need_xz) p.xz = xz_preset(preset);
    return p;
}

// The preset a RAW body on back-end `b` takes.
inline pl::Preset raw_preset(nb::handle preset, int64_t b) {
    return preset_for(preset, b != pl::B_ZSTD && b != pl::B_STORED, b == pl::B_ZSTD);
}

// A whole-number tunable of the module (`_NAME`, which a caller may replace) as it is now, and
// the same capped at the largest 64-bit count.
inline qh7::u128 tunable(const char* name) {
    nb::object v = attr(name);
    qh7::u128 n;
    if (!is_int(v) || !int_to_u128(v, n)) raise_from(PyExc_ValueError, std::string(name) + " must be a non-negative int");
    return n;
}
inline uint64_t tunable_u64(const char* name) { return uint64_t(std::min<qh7::u128>(tunable(name), UINT64_MAX)); }

inline std::string name_utf8(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) raise_from(PyExc_TypeError, "stream names must be str");
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, size_t(n));
}

// One pack call split in three: the streams read under the GIL, the bodies compressed
// without it, the result built under it again.
struct PackJob {
    std::vector<pl::PackItem> items;
    std::vector<Buf> bufs;
    std::vector<nb::object> keys;
    pl::Preset p;
    bool need_xz = false, need_zstd = false;
    std::string packed;
    std::vector<size_t> lens;
};

inline void pack_prepare(PackJob& j, nb::handle streams, nb::handle backend, nb::handle stored) {
    nb::object names = nb::steal(PySequence_List(streams.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    nb::object stored_set = nb::steal(stored.is_none() ? PySet_New(nullptr) : PySet_New(stored.ptr()));
    if (!stored_set.is_valid()) throw nb::python_error();
    int64_t b = backend_id(backend);
    size_t n = size_t(PyList_GET_SIZE(names.ptr()));
    std::vector<bool> in_stored(n);
    j.items.resize(n);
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
        in_stored[i] = in != 0;
        std::optional<uint8_t> id = pl::stream_backend(b, in_stored[i]);
        if (!id) raise_from(PyExc_ValueError, pl::BACKEND_RANGE);
        j.items[i].backend = *id;
    }
    const pl::PackNeeds needs = pl::settle_items(j.items, in_stored);
    j.need_xz = needs.xz;
    j.need_zstd = needs.zstd;
}

using pl::PackState;
using pl::RawHint;
using pl::RawJob;
using pl::RawState;
using pl::start_pack;

// A background job's wait for its result (RawJob, RawBlocksJob) with the GIL released.
template <class Job>
inline bool wait_released(Job& job, std::string_view source) {
    nb::gil_scoped_release g;
    return job.wait_for(source);
}

// The bodies by the module's own back-ends; no Python object is touched.
inline void pack_run(PackJob& j, unsigned workers) { j.packed = pl::pack(j.items, j.p, workers, &j.lens); }

// Work that one step of `qh7 compress auto` leaves for the next (see auto_carryover_py.hpp).
inline RawJob g_prefetch;
struct PackHint {
    nb::object backend, preset;
};
inline PackHint* g_hint = nullptr;  // heap-held: never released after the interpreter ends
inline RawHint g_raw_hint;

// What a trial over the whole input computed, kept for the compress that follows it.
struct TrialKeep {
    nb::object domain, delim;  // as the trial was given them
    std::string path;          // the input's path
    nb::object codec_type;
    nb::object streams, stats, data, stored;
    nb::object hint_backend, hint_preset;
    std::shared_ptr<PackState> pack_ahead;  // packed with the hint on a thread of its own
    // Nonzero: the encode of `data` was given up, its container past this many bytes (no
    // streams are kept; a RAW container within it is the shorter one).
    size_t over_at = 0;
    bool over_estimated = false;  // `over_at` is an estimate from a sample, not a length it passed
};
inline TrialKeep* g_keep = nullptr;

inline nb::tuple three_items(nb::handle res) {
    nb::object t = nb::steal(PySequence_Tuple(res.ptr()));
    if (!t.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n > 3) raise_from(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (n < 3) raise_from(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    return nb::borrow<nb::tuple>(t);
}

inline nb::object stored_of(nb::handle codec) { return getattr_or(codec, "stored_streams", nb::list()); }

// An optional value of the Python side, none where working it out raised.
template <class F>
auto unless_raised(F&& f) -> std::optional<decltype(f())> {
    try {
        return f();
    } catch (nb::python_error&) {
        return std::nullopt;
    }
}

// (qh7_py.cpp)
// Whether the RAW candidate of the input at `path` waits for the structured one (`_RAW_WAIT_FROM`).
bool raw_waits(nb::handle path);
// The name a report gives an input: its path's last part (bytes shown as the interpreter shows them).
std::string basename_text(nb::handle path);
uint64_t backend_ceiling();  // `_MAX_BACKEND_OUT`
nb::tuple pack_finish(PackJob& j);
// The codec-id byte of a domain, from the module's CODEC_ID (KeyError for a domain it lacks).
uint8_t codec_id_of(nb::handle domain);

// (qh7_roads_py.cpp)
// A decoder's output object as bytes the logic can hold without the GIL, and the object back.
pl::Held held(nb::handle o);
nb::object object_of(const pl::Held& h);
// The roads: compress, decompress, compress_stream, decompress_stream, compress_queryable_streaming.
void roads_register(nb::module_& m);

}  // namespace qh7bind
