/*
 * Encodes and decodes raw LZMA2 data with liblzma through a Filter, which turns a preset into a
 * one-entry filter chain ended by LZMA_VLI_UNKNOWN. compress feeds all input with LZMA_FINISH and
 * doubles its output buffer whenever it fills. decompress calls one_stream again and again, each
 * time on the input the previous stream left over, and appends every stream to one string.
 * one_stream grows that string in chunks and reports Done, Cut or Bad, so the caller decides which
 * error to raise.
 */
#include "lzma_raw.hpp"
#include <lzma.h>
#include "lzma_error.hpp"
#include <new>
#include "errors.hpp"

namespace qh7::lzma_raw {
namespace {

using lzma_detail::raise_lzma;
using lzma_detail::Stream;

// f[0] points at this object's own opt, so a copy would still point at the original's options; a
// Filter is built in place and passed by reference.
struct Filter {
    lzma_options_lzma opt{};
    lzma_filter f[2];
    // A non-zero return from lzma_lzma_preset means liblzma refused the preset. With extreme,
    // preset 6 is passed as 6 | LZMA_PRESET_EXTREME.
    Filter(uint32_t preset, bool extreme) {
        if (lzma_lzma_preset(&opt, preset | (extreme ? LZMA_PRESET_EXTREME : 0)))
            throw LzmaError("Invalid compression preset: " + std::to_string(preset));
        f[0] = {LZMA_FILTER_LZMA2, &opt};
        f[1] = {LZMA_VLI_UNKNOWN, nullptr};
    }
};

[[noreturn]] void over(std::string_view who) {
    throw ValueError(std::string(who) + ": decoded size exceeds ceiling");
}

// Done means the end-of-stream marker was read, Cut means the input ran out before it, and Bad
// means liblzma returned another error, which is left in `err`.
enum class End { Done, Cut, Bad };

// Decodes one raw stream from `data` onto `out`; `used` is the input it consumed.
End one_stream(const Filter& flt, std::string_view data, uint64_t cap, std::string& out, size_t& used,
               lzma_ret& err, std::string_view who) {
    Stream st;
    lzma_ret r = lzma_raw_decoder(&st.s, flt.f);
    if (r != LZMA_OK) raise_lzma(r);
    st.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    st.s.avail_in = data.size();
    // The first chunk is 64 KiB for inputs under 32 KiB, four times the input for inputs under 16
    // MiB, and 64 MiB otherwise. For a 1 MiB input it starts at 4 MiB and then doubles each round
    // until it reaches 64 MiB.
    size_t chunk = data.size() < (1u << 15) ? (1u << 16) : (data.size() < (16u << 20) ? data.size() * 4 : (64u << 20));
    while (true) {
        // Once out holds cap bytes, a one-byte probe finds out whether the stream has more to
        // give. A filled probe throws through over(); otherwise r carries the stream end or error
        // as usual.
        if (out.size() >= cap) {
            // At the ceiling: any further byte is one too many.
            uint8_t probe;
            st.s.next_out = &probe;
            st.s.avail_out = 1;
            r = lzma_code(&st.s, LZMA_RUN);
            if (st.s.avail_out == 0) over(who);
        } else {
            size_t room = chunk;
            // The room is clipped so that out never passes cap. With cap 100, 90 bytes held and a
            // 65536-byte chunk, only 10 bytes are offered.
            if (room > cap - out.size()) room = size_t(cap - out.size());
            size_t old = out.size();
            out.resize(old + room);
            st.s.next_out = reinterpret_cast<uint8_t*>(&out[old]);
            st.s.avail_out = room;
            r = lzma_code(&st.s, LZMA_RUN);
            // Only the bytes liblzma actually wrote are kept.
            out.resize(out.size() - st.s.avail_out);
            if (chunk < (64u << 20)) chunk *= 2;
        }
        // `used` is refreshed every round, so on Done the caller knows where the next stream
        // begins.
        used = data.size() - st.s.avail_in;
        if (r == LZMA_STREAM_END) return End::Done;
        if (r == LZMA_BUF_ERROR) return End::Cut;
        if (r != LZMA_OK) {
            err = r;
            return End::Bad;
        }
        // All input is gone, yet output space is left, so the decoder is waiting for input that
        // will never come. A full output buffer instead loops again, since more output may be
        // pending.
        if (st.s.avail_in == 0 && st.s.avail_out != 0) return End::Cut;
    }
}

}  // namespace

std::string compress(std::string_view data, uint32_t preset, bool extreme) {
    Filter flt(preset, extreme);
    Stream st;
    st.for_encoding(data.size());
    lzma_ret r = lzma_raw_encoder(&st.s, flt.f);
    if (r != LZMA_OK) raise_lzma(r);
    std::string out;
    // The starting guess is the input plus a sixteenth plus 256 bytes, e.g. 1856 bytes for 1600
    // bytes of input.
    out.resize(data.size() + data.size() / 16 + 256);
    st.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    st.s.avail_in = data.size();
    st.s.next_out = reinterpret_cast<uint8_t*>(out.data());
    st.s.avail_out = out.size();
    while (true) {
        r = lzma_code(&st.s, LZMA_FINISH);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) raise_lzma(r);
        // When the buffer is full it doubles, and next_out moves to the start of the new half, so
        // bytes already written stay in place.
        if (st.s.avail_out == 0) {
            size_t used = out.size();
            out.resize(used * 2);
            st.s.next_out = reinterpret_cast<uint8_t*>(&out[used]);
            st.s.avail_out = out.size() - used;
        }
    }
    // The unused tail of the buffer is cut off.
    out.resize(out.size() - st.s.avail_out);
    return out;
}

std::string decompress(std::string_view data, uint64_t cap, uint32_t preset, bool extreme, std::string_view who) {
    Filter flt(preset, extreme);
    std::string out;
    bool any = false;
    while (true) {
        size_t before = out.size(), used = 0;
        lzma_ret err = LZMA_OK;
        End e = one_stream(flt, data, cap, out, used, err, who);
        if (e == End::Bad) {
            // The failed stream's partial output is dropped, whether that output is then returned
            // or the error is raised.
            out.resize(before);
            if (any) break;  // bytes after a complete stream that are not one are ignored
            raise_lzma(err);
        }
        // A truncated stream throws even after earlier complete streams, unlike a Bad one.
        if (e == End::Cut)
            throw LzmaError("Compressed data ended before the end-of-stream marker was reached");
        any = true;
        // The next stream starts where this one's input ended. Because out is shared across
        // streams, cap bounds the total of all of them.
        data = data.substr(used);
        if (data.empty()) break;
    }
    return out;
}

}  // namespace qh7::lzma_raw
