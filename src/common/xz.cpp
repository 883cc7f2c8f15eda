#include "xz.hpp"
#include <algorithm>
#include <condition_variable>
#include <lzma.h>
#include <mutex>
#include "lzma_error.hpp"
#include <cstring>
#include <memory>
#include <new>
#include "errors.hpp"
#include "stop.hpp"
#include "cancel.hpp"

namespace qh7::xz {
namespace {

using lzma_detail::raise_lzma;
using lzma_detail::Stream;

// The most an encoder takes (or a decoder gives) in one step: the steps in between see a stop
// that was asked for (common/stop.hpp) within moments, also at xz -9 on a slow machine.
constexpr size_t STOP_STEP = size_t(64) << 10, STOP_DECODE_STEP = size_t(8) << 20;

enum class Outcome { End, Incomplete, Error, OverLimit };
enum class Mode { Auto, XzOnly };

// Room for the next piece of output: twice the input at first (1 KiB to 64 KiB), then as much
// as is already decoded (so the buffer at most doubles what the data has really produced),
// never beyond 64 MiB a step and never beyond what the limit leaves.
size_t next_room(uint64_t produced, uint64_t limit, size_t in_size) {
    uint64_t first = in_size < 512 ? 1024 : in_size < (32u << 10) ? uint64_t(in_size) * 2 : (64u << 10);
    uint64_t room = produced < first ? first : produced;
    if (room > (64u << 20)) room = 64u << 20;
    if (room > limit - produced) room = limit - produced;
    return size_t(room);
}

// The decoded size that the index of `data` records when `data` is one whole .xz stream (its
// footer and index read back), else 0. A hint for the room to make, never trusted further.
uint64_t recorded_size(std::string_view data) {
    if (data.size() < 2 * LZMA_STREAM_HEADER_SIZE) return 0;
    const auto* end = reinterpret_cast<const uint8_t*>(data.data()) + data.size();
    lzma_stream_flags f;
    if (lzma_stream_footer_decode(&f, end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return 0;
    if (f.backward_size > data.size() - 2 * LZMA_STREAM_HEADER_SIZE) return 0;
    lzma_index* idx = nullptr;
    uint64_t memlimit = uint64_t(1) << 20;
    size_t pos = 0;
    const uint8_t* at = end - LZMA_STREAM_HEADER_SIZE - f.backward_size;
    if (lzma_index_buffer_decode(&idx, &memlimit, nullptr, at, &pos, size_t(f.backward_size)) != LZMA_OK) return 0;
    uint64_t n = lzma_index_uncompressed_size(idx);
    lzma_index_end(idx, nullptr);
    return n;
}

// Runs one decoder over `data` up to the end of its first stream; returns how it ended
// and how many input bytes it used.
Outcome run_decoder(std::string_view data, uint64_t limit, std::string& out, size_t& used, lzma_ret& err,
                    Mode mode) {
    Stream st;
    lzma_ret r = mode == Mode::Auto ? lzma_auto_decoder(&st.s, UINT64_MAX, LZMA_TELL_ANY_CHECK | LZMA_TELL_NO_CHECK)
                                    : lzma_stream_decoder(&st.s, UINT64_MAX, LZMA_TELL_ANY_CHECK | LZMA_TELL_NO_CHECK);
    if (r != LZMA_OK) {
        err = r;
        return Outcome::Error;
    }
    st.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    st.s.avail_in = data.size();
    size_t start = out.size();
    // Where the stream's index tells its decoded size (and that size is one the data present
    // can plausibly hold, and within the limit), the room for all of it is made at once, so the
    // output is not copied as it grows.
    uint64_t hint = recorded_size(data);
    const uint64_t plausible = std::max<uint64_t>(uint64_t(data.size()) * 64, uint64_t(1) << 20);
    if (hint > plausible || hint > limit) hint = 0;
    if (hint) out.reserve(start + size_t(hint) + 4096);
    while (true) {
        uint64_t produced = out.size() - start;
        if (produced >= limit) {
            // Probe: does the stream want to produce more?
            uint8_t probe;
            st.s.next_out = &probe;
            st.s.avail_out = 1;
            r = lzma_code(&st.s, LZMA_RUN);
            while (r == LZMA_GET_CHECK || r == LZMA_NO_CHECK) r = lzma_code(&st.s, LZMA_RUN);
            if (st.s.avail_out == 0) return Outcome::OverLimit;
            used = data.size() - st.s.avail_in;
            if (r == LZMA_STREAM_END) return Outcome::End;
            if (r != LZMA_OK && r != LZMA_BUF_ERROR) { err = r; return Outcome::Error; }
            if (st.s.avail_in == 0 || r == LZMA_BUF_ERROR) return Outcome::Incomplete;
            continue;
        }
        qh7::stop::check();
        size_t room = next_room(produced, limit, data.size());
        if (hint && out.capacity() > out.size()) room = std::min(room, out.capacity() - out.size());
        room = std::min(room, STOP_DECODE_STEP);
        size_t old = out.size();
        out.resize(old + room);
        st.s.next_out = reinterpret_cast<uint8_t*>(&out[old]);
        st.s.avail_out = room;
        r = lzma_code(&st.s, LZMA_RUN);
        out.resize(out.size() - st.s.avail_out);
        if (r == LZMA_GET_CHECK || r == LZMA_NO_CHECK) continue;
        if (r == LZMA_STREAM_END) {
            used = data.size() - st.s.avail_in;
            return Outcome::End;
        }
        if (r == LZMA_BUF_ERROR) {
            // No progress possible: input exhausted before the end of the stream.
            used = data.size();
            return Outcome::Incomplete;
        }
        if (r != LZMA_OK) { err = r; return Outcome::Error; }
        if (st.s.avail_in == 0 && st.s.avail_out != 0) {
            used = data.size();
            return Outcome::Incomplete;
        }
    }
}

std::string lzma_message(lzma_ret r) {
    try {
        raise_lzma(r);
    } catch (const LzmaError& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return "Memory usage limit exceeded";
    }
}

// Hands the encoder its next piece of input (at most `piece` bytes) once it has taken the last one.
void feed_piece(lzma_stream& st, const uint8_t*& next, size_t& left, size_t piece) {
    if (st.avail_in == 0 && left > 0) {
        size_t n = std::min(piece, left);
        st.next_in = next;
        st.avail_in = n;
        next += n;
        left -= n;
    }
}

// The LZMA2 options of `preset` for an input of `input_size` bytes (false: a refused preset).
bool options_for(uint32_t preset, size_t input_size, lzma_options_lzma& opt) {
    if (lzma_lzma_preset(&opt, preset)) return false;
    opt.dict_size = fitted_dictionary(opt.dict_size, input_size);
    return true;
}

// Starts `st` as an .xz encoder (CRC64 check) of `input_size` bytes at `preset`.
void start_encoder(lzma_stream& st, uint32_t preset, size_t input_size) {
    lzma_options_lzma opt;
    if (!options_for(preset, input_size, opt)) raise_lzma(LZMA_OPTIONS_ERROR);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret r = lzma_stream_encoder(&st, filters, LZMA_CHECK_CRC64);
    if (r != LZMA_OK) raise_lzma(r);
}

// The bound on what this extension's encoders hold at once (see set_encoder_budget).
struct EncoderGate {
    std::atomic<uint64_t> budget{0};
    std::mutex mu;
    std::condition_variable cv;
    uint64_t held = 0;
    unsigned running = 0;
};

EncoderGate& gate() {
    static EncoderGate* g = new EncoderGate();  // never destroyed: encoders may run at exit
    return *g;
}

// One encoder's share of the bound for one stream: taken before the encoder starts, given back
// (with the encoder's tables) when its stream is made or given up.
class Share {
public:
    Share(Stream& st, uint32_t preset, size_t input_size) : st_(st) {
        EncoderGate& g = gate();
        if (g.budget.load(std::memory_order_relaxed) == 0) return;
        bytes_ = encoder_memory(preset, input_size);
        std::unique_lock<std::mutex> lk(g.mu);
        g.cv.wait(lk, [&] {
            uint64_t b = g.budget.load(std::memory_order_relaxed);
            return g.running == 0 || b == 0 || g.held + bytes_ <= b;
        });
        g.held += bytes_;
        ++g.running;
        taken_ = true;
    }
    ~Share() {
        if (!taken_) return;
        lzma_end(&st_.s);  // the tables go with the share
        st_.s = LZMA_STREAM_INIT;
        EncoderGate& g = gate();
        {
            std::lock_guard<std::mutex> lk(g.mu);
            g.held -= bytes_;
            --g.running;
        }
        g.cv.notify_all();
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

private:
    Stream& st_;
    uint64_t bytes_ = 0;
    bool taken_ = false;
};

}  // namespace

void set_encoder_budget(uint64_t bytes) {
    EncoderGate& g = gate();
    {
        std::lock_guard<std::mutex> lk(g.mu);
        g.budget.store(bytes, std::memory_order_relaxed);
    }
    g.cv.notify_all();
}

uint64_t encoder_budget() { return gate().budget.load(std::memory_order_relaxed); }

uint32_t fitted_dictionary(uint32_t dict_size, size_t input_size) {
    uint32_t d = uint32_t(4) << 10;
    while (d < dict_size && d < input_size) d <<= 1;
    return std::min(d, dict_size);
}

bool same_stream(uint32_t preset_a, uint32_t preset_b, size_t input_size) {
    lzma_options_lzma a, b;
    if (!options_for(preset_a, input_size, a) || !options_for(preset_b, input_size, b)) return false;
    return a.dict_size == b.dict_size && a.lc == b.lc && a.lp == b.lp && a.pb == b.pb && a.mode == b.mode &&
           a.nice_len == b.nice_len && a.mf == b.mf && a.depth == b.depth;
}

uint64_t encoder_memory(uint32_t preset, size_t input_size) {
    lzma_options_lzma opt;
    if (!options_for(preset, input_size, opt)) return lzma_easy_encoder_memusage(preset);
    // the hash table as liblzma sizes it for a dictionary (four-byte hashes and their two- and
    // three-byte heads), zero-filled whole for any but the smallest inputs
    uint64_t hs = 0xFFFF;
    if (opt.dict_size > 1) {
        uint32_t d = opt.dict_size - 1;
        d |= d >> 1;
        d |= d >> 2;
        d |= d >> 4;
        d |= d >> 8;
        d |= d >> 16;
        d >>= 1;
        d |= 0xFFFF;
        if (d > (uint32_t(1) << 24)) d >>= 1;
        hs = d;
    }
    const uint64_t table = (hs + 1 + 1024 + 65536) * 4;
    // the window holds the input (up to the dictionary) and a binary-tree finder two entries a
    // byte of it; the hash-chain presets one
    const uint64_t window = std::min<uint64_t>(input_size, opt.dict_size);
    const uint64_t per_byte = opt.mf == LZMA_MF_BT4 || opt.mf == LZMA_MF_BT3 || opt.mf == LZMA_MF_BT2 ? 9 : 5;
    return table + per_byte * window + (uint64_t(1) << 20);
}

struct Compressor::Impl {
    Stream st;
};

Compressor::Compressor() : impl_(std::make_unique<Impl>()) {}
Compressor::~Compressor() = default;

std::string Compressor::compress(std::string_view data, uint32_t preset, const std::atomic<bool>* cancel) {
    qh7::check_cancel(cancel);
    impl_->st.for_encoding(data.size());
    Share share(impl_->st, preset, data.size());
    lzma_stream& st = impl_->st.s;
    start_encoder(st, preset, data.size());
    lzma_ret r;
    // The bound is held uninitialised, so only the pages the output reaches are ever touched.
    size_t cap = lzma_stream_buffer_bound(data.size());
    std::unique_ptr<uint8_t[]> buf(new uint8_t[cap]);
    // The input goes in a piece at a time, so that a stop is seen between pieces (the stream is
    // the same however its input is handed over: nothing is flushed before the end).
    const uint8_t* next = reinterpret_cast<const uint8_t*>(data.data());
    size_t left = data.size();
    st.next_in = next;
    st.avail_in = 0;
    st.next_out = buf.get();
    st.avail_out = cap;
    while (true) {
        feed_piece(st, next, left, STOP_STEP);
        r = lzma_code(&st, left == 0 ? LZMA_FINISH : LZMA_RUN);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) raise_lzma(r);
        qh7::stop::check();
        qh7::check_cancel(cancel);
        if (st.avail_out == 0) {
            size_t used = cap;
            cap = cap * 2 + 64;
            std::unique_ptr<uint8_t[]> more(new uint8_t[cap]);
            std::memcpy(more.get(), buf.get(), used);
            buf = std::move(more);
            st.next_out = buf.get() + used;
            st.avail_out = cap - used;
        }
    }
    return std::string(reinterpret_cast<const char*>(buf.get()), cap - st.avail_out);
}

size_t Compressor::size_upto(std::string_view data, uint32_t preset, const std::atomic<size_t>& stop) {
    impl_->st.for_encoding(data.size());
    Share share(impl_->st, preset, data.size());
    lzma_stream& st = impl_->st.s;
    start_encoder(st, preset, data.size());
    lzma_ret r;
    uint8_t buf[1 << 16];
    const uint8_t* next = reinterpret_cast<const uint8_t*>(data.data());
    size_t left = data.size();
    st.avail_in = 0;
    size_t total = 0;
    while (true) {
        feed_piece(st, next, left, STOP_STEP);
        st.next_out = buf;
        st.avail_out = sizeof buf;
        r = lzma_code(&st, left == 0 ? LZMA_FINISH : LZMA_RUN);
        total += sizeof buf - st.avail_out;
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) raise_lzma(r);
        if (total >= stop.load(std::memory_order_relaxed)) break;
        qh7::stop::check();
    }
    return total;
}

bool Compressor::count_into(std::string_view data, uint32_t preset, std::atomic<size_t>& total,
                            const std::atomic<size_t>& stop) {
    impl_->st.for_encoding(data.size());
    Share share(impl_->st, preset, data.size());
    lzma_stream& st = impl_->st.s;
    start_encoder(st, preset, data.size());
    lzma_ret r;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(1) << 16]);
    const uint8_t* next = reinterpret_cast<const uint8_t*>(data.data());
    size_t left = data.size();
    constexpr size_t PIECE = STOP_STEP;
    st.avail_in = 0;
    while (true) {
        feed_piece(st, next, left, PIECE);
        st.next_out = buf.get();
        st.avail_out = size_t(1) << 16;
        r = lzma_code(&st, left == 0 ? LZMA_FINISH : LZMA_RUN);
        size_t made = (size_t(1) << 16) - st.avail_out;
        size_t now = total.fetch_add(made, std::memory_order_relaxed) + made;
        if (r == LZMA_STREAM_END) return true;
        if (r != LZMA_OK) raise_lzma(r);
        if (now >= stop.load(std::memory_order_relaxed)) return false;
        qh7::stop::check();
    }
}

