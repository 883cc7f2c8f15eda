// Read-only S3 gateway over the cold-tier core: XML documents, object space (keys, sizes, ETags),
// request routing with SigV4 and body digests, loopback-only statistics, and the request handler.
// Select is a hook: its reader is the interpreter's, its rules are in s3_bridge_select.hpp.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_server.hpp"
#include "common/sigv4.hpp"
#include "servers/iceberg_bridge/iceberg_bridge.hpp"

namespace qh7::s3 {

inline constexpr size_t MAX_SELECT_BODY = 1048576;
inline constexpr int64_t MAX_SELECT_ROWS = 100000;
extern const char* const TICKER_HTML;

std::string xml_error(std::string_view code, std::string_view message);
std::string location_xml(std::string_view region);
std::string csv_cell(std::string_view v);
// The lines the command says once the gateway listens: what it serves where (with SigV4 when
// `auth`), and how DuckDB reaches it at `host`:`port`.
std::string serving_line(std::string_view bucket, std::string_view root, std::string_view url, bool auth);
std::string duckdb_line(std::string_view host, int port);

// Whether a key names one of the gateway's objects (files of its root, not in a subfolder, not
// hidden, no schema sidecar): INVALID (a NUL byte) and TRAVERSAL ("..", "\\", ":") are refused,
// OTHER names nothing the gateway serves.
enum class KeyCheck { OK, INVALID, TRAVERSAL, OTHER };
KeyCheck check_key(std::string_view key);
// The reason a refused key is refused with ("invalid key", "path traversal"); "" for another.
const char* refusal(KeyCheck k);

// The archive a reader of a key opens, a file of the root: its path and modification time
// (st_mtime as the interpreter gives it: seconds and nanoseconds in one float). None where the
// key names no archive of the root; ValueError with its reason for a key the route refuses
// (`key` its UTF-8; `key_path` gives its file-system bytes, asked only of a key let through),
// OSError when the archive cannot be examined.
struct ReaderArchive {
    std::string path;
    double mtime;
};
std::optional<ReaderArchive> reader_archive(const std::string& root, std::string_view key,
                                            const std::function<std::string()>& key_path);

struct ObjectStat {
    int64_t size;
    double mtime;
    int64_t mtime_ns;
    std::string etag;
};

struct SelectResult {
    bool malformed = false;  // body not JSON
    int status = 200;
    std::string json;        // reply body
    int64_t matched = 0, bytes_read = 0, total_block_bytes = 0;
};

enum Counter { OBJECTS_SERVED, BYTES_SERVED, SELECTS, SELECT_BYTES_READ, SELECT_BLOCK_BYTES_TOTAL, SELECT_ROWS, N_COUNTERS };
extern const char* const COUNTER_NAMES[N_COUNTERS];

class Gateway {
public:
    std::shared_ptr<qh7::coldtier::Core> core;
    std::string bucket, host, region;
    int port = 0;
    std::unique_ptr<qh7::sigv4::Verifier> verifier;
    double t0 = 0;

    std::mutex lock;  // counters and memo maps
    int64_t stats[N_COUNTERS] = {0, 0, 0, 0, 0, 0};
    std::map<std::string, ObjectStat> sizes;

    // hooks set by the bindings
    std::function<double()> clock;  // server time for SigV4
    std::function<SelectResult(const std::string& key, const std::string& body)> select;

    std::vector<std::string> list_keys(std::string_view prefix) const;
    std::optional<ObjectStat> stat(const std::string& key);
    std::string list_objects_xml(std::string_view prefix, int64_t max_keys);
    std::string stats_json();
    // Modification time of the file that backs a key (now when it has gone).
    double mtime_of(const std::string& key) const;
    // MD5 of an object's bytes, remembered per key while its backing file and length stay.
    std::string etag_of(const std::string& key, const std::string& data);

private:
    struct EtagMemo {
        int64_t backing_size, mtime_ns;
        size_t length;
        std::string md5;
    };
    std::map<std::string, EtagMemo> etags_;
    // The archive, else the plain file, that backs a key: (path, size, mtime_ns).
    bool backing(const std::string& key, int64_t& size, int64_t& mtime_ns) const;
};

class S3Handler : public qh7::httpd::Handler {
public:
    explicit S3Handler(std::shared_ptr<Gateway> gw) : gw_(std::move(gw)) {}
    bool serves(std::string_view m) const override {
        return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "DELETE";
    }
    void handle(qh7::httpd::Connection& c) override;

private:
    void route(qh7::httpd::Connection& c, const std::string& method, bool include_body, const std::string& body);
    std::shared_ptr<Gateway> gw_;
};

// ---------------------------------------------------------------- serving
// A start's refusal: a host other than a loopback name without credentials (RuntimeError).
void check_start(const Gateway& g);
// The gateway's server on its host and port (0: a free one), HTTP/1.1, not yet serving (start()
// it): SocketError when the address cannot be bound; the gateway's port becomes the one bound.
std::shared_ptr<qh7::httpd::Server> listen(const std::shared_ptr<Gateway>& g, qh7::httpd::ErrorHook on_error);
// Ends serving (the requests under way end first) and drops the core's disk cache of this run.
void stop(qh7::httpd::Server& srv, Gateway& g);

}  // namespace qh7::s3
