// One whole HTTP POST over libcurl, beside the GET client of http_client.hpp and with its error
// kinds: http and https only, no redirect followed (a 3xx answer is an error status like any
// other outside 200-299), a time-out on connecting and on every wait for more of the answer.
#pragma once
#include <string>
#include <string_view>
#include "common/http_client.hpp"

namespace qh7::http {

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
