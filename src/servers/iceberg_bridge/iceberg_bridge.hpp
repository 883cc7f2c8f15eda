// Cold-tier materialization core and range gateway: a key such as sales.parquet is answered with
// the Parquet bytes rebuilt from sales.parquet.qh7 (or a plain file's bytes), kept in a memory
// cache and a disk cache under one byte budget; single HTTP byte ranges; the range gateway's
// request handler.
#pragma once
#include <atomic>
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
#include <vector>

#include "common/http_server.hpp"
#include "common/workfile.hpp"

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

// Where a gateway keeps its disk cache.
//  - A given directory (created with its parents): its subdirectory for the root, kept across
//    runs, so a later gateway over it starts with disk hits.
//  - None given: a work folder of this run (".qh7work.<pid>.<random>.root-<16 hex>", locked while
//    the run lives) in the base `qh7_coldtier_cache-<uid>` under tmpdir (0700, ours, no symlink).
//    It goes when the gateway stops, its object ends or the interpreter exits, with the base when
//    that is left empty; what a killed run left there is swept by the next gateway that starts.
// Throws RuntimeError "unsafe cache directory: PATH" or OSError.
struct CacheDir {
    std::string path;
    qh7::io::WorkPath owned;  // the run's own folder (none for a given directory)
    std::string base;         // the folder it lies in
};
CacheDir prepare_cache_dir(const std::string& given, const std::string& tmpdir, const std::string& root_abs);

std::string sha1_hex(std::string_view s);
std::string md5_hex(std::string_view s);

class Core {
public:
    Core(std::string root, CacheDir cache, uint64_t max_cache, Rebuild rebuild);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const std::string root, cache_dir;
    const uint64_t max_cache;

    std::string cache_path(const std::string& key) const;
    // The object's bytes, or null when the root holds neither a regular <key>.qh7 nor <key>.
    Bytes materialize(const std::string& key);
    // Memory-cache insert; the caller holds `mu`.
    void mem_put_locked(const std::string& key, Bytes data);
    void evict_if_needed();
    // The memory cache as it holds the objects now, least recent first (taken under `mu`).
    std::vector<std::pair<std::string, Bytes>> memory();
    // Removes the disk cache when it is this run's own (see CacheDir); from then on the memory
    // cache alone answers. A directory the caller gave is left as it is.
    void drop_disk_cache() noexcept;
    // drop_disk_cache of every live core, when the interpreter ends.
    static void drop_all_disk_caches() noexcept;

    std::mutex mu;  // guards the memory cache and the counters
    uint64_t mem_bytes = 0, hits = 0, misses = 0;
    std::list<std::pair<std::string, Bytes>> lru;  // least recent first
    std::unordered_map<std::string, std::list<std::pair<std::string, Bytes>>::iterator> index;

private:
    Bytes mem_get_locked(const std::string& key);
    Rebuild rebuild_;
    qh7::io::WorkPath owned_;
    std::string owned_base_;
    std::atomic<bool> disk_off_{false};
    std::map<std::string, std::shared_ptr<std::mutex>> key_locks_;
};

// The core of a gateway over `root` (made absolute): its disk cache in `given_cache`, else in a
// folder of its own under `tmpdir` (see prepare_cache_dir), both caches bounded by
// `max_cache_mb` MiB (none for a count below 1).
std::shared_ptr<Core> open_core(const std::string& root, const std::string& given_cache, const std::string& tmpdir,
                                int64_t max_cache_mb, Rebuild rebuild);

bool is_loopback_name(std::string_view host);

// ---------------------------------------------------------------- tiering a folder

// Every *.parquet below root: a directory's own matches first, then each subdirectory's (depth
// first), names in sorted order; hidden names neither match nor are entered.
std::vector<std::string> find_parquet(const std::string& root);

// The steps the bridge and the Parquet reader take for one file.
struct TierSteps {
    std::function<void(const std::string& parquet, const std::string& archive)> encode;
    // Whether the archive reads back as the file reads (false also when either read fails).
    std::function<bool(const std::string& parquet, const std::string& archive)> same;
    std::function<void(const std::string& line)> warn;  // a line on the error stream
};
struct TierTotals {
    int64_t files = 0, parquet_bytes = 0, qh7_bytes = 0;
};
// Each *.parquet below root (see find_parquet) archived as <file>.qh7: an archive that does not
// read back as its file is removed with its sidecar ("  !! VERIFY FAILED, not tiering: PATH"),
// the file kept; else the file is removed. OSError when a file cannot be removed.
TierTotals tier_dir(std::string root, const TierSteps& steps);

// "tiered 3 file(s): 1,234 -> 567 B = 2.18x smaller", the ratio as the interpreter writes it.
std::string tiered_line(const TierTotals& t, std::string_view ratio);
// The lines a gateway says once it serves `root` at `url`: where, and a query that reads from it
// (with its disk cache `cache`).
std::string serving_line(std::string_view root, std::string_view url);
std::string example_line(std::string_view url, std::string_view cache);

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

// The range gateway's server on `host`:`port` (0: a free one), HTTP/1.0, not yet serving
// (start() it): SocketError when the address cannot be bound. Bound to a loopback name it
// answers only requests that name a loopback host.
std::shared_ptr<qh7::httpd::Server> listen(std::shared_ptr<Core> core, const std::string& host, int port,
                                           qh7::httpd::ErrorHook on_error);
// Ends serving (the requests under way end first) and drops the core's disk cache of this run.
void stop(qh7::httpd::Server& srv, Core& core);

}  // namespace qh7::coldtier
