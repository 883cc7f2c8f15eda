// What the file codecs share (the four small codecs of this folder, and the SSH and JSON
// document codecs): plain C++ helpers for their stream layouts (a stream reader that fails with
// the codec's own message, the look-up of a stream set's streams by name), the counts of their
// stats, the file read with the line limit, and the blob round trip of a self-check command.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/pool.hpp"
#include "common/stream_blob.hpp"
#include "common/varint.hpp"

namespace qh7::standin {

using Streams = std::vector<std::pair<std::string, std::string>>;

// The counts of an encode's stats, (name, count) in the order the stats give them.
using Counts = std::vector<std::pair<const char*, uint64_t>>;

// The stream of a stream set by name, as a decoder's layout asks for its streams one after
// another; each view stays valid while the decode runs. How a missing one reads is the caller's.
using Fetch = std::function<std::string_view(const std::string& name)>;

// Sequential reader over one stream; every failure is a ValueError "<codec>: <what>".
class Reader {
public:
    Reader(std::string_view data, const char* codec, const char* stream)
        : d_(data), codec_(codec), stream_(stream) {}
    [[noreturn]] void fail(const char* what) const {
        throw ValueError(std::string(codec_) + ": " + what + " in stream " + stream_);
    }
    bool done() const { return p_ >= d_.size(); }
    size_t pos() const { return p_; }
    size_t left() const { return d_.size() - p_; }
    uint64_t varint() {
        if (p_ >= d_.size()) fail("truncated varint");
        try {
            return get_varint64(d_, p_);
        } catch (const ValueError&) {
            fail("bad varint");
        }
    }
    i128 svarint() {
        if (p_ >= d_.size()) fail("truncated varint");
        try {
            return get_svarint(d_, p_);
        } catch (const ValueError&) {
            fail("bad varint");
        }
    }
    uint8_t byte() {
        if (p_ >= d_.size()) fail("truncated");
        return uint8_t(d_[p_++]);
    }
    std::string_view take(uint64_t n) {
        if (n > d_.size() - p_) fail("length out of range");
        std::string_view s = d_.substr(p_, size_t(n));
        p_ += size_t(n);
        return s;
    }
    // Bytes up to (not including) the next `end` byte, which is consumed.
    std::string_view until(char end) {
        size_t k = d_.find(end, p_);
        if (k == std::string_view::npos) fail("unterminated item");
        std::string_view s = d_.substr(p_, k - p_);
        p_ = k + 1;
        return s;
    }
    std::string_view rest() const { return d_.substr(p_); }

private:
    std::string_view d_;
    size_t p_ = 0;
    const char* codec_;
    const char* stream_;
};

inline void put_bytes(std::string& out, std::string_view s) {
    put_varint(out, s.size());
    out.append(s);
}

// Decimal text of v (0 <= v), as many digits as needed.
inline void put_decimal(std::string& out, uint64_t v) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) out.push_back(buf[--n]);
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The file's bytes and the source bytes that decoding must give back (the kept lines).
struct Input {
    std::string data;
    std::string source;
    bool limited = false;
    std::string_view src() const { return limited ? std::string_view(source) : std::string_view(data); }
};

// The file at `path`, with the line limit of the other codecs when `limited`: the slice
// lines[:max_lines] of the file cut at line feeds (negative values dropping from the end).
inline Input read_input(const std::string& path, bool limited, long long max_lines) {
    Input in;
    in.data = qh7::io::read_file(path);
    if (limited) {
        bool tnl;
        auto ls = qh7::lines::split_lines(in.data, tnl);
        size_t k = qh7::lines::kept(ls.size(), max_lines);
        if (k < ls.size()) {
            ls.resize(k);
            in.source = qh7::lines::join(ls, tnl);
            in.limited = true;
        }
    }
    return in;
}

// The lines of `text` (cut at line feeds) through a codec's line encoder.
template <class Stats, void (*encode_lines)(const std::vector<std::string_view>&, bool, Streams&, Stats&)>
void encode_text(std::string_view text, Streams& out, Stats& st) {
    bool tnl;
    auto ls = qh7::lines::split_lines(text, tnl);
    encode_lines(ls, tnl, out, st);
}

// A self-check's streams through its blob: packed at `preset` (one xz stream each, on the
// machine's cores) and unpacked again, the decoded total within `ceiling` ("CODEC: decoded size
// exceeds ceiling").
struct Packed {
    std::string blob;
    std::vector<blob::Sizes> sizes;  // in stream order
    std::vector<std::pair<std::string, std::string>> back;
    // The unpacked stream of that name (KeyError when there is none).
    std::string_view operator[](std::string_view name) const {
        for (auto& [n, body] : back)
            if (n == name) return body;
        throw KeyError(std::string(name));
    }
};
inline Packed pack_and_unpack(const std::vector<std::pair<std::string_view, std::string_view>>& streams,
                              blob::Names names, uint32_t preset, const char* codec, uint64_t ceiling) {
    Packed p;
    p.blob = blob::serialize(streams, preset, hardware_workers(), p.sizes);
    DecodeGuard guard(codec, ceiling);
    p.back = blob::deserialize(p.blob, names, &guard);
    return p;
}

}  // namespace qh7::standin
