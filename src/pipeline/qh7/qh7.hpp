// The container pipeline's byte work, without Python: compression back-ends under a decode
// ceiling, the packed stream set, the integrity trailer and the framed file's frames.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/trailer.hpp"
#include "common/varint.hpp"
#include "format/qh7_format.hpp"

namespace qh7::pl {

using format::B_XZ, format::B_ZSTD, format::B_STORED, format::RAW_ID, format::MAGIC, format::MAGIC_STREAM;
inline constexpr uint64_t MAX_BACKEND_OUT = uint64_t(1) << 34;
inline constexpr std::string_view INTEG_MAGIC = format::INTEG_TAG;
inline constexpr size_t INTEG_LEN = format::INTEG_LEN;

// A preset as the back-ends take it: the xz preset (checked by the caller) and the zstd level
// (the preset when it is 10 or more, else 3).
struct Preset {
    uint32_t xz = 9;
    int zstd = 3;
};

// Back-end `backend` (any id other than 1 and 2 is xz) applied to `data`.
std::string backend_compress(std::string_view data, int64_t backend, const Preset& p);
// The same, a zstd body with its content checksum when `checked`.
std::string backend_compress(std::string_view data, int64_t backend, const Preset& p, bool checked);
// The decoded body; every failure is a QH7Error with the pipeline's texts. The body must end
// its first stream (or frame); bytes after it are ignored.
std::string backend_decompress(std::string_view data, int64_t backend, uint64_t ceiling);

struct PackItem {
    std::string name;       // UTF-8
    std::string_view data;  // the stream's bytes
    uint8_t backend;        // the id byte written
    // A zstd body with the frame's content checksum, which every decoder checks: the streams
    // of a queryable archive, whose readers answer from them without the whole-input digest.
    bool checked = false;
    // Its body made already (by the codec, with the very options the back-end would use): taken
    // as it is.
    bool has_ready = false;
    std::string_view ready;
};
// The packed stream set; bodies are compressed on up to `workers` threads, the result is the
// same for any count. `body_lens` receives each body's length.
std::string pack(const std::vector<PackItem>& items, const Preset& p, unsigned workers,
                 std::vector<size_t>* body_lens);
// pack() for work that may turn out unwanted: once `*cancel` is set the bodies still to come
// are skipped and those under way given up, and Cancelled is thrown instead of a result.
struct Cancelled {};
std::string pack(const std::vector<PackItem>& items, const Preset& p, unsigned workers,
                 std::vector<size_t>* body_lens, const std::atomic<size_t>* cancel);

// The id byte of a stream packed on back-end `backend`, or stored as it is; none where the byte
// cannot be written (a ValueError of BACKEND_RANGE to the caller).
std::optional<uint8_t> stream_backend(int64_t backend, bool stored);
inline constexpr const char* BACKEND_RANGE = "bytes must be in range(0, 256)";
// What the bodies of `items` need of a preset (the xz preset, the zstd level). A queryable
// archive's set (its "blocks" stream among those `stored` as they are, each compressed on its
// own) is answered from these streams alone: every item's zstd body is then `checked`.
struct PackNeeds {
    bool xz = false, zstd = false;
};
PackNeeds settle_items(std::vector<PackItem>& items, const std::vector<bool>& stored);
// Whether `body`, made already of `item` (by its codec, xz at `made_preset`), is the very body
// packing it at `p` makes (`need_xz`: settle_items' word); it is then taken as it is (`ready`).
bool take_ready(PackItem& item, bool need_xz, const Preset& p, qh7::u128 made_preset, std::string_view body);

// The packed stream set of bodies that `body` makes of each item in order (a replaced back-end's:
// every body is made before the set is laid out). `body_lens` receives each body's length.
std::string pack_with(const std::vector<PackItem>& items, const std::function<std::string(const PackItem&)>& body,
                      std::vector<size_t>* body_lens);

struct PackedEntry {
    std::string name;
    uint8_t backend;
    std::string_view body;
};
// Reads the entries' headers in order, checking the bounds; stops at the first failure and
// keeps it in `failure` (the entries before it are returned).
std::vector<PackedEntry> unpack_headers(std::string_view blob, size_t pos, std::exception_ptr& failure);
// The one directory check of queryable archives over the headers from `pos` (the stream count):
// "damaged archive: no <name> stream" for a queryable codec whose directory lacks a stream it
// needs (a name that is no UTF-8 names none), or an empty text. Headers that do not read are
// left to unpack_headers to report.
std::string directory_fault(std::string_view blob, size_t pos, uint8_t codec_id);
// Decodes the bodies on up to `workers` threads; the first failure in stream order is thrown.
std::vector<std::string> decode_bodies(const std::vector<PackedEntry>& entries, uint64_t ceiling, unsigned workers);

// The codec id of an archive or framed file from its first bytes (none: too short, or another magic).
std::optional<uint8_t> codec_id_of_head(std::string_view head);

// A module attribute loaded from another module when first asked for: `name` is `module`.`attr`.
struct LazyAttr {
    std::string_view name, module, attr;
};
// The varint helpers, the classes of the codec table's rows bound in qh7, the reader's error
// (_NotQueryableLike, which may be missing: see LAZY_MAY_FAIL).
const std::vector<LazyAttr>& lazy_attrs();
inline constexpr std::string_view LAZY_MAY_FAIL = "_NotQueryableLike";

// The module's whole-number attributes: the container's numbers and the tunables of its input
// (each its default in qh7_input.hpp until a caller replaces the attribute).
struct ModuleNumber {
    std::string_view name;
    uint64_t value;
};
const std::vector<ModuleNumber>& module_numbers();

std::string append_integrity(std::string_view archive, std::string_view source);
// The core and whether a trailer was found (then `digest` holds its 32 bytes).
std::string_view split_integrity(std::string_view archive, std::string_view* digest);

}  // namespace qh7::pl
