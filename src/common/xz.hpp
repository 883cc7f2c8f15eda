// xz/LZMA through liblzma, with the interpreter's lzma module semantics.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

namespace qh7::xz {

// One complete .xz stream: LZMA2 at `preset` (0..9, optionally | extreme flag), CRC64 check,
// with the preset's dictionary fitted to the input (fitted_dictionary): byte for byte
// lzma.compress(data, format=FORMAT_XZ, filters=[{"id": FILTER_LZMA2, "preset": preset,
// "dict_size": that dictionary}]). No match reaches back further than the input, so it finds
// what the preset's whole dictionary finds, but for the rare one its smaller hash table loses
// (5 of 800 real files of up to 9 MB came out a few bytes apart, at most 0.03 %, either way).
// Throws LzmaError on a refused preset.
std::string compress(std::string_view data, uint32_t preset = 9);

// The dictionary an encoder over `input_size` bytes uses in place of a preset's `dict_size`:
// the input's size rounded up to a power of two, 4 KiB at least, and never above the preset's.
// The encoder's tables and window follow it, so an encoder over a small input holds about ten
// times that input instead of the preset's whole table; a decoder needs no more than it either.
uint32_t fitted_dictionary(uint32_t dict_size, size_t input_size);

// Whether two presets make the very same stream of any input of `input_size` bytes (their
// fitted options agree: presets 6 to 9 on an input of at most 8 MiB, for one).
bool same_stream(uint32_t preset_a, uint32_t preset_b, size_t input_size);

// A bound on what the xz encoders of this extension hold at once, in bytes (0, the default: none;
// each extension links its own copy of this file, so the bound covers the encoders it runs).
// With one set, an encoder waits before it starts until its tables and the window over its input
// (`encoder_memory`) fit beside those of the encoders under way (one alone always runs), and
// gives its tables back as soon as its stream is made. The streams are the same bytes either way:
// only when the encoders run changes.
void set_encoder_budget(uint64_t bytes);
uint64_t encoder_budget();
// What one encoder at `preset` holds over `input_size` bytes: its hash table, and the window and
// match-finder tree entries its input fills (an estimate of the pages it touches).
uint64_t encoder_memory(uint32_t preset, size_t input_size);

// An encoder kept from one stream to the next, so that its tables are allocated once: each
// call gives exactly what compress() gives for the same data and preset.
class Compressor {
public:
    Compressor();
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    // With `cancel`, the compress is given up (qh7::GivenUp, common/cancel.hpp) once the flag is
    // raised: looked at before it starts and between the pieces of input it feeds.
    std::string compress(std::string_view data, uint32_t preset, const std::atomic<bool>* cancel = nullptr);
    // Length of compress(data, preset), counted without keeping the output. The count stops
    // once it reaches `stop` (read as it runs, so another thread may lower it); a result below
    // the final `stop` is exact.
    size_t size_upto(std::string_view data, uint32_t preset, const std::atomic<size_t>& stop);
    // compress(data, preset) into `out`, given up once the output reaches `stop` (read as it
    // runs, so another thread may lower it). True when `out` holds the whole stream; false when
    // it was given up, and then the whole stream is longer than the `out.size()` bytes made.
    // With `trace`, each step appends the input read and the output made so far, in that order;
    // with `made`, each step stores the output made so far there (for another thread to watch).
    bool compress_upto(std::string_view data, uint32_t preset, const std::atomic<size_t>& stop, std::string& out,
                       std::vector<size_t>* trace = nullptr, std::atomic<size_t>* made = nullptr);

    // Runs compress(data, preset) without keeping the output, adding what it makes to `total`
    // as it goes (several streams may add to one count on threads of their own). Given up once
    // `total` reaches `stop`; true when the stream was made to its end.
    bool count_into(std::string_view data, uint32_t preset, std::atomic<size_t>& total,
                    const std::atomic<size_t>& stop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// lzma.decompress(data) with FORMAT_AUTO (.xz and .lzma): decodes concatenated streams,
// ignores trailing garbage after at least one complete stream, and fails with LzmaError
// ("Compressed data ended before the end-of-stream marker was reached", "Corrupt input data",
// "Input format not supported by decoder", ...). Output beyond `limit` bytes sets
// *over_limit (when given) and stops; without it, exceeding the limit throws LzmaError.
std::string decompress(std::string_view data, uint64_t limit = UINT64_MAX, bool* over_limit = nullptr);

// Decode exactly one .xz stream that must end at the end of `data` (block bodies).
// Returns false when the body is not one complete stream (cut, damaged, trailing bytes);
// *over_limit is set when the output would exceed `limit`.
bool decompress_exact(std::string_view data, uint64_t limit, std::string& out, bool* over_limit);

// How a first-stream decode ended.
enum class Status {
    Ok,           // the first stream is complete; `used` input bytes belong to it
    Cut,          // the data ends before the stream does (empty data included)
    Damaged,      // not a stream of either format, or corrupt (`message` as the lzma module words it)
    OverCeiling,  // the stream decodes to more than the ceiling
    NoMemory,     // the decoder or the output could not get memory
};
struct FirstResult {
    Status status;
    size_t used;          // Ok: input bytes up to the end of the first stream
    std::string message;  // Cut, Damaged, NoMemory: what went wrong
};

// Decodes the first .xz or .lzma ("alone") stream of `data`, the format told by its header,
// and appends its bytes to `out`. Bytes after the end of that stream are ignored. The output
// grows in bounded steps (never more than twice what is decoded so far plus 64 KiB), so memory
// follows the data actually decoded, never a size a header declares. At most `ceiling` bytes
// are appended; one more makes the result OverCeiling. Throws nothing for bad data; on any
// status but Ok, `out` holds a prefix of the stream's output that callers should drop.
FirstResult decode_first(std::string_view data, uint64_t ceiling, std::string& out);

// The same decode with the output handed to `sink` in pieces of at most 1 MiB as it comes, so
// that memory stays one piece whatever the stream holds; one byte past `ceiling` ends it with
// OverCeiling (the sink has then seen `ceiling` bytes, which callers drop). What the sink
// throws passes through.
FirstResult decode_first_to(std::string_view data, uint64_t ceiling,
                            const std::function<void(std::string_view)>& sink);

}  // namespace qh7::xz
