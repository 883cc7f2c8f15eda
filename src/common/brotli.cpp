/*
 * Wraps libbrotli for one-shot compression and size-capped decompression. compress feeds the whole
 * input with FINISH and doubles its output buffer whenever it fills, until the encoder reports it
 * is finished. decompress grows its output in chunks up to `cap`, then probes with a one-byte
 * scratch buffer: a stream of exactly `cap` bytes passes, while one more byte raises ValueError.
 * Both keep their library state in a unique_ptr, so the state is destroyed on every way out,
 * exceptions included.
 */
#include "brotli.hpp"
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <memory>
#include <new>

namespace qh7::brotli {

std::string compress(std::string_view data, int quality) {
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
    if (!enc) throw std::bad_alloc();
    if (!BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC) ||
        !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, uint32_t(quality)) ||
        !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, 22) ||
        !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGBLOCK, 0))
        throw BrotliError("Invalid brotli parameters");
    std::string out;
    // The starting size is the input plus one eighth plus 1024 bytes; for example, 8000 input
    // bytes give 9024.
    out.resize(data.size() + data.size() / 8 + 1024);
    size_t avail_in = data.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
    size_t done = 0;
    while (true) {
        // A full buffer is doubled before the call, so the encoder is never handed zero output
        // room.
        if (done == out.size()) out.resize(out.size() * 2);
        size_t avail_out = out.size() - done;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(&out[done]);
        size_t before = avail_out;
        if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                         &next_out, nullptr))
            throw BrotliError("BrotliEncoderCompressStream failed");
        // before - avail_out is the number of bytes this call wrote.
        done += before - avail_out;
        if (BrotliEncoderIsFinished(enc.get())) break;
    }
    out.resize(done);
    return out;
}

std::string decompress(std::string_view data, uint64_t cap, std::string_view who) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!dec) throw std::bad_alloc();
    std::string out;
    size_t avail_in = data.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
    // The first chunk is 64 KiB for inputs under 32 KiB, four times the input size under 16 MiB,
    // and 64 MiB otherwise. After each call it doubles while it is still below 64 MiB.
    size_t chunk = data.size() < (1u << 15) ? (1u << 16) : (data.size() < (16u << 20) ? data.size() * 4 : (64u << 20));
    while (true) {
        // Once `cap` bytes are out, any byte the decoder writes into the probe means the output
        // would pass the ceiling. A stream that ends exactly at `cap` returns normally.
        bool probing = out.size() >= cap;
        uint8_t probe;
        size_t room = probing ? 1 : std::min<uint64_t>(chunk, cap - out.size());
        size_t old = out.size();
        if (!probing) out.resize(old + room);
        size_t avail_out = room;
        uint8_t* next_out = probing ? &probe : reinterpret_cast<uint8_t*>(&out[old]);
        BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        size_t got = room - avail_out;
        if (probing && got) throw ValueError(std::string(who) + ": decoded size exceeds ceiling");
        if (!probing) out.resize(old + got);
        if (chunk < (64u << 20)) chunk *= 2;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Success with input still unread means bytes follow the stream, and these are
            // refused.
            if (avail_in) throw BrotliError("BrotliDecompress failed: trailing data after the stream");
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_ERROR)
            throw BrotliError(std::string("BrotliDecompress failed: ") +
                              BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get())));
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw BrotliError("BrotliDecompress failed: stream ended early");
        // NEEDS_MORE_OUTPUT: go round with more room.
    }
}

}  // namespace qh7::brotli
