// The stream blob of the self-check commands: a varint count, then per stream a varint name
// length, the name's bytes, a varint body length and the body, one complete xz stream of the
// stream's bytes. No magic, no trailer. The codecs differ only in how names are encoded
// (ASCII, Latin-1 or UTF-8), so the name codec is a parameter.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "decode_guard.hpp"

namespace qh7::blob {

enum class Names { Ascii, Latin1, Utf8 };

// The interpreter's name of the codec ("ascii", "latin-1", "utf-8").
const char* codec_name(Names enc);

// Throws UnicodeDecodeError, as bytes.decode(codec, "strict") does, when `name` is not valid
// in the name codec. Latin-1 accepts every byte.
void check_name(std::string_view name, Names enc);

struct Sizes {
    std::string name;
    uint64_t raw_len, comp_len;
};

// `streams` are (encoded name, bytes) in blob order. Bodies are compressed at `preset` on up
// to `workers` threads; the blob is the same for any number of workers.
std::string serialize(const std::vector<std::pair<std::string_view, std::string_view>>& streams, uint32_t preset,
                      unsigned workers, std::vector<Sizes>& sizes);

// Entries in blob order. Each name is checked in the name codec before its body is decoded;
// each body decodes as lzma.decompress does (.xz or .lzma, joined streams, LzmaError on a cut
// or damaged body). A name met again replaces the earlier bytes and keeps the first position.
// Bytes after the last entry are ignored. `guard`, when given, accounts every decoded byte and
// stops the decode past its ceiling.
std::vector<std::pair<std::string, std::string>> deserialize(std::string_view blob, Names enc,
                                                             DecodeGuard* guard = nullptr);

}  // namespace qh7::blob
