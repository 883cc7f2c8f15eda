// HTTP/1.1 server over POSIX sockets, no Python. IPv4 listener; the accept loop runs on a thread
// of its own or in the caller's thread; accepted connections go to a bounded pool of worker
// threads, and each connection's requests run in order on one handler object made for it.
//
// Request parsing follows the usual threading-server rules: request line of at most 65536 bytes
// (414), at most 100 header lines (431) and a whole head of at most 256 KiB (431), the target kept
// exactly as sent, HTTP/1.0 and 1.1 keep-alive rules, "100 Continue" for a 1.1 client that asks
// for it, ordered headers with case-insensitive first-occurrence lookup, Server and Date first in
// every reply, an error reply as a small HTML page with "Connection: close", 501 for a method the
// handler does not serve.
// A connection holds a worker only once its whole request head has arrived: one poller thread
// waits for the heads of new and kept-alive connections, so clients that stall mid-head cost a
// socket each and never the workers. The whole head must arrive within head_timeout_s of its
// first byte, an idle kept-alive connection is closed after idle_timeout_s, and a body must keep
// moving (no wait longer than body_timeout_s for a byte, and at least min_body_rate bytes a
// second on average from its first byte). Only some of the workers may wait for body bytes at
// once (max_body_readers), so slow bodies never take every worker from the other requests; a
// reply whose peer takes no byte for a second waits among those too (none free: the connection
// is dropped), and one whose peer takes none for head_timeout_s is dropped.
// A reply that leaves declared body bytes unread (or a body whose framing is neither one agreed
// Content-Length nor chunks read to their end) closes the connection, so unread bytes are never
// read as a next request.
// With Options::continue_on_read a handler can refuse a body before the client sends it: the
// "100 Continue" goes out only when the handler starts reading the body (an empty one too);
// a request answered without it is the connection's last.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh7::httpd {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;   // exactly as sent in the request line
    std::string version;  // "HTTP/1.0", "HTTP/1.1"
    Headers headers;      // in the order sent
    std::string client_host;
    int client_port = 0;
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::string path() const;   // target before the first "?"
    std::string query() const;  // after it ("" when there is none)
};

// The peer went away or stalled while a reply or body was moving: the connection is dropped.
// Binding or resolving the listening address failed: errno (negative: a resolver error code).
struct SocketError : std::runtime_error {
    int err;
    SocketError(int e, const std::string& m) : std::runtime_error(m), err(e) {}
};

struct ConnectionLost : std::exception {
    const char* what() const noexcept override { return "connection lost"; }
};

// A chunked body whose framing is broken (the reason, one line).
struct BadChunk : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Connection {
public:
    virtual ~Connection() = default;
    const Request& request() const { return req_; }
    // Reads exactly n body bytes (fewer only when the peer closes first). Time-out per byte wait
    // (body_timeout_s): ConnectionLost.
    virtual std::string read_body(size_t n) = 0;
    // The same, but a stall past the time-out also ends the read: fewer bytes come back.
    virtual std::string read_body_short(size_t n) = 0;
    // The next piece of a chunked body (body_framing CHUNKED), decoded: at most `max` bytes,
    // as many as have arrived once some have; "" when the last chunk and the trailer section
    // (whose fields are dropped) have been read. Sizes are hex digits, an extension after ";"
    // is skipped, lines end in LF (a CR before it ignored); any other framing throws BadChunk
    // and the connection ends after the reply. Time-outs as read_body's, from the body's first
    // byte on. A body read to its end leaves the connection open for a next request.
    virtual std::string read_chunked(size_t max) = 0;
    // Reply head: status line (reason "" = the standard phrase), then Server and Date.
    void send_response(int code, std::string_view reason = {});
    void send_header(std::string_view name, std::string_view value);
    // Ends the head and sends it with `body` (which may be empty) in one go.
    virtual void end_headers(std::string_view body = {}) = 0;
    // Sends more body bytes after end_headers (a body streamed in pieces, its length announced).
    virtual void send_more(std::string_view data) = 0;
    // Error reply: status, Server, Date, Connection: close, and an HTML page naming code and
    // reason (no page for a HEAD request).
    void send_error(int code, std::string_view reason = {});
    // An interim "100 Continue" (HTTP/1.1 requests only; a client skips any number of them): a
    // reply that takes long is kept from the client's read time-out by these.
    // Returns whether one was sent.
    virtual bool send_continue() = 0;
    // What the peer did to the connection (nothing is read): OPEN, only ended its sending side
    // (a client that closed, or one that half-closed and still reads), or FAILED (reset, closed).
    enum PeerState { OPEN, HALF_CLOSED, FAILED };
    virtual PeerState peer_state() = 0;
    // Whether the connection is closed after this request.
    bool close_connection = true;
    // Whether the final reply's head has gone out for this request (interim replies aside).
    bool replied() const { return replied_; }
    bool head_request() const { return req_.method == "HEAD"; }

protected:
    Request req_;
    std::string head_;
    bool replied_ = false;
};

