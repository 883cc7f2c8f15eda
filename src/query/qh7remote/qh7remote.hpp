// Remote range reader: a queryable archive behind an http(s) URL, read by single-range GETs.
// Plain C++: one range request with its checks, and URLs as messages may show them.
// The bindings (directory parse, codec query) live in qh7remote_py.cpp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "common/errors.hpp"

namespace qh7::remote {

// The URL without user-info, query string or fragment, for messages.
std::string redact(const std::string& url);

struct Reply {
    std::string body;                     // at most the requested length
    std::optional<std::string> content_range;
};

// What a request could not do, in words that show the URL redacted.
struct RangeRefused : Error {  // an answer other than 206 for the requested range
    using Error::Error;
};
struct TransportError : Error {  // connection, time-out, error status, transfer
    using Error::Error;
};
struct BadUrl : Error {
    using Error::Error;
};

// GET `url` for bytes [start, start + length) with `headers` (a caller's Range dropped), time-out
// `timeout_s` for the connection and for any wait for data. The answer must be 206 with a
// Content-Range starting at `start`; at most `length` bytes are kept, and the transfer stops there.
Reply fetch_range(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                  uint64_t start, uint64_t length, long timeout_s);

}  // namespace qh7::remote
