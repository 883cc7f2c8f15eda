// Helpers shared by the binding files of the qh7 pipeline (qh7_py.cpp, qh7_select_py.cpp): calls
// through the module's attributes, byte views safe without the GIL, the packing split around the
// GIL, and the work one step of `qh7 compress auto` leaves for the next (auto_carryover.hpp). Not
// part of the module's interface.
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
    bool queryable = false;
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
        int64_t id = in ? pl::B_STORED : b;
        if (id < 0 || id > 255) {
            // The id byte cannot be written.
            if (!in) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
        }
        j.items[i].backend = uint8_t(id);
        if (id == 1) j.need_zstd = true;
        else if (id != 2) j.need_xz = true;
        if (in && j.items[i].name == "blocks") queryable = true;
    }
    // A queryable archive (its blocks stored as they are, each compressed on its own) is
    // answered from these streams alone: their zstd bodies carry the content checksum.
    for (auto& it : j.items) it.checked = queryable;
}

// The bodies by the module's own back-ends; no Python object is touched.
inline void pack_run(PackJob& j, unsigned workers) { j.packed = pl::pack(j.items, j.p, workers, &j.lens); }

// The RAW candidate of a file's bytes, compressed beside the encoding on a thread of its own.
// The thread owns its state, so a job nobody waits for any more ends on its own.
// An xz body may be given up once it reaches `stop` bytes: a RAW candidate that long can no
// longer be the shorter one, and liblzma's output does not depend on how far it is run.
struct RawState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false;
    bool whole = true;  // the body is complete; otherwise the whole one is longer than `body`
    bool read = false;  // `file` holds the input (and does not change any more)
    std::atomic<size_t> stop{SIZE_MAX};
    std::atomic<size_t> made{0};  // the body's length so far
    std::string file, body;
    std::string_view compared;    // the bytes `file` was last compared with (RawJob::peek)
    bool compared_same = false;
};

// The stop and the wait of a background job (RawJob, RawBlocksJob) on its state `st`. From here on,
// the job's output is wanted only while it stays shorter than `n` bytes.
template <class State>
inline void raw_stop_at(const std::shared_ptr<State>& st, size_t n) {
    if (st) st->stop.store(n, std::memory_order_relaxed);
}

// Waits for the job (the GIL released); true when it worked on exactly `source`.
template <class State>
inline bool raw_wait_for(const std::shared_ptr<State>& st, std::string_view source) {
    if (!st) return false;
    nb::gil_scoped_release g;
    std::unique_lock<std::mutex> lk(st->mu);
    st->cv.wait(lk, [&] { return st->done; });
    return st->ok && st->file == source;
}

struct RawJob {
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
            std::thread([s = st, p = std::move(p), b, pr] {
                std::string body;
                bool ok = false, whole = true;
                try {
                    std::string file = qh7::io::read_file(p);
                    {
                        std::lock_guard<std::mutex> g(s->mu);
                        s->file.swap(file);
                        s->read = true;
                    }
                    std::string_view in = s->file;
                    if (b == pl::B_ZSTD || b == pl::B_STORED) body = pl::backend_compress(in, b, pr);
                    else whole = qh7::xz::Compressor().compress_upto(in, pr.xz, s->stop, body, nullptr, &s->made);
                    ok = true;
                } catch (...) {
                }
                std::lock_guard<std::mutex> g(s->mu);
                s->body.swap(body);
                s->ok = ok;
                s->whole = whole;
                s->done = true;
                s->cv.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            st->done = true;  // no thread: the candidate is made by the caller
        }
    }
    bool started() const { return bool(st); }
    // From here on the body is wanted only while it stays shorter than `n` bytes.
    void stop_at(size_t n) { raw_stop_at(st, n); }
    // Waits for the job (the GIL released); true when it compressed exactly `source`.
    bool wait_for(std::string_view source) { return raw_wait_for(st, source); }
    void drop() { st.reset(); }

