// The RAW candidate of the pipeline's verified compress, without Python: the whole input's xz
// or zstd body made on a thread of its own beside the structured encoding (and given up once it
// can no longer be the shorter one), the measured or sampled length of one that is never written,
// and a packing run ahead on a copy of its streams.
#pragma once
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include "common/fileio.hpp"
#include "common/pool.hpp"
#include "common/xz.hpp"
#include "qh7.hpp"

namespace qh7::pl {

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

// Waits for the job (called without the GIL); true when it worked on exactly `source`.
template <class State>
inline bool raw_wait_for(const std::shared_ptr<State>& st, std::string_view source) {
    if (!st) return false;
    std::unique_lock<std::mutex> lk(st->mu);
    st->cv.wait(lk, [&] { return st->done; });
    return st->ok && st->file == source;
}

struct RawJob {
    std::shared_ptr<RawState> st;
    std::string path;
    int64_t backend = -1;
    Preset preset;

    void start(std::string p, int64_t b, Preset pr) {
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
                    if (b == B_ZSTD || b == B_STORED) body = backend_compress(in, b, pr);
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
    // Waits for the job (called without the GIL); true when it compressed exactly `source`.
    bool wait_for(std::string_view source) { return raw_wait_for(st, source); }
    void drop() { st.reset(); }

    // What the job tells of the length of its xz body over exactly `source` while its output
    // stays below `below`. Known: `length` is the whole body's; AtLeast: it is `below` or more;
    // Unknown: the job did not compress exactly `source` with xz, so it tells nothing; Pending:
    // not yet told (peek only).
    enum class Told { Known, AtLeast, Unknown, Pending };
    Told peek(std::string_view source, size_t below, size_t& length) {
        if (!st || backend == B_ZSTD || backend == B_STORED) return Told::Unknown;
        std::lock_guard<std::mutex> lk(st->mu);
        return peek_locked(source, below, length);
    }
    // The same, waiting (called without the GIL) until it is told.
    Told length_below(std::string_view source, size_t below, size_t& length) {
        if (!st || backend == B_ZSTD || backend == B_STORED) return Told::Unknown;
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
    // Waits for the count (called without the GIL); true when it counted the sample of exactly `source`.
    bool wait_for(std::string_view source) {
        if (!st) return false;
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


// What a selection's RAW count of its slice tells of the RAW container of the whole input: its
// length scaled to the input's (the input's path and size, to be sure it is the same input).
struct RawHint {
    std::string path;
    uint64_t size = 0;
    size_t estimate = 0;
    bool raw_won = false;  // the slice's queryable trial was given up past RAW's container
    // Nonzero: the slice's table trials were not run, their sample estimated far past RAW; this
    // is that estimate of the structured container of the whole input.
    size_t struct_estimate = 0;
};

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
    // Waits for the packing (called without the GIL); its bytes, or none where it failed.
    const std::string* wait() {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return done; });
        return ok ? &packed : nullptr;
    }
};

// A packing made already, in the shape of one run ahead.
inline std::shared_ptr<PackState> packed_already(std::string packed) {
    auto st = std::make_shared<PackState>();
    st->packed = std::move(packed);
    st->ok = st->done = true;
    return st;
}

inline std::shared_ptr<PackState> start_pack(const std::vector<PackItem>& items, const Preset& p, unsigned workers) {
    struct Owned {
        std::vector<std::string> data;
        std::vector<PackItem> items;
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
            out = pack(own->items, p, workers, nullptr, &st->wanted);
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

}  // namespace qh7::pl