bool Compressor::compress_upto(std::string_view data, uint32_t preset, const std::atomic<size_t>& stop,
                               std::string& out, std::vector<size_t>* trace, std::atomic<size_t>* made) {
    out.clear();
    impl_->st.for_encoding(data.size());
    Share share(impl_->st, preset, data.size());
    lzma_stream& st = impl_->st.s;
    start_encoder(st, preset, data.size());
    lzma_ret r;
    // The output grows with what the encoder really gives, a step at a time, so that a
    // stream given up early never holds more than it made. A step asks for no more than the
    // bytes left below the stop, so the encoder is given up as soon as its output reaches it;
    // and it gives at most STOP_STEP of input, so a stop lowered meanwhile (or a stop of the
    // whole run) is seen that soon also where the output grows slowly. (The stream does not
    // depend on how its input is handed over: nothing is flushed before the end.)
    const uint8_t* next = reinterpret_cast<const uint8_t*>(data.data());
    size_t left = data.size();
    constexpr size_t PIECE = STOP_STEP;
    st.next_in = next;
    st.avail_in = 0;
    size_t step = 64u << 10;
    while (true) {
        feed_piece(st, next, left, PIECE);
        size_t old = out.size(), limit = stop.load(std::memory_order_relaxed), want = step;
        if (limit > old) want = std::min(want, limit - old);
        out.resize(old + want);
        st.next_out = reinterpret_cast<uint8_t*>(&out[old]);
        st.avail_out = want;
        r = lzma_code(&st, left == 0 ? LZMA_FINISH : LZMA_RUN);
        out.resize(out.size() - st.avail_out);
        if (trace) {
            trace->push_back(data.size() - left - st.avail_in);
            trace->push_back(out.size());
        }
        if (made) made->store(out.size(), std::memory_order_relaxed);
        if (r == LZMA_STREAM_END) return true;
        if (r != LZMA_OK) raise_lzma(r);
        // The index and footer still follow, so a stream given up here is longer than `out`.
        if (out.size() >= stop.load(std::memory_order_relaxed)) return false;
        qh7::stop::check();
        if (step < (1u << 20) && out.size() >= 4 * step) step *= 2;
    }
}