    // What the job tells of the length of its xz body over exactly `source` while its output
    // stays below `below`. Known: `length` is the whole body's; AtLeast: it is `below` or more;
    // Unknown: the job did not compress exactly `source` with xz, so it tells nothing; Pending:
    // not yet told (peek only).
    enum class Told { Known, AtLeast, Unknown, Pending };
    Told peek(std::string_view source, size_t below, size_t& length) {
        if (!st || backend == pl::B_ZSTD || backend == pl::B_STORED) return Told::Unknown;
        std::lock_guard<std::mutex> lk(st->mu);
        return peek_locked(source, below, length);
    }
    // The same, waiting (called without the GIL) until it is told.
    Told length_below(std::string_view source, size_t below, size_t& length) {
        if (!st || backend == pl::B_ZSTD || backend == pl::B_STORED) return Told::Unknown;
        std::unique_lock<std::mutex> lk(st->mu);
        while (true) {
            Told t = peek_locked(source, below, length);
            if (t != Told::Pending) return t;
            st->cv.wait_for(lk, std::chrono::milliseconds(2));
        }
    }

private:
    Told peek_locked(std::string_view source, size_t below, size_t& length) {
        if (!st->read) return st->done ? Told::Unknown : Told::Pending;
        if (st->compared.data() != source.data() || st->compared.size() != source.size()) {
            st->compared = source;
            st->compared_same = st->file == source;
        }
        if (!st->compared_same) return Told::Unknown;
        if (st->done) {
            if (!st->ok) return Told::Unknown;
            if (st->body.size() >= below) return Told::AtLeast;
            if (!st->whole) return Told::Unknown;  // given up below `below`: its length is not told
            length = st->body.size();
            return Told::Known;
        }
        return st->made.load(std::memory_order_relaxed) >= below ? Told::AtLeast : Told::Pending;
    }
};

// The length of the RAW candidate where it cannot be the one written (a queryable encoding kept
// whatever its size): an input of at most `_RAW_MEASURE_BLOCK` bytes is counted whole, exactly;
// a larger one is estimated from a sample, so that the count costs a small part of what RAW
// itself would (it would cost as much as the whole encoding). The sample is a sixteenth of the
// input (`_RAW_MEASURE_BLOCK` bytes at least), taken as slices spread evenly across it and
// compressed as one xz stream (as several on threads of their own once it passes 32 MiB), so that
// its dictionary sees the input's far repeats as RAW's would; its body, scaled to the input's
// length, is the estimate. The count is given up once the estimate reaches `stop`, where the
// candidate can no longer be the shorter one.
struct RawSamplePlan {
    std::vector<std::pair<uint64_t, size_t>> slices;  // (offset, length), in order
    size_t streams = 1;                               // stream j joins slices j, j + streams, ...
    size_t bytes = 0;                                 // what the slices hold
    bool whole = true;                                // one slice: the whole input
};

inline RawSamplePlan raw_sample_plan(uint64_t size, size_t min_sample) {
    RawSamplePlan p;
    const uint64_t SHARE = 16, PER_STREAM = uint64_t(32) << 20, SLICES = 8;
    const uint64_t want = std::max<uint64_t>({uint64_t(min_sample), 1, size / SHARE});
    if (want >= size) {
        p.slices.emplace_back(0, size_t(size));
        p.bytes = size_t(size);
        return p;
    }
    p.whole = false;
    p.streams = size_t((want + PER_STREAM - 1) / PER_STREAM);
    const uint64_t n = SLICES * p.streams, len = std::max<uint64_t>(want / n, 1), part = size / n;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t at = i * part + (part - std::min(part, len)) / 2;
        const size_t l = size_t(std::min(len, size - at));
        p.slices.emplace_back(at, l);
        p.bytes += l;
    }
    return p;
}

