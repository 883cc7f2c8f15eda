// The object store's HTTP service: admission of each request (framing, Host rule, signature,
// bearer token), the S3 operations (uploads with their bounded encodes, preconditions, copy,
// list, delete, get), the statistics ticker and the service's start and stop. Plain C++: the
// signature check, the SQL runner and the select route are reached through `ServiceHooks`.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/http_server.hpp"
#include "qh7_cloud_store.hpp"

namespace qh7::cloud {

// What the service asks of its caller. Each is called on a request's thread without any lock of
// the store held.
struct ServiceHooks {
    // The S3 signature of a request head: (method, raw path, raw query, headers by lower-case
    // name, whether header bytes above 0x7f are read as UTF-8 rather than Latin-1) -> (verdict,
    // the reason of a refusal). Unset: the service has no keys (the Host rule applies instead).
    std::function<std::pair<bool, std::string>(const std::string&, const std::string&, const std::string&,
                                                const std::map<std::string, std::string>&, bool)>
        verify;
    // POST /sql with its body: (status, JSON text).
    std::function<std::pair<int, std::string>(const std::string& body)> sql;
    // A select on a key (UTF-8) with its body: status, body, whether the body is XML (else JSON).
    struct Reply {
        int status = 200;
        std::string body;
        bool xml = false;
    };
    std::function<Reply(const std::string& key, const std::string& body)> select;
};

// The byte range of a GET's "Range" header, read by the gateways' own parser
// (coldtier::parse_byte_range): none (the whole object), a range, or a refusal.
struct ByteRange {
    enum State { WHOLE, RANGE, MALFORMED, UNSATISFIABLE } state = WHOLE;
    int64_t start = 0, end = 0;
};
ByteRange byte_range(const std::optional<std::string>& header, uint64_t total);

// The settings a service is started with.
struct ServiceConfig {
    std::string python;   // the interpreter that runs encoding children
    std::string library;  // the library file the children load their encoder module from
    std::string bucket, region;
    std::optional<std::string> token;  // the bearer token of /sql (UTF-8)
    int64_t max_put_body = int64_t(512) << 20;
    // Uploads of at least this many bytes are encoded by a child process (killed when the upload
    // is cancelled; its memory goes back with it); smaller ones in this process.
    int64_t spawn_bytes = int64_t(1) << 20;
    double encode_wait_s = 20;  // how long an upload waits for an encode slot before 503 SlowDown
    double keepalive_s = 15;    // interim "100 Continue" while a long encode runs
    // How long after its body a large upload waits for its encode before it is stored in the
    // quick archive and answered: Go's clients take at most five interim replies, and clients
    // give up after a minute without a byte.
    double answer_s = 45;
    double stop_wait_s = 30;  // how long stop() waits for requests under way
};

// The listener's settings of a service on host:port: HTTP/1.1, a minute for a request's head, a
// body that stalls for `body_stall_s` seconds counted incomplete, and "100 Continue" only once the
// body's framing and size passed (apply_times sets the rest).
httpd::Options server_options(const std::string& host, int port, double body_stall_s);

// What the command says once the service listens at `url`: the bucket over its root and the
// auth of S3 (SigV4 with credentials) and of SQL (a bearer token), then how to write and query.
std::vector<std::string> serving_lines(std::string_view bucket, std::string_view root, std::string_view url,
                                       bool s3_auth, bool sql_auth);

// The refusals of a start, in the order they are met: a service already started and a host
// other than a loopback name ("127.0.0.1", "localhost", "::1") without credentials
// (RuntimeError), a store that takes no upload (ValueError naming `max_put_text`, the text of
// its variable).
void check_start(bool started, std::string_view host, bool credentials, int64_t max_put_body,
                 std::string_view max_put_text);
// The largest upload of a QH7_CLOUD_MAX_PUT_MB of `mb`: mb MiB, held where that overflows
// (non-positive counts stay non-positive, refused when a service starts).
int64_t max_put_body_of(int64_t mb);
// A limit from its environment variable, held within +-2^62: `dflt` when it is unset, and when
// it holds no whole number (the module loads for anything to report it; a start refuses it).
int64_t env_limit(const char* name, int64_t dflt);
// The command's environment, read before anything is made: a QH7_CLOUD_MAX_ROWS that holds no
// whole number is a ValueError; a QH7_CLOUD_MAX_PUT_MB that holds no count is the user's mistake,
// its message given back for the command's one-line refusal; none when both read.
std::optional<std::string> environment_refusal();
// How long a body may stall: `s` seconds, ValueError outside (0, 86400].
double body_stall_of(double s);

// The service's times and sizes as the module holds them (seconds, bytes), put into its
// configuration and its server's options: interim replies at least 0.05 s apart, an answer's
// wait not below 0.
struct StartTimes {
    double spawn_bytes, encode_wait_s, keepalive_s, answer_s, stop_wait_s, worker_idle_s;
};
void apply_times(const StartTimes& t, ServiceConfig& cfg, qh7::httpd::Options& opt);

// One running service over a store.
class Service : public std::enable_shared_from_this<Service> {
public:
    Service(Store& store, ServiceConfig cfg, ServiceHooks hooks);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Store& store;
    const ServiceConfig cfg;
    const ServiceHooks hooks;

    // A handler for one connection (the service is held in a shared_ptr).
    std::unique_ptr<qh7::httpd::Handler> handler();
    // Serves on `opt`'s address (SocketError when it cannot be bound), the server's threads
    // holding every signal blocked; the objects that an earlier run left in their quick archive
    // get their best encode on a thread of their own, which stop() ends.
    void start(const qh7::httpd::Options& opt, qh7::httpd::ErrorHook on_error);
    // Stops serving: no new connections, the encodes under way cancelled and uploads waiting for
    // a slot refused; waits for the requests under way (`wait_s`), then removes the store's work
    // folder. The store stays usable.
    void stop(double wait_s);
    // The encodes of objects left in their quick archive (runs until done or the service stops).
    void finish_left_over();
    bool started() const { return bool(httpd_); }
    int port() const;
    size_t busy() const;
    size_t workers() const;

private:
    std::shared_ptr<qh7::httpd::Server> httpd_;
    std::thread left_over_;  // the encodes of objects an earlier run left in their quick archive
};

// Stops what serves `store`: `svc`, the service started over it (none when none was), with its
// configured wait; either way the store's work folder goes and the memory freed by requests goes
// back to the system.
void stop_serving(Service* svc, Store& store);

// The S3 error document of the store: code, message and the id of the request this thread
// answers.
std::string error_xml(std::string_view scode, std::string_view msg);
// {"error": msg}
std::string json_error(std::string_view msg);

}  // namespace qh7::cloud