std::string compress(std::string_view data, uint32_t preset) { return Compressor().compress(data, preset); }

std::string decompress(std::string_view data, uint64_t limit, bool* over_limit) {
    std::string out;
    bool any = false;
    if (over_limit) *over_limit = false;
    while (true) {
        size_t used = 0;
        lzma_ret err = LZMA_OK;
        size_t before = out.size();
        Outcome o = run_decoder(data, limit - out.size(), out, used, err, Mode::Auto);
        if (o == Outcome::Error) {
            out.resize(before);
            if (err == LZMA_MEM_ERROR) raise_lzma(err);
            if (any) break;  // trailing data that is not a stream is ignored
            raise_lzma(err);
        }
        if (o == Outcome::OverLimit) {
            if (over_limit) { *over_limit = true; return out; }
            throw LzmaError("Memory usage limit exceeded");
        }
        if (o == Outcome::Incomplete)
            throw LzmaError("Compressed data ended before the end-of-stream marker was reached");
        any = true;
        data = data.substr(used);
        if (data.empty()) break;
    }
    return out;
}

bool decompress_exact(std::string_view data, uint64_t limit, std::string& out, bool* over_limit) {
    if (over_limit) *over_limit = false;
    size_t used = 0;
    lzma_ret err = LZMA_OK;
    Outcome o = run_decoder(data, limit, out, used, err, Mode::XzOnly);
    if (o == Outcome::Error && err == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (o == Outcome::OverLimit) {
        if (over_limit) *over_limit = true;
        return false;
    }
    return o == Outcome::End && used == data.size();
}

}  // namespace qh7::xz