struct RawBlocksState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false;
    bool whole = true;
    size_t blocks = 1;
    // `stop` and `total` count the estimate; the sample's own body is counted in `made` and given
    // up at `made_stop`, `stop` scaled to the sample.
    std::atomic<size_t> stop{SIZE_MAX}, total{0}, made{0}, made_stop{SIZE_MAX};
    std::mutex stop_mu;
    uint64_t size = 0;          // the input's length
    size_t sample_bytes = 0;    // the sample's (0 until it is known)
    RawSamplePlan plan;
    std::string file;           // the sample's bytes, slice after slice
    void set_stop(size_t n) {
        std::lock_guard<std::mutex> g(stop_mu);
        stop.store(n, std::memory_order_relaxed);
        scale_stop();
    }
    // The sample's length and the input's, now known: `stop` is scaled to them.
    void set_sizes(uint64_t input, size_t sample) {
        std::lock_guard<std::mutex> g(stop_mu);
        size = input;
        sample_bytes = sample;
        scale_stop();
    }

private:
    void scale_stop() {
        const size_t n = stop.load(std::memory_order_relaxed);
        if (n == SIZE_MAX || sample_bytes == 0 || size == 0) {
            made_stop.store(n, std::memory_order_relaxed);
            return;
        }
        // the least body whose estimate reaches n
        qh7::u128 m = (qh7::u128(n) * sample_bytes + size - 1) / size;
        made_stop.store(size_t(std::min<qh7::u128>(m, SIZE_MAX)), std::memory_order_relaxed);
    }
};

// Counts the sample of `plan` held in `sample` (its slices one after another) into `s`.
inline void raw_sample_count(std::string_view sample, uint64_t size, const RawSamplePlan& plan, uint32_t preset,
                             RawBlocksState& s) {
    s.set_sizes(size, plan.bytes);
    s.blocks = plan.whole ? 1 : plan.slices.size();
    std::vector<size_t> starts;
    size_t at = 0;
    for (auto& sl : plan.slices) {
        starts.push_back(at);
        at += sl.second;
    }
    std::vector<char> ended(plan.streams, 1);
    qh7::parallel_for(plan.streams, unsigned(plan.streams), [&](size_t j) {
        std::string own;
        std::string_view data = sample;
        if (plan.streams > 1) {
            for (size_t i = j; i < plan.slices.size(); i += plan.streams)
                own.append(sample.substr(starts[i], plan.slices[i].second));
            data = own;
        }
        ended[j] = qh7::xz::Compressor().count_into(data, preset, s.made, s.made_stop) ? 1 : 0;
    });
    s.whole = std::all_of(ended.begin(), ended.end(), [](char c) { return c != 0; });
    const size_t made = s.made.load();
    qh7::u128 est = plan.bytes ? (qh7::u128(made) * size + plan.bytes - 1) / plan.bytes : made;
    if (plan.whole) est = made;
    s.total.store(size_t(std::min<qh7::u128>(est, SIZE_MAX)));
}

// The sample of `data` (the source bytes themselves), counted into `s`.
inline void raw_blocks_count(std::string_view data, uint32_t preset, size_t min_sample, RawBlocksState& s) {
    RawSamplePlan plan = raw_sample_plan(data.size(), min_sample);
    std::string sample;
    if (!plan.whole)
        for (auto& sl : plan.slices) sample.append(data.substr(size_t(sl.first), sl.second));
    raw_sample_count(plan.whole ? data : std::string_view(sample), data.size(), plan, preset, s);
}

