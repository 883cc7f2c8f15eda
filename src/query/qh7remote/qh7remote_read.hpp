// What a remote reader does with its range requests: bytes completed where a server answers
// with less than it has, the resource's size learnt from the answers, the stream directory read
// from the bytes fetched so far (fetching more as each step needs), and the blocks one request
// each with their ranges and lengths checked. Plain C++: the bindings live in qh7remote_py.cpp.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/varint.hpp"
#include "qh7remote.hpp"

namespace qh7::remote {

class Remote {
public:
    // One range request (fetch_range with the reader's URL, headers and time-out).
    using Get = std::function<Reply(uint64_t start, uint64_t length)>;
    explicit Remote(Get get) : get_(std::move(get)) {}

    // One request; the resource's size taken from its Content-Range when it says one.
    std::string fetch_once(uint64_t start, uint64_t length);
    // The bytes [start, start + length), completed with further requests where a server answers
    // with less than it has (the file's size known); short only at the end of the file or when
    // the server gives no more.
    std::string fetch(uint64_t start, uint64_t length);
    // Whether [off, off + len) of the blocks stream is a range a resource can hold.
    bool fits(u128 off, u128 len) const;
    // The stored block [off, off + len) of the blocks stream: ValueError "block range outside
    // the resource" for a range no resource can hold, QH7Error "short read (got N of M bytes)"
    // when fewer come. A block within `head` (the resource's first bytes, fetched already) is
    // taken from there.
    std::string block(u128 off, u128 len, std::string_view head = {});
    // The same block checked to decode within `ceiling` bytes (QH7Error beyond).
    std::string checked_block(u128 off, u128 len, uint64_t ceiling);

    // The resource's size, once an answer said it.
    std::optional<uint64_t> file_size() const {
        const uint64_t v = size_.load();
        return v == UNKNOWN ? std::nullopt : std::optional<uint64_t>(v);
    }
    // Counted as the answers come (threads of the interpreter may share one reader).
    std::atomic<uint64_t> http_bytes{0}, http_requests{0};
    uint64_t blocks_abs = 0;   // where the blocks stream's body starts in the resource
    u128 blocks_len = 0;       // its stored length

private:
    static constexpr uint64_t UNKNOWN = UINT64_MAX;  // a Content-Range total has 19 digits at most
    Get get_;
    std::atomic<uint64_t> size_{UNKNOWN};
};

// The first line of the payload of block [off, off + len) of the blocks stream, as stored: the
// block taken from `head` where it lies there (else fetched, as Remote::block reads it) and
// decoded under `ceiling` bytes.
std::string first_line(Remote& r, u128 off, u128 len, uint64_t ceiling, std::string_view head = {});

// A block's range in the blocks stream as the index gives it; none where it gives no byte range.
using BlockRange = std::optional<std::pair<u128, u128>>;
// The first cell of each column's first block (`blocks`, one per column of a table of `ncols`
// columns), read as the cells are (quotes removed, a CRLF line end's "\r" dropped): the table's
// names when its first row is its header. None at the first block whose range no resource can
// hold; nothing past it is fetched.
std::optional<std::vector<std::string>> first_cells(Remote& r, const std::vector<BlockRange>& blocks, uint64_t ncols,
                                                    uint64_t ceiling);

// The streams of the head, every one but "blocks" decoded, in directory order.
struct Head {
    std::vector<std::pair<std::string, std::string>> streams;
    uint64_t blocks_abs = 0;
};

// Reads the stream directory from `buf` (the resource's first bytes, magic and codec id
// included), fetching `chunk` bytes more at least wherever a step needs them. Each body decodes
// under `ceiling` bytes. `qjson`/`qjson2` say which streams the archive must hold (a
// multi-template one: any). Sets `r.blocks_len`. Failures: QH7Error
// (damaged, cut, past the ceiling, a stream named twice or missing), ValueError, UnicodeDecodeError.
Head parse_head(Remote& r, std::string buf, uint64_t chunk, uint64_t ceiling, bool qjson, bool qjson2);

}  // namespace qh7::remote
