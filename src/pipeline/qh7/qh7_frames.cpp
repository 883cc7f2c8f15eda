// The framed file's restore: see qh7_frames.hpp.
#include "qh7_frames.hpp"
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include "common/errors.hpp"
#include "common/pool.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "format/codec_table.hpp"
#include "format/format_raise.hpp"
#include "format/qh7_format.hpp"

namespace qh7::pl {

std::vector<std::string_view> frame_table(std::string_view v, size_t pos, std::exception_ptr& end) {
    namespace fmt = qh7::format;
    std::vector<std::string_view> frames;
    try {
        fmt::BufferSource src(v, pos);
        while (src.pos < v.size()) {
            std::string_view f;
            fmt::Fault fault = fmt::read_frame(src, f);
            if (fault == fmt::Fault::NONE) frames.push_back(f);
            fmt::check(fault, fmt::Door::PIPELINE);
        }
    } catch (...) {
        end = std::current_exception();
    }
    return frames;
}

std::vector<std::string_view> bodies_by_name(const std::vector<PackedEntry>& entries,
                                             const std::vector<std::string>& bodies, const char* const* names,
                                             size_t count) {
    std::vector<std::string_view> views(count);
    for (size_t k = 0; k < entries.size(); ++k)
        for (size_t j = 0; j < count; ++j)
            if (entries[k].name == names[j]) views[j] = bodies[k];
    return views;
}

bool frames_decode_apart(std::string_view domain) {
    const qh7::codecs::Codec* c = qh7::codecs::by_name(domain);
    return c && c->decodes_apart;
}

void decode_frames_inline(std::string_view v, size_t pos, const std::function<Held(std::string_view, uint8_t)>& raw,
                          const std::function<Held(std::string_view)>& set, qh7::io::TempFile& tf,
                          qh7::Sha256& sha) {
    std::exception_ptr end;
    for (std::string_view frame : frame_table(v, pos, end)) {
        Held chunk = uint8_t(frame[0]) == qh7::format::FRAME_RAW ? raw(frame.substr(2), uint8_t(frame[1])) : set(frame.substr(1));
        sha.update(chunk.bytes);
        tf.write(chunk.bytes);
    }
    if (end) std::rethrow_exception(end);
}

std::string frame_of(std::string_view packed, std::string_view raw, bool raw_whole, uint8_t backend, bool& is_raw) {
    std::string frame;
    is_raw = raw_whole && raw.size() + 1 < packed.size();
    if (is_raw) {
        qh7::put_varint(frame, raw.size() + 2);
        frame.push_back(char(qh7::format::FRAME_RAW));
        frame.push_back(char(backend));
        frame.append(raw);
    } else {
        qh7::put_varint(frame, packed.size() + 1);
        frame.push_back(char(qh7::format::FRAME_STREAMS));
        frame.append(packed);
    }
    return frame;
}

void pack_chunk(const std::vector<PackItem>& items, const Preset& pack_preset, std::string_view chunk,
                int64_t backend, const Preset& raw_preset, unsigned workers, bool beside, ChunkPack& out,
                std::atomic<bool>* raw_after) {
    qh7::Background raw;
    std::vector<size_t> trace;
    auto raw_body = [&] {
        if (backend == B_ZSTD || backend == B_STORED) out.raw = backend_compress(chunk, backend, raw_preset);
        else out.raw_whole = qh7::xz::Compressor().compress_upto(chunk, raw_preset.xz, out.raw_stop, out.raw, &trace);
    };
    if (beside) raw.start(raw_body);
    try {
        out.packed = pack(items, pack_preset, workers, nullptr);
        out.raw_stop.store(out.packed.empty() ? 0 : out.packed.size() - 1);
    } catch (...) {
        out.err = std::current_exception();
        out.raw_stop.store(0);  // the chunk fails anyway
    }
    if (beside) raw.join();
    else raw.run_here(raw_body);
    if (!out.err) out.err = raw.error();
    // Where the RAW body reached the length that stops it: the input read by then.
    const size_t stop_at = out.raw_stop.load(), n = chunk.size();
    if (!out.err && !trace.empty()) {
        size_t reached = n;
        for (size_t i = 0; i + 1 < trace.size(); i += 2)
            if (trace[i + 1] >= stop_at) {
                reached = trace[i];
                break;
            }
        raw_after->store(reached <= n / 2);
    }
}

namespace {

struct Slot {
    bool raw_frame = false;
    std::vector<PackedEntry> entries;
    std::exception_ptr headers_failure;
    std::vector<size_t> order;   // the bodies, largest first
    size_t taken = 0, left = 0;  // bodies handed out, bodies not yet decoded
    bool decode_taken = false, ready = false;
    std::string raw;
    std::vector<std::string> bodies;
    std::vector<std::exception_ptr> body_errs;
    Held chunk;                      // decoded by a worker's codec (when decoded)
    bool decoded = false;
    std::deque<std::string> pieces;  // a native decoder's output so far (pushed with mu held)
    std::exception_ptr err;
};

struct Task {
    size_t frame;
    int kind;  // 0 a raw frame, 1 a body, 2 a frame's decode
    size_t body;
};

// The pieces of a frame under way hashed in order on a thread of their own behind the writes
// (each let go once hashed), or in line when no thread can be had.
struct Hasher {
    qh7::Sha256& sha;
    std::mutex m{};
    std::condition_variable c{};
    std::deque<std::string*> queue{};
    bool end = false;
    std::thread t{};
    void push(std::string* p) {
        if (!t.joinable()) {
            sha.update(*p);
            std::string().swap(*p);
            return;
        }
        {
            std::lock_guard<std::mutex> lk(m);
            queue.push_back(p);
        }
        c.notify_one();
    }
    void run() {
        while (true) {
            std::string* p;
            {
                std::unique_lock<std::mutex> lk(m);
                c.wait(lk, [&] { return end || !queue.empty(); });
                if (queue.empty()) return;
                p = queue.front();
                queue.pop_front();
            }
            sha.update(*p);
            std::string().swap(*p);
        }
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lk(m);
            end = true;
        }
        c.notify_one();
        if (t.joinable()) t.join();
    }
    ~Hasher() { finish(); }
};

}  // namespace