namespace qh7::xz {

// A result that says why decoding failed.
static FirstResult failed(Status s, std::string m) { return FirstResult{s, 0, std::move(m)}; }

FirstResult decode_first_to(std::string_view data, uint64_t ceiling,
                            const std::function<void(std::string_view)>& sink) {
    FirstResult res{Status::Ok, 0, {}};
    Stream st;
    lzma_ret r = lzma_auto_decoder(&st.s, UINT64_MAX, LZMA_TELL_ANY_CHECK | LZMA_TELL_NO_CHECK);
    if (r != LZMA_OK) return failed(r == LZMA_MEM_ERROR ? Status::NoMemory : Status::Damaged, lzma_message(r));
    std::unique_ptr<uint8_t[]> buf;
    constexpr size_t piece = size_t(1) << 20;
    try {
        buf.reset(new uint8_t[piece]);
    } catch (const std::bad_alloc&) {
        return failed(Status::NoMemory, "out of memory");
    }
    st.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    st.s.avail_in = data.size();
    uint64_t produced = 0;
    while (true) {
        qh7::stop::check();
        st.s.next_out = buf.get();
        st.s.avail_out = piece;
        r = lzma_code(&st.s, LZMA_RUN);
        size_t got = piece - st.s.avail_out;
        if (got > ceiling - produced) return failed(Status::OverCeiling, {});
        produced += got;
        if (got) sink(std::string_view(reinterpret_cast<const char*>(buf.get()), got));
        if (r == LZMA_GET_CHECK || r == LZMA_NO_CHECK) continue;
        if (r == LZMA_STREAM_END) {
            res.used = data.size() - st.s.avail_in;
            return res;
        }
        if (r == LZMA_BUF_ERROR || (r == LZMA_OK && st.s.avail_in == 0 && st.s.avail_out != 0))
            return failed(Status::Cut, "Compressed data ended before the end-of-stream marker was reached");
        if (r != LZMA_OK) return failed(r == LZMA_MEM_ERROR ? Status::NoMemory : Status::Damaged, lzma_message(r));
    }
}

FirstResult decode_first(std::string_view data, uint64_t ceiling, std::string& out) {
    FirstResult res{Status::Ok, 0, {}};
    size_t used = 0;
    lzma_ret err = LZMA_OK;
    Outcome o;
    try {
        o = run_decoder(data, ceiling, out, used, err, Mode::Auto);
    } catch (const std::bad_alloc&) {
        res.status = Status::NoMemory;
        res.message = "out of memory";
        return res;
    }
    switch (o) {
        case Outcome::End: res.used = used; break;
        case Outcome::Incomplete:
            res.status = Status::Cut;
            res.message = "Compressed data ended before the end-of-stream marker was reached";
            break;
        case Outcome::OverLimit: res.status = Status::OverCeiling; break;
        case Outcome::Error:
            res.status = err == LZMA_MEM_ERROR ? Status::NoMemory : Status::Damaged;
            res.message = lzma_message(err);
            break;
    }
    return res;
}

}  // namespace qh7::xz