class Handler {
public:
    virtual ~Handler() = default;
    // Whether a method is served; others get 501.
    virtual bool serves(std::string_view method) const = 0;
    // Answers one request; must send exactly one reply. An exception escaping it goes to the
    // server's error hook; when no reply had begun, the client is then answered 500 by
    // failed() and the connection is closed (a reply cut short just ends the connection).
    virtual void handle(Connection& c) = 0;
    // The 500 of a request whose handler failed before it began its reply (the head of the
    // reply may hold headers the handler had set: send_response starts it over). By default the
    // server's small HTML error page.
    virtual void failed(Connection& c) { c.send_error(500); }
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    bool http11 = true;              // protocol version of the replies (false: HTTP/1.0)
    std::string server_name = "qh7-gateway";
    size_t max_workers = 256;        // connections served at once; later ones wait
    double worker_idle_s = 30;       // a worker without work for this long ends
    double head_timeout_s = 30;      // for a whole request head, from its first byte
    double idle_timeout_s = 60;      // between requests on a kept-alive connection
    double body_timeout_s = -1;      // longest wait for a body byte (< 0: head_timeout_s)
    double min_body_rate = 16384;    // bytes a second a body averages from its first byte
    // Workers that may wait on the socket for body bytes (or for a stalled reader) at once (0:
    // three quarters of max_workers); a body that finds them all taken is answered 503 and its
    // connection closed, a stalled reader's connection is dropped.
    size_t max_body_readers = 0;
    // "100 Continue" only once the handler reads the body (after its own checks).
    bool continue_on_read = false;
};

using HandlerFactory = std::function<std::unique_ptr<Handler>()>;
// Called (from a worker thread) with the server's name (Options::server_name), the request's
// client, the request line's method and target, and the error that escaped a handler.
struct Failure {
    std::string server, host, method, target;
    int port = 0;
};
using ErrorHook = std::function<void(const Failure&, std::exception_ptr)>;

std::string status_phrase(int code);

// ---- Texts and checks shared by every server ----
// "&", "<", ">" as their predefined XML entities (ampersand first); quotes are left as they are.
std::string xml_escape(std::string_view s);
// Percent-decoding of a path or query text: escaped bytes and raw bytes above 0x7f are read as
// UTF-8, each malformed part becoming U+FFFD; a "%" without two hex digits stays; "+" stays.
std::string percent_decode(std::string_view s);
// A base-10 integer. By default one or more ASCII digits and nothing else, no sign and no blanks
// (the 1*DIGIT of a Content-Length). With `interpreter_form` the text is read as the
// interpreter's int() reads it (the form of query values and ranges): its white space around, an
// optional sign, and single underscores between digits. false when it does not parse; `out`
// saturates at +-2^62, so a huge value is never read as a small one.
bool parse_decimal(std::string_view s, int64_t& out, bool interpreter_form = false);
// Whether a Host header value names the loopback interface (the DNS-rebinding guard of every
// loopback server): blanks stripped, case ignored; "[name]" with anything after the bracket, or
// "name" with at most one ":port"; the name 127.0.0.1, localhost or ::1. The empty text fails.
bool loopback_host(std::string_view host);
// The S3 error document: the XML declaration, a line feed, then
// <Error><Code>code</Code><Message>message</Message></Error> with both texts escaped.
std::string xml_error(std::string_view code, std::string_view message);
// The parameters of a raw query: pieces split at "&", empty ones skipped, name and value split at
// the first "=" (value "" without one), neither decoded; a later piece of the same name replaces
// the value of the earlier one, which keeps its place.
std::vector<std::pair<std::string, std::string>> query_map(std::string_view q);
// "%Y-%m-%dT%H:%M:%S.mmmZ" of a time in seconds since the epoch: the milliseconds, or ".000"
// when `millis` is false (the fraction dropped).
std::string iso_time(double t, bool millis = false);

// How a request declares its body. CHUNKED: Transfer-Encoding without Content-Length. BAD:
// Transfer-Encoding with Content-Length, a Content-Length that is not digits alone (a sign
// included), or several that differ; `reason` says which, in one line. LENGTH: one agreed
// length (possibly saturated: the caller's cap decides); an empty value counts as 0.
struct BodyFraming {
    enum Kind { NONE, LENGTH, CHUNKED, BAD } kind = NONE;
    int64_t length = 0;
    const char* reason = "";
};
BodyFraming body_framing(const Request& r);
// Whether the transfer codings of a request (every Transfer-Encoding header, in order) are
// "chunked" alone, the one coding read_chunked decodes.
bool chunked_alone(const Request& r);
// RFC 7231 date of a time in seconds since the epoch ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(double t);

class Server {
public:
    // Binds and listens at once; throws SocketError.
    Server(Options opt, HandlerFactory factory, ErrorHook on_error = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    // Accept loop in the calling thread until shutdown(); `poll` is called every `poll_s`
    // seconds and ends the loop by returning false (or throwing, which passes through).
    void serve_forever(double poll_s = 0.5, const std::function<bool()>& poll = {});
    // Accept loop on a background thread (detached from the process' lifetime).
    void start();
    // Ends the accept loop and waits until it has returned; then closes the listener.
    // Connections being served are not waited for.
    void shutdown();
    // Worker threads that exist, and those of them serving a connection now.
    size_t workers() const;
    size_t busy() const;
    // Waits until no worker serves a connection (true), or `timeout_s` has passed (false).
    bool wait_idle(double timeout_s) const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace qh7::httpd
