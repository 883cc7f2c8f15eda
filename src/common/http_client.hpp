// The one HTTP client, over libcurl (loaded on first use, curl_lazy.hpp): GET and POST.
// GET requests go to http and https URLs only (redirects followed, at most
// 10, and only to http or https), connect and stall time-outs, error statuses refused, and a
// requested byte range checked against the 206 answer and its Content-Range. The body is pulled
// on demand through a bounded buffer, so a large download never sits in memory whole.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/errors.hpp"

namespace qh7::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string url;
    Headers headers;                  // sent in this order
    long connect_timeout_s = 60;      // opening the connection (and the TLS handshake)
    long stall_timeout_s = 60;        // longest wait for the next body bytes
    long max_redirects = 10;
    // Bytes [first, last] (last none: to the end); the answer must be 206 with that range.
    std::optional<std::pair<uint64_t, std::optional<uint64_t>>> range;
    size_t buffer_bytes = size_t(1) << 20;  // the most held ahead of the reader
};

// The URL cannot be made into a request (no scheme, a scheme other than http or https, also
// one that a redirect leads to).
struct BadRequest : ValueError {
    using ValueError::ValueError;
};
// The request failed: `kind` is "HTTPError" for an error status (then `status` is set) or a range
// the server did not honour, "URLError" for a failure to connect, resolve, handshake or a
// time-out; "TransferError" for a failure while the body is read.
struct Failure : Error {
    std::string kind;
    long status = 0;
    std::string body;  // an error status's answer, where the client keeps it (post)
    Failure(std::string k, const std::string& msg, long st = 0) : Error(msg), kind(std::move(k)), status(st) {}
};

class Response {
public:
    // Sends the request and waits for the answer's head. Throws BadRequest or Failure.
    static std::unique_ptr<Response> open(const Request& req);
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    long status() const { return status_; }
    const std::string& url() const { return url_; }       // after redirects
    const Headers& headers() const { return headers_; }   // of the final answer
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // Up to n body bytes; 0 at the end of the body. Throws Failure.
    size_t read(char* out, size_t n);
    // The rest of the body, appended to `out`.
    void read_all(std::string& out);
    void close();

    struct Impl;

private:
    Response() = default;
    std::unique_ptr<Impl> impl_;
    long status_ = 0;
    std::string url_;
    Headers headers_;
};

// One whole GET (a range when asked): the body.
std::string get(const Request& req);

// ---------------------------------------------------------------- POST
// One whole POST: http and https only, no redirect followed (a 3xx answer is an error status
// like any other outside 200-299), a time-out on connecting and on every wait for more of the
// answer.
struct PostRequest {
    std::string url;
    Headers headers;               // sent in this order
    std::string body;
    long connect_timeout_s = 30;   // opening the connection (and the TLS handshake)
    long read_timeout_s = 30;      // longest stretch without a byte of the answer
    size_t max_reply_bytes = size_t(64) << 20;  // a longer answer is a TransferError
};

// Sends the request and returns the whole answer body of a 2xx status. Throws BadRequest for a
// URL that is not http or https, Failure("URLError") for connecting, resolving or a time-out,
// Failure("HTTPError", "HTTP Error N: reason", N) for any other status, Failure("TransferError")
// when the answer breaks off or is too long; qh7::Interrupted when a stop is asked for
// meanwhile (common/stop.hpp). Blocks; call it without the interpreter lock.
std::string post(const PostRequest& req);


}  // namespace qh7::http
