// URL ingest's choices, without Python: the codec a URL's path or its response's type names, and
// the label a fetched stream is reported under.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "common/http_client.hpp"

namespace qh7::fetch {

// The codec of a URL by its path's extension (a ".gz" after it set aside), else by the response's
// Content-Type (`content_type`, empty when absent); none when neither tells.
std::optional<std::string> infer_domain(std::string_view url, std::string_view content_type);

// The last part of the URL's path, or the URL itself when that is empty.
std::string label(std::string_view url);

// The value of the header `name` among a response's `headers`, its name matched without regard
// to ASCII case (the first of several); none when absent.
std::optional<std::string> header_value(const http::Headers& headers, std::string_view name);

// The request of a fetch: the client's name, no transfer encoding, `timeout` seconds to connect
// and without a byte, a byte range when asked.
http::Request request(std::string url, long timeout,
                      std::optional<std::pair<uint64_t, std::optional<uint64_t>>> range = std::nullopt);

// The body of an open response, pulled from the client on demand through a bounded buffer and
// handed out as lines, as pieces of a size, or whole into a file. One reader at a time (each
// call locks it); a transfer that breaks off throws the client's Failure and keeps why.
class Body {
public:
    explicit Body(std::unique_ptr<http::Response> resp) : resp_(std::move(resp)) {}

    // The next line with its "\n" (the last one without, when the body ends without one);
    // false at the end.
    bool line(std::string& out);
    // A whole line already in the buffer, handed to `f` without reading more or waiting for
    // another reader; false when there is none (or another reader holds the body).
    template <class F>
    bool buffered_line(F&& f) {
        std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
        if (!lk.owns_lock()) return false;
        size_t nl = buf_.find('\n', pos_);
        if (nl == std::string::npos) return false;
        f(std::string_view(buf_).substr(pos_, nl + 1 - pos_));
        pos_ = nl + 1;
        return true;
    }
    // Up to `n` bytes (the rest when n < 0), fewer only at the end.
    std::string read(long long n);
    // The rest of the body written to `fd`: the bytes written. A write that fails sets `werr`
    // and ends there; a transfer that breaks off sets `failure` (why(), received() say more).
    uint64_t drain(int fd, int& werr, std::optional<std::string>& failure);
    // Ends the transfer; the body reads as ended from then on.
    void close();

    uint64_t received() const { return received_; }  // body bytes that came in
    const std::optional<std::string>& why() const { return failure_; }  // the break, once it broke

private:
    bool pull();  // more bytes into buf_ (locked); false at the end

    std::mutex mu_;
    std::unique_ptr<http::Response> resp_;
    std::string buf_;  // bytes pulled, not yet handed out
    size_t pos_ = 0;
    bool eof_ = false;
    uint64_t received_ = 0;
    std::optional<std::string> failure_;
};

// The line of a body that broke off after `received` bytes.
std::string interrupted_line(uint64_t received, const std::string& why);

// The steps of `qh7 fetch` on an open response, each looked up by its caller when called.
struct FetchSteps {
    std::function<void(const std::string&)> print, print_err;
    // Runs a step that waits on the network or the disk, others running meanwhile.
    std::function<void(const std::function<void()>&)> unlocked;
    std::function<std::optional<std::string>()> infer_domain;  // of the URL and its response
    std::function<bool(const std::string& domain)> streamable;
    // The response compressed as it comes in, under `label`.
    std::function<void(const std::string& domain, const std::string& label)> compress_stream;
    // Whether the error in flight (inside a catch) is the interpreter's.
    std::function<bool()> interpreter_error;
    std::function<void()> close;  // the response, quietly
    std::function<std::pair<std::string, std::optional<std::string>>(const std::string& spill)> auto_select;
    std::function<void(const std::string& domain, const std::string& spill, const std::string& delim)> compress;
};

// `qh7 fetch URL OUTPUT [DOMAIN]` once the response to the URL is open (its body `body`): a
// line-streamable codec compresses the body as it comes in, any other downloads it into a work
// file beside the output first (removed at the end). The status (1: the body broke off).
int fetch_command(const std::string& url, const std::string& output, const std::optional<std::string>& domain,
                  std::string delim,
                  bool force_buffer, Body& body, const FetchSteps& s);

}  // namespace qh7::fetch