void decode_frames(std::string_view v, size_t pos, FrameCodec& codec, uint64_t ceiling, unsigned pool,
                   qh7::io::TempFile& tf, qh7::Sha256& sha) {
    // A damaged length ends the table, its failure raised in its turn.
    std::exception_ptr table_end;
    const std::vector<std::string_view> frames = frame_table(v, pos, table_end);
    const size_t n = frames.size();
    pool = std::max(1u, pool);
    const bool apart = codec.apart();
    std::vector<Slot> slots(n);
    size_t tasks = 0;
    for (size_t i = 0; i < n; ++i) {
        Slot& s = slots[i];
        if (uint8_t(frames[i][0]) == qh7::format::FRAME_RAW) {
            s.raw_frame = true;
            ++tasks;
            continue;
        }
        s.entries = unpack_headers(frames[i].substr(1), 0, s.headers_failure);
        s.bodies.resize(s.entries.size());
        s.body_errs.resize(s.entries.size());
        s.left = s.entries.size();
        for (size_t k = 0; k < s.entries.size(); ++k) s.order.push_back(k);
        std::stable_sort(s.order.begin(), s.order.end(),
                         [&](size_t x, size_t y) { return s.entries[x].body.size() > s.entries[y].body.size(); });
        tasks += s.entries.size() + 1;
    }
    const unsigned threads = unsigned(std::min<size_t>(pool, tasks));
    // A codec that decodes in C++ has its frames decoded without the interpreter, their output
    // written piece by piece as it comes.
    const bool native = apart && threads > 0 && codec.make_workers(threads);
    std::mutex mu;
    std::condition_variable cv;
    size_t written = 0;
    bool stop = false;
    // The bodies of a frame are in: its failure (the first body's in stream order, else that of
    // its headers), or for a domain decoded apart the decode still to come.
    auto bodies_in = [&](Slot& s) {
        for (auto& e : s.body_errs)
            if (e && !s.err) s.err = e;
        if (!s.err && s.headers_failure && apart) s.err = s.headers_failure;
        if (!apart || s.err) s.ready = true;
    };
    for (Slot& s : slots)
        if (!s.raw_frame && s.entries.empty()) bodies_in(s);
    struct SinkCtx {
        Slot* s;
        std::mutex* mu;
        std::condition_variable* cv;
        bool short_of_memory = false;
    };
    auto decode_native = [&](Slot& s) {
        SinkCtx ctx{&s, &mu, &cv};
        auto sink = [](void* c, std::string&& piece) {
            auto* x = static_cast<SinkCtx*>(c);
            std::lock_guard<std::mutex> lk(*x->mu);
            try {
                x->s->pieces.push_back(std::move(piece));
            } catch (...) {
                x->short_of_memory = true;
            }
            x->cv->notify_all();
        };
        std::string error;
        const int rc = codec.decode_native(s.entries, s.bodies, pool, &ctx, sink, error);
        std::vector<std::string>().swap(s.bodies);
        if (rc == 1) s.err = std::make_exception_ptr(qh7::ValueError(error));
        else if (rc == 2 || ctx.short_of_memory) s.err = std::make_exception_ptr(std::bad_alloc());
        else if (rc != 0) s.err = std::make_exception_ptr(std::runtime_error(error));
    };
    auto decode_set = [&](Slot& s, unsigned w) {
        if (native) return decode_native(s);
        try {
            s.chunk = codec.decode(s.entries, s.bodies, w);
            s.decoded = true;
        } catch (...) {
            s.err = std::current_exception();
        }
    };
    // The next piece of work, the earliest frame's first (called with mu held): false when
    // there is none for now.
    size_t first_open = 0;  // frames before it have no work left
    auto next_task = [&](Task& t) {
        const size_t end = std::min(n, written + pool);
        for (size_t i = first_open; i < end; ++i) {
            Slot& s = slots[i];
            if (s.raw_frame) {
                if (!s.decode_taken) {
                    s.decode_taken = true;
                    t = Task{i, 0, 0};
                    return true;
                }
            } else if (s.taken < s.order.size()) {
                t = Task{i, 1, s.order[s.taken++]};
                return true;
            } else if (s.left == 0 && !s.ready && !s.decode_taken) {
                s.decode_taken = true;
                t = Task{i, 2, 0};
                return true;
            }
            if (i == first_open && (s.ready || s.decode_taken || (s.raw_frame && s.decode_taken))) ++first_open;
        }
        return false;
    };
    auto run = [&](const Task& t, unsigned w) {
        Slot& s = slots[t.frame];
        std::string_view f = frames[t.frame];
        if (t.kind == 0) {
            try {
                s.raw = backend_decompress(f.substr(2), uint8_t(f[1]), ceiling);
            } catch (...) {
                s.err = std::current_exception();
            }
        } else if (t.kind == 1) {
            try {
                s.bodies[t.body] = backend_decompress(s.entries[t.body].body, s.entries[t.body].backend, ceiling);
            } catch (...) {
                s.body_errs[t.body] = std::current_exception();
            }
        } else {
            decode_set(s, w);
        }
        std::lock_guard<std::mutex> lk(mu);
        if (t.kind == 1) {
            if (--s.left == 0) bodies_in(s);
        } else {
            s.ready = true;
        }
        cv.notify_all();
    };
    auto work = [&](unsigned w) {
        std::unique_lock<std::mutex> lk(mu);
        while (true) {
            Task t{};
            cv.wait(lk, [&] { return stop || first_open >= n || next_task(t); });
            if (stop || first_open >= n) return;
            lk.unlock();
            run(t, w);
            lk.lock();
        }
    };
    std::vector<std::thread> ts;
    // Stops the workers and waits for them however this function is left; the slots outlive them.
    qh7::StopJoin<> joiner{ts, mu, cv, stop};
    for (unsigned w = 0; w < threads; ++w) {
        try {
            ts.emplace_back(work, w);
        } catch (const std::system_error&) {
            break;  // fewer threads; none at all: the frames are decoded below, in line
        }
    }
    // Writes a piece and feeds it to the digest, a large one hashed on a thread of its own
    // while it is written.
    auto put = [&](std::string_view piece) {
        std::thread hasher;
        if (piece.size() >= (size_t(1) << 20)) {
            try {
                hasher = std::thread([&] { sha.update(piece); });
            } catch (const std::system_error&) {
            }
        }
        try {
            tf.write(piece);
        } catch (...) {
            if (hasher.joinable()) hasher.join();
            throw;
        }
        if (hasher.joinable()) hasher.join();
        else sha.update(piece);
    };
    for (size_t i = 0; i < n; ++i) {
        Slot& s = slots[i];
        if (native && !s.raw_frame && !ts.empty()) {
            // The pieces of a frame under way are written as they come.
            Hasher hasher{sha};
            try {
                hasher.t = std::thread([&] { hasher.run(); });
            } catch (const std::system_error&) {
                // hashed in line
            }
            size_t done = 0;
            while (true) {
                std::vector<std::string*> batch;
                {
                    std::unique_lock<std::mutex> lk(mu);
                    cv.wait(lk, [&] { return s.ready || s.pieces.size() > done; });
                    for (size_t k = done; k < s.pieces.size(); ++k) batch.push_back(&s.pieces[k]);
                }
                if (batch.empty()) break;  // ready, and all of it written
                for (std::string* p : batch) {
                    tf.write(*p);
                    hasher.push(p);
                }
                done += batch.size();
            }
            hasher.finish();
            if (s.err) std::rethrow_exception(s.err);
            std::lock_guard<std::mutex> lk(mu);
            s.pieces.clear();
            written = i + 1;
            cv.notify_all();
            continue;
        }
        if (ts.empty()) {
            // No thread to be had: each frame's work in its turn, here.
            Task t;
            while (true) {
                {
                    std::lock_guard<std::mutex> lk(mu);
                    if (s.ready || !next_task(t)) break;
                }
                run(t, 0);
            }
        } else {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [&] { return s.ready; });
        }
        if (s.err) std::rethrow_exception(s.err);
        Held chunk;
        std::string_view piece;
        if (s.raw_frame) {
            piece = s.raw;
        } else if (s.decoded) {
            chunk = std::move(s.chunk);
            s.chunk = Held{};
            piece = chunk.bytes;
        } else if (native) {
            // decoded in line into its pieces, written below
        } else {
            if (s.headers_failure) std::rethrow_exception(s.headers_failure);
            chunk = codec.decode(s.entries, s.bodies, FrameCodec::CALLER);
            std::vector<std::string>().swap(s.bodies);
            piece = chunk.bytes;
        }
        for (std::string& p : s.pieces) {
            put(p);
            std::string().swap(p);
        }
        put(piece);
        std::string().swap(s.raw);
        chunk = Held{};
        {
            std::lock_guard<std::mutex> lk(mu);
            written = i + 1;
        }
        cv.notify_all();
    }
    if (table_end) std::rethrow_exception(table_end);
}

}  // namespace qh7::pl
