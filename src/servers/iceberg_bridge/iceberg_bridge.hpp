// Cold-tier materialization core and range gateway: a key such as sales.parquet is answered with
// the Parquet bytes rebuilt from sales.parquet.qh7 (or a plain file's bytes), kept in a memory
// cache and a disk cache under one byte budget; single HTTP byte ranges; the range gateway's
// request handler.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/http_server.hpp"

namespace qh7::coldtier {

inline constexpr const char* QH7_SUFFIX = ".qh7";

// A well-formed range outside the entity (HTTP 416).
struct RangeNotSatisfiable : std::exception {
    const char* what() const noexcept override { return ""; }
};


// The single byte range of a Range header value (none: serve the whole entity). Throws
// qh7::ValueError for a malformed value, RangeNotSatisfiable for one outside the entity.
std::optional<std::pair<int64_t, int64_t>> parse_byte_range(const std::optional<std::string>& rng, int64_t total);

using Bytes = std::shared_ptr<const std::string>;
// Rebuilds the Parquet bytes of an archive path.
using Rebuild = std::function<std::string(const std::string& archive_path)>;

// The default cache base `qh7_coldtier_cache-<uid>` under tmpdir (0700, ours, no symlink), or
// the given directory; then its subdirectory for this root. Throws RuntimeError "unsafe cache
// directory: PATH" or OSError.
std::string prepare_cache_dir(const std::string& given, const std::string& tmpdir, const std::string& root_abs);

std::string sha1_hex(std::string_view s);
std::string md5_hex(std::string_view s);

class Core {
public:
    Core(std::string root, std::string cache_dir, uint64_t max_cache, Rebuild rebuild);

    const std::string root, cache_dir;
    const uint64_t max_cache;

    std::string cache_path(const std::string& key) const;
    // The object's bytes, or null when the root holds neither a regular <key>.qh7 nor <key>.
    Bytes materialize(const std::string& key);
    // Memory-cache insert; the caller holds `mu`.
    void mem_put_locked(const std::string& key, Bytes data);
    void evict_if_needed();

    std::mutex mu;  // guards the memory cache and the counters
    uint64_t mem_bytes = 0, hits = 0, misses = 0;
    std::list<std::pair<std::string, Bytes>> lru;  // least recent first
    std::unordered_map<std::string, std::list<std::pair<std::string, Bytes>>::iterator> index;

private:
    Bytes mem_get_locked(const std::string& key);
    Rebuild rebuild_;
    std::map<std::string, std::shared_ptr<std::mutex>> key_locks_;
};

bool is_loopback_name(std::string_view host);

// The range gateway's handler: GET and HEAD of flat keys, HTTP/1.0.
class RangeHandler : public qh7::httpd::Handler {
public:
    RangeHandler(std::shared_ptr<Core> core, bool loopback) : core_(std::move(core)), loopback_(loopback) {}
    bool serves(std::string_view m) const override { return m == "GET" || m == "HEAD"; }
    void handle(qh7::httpd::Connection& c) override;

private:
    std::shared_ptr<Core> core_;
    bool loopback_;
};

}  // namespace qh7::coldtier