struct RawBlocksJob {
    std::shared_ptr<RawBlocksState> st;
    RawBlocksJob() = default;
    RawBlocksJob(const RawBlocksJob&) = delete;
    RawBlocksJob& operator=(const RawBlocksJob&) = delete;
    ~RawBlocksJob() { drop(); }  // a count nobody waits for ends at its next step
    // Reads only the sample's slices of the file at `path` and counts them.
    void start(const std::string& path, uint32_t preset, size_t min) {
        min_sample = min;
        st = std::make_shared<RawBlocksState>();
        try {
            std::thread([s = st, path, preset, min_sample = min] {
                bool ok = false;
                std::string file;
                try {
                    struct stat sb{};
                    if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) throw std::runtime_error("no file");
                    s->plan = raw_sample_plan(uint64_t(sb.st_size), min_sample);
                    for (auto& sl : s->plan.slices) {
                        std::string part = qh7::io::read_range(path, sl.first, sl.second);
                        if (part.size() != sl.second) throw std::runtime_error("file changed");
                        file += part;
                    }
                    raw_sample_count(file, uint64_t(sb.st_size), s->plan, preset, *s);
                    ok = true;
                } catch (...) {
                }
                std::lock_guard<std::mutex> g(s->mu);
                s->file.swap(file);
                s->ok = ok;
                s->done = true;
                s->cv.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            st->done = true;  // no thread: the caller counts
        }
    }
    void stop_at(size_t n) {
        if (st) st->set_stop(n);
    }
    // Waits for the count (the GIL released); true when it counted the sample of exactly `source`.
    bool wait_for(std::string_view source) {
        if (!st) return false;
        nb::gil_scoped_release g;
        std::unique_lock<std::mutex> lk(st->mu);
        st->cv.wait(lk, [&] { return st->done; });
        if (!st->ok || st->plan.slices != raw_sample_plan(source.size(), min_sample).slices) return false;
        std::string_view got = st->file;
        for (auto& sl : st->plan.slices) {
            if (source.substr(size_t(sl.first), sl.second) != got.substr(0, sl.second)) return false;
            got.remove_prefix(sl.second);
        }
        return true;
    }
    void drop() {
        if (st) st->set_stop(0);
        st.reset();
    }
    size_t min_sample = 0;
};

// Work that one step of `qh7 compress auto` leaves for the next (see auto_carryover.hpp).
inline RawJob g_prefetch;
struct PackHint {
    nb::object backend, preset;
};
inline PackHint* g_hint = nullptr;  // heap-held: never released after the interpreter ends
inline double g_work_start = 0;     // when the command line began the compress under way (0: none)
// What a selection's RAW count of its slice tells of the RAW container of the whole input: its
// length scaled to the input's (the input's path and size, to be sure it is the same input).
struct RawHint {
    std::string path;
    uint64_t size = 0;
    size_t estimate = 0;
    bool raw_won = false;  // the slice's queryable trial was given up past RAW's container
};
inline RawHint g_raw_hint;
inline bool g_no_bound = false;  // a compress makes its structured candidate whole, unbounded

// A packing that runs on a thread of its own over its own copy of the streams (nothing of
// Python is touched there), so that nobody has to wait for it who does not want its result.
struct PackState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false;
    std::string packed;
    // Set to 0 once nobody wants the result: the packing stops at its next step.
    std::atomic<size_t> wanted{SIZE_MAX};
    void cancel() { wanted.store(0, std::memory_order_relaxed); }
};

inline std::shared_ptr<PackState> start_pack(const std::vector<pl::PackItem>& items, const pl::Preset& p, unsigned workers) {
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
    std::thread([st, own, p, workers] {
        std::string out;
        bool ok = false;
        try {
            out = pl::pack(own->items, p, workers, nullptr, &st->wanted);
            ok = true;
        } catch (...) {
        }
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
    nb::object domain, delim;  // as the trial was given them
    std::string path;          // the input's path
    nb::object codec_type;
    nb::object streams, stats, data, stored;
    nb::object hint_backend, hint_preset;
    std::shared_ptr<PackState> pack_ahead;  // packed with the hint on a thread of its own
    // Nonzero: the encode of `data` was given up, its container past this many bytes (no
    // streams are kept; a RAW container within it is the shorter one).
    size_t over_at = 0;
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

}  // namespace qh7bind
