#include "common/http_server.hpp"
#include "common/stop.hpp"
#include "common/utf8.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cxxabi.h>
#include <ctime>
#include <deque>
#include <optional>
#include <algorithm>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "common/errors.hpp"

namespace qh7::httpd {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// A field name as RFC 9110 spells a token: one or more of the visible characters that are not
// delimiters.
bool token(std::string_view s) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    for (char c : s) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return !s.empty();
}

std::string html_escape(std::string_view s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&#x27;"; break;
            default: o += c;
        }
    }
    return o;
}

// The text form of a Python repr of a Latin-1 string, for the 400 messages of bad request lines.
std::string py_repr(std::string_view s) {
    bool has_sq = s.find('\'') != std::string_view::npos, has_dq = s.find('"') != std::string_view::npos;
    char q = (has_sq && !has_dq) ? '"' : '\'';
    std::string o(1, q);
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : s) {
        if (c == '\\') o += "\\\\";
        else if (c == (unsigned char)q) { o += '\\'; o += char(c); }
        else if (c == '\n') o += "\\n";
        else if (c == '\r') o += "\\r";
        else if (c == '\t') o += "\\t";
        else if (c < 0x20 || (c >= 0x7f && c < 0xa1) || c == 0xad) { o += "\\x"; o += hex[c >> 4]; o += hex[c & 15]; }
        else if (c >= 0x80) { o += char(0xc0 | (c >> 6)); o += char(0x80 | (c & 0x3f)); }
        else o += char(c);
    }
    o += q;
    return o;
}

}  // namespace

std::string status_phrase(int code) {
    switch (code) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 416: return "Requested Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

std::string http_date(double t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t s = time_t(t);
    struct tm tm{};
    gmtime_r(&s, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

static double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> Request::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::string Request::path() const {
    auto q = target.find('?');
    return q == std::string::npos ? target : target.substr(0, q);
}

std::string Request::query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_utf8(std::string& o, uint32_t c) { utf8::put(o, c); }

// Appends bytes read as UTF-8, each maximal invalid part becoming U+FFFD.
void utf8_replace(std::string& o, std::string_view b) {
    size_t i = 0;
    while (i < b.size()) {
        unsigned char c = (unsigned char)b[i];
        if (c < 0x80) {
            o += char(c);
            ++i;
            continue;
        }
        size_t need = 0;
        uint32_t cp = 0, lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) {
            need = 2, cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3, cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            put_utf8(o, 0xFFFD);
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= need && i + j < b.size(); ++j) {
            unsigned char d = (unsigned char)b[i + j];
            if (d < (j == 1 ? lo : 0x80) || d > (j == 1 ? hi : 0xBF)) break;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (j <= need) {  // truncated or broken sequence: one replacement for its valid prefix
            put_utf8(o, 0xFFFD);
            i += j;
            continue;
        }
        put_utf8(o, cp);
        i += need + 1;
    }
}

}  // namespace

std::string xml_escape(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (char c : s) {
        if (c == '&') o += "&amp;";
        else if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else o += c;
    }
    return o;
}

std::string xml_error(std::string_view code, std::string_view message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xml_escape(code) + "</Code><Message>" +
           xml_escape(message) + "</Message></Error>";
}

std::vector<std::pair<std::string, std::string>> query_map(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> m;
    size_t i = 0;
    while (i <= q.size()) {
        size_t j = q.find('&', i);
        if (j == std::string_view::npos) j = q.size();
        std::string_view piece = q.substr(i, j - i);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string name(piece.substr(0, eq)), value(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
            bool found = false;
            for (auto& kv : m)
                if (kv.first == name) kv.second = value, found = true;
            if (!found) m.emplace_back(std::move(name), std::move(value));
        }
        i = j + 1;
    }
    return m;
}

std::string percent_decode(std::string_view s) {
    std::string o, run;
    o.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            run += char(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 3;
            continue;
        }
        if ((unsigned char)s[i] >= 0x80) {
            run += s[i++];
            continue;
        }
        if (!run.empty()) {
            utf8_replace(o, run);
            run.clear();
        }
        o += s[i++];
    }
    if (!run.empty()) utf8_replace(o, run);
    return o;
}

bool parse_decimal(std::string_view s, int64_t& out, bool interpreter_form) {
    auto blank = [&](unsigned char c) {
        return c == ' ' || (c >= 9 && c <= 13) || (interpreter_form && ((c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0));
    };
    size_t a = 0, b = s.size();
    bool neg = false;
    if (interpreter_form) {
        while (a < b && blank((unsigned char)s[a])) ++a;
        while (b > a && blank((unsigned char)s[b - 1])) --b;
        if (a < b && (s[a] == '+' || s[a] == '-')) neg = s[a++] == '-';
    }
    if (a == b) return false;
    const int64_t cap = int64_t(1) << 62;
    int64_t v = 0;
    bool prev_digit = false;
    for (size_t i = a; i < b; ++i) {
        if (s[i] == '_' && interpreter_form) {
            if (!prev_digit || i + 1 == b) return false;
            prev_digit = false;
            continue;
        }
        if (s[i] < '0' || s[i] > '9') return false;
        prev_digit = true;
        int d = s[i] - '0';
        v = v > (cap - d) / 10 ? cap : v * 10 + d;  // never past the cap, so never wrapping
    }
    out = neg ? -v : v;
    return true;
}

bool loopback_host(std::string_view host) {
    std::string h;
    for (char c : strip(host)) h += lower(c);
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        h = close == std::string::npos ? h.substr(1) : h.substr(1, close - 1);
    } else {
        size_t first = h.find(':');
        if (first != std::string::npos && h.find(':', first + 1) == std::string::npos) h.resize(first);
    }
    return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

std::string iso_time(double t, bool millis) {
    if (t < 0) t = 0;
    int64_t ms = millis ? int64_t(t * 1000) : int64_t(t) * 1000;
    time_t s = time_t(ms / 1000);
    struct tm tm{};
    gmtime_r(&s, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return buf;
}

BodyFraming body_framing(const Request& r) {
    BodyFraming f;
    bool te = r.header("Transfer-Encoding").has_value();
    bool seen = false;
    for (auto& [k, v] : r.headers) {
        if (!iequals(k, "Content-Length")) continue;
        int64_t n = 0;
        if (!v.empty() && !parse_decimal(v, n)) return {BodyFraming::BAD, 0, "invalid Content-Length"};
        if (seen && n != f.length) return {BodyFraming::BAD, 0, "conflicting Content-Length headers"};
        seen = true;
        f.length = n;
    }
    if (te && seen) return {BodyFraming::BAD, 0, "Content-Length and Transfer-Encoding together"};
    if (te) return {BodyFraming::CHUNKED, 0};
    f.kind = seen ? BodyFraming::LENGTH : BodyFraming::NONE;
    return f;
}

bool chunked_alone(const Request& r) {
    size_t codings = 0;
    bool chunked = false;
    for (auto& [k, v] : r.headers) {
        if (!iequals(k, "Transfer-Encoding")) continue;
        std::string_view rest = v;
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view item = strip(rest.substr(0, comma));
            if (!item.empty()) {
                ++codings;
                chunked = iequals(item, "chunked");
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return codings == 1 && chunked;
}

struct Server::State {
    Options opt;
    HandlerFactory factory;
    ErrorHook on_error;
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;       // queued connections
    std::condition_variable cv_loop;  // the accept loop ended
    mutable std::condition_variable cv_busy;  // a worker finished a connection or ended
    bool looping = false;
    // A connection between requests: its socket, peer, bytes already read and the handler made
    // for it (the next request runs on the same one).
    struct Conn {
        int fd = -1;
        sockaddr_in peer{};
        std::string buf;
        std::shared_ptr<Handler> handler;
    };
    std::deque<Conn> queue;            // whole heads, waiting for a worker
    size_t workers = 0, idle = 0;
    size_t body_readers = 0;           // workers waiting on the socket for body bytes
    size_t body_reader_cap() const {
        if (opt.max_body_readers) return opt.max_body_readers;
        size_t w = std::max<size_t>(opt.max_workers, 1);
        return std::max<size_t>(1, w - w / 4);
    }
    // The head poller: connections whose next request head is not complete yet.
    std::vector<Conn> incoming;        // handed to the poller (under m)
    int wake_fd = -1;                  // eventfd that wakes the poller
    bool poller = false;               // the poller thread runs
    std::string proto() const { return opt.http11 ? "HTTP/1.1" : "HTTP/1.0"; }
    ~State() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
};

namespace {

// The longest request head (request line, header lines and the empty line that ends them): what
// the poller holds for one connection. A longer one is answered 431 as soon as a worker takes it.
constexpr size_t MAX_HEAD = size_t(1) << 18;

// Whether the bytes at the start of a connection's buffer hold a request head a worker can take
// without waiting: a request line that is not three words (answered at once), a head ending in an
// empty line, or more than a head may hold (answered 431 at once).
bool head_ready(std::string_view b) {
    if (b.empty()) return false;
    if (b.size() > MAX_HEAD) return true;
    size_t nl = b.find('\n');
    if (nl == std::string_view::npos) return b.size() > 65536;
    std::string_view line = b.substr(0, nl);
    size_t words = 0, i = 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && ws(line[i])) ++i;
        if (i < line.size()) ++words;
        while (i < line.size() && !ws(line[i])) ++i;
    }
    if (words != 3) return true;
    for (size_t p = nl; p != std::string_view::npos; p = b.find('\n', p + 1)) {
        if (p + 1 < b.size() && b[p + 1] == '\n') return true;
        if (p + 2 < b.size() && b[p + 1] == '\r' && b[p + 2] == '\n') return true;
    }
    return false;
}

double mono_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {

class SocketConnection final : public Connection {
public:
    SocketConnection(Server::State& st, int fd, std::string buf) : st_(st), fd_(fd), buf_(std::move(buf)) {}

    // poll() for a body's next bytes (or, with POLLOUT, for room to send) for at most `left`
    // seconds, in slices of a tenth of a second: a server that stops (shutdown()) because a signal
    // asked for it (common/stop.hpp) drops the bodies still arriving at once, so the uploads in
    // flight unwind (their work files go) instead of holding the end back; a stop asked for
    // otherwise lets them arrive.
    int poll_body(double left, short events = POLLIN) {
        const double until = mono_s() + left;
        for (;;) {
            if (st_.stop.load() && qh7::stop::requested()) throw ConnectionLost();
            double now_left = until - mono_s();
            double slice = std::min(now_left, 0.1);
            pollfd p{fd_, events, 0};
            int r;
            do r = ::poll(&p, 1, slice > 0 ? int(slice * 1000) + 1 : 0); while (r < 0 && errno == EINTR);
            if (r != 0 || now_left <= 0.1) return r;
        }
    }

    // Waits until the head's deadline for bytes; false on time-out, end of stream or error.
    bool fill() {
        if (pos_ > 0 && pos_ == buf_.size()) { buf_.clear(); pos_ = 0; }
        double left = head_deadline_ - mono_s();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, int(left * 1000) + 1); while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        char tmp[65536];
        ssize_t n;
        do n = ::recv(fd_, tmp, sizeof tmp, 0); while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        buf_.append(tmp, size_t(n));
        return true;
    }

    // A line ending in LF (kept), at most `limit` bytes; returns what was read (longer than
    // limit-1 means too long; empty means the peer closed or stalled).
    std::string read_line(size_t limit, bool& timed_out) {
        std::string line;
        timed_out = false;
        for (;;) {
            size_t avail = buf_.size() - pos_;
            if (avail) {
                size_t want = std::min(avail, limit - line.size());
                const char* start = buf_.data() + pos_;
                const void* nl = memchr(start, '\n', want);
                size_t take = nl ? size_t(static_cast<const char*>(nl) - start) + 1 : want;
                line.append(start, take);
                pos_ += take;
                if (nl || line.size() >= limit) return line;
            }
            if (!fill()) { timed_out = true; return line; }
        }
    }

    bool send_continue() override {
        if (!st_.opt.http11 || req_.version != "HTTP/1.1") return false;
        raw("HTTP/1.1 100 Continue\r\n\r\n");
        return true;
    }

    PeerState peer_state() override {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        int r;
        do r = ::poll(&p, 1, 0); while (r < 0 && errno == EINTR);
        if (r < 0) return FAILED;
        if (r == 0) return OPEN;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return FAILED;
        if (p.revents & POLLRDHUP) return HALF_CLOSED;
        char b;
        ssize_t k;
        do k = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT); while (k < 0 && errno == EINTR);
        if (k == 0) return HALF_CLOSED;
        return k < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? FAILED : OPEN;
    }

    std::string read_body(size_t n) override { return read_n(n, false); }
    std::string read_body_short(size_t n) override { return read_n(n, true); }

    // A worker's place among those that wait on the socket for body bytes (or for a peer that
    // takes no reply bytes); at most body_reader_cap() at once, so slow bodies and stalled
    // readers never hold every worker.
    struct BodySlot {
        Server::State& st;
        bool held = false;
        explicit BodySlot(Server::State& s) : st(s) {
            std::lock_guard lk(st.m);
            if (st.body_readers < st.body_reader_cap()) {
                ++st.body_readers;
                held = true;
            }
        }
        ~BodySlot() {
            if (!held) return;
            std::lock_guard lk(st.m);
            --st.body_readers;
        }
    };

    std::string read_n(size_t n, bool stall_ends) {
        size_t avail = buf_.size() - pos_;
        std::optional<BodySlot> slot;
        if (avail < n) {
            slot.emplace(st_);
            if (!slot->held) {
                // Every body place is taken: refuse in place of the "100 Continue" and close.
                continue_pending_ = false;
                send_error(503);
                throw ConnectionLost();  // closed at once: a worker never waits out a drain here
            }
        }
        if (continue_pending_) {  // also for an empty body: the client may be waiting for it
            continue_pending_ = false;
            raw(st_.proto() + " 100 Continue\r\n\r\n");
        }
        double wait_s = st_.opt.body_timeout_s < 0 ? st_.opt.head_timeout_s : st_.opt.body_timeout_s;
        // The body must keep moving: no wait for a byte longer than wait_s, and from its first
        // byte on the whole body must arrive at the lowest accepted rate (one second of grace).
        double rate = st_.opt.min_body_rate > 0 ? st_.opt.min_body_rate : 1;
        double deadline = 0;  // set when the first byte is there
        std::string out;
        size_t take = std::min(avail, n);
        out.assign(buf_.data() + pos_, take);
        pos_ += take;
        if (take > 0) deadline = mono_s() + 1 + double(n - take) / rate;
        if (out.size() < n) out.reserve(std::min(n, size_t(1) << 26));
        while (out.size() < n) {
            double left = deadline > 0 ? std::min(wait_s, deadline - mono_s()) : wait_s;
            int r = 0;
            if (left > 0) r = poll_body(left);
            if (r == 0 && stall_ends) {
                stalled_ = true;
                break;
            }
            if (r <= 0) throw ConnectionLost();
            char tmp[65536];
            size_t want = std::min(sizeof tmp, n - out.size());
            ssize_t k;
            do k = ::recv(fd_, tmp, want, 0); while (k < 0 && errno == EINTR);
            if (k < 0) throw ConnectionLost();
            if (k == 0) break;
            if (deadline == 0) deadline = mono_s() + 1 + double(n - out.size()) / rate;
            out.append(tmp, size_t(k));
        }
        body_read_ += out.size();
        return out;
    }

    // ---- chunked bodies ----
    // Where a chunked body's decoding stands: before a size line, inside a chunk's data (`chunk_left_`
    // bytes of it to come), before the line end after a chunk's data, in the trailer section, done.
    enum ChunkState { SIZE, DATA, DATA_END, TRAILER, DONE };

    // Waits for more bytes of a chunked body and appends them to the buffer. A stall past the
    // body time-outs (no byte for wait_s; less than min_body_rate on average from the body's
    // first byte, with one second of grace) or the peer's end loses the connection.
    void more_chunked(std::optional<BodySlot>& slot) {
        if (!slot) {
            slot.emplace(st_);
            if (!slot->held) {
                continue_pending_ = false;
                send_error(503);
                throw ConnectionLost();
            }
        }
        if (pos_ > 0 && pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ > 65536) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        double wait_s = st_.opt.body_timeout_s < 0 ? st_.opt.head_timeout_s : st_.opt.body_timeout_s;
        double rate = st_.opt.min_body_rate > 0 ? st_.opt.min_body_rate : 1;
        double left = wait_s;
        if (chunk_t0_ > 0) left = std::min(wait_s, chunk_t0_ + 1 + double(chunk_raw_ + 1) / rate - mono_s());
        int r = 0;
        if (left > 0) r = poll_body(left);
        if (r <= 0) throw ConnectionLost();
        char tmp[65536];
        ssize_t k;
        do k = ::recv(fd_, tmp, sizeof tmp, 0); while (k < 0 && errno == EINTR);
        if (k <= 0) throw ConnectionLost();  // the peer ended (or failed) before the last chunk
        if (chunk_t0_ == 0) chunk_t0_ = mono_s();
        chunk_raw_ += uint64_t(k);
        buf_.append(tmp, size_t(k));
    }

    // One line of the chunked framing without its LF (and a CR before it), at most `limit`
    // bytes; nullopt when it has not fully arrived and `wait` is false.
    std::optional<std::string> chunk_line(size_t limit, bool wait, std::optional<BodySlot>& slot) {
        for (;;) {
            std::string_view b = std::string_view(buf_).substr(pos_);
            size_t nl = b.find('\n');
            if (nl != std::string_view::npos) {
                if (nl > limit) throw BadChunk("chunked body: line too long");
                std::string line(b.substr(0, nl));
                pos_ += nl + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (b.size() > limit) throw BadChunk("chunked body: line too long");
            if (!wait) return std::nullopt;
            more_chunked(slot);
        }
    }

    // A chunk size line: hex digits, then blanks and a ";" extension at most.
    static uint64_t chunk_size(std::string_view line) {
        size_t i = 0, digits = 0;
        uint64_t n = 0;
        for (; i < line.size(); ++i) {
            char c = line[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) break;
            if (n > (uint64_t(1) << 56)) throw BadChunk("chunked body: chunk size too large");
            n = n * 16 + uint64_t(d);
            ++digits;
        }
        if (digits == 0) throw BadChunk("chunked body: invalid chunk size line");
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i < line.size() && line[i] != ';') throw BadChunk("chunked body: invalid chunk size line");
        return n;
    }

    std::string read_chunked(size_t max) override {
        if (body_framing(req_).kind != BodyFraming::CHUNKED) throw std::logic_error("read_chunked: no chunked body");
        if (continue_pending_) {
            continue_pending_ = false;
            raw(st_.proto() + " 100 Continue\r\n\r\n");
        }
        std::optional<BodySlot> slot;
        std::string out;
        if (max == 0) max = 1;
        try {
            while (chunk_state_ != DONE) {
                bool wait = out.empty();  // with data in hand, return it rather than wait
                if (chunk_state_ == SIZE) {
                    auto line = chunk_line(4096, wait, slot);
                    if (!line) break;
                    chunk_left_ = chunk_size(*line);
                    chunk_state_ = chunk_left_ ? DATA : TRAILER;
                } else if (chunk_state_ == DATA) {
                    if (pos_ == buf_.size()) {
                        if (!wait) break;
                        more_chunked(slot);
                    }
                    size_t take = size_t(std::min<uint64_t>({chunk_left_, uint64_t(buf_.size() - pos_), uint64_t(max - out.size())}));
                    out.append(buf_, pos_, take);
                    pos_ += take;
                    chunk_left_ -= take;
                    body_read_ += take;
                    if (chunk_left_ == 0) chunk_state_ = DATA_END;
                    if (out.size() == max) break;
                } else if (chunk_state_ == DATA_END) {  // LF or CRLF, nothing else
                    size_t have = buf_.size() - pos_;
                    if (have == 0 || (have == 1 && buf_[pos_] == '\r')) {
                        if (!wait) break;
                        more_chunked(slot);
                        continue;
                    }
                    size_t end = buf_[pos_] == '\r' ? 1 : 0;
                    if (buf_[pos_ + end] != '\n') throw BadChunk("chunked body: chunk data longer than its size");
                    pos_ += end + 1;
                    chunk_state_ = SIZE;
                } else {  // TRAILER: fields up to an empty line, dropped
                    auto line = chunk_line(65536, wait, slot);
                    if (!line) break;
                    if (line->empty()) chunk_state_ = DONE;
                    else if (++chunk_trailers_ > 100) throw BadChunk("chunked body: too many trailer fields");
                }
            }
        } catch (const BadChunk&) {
            chunk_state_ = DONE;
            chunk_broken_ = true;
            throw;
        }
        return out;
    }

    // Whether the request's declared body was read whole: no body, one agreed, non-negative
    // Content-Length no larger than what the handler took, or a chunked body read to its end.
    bool body_consumed() const {
        BodyFraming f = body_framing(req_);
        if (f.kind == BodyFraming::NONE) return true;
        if (f.kind == BodyFraming::CHUNKED) return chunk_state_ == DONE && !chunk_broken_;
        if (f.kind != BodyFraming::LENGTH || f.length < 0) return false;
        return uint64_t(f.length) <= body_read_;
    }

    // Sends every byte. A peer that takes none for a second must get a place among the workers
    // that wait on the socket (none free: the connection is dropped), and one that takes none for
    // head_timeout_s is dropped: clients that stop reading their replies never hold every worker.
    void write_all(const iovec* v, int cnt) {
        std::vector<iovec> iv(v, v + cnt);
        std::optional<BodySlot> slot;
        size_t i = 0;
        while (i < iv.size()) {
            if (iv[i].iov_len == 0) { ++i; continue; }
            msghdr mh{};
            mh.msg_iov = iv.data() + i;
            mh.msg_iovlen = iv.size() - i;
            ssize_t n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) throw ConnectionLost();
                if (poll_body(1, POLLOUT) > 0) continue;
                if (!slot) {
                    slot.emplace(st_);
                    if (!slot->held) throw ConnectionLost();
                }
                if (poll_body(std::max(0.0, st_.opt.head_timeout_s - 1), POLLOUT) <= 0) throw ConnectionLost();
                continue;
            }
            slot.reset();  // the peer reads again
            size_t left = size_t(n);
            while (i < iv.size() && left >= iv[i].iov_len) { left -= iv[i].iov_len; ++i; }
            if (i < iv.size()) {
                iv[i].iov_base = static_cast<char*>(iv[i].iov_base) + left;
                iv[i].iov_len -= left;
            }
        }
    }

    void end_headers(std::string_view body) override {
        replied_ = true;
        head_ += "\r\n";
        iovec v[2] = {{head_.data(), head_.size()}, {const_cast<char*>(body.data()), body.size()}};
        write_all(v, body.empty() ? 1 : 2);
        head_.clear();
    }

    void send_more(std::string_view data) override { raw(data); }

    void raw(std::string_view s) {
        iovec v{const_cast<char*>(s.data()), s.size()};
        write_all(&v, 1);
    }

    // Serves the requests whose heads are already buffered; true when the connection stays open
    // for a next request that has not fully arrived (the poller then waits for it).
    bool run(Handler& h) {
        for (;;) {
            head_deadline_ = mono_s() + st_.opt.head_timeout_s;
            bool timed_out;
            std::string line = read_line(65537, timed_out);
            if (line.empty()) return false;
            req_ = Request{};
            replied_ = false;
            req_.client_host = host_;
            req_.client_port = cport_;
            close_connection = true;
            if (line.size() > 65536) {
                req_.version = "HTTP/0.9";
                send_error(414);
                return false;
            }
            if (timed_out) return false;  // part of a line, then a stall
            if (!parse_request_line(line)) return false;
            if (!read_headers(line.size())) return false;
            if (!st_.opt.http11) close_connection = true;
            if (auto c = req_.header("Connection")) {
                if (iequals(strip(*c), "close")) close_connection = true;
                else if (iequals(strip(*c), "keep-alive") && st_.opt.http11) close_connection = false;
            }
            body_read_ = 0;
            continue_pending_ = false;
            stalled_ = false;
            chunk_state_ = SIZE;
            chunk_left_ = 0;
            chunk_raw_ = 0;
            chunk_t0_ = 0;
            chunk_trailers_ = 0;
            chunk_broken_ = false;
            if (auto e = req_.header("Expect")) {
                if (iequals(strip(*e), "100-continue") && st_.opt.http11 && req_.version >= "HTTP/1.1") {
                    if (st_.opt.continue_on_read) continue_pending_ = true;
                    else raw(st_.proto() + " 100 Continue\r\n\r\n");
                }
            }
            if (!h.serves(req_.method)) {
                send_error(501, "Unsupported method (" + py_repr(req_.method) + ")");
                return false;
            }
            h.handle(*this);
            // A "100 Continue" asked for and never sent: the final reply went in its place, and
            // the client's next bytes on this connection may still be that body.
            if (continue_pending_) close_connection = true;
            if (!body_consumed()) {
                // unread body bytes would be read as the next request; a body that stalled is
                // not waited for again in a drain
                linger_ = !stalled_;
                return false;
            }
            if (close_connection) return false;
            if (!head_ready(std::string_view(buf_).substr(pos_))) return true;
        }
    }

    bool parse_request_line(const std::string& raw_line) {
        std::string_view l = raw_line;
        if (l.size() >= 2 && l.substr(l.size() - 2) == "\r\n") l.remove_suffix(2);
        else if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
        // words split on runs of white space, as str.split() does
        std::vector<std::string> w;
        size_t i = 0;
        auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
        while (i < l.size()) {
            while (i < l.size() && ws(l[i])) ++i;
            size_t b = i;
            while (i < l.size() && !ws(l[i])) ++i;
            if (i > b) w.emplace_back(l.substr(b, i - b));
        }
        req_.version = "HTTP/0.9";
        if (w.empty()) return false;
        if (w.size() >= 3) {
            const std::string& v = w.back();
            bool ok = v.size() >= 8 && v.compare(0, 5, "HTTP/") == 0;
            int major = 0, minor = 0;
            if (ok) {
                std::string_view num = std::string_view(v).substr(5);
                auto dot = num.find('.');
                if (dot == std::string_view::npos || num.find('.', dot + 1) != std::string_view::npos) ok = false;
                else {
                    auto a = num.substr(0, dot), b = num.substr(dot + 1);
                    auto digits = [](std::string_view s) {
                        if (s.empty() || s.size() > 10) return false;
                        for (char c : s) if (c < '0' || c > '9') return false;
                        return true;
                    };
                    if (!digits(a) || !digits(b)) ok = false;
                    else { major = std::stoi(std::string(a)); minor = std::stoi(std::string(b)); }
                }
            }
            if (!ok) {
                send_error(400, "Bad request version (" + py_repr(v) + ")");
                return false;
            }
            if (major >= 2) {
                send_error(505, "Invalid HTTP version (" + std::string(std::string_view(v).substr(5)) + ")");
                return false;
            }
            if (major == 1 && minor >= 1 && st_.opt.http11) close_connection = false;
            req_.version = v;
        }
        if (w.size() != 3) {
            send_error(400, "Bad request syntax (" + py_repr(l) + ")");
            return false;
        }
        req_.method = w[0];
        req_.target = w[1];
        return true;
    }

    // The header lines after a request line of `used` bytes. The whole head is held to MAX_HEAD:
    // the poller hands a worker a head only once it is complete or longer than that, so a worker
    // never waits here for head bytes that a client holds back.
    bool read_headers(size_t used) {
        int count = 0;
        for (;;) {
            bool timed_out;
            size_t room = MAX_HEAD - std::min(used, MAX_HEAD);
            std::string line = read_line(std::min<size_t>(65537, room + 1), timed_out);
            if (line.size() > 65536) {
                send_error(431, "Line too long");
                return false;
            }
            if (line.size() > room) {
                send_error(431, "Headers too large");
                return false;
            }
            used += line.size();
            if (timed_out) return false;
            if (line == "\r\n" || line == "\n") return true;
            if (++count > 100) {
                send_error(431, "Too many headers");
                return false;
            }
            std::string_view s = line;
            // A CR anywhere but before the line's LF is refused: a reader that takes it for a line
            // end sees other header lines in this one, and a value holding it (a content type, a
            // metadata value) would go back in a reply as two header lines.
            std::string_view content = s.substr(0, s.size() - (s.ends_with("\r\n") ? 2 : s.ends_with('\n') ? 1 : 0));
            if (content.find('\r') != std::string_view::npos) {
                send_error(400, "Bad header");
                return false;
            }
            if ((s[0] == ' ' || s[0] == '\t') && !req_.headers.empty()) {  // folded continuation
                auto& v = req_.headers.back().second;
                v += ' ';
                v += strip(s);
                continue;
            }
            auto colon = s.find(':');
            if (colon == std::string_view::npos || colon == 0 || !token(s.substr(0, colon))) {
                // a name with white space before its colon ("Content-Length : 4") is refused,
                // never read as some other header: servers and proxies that disagree on it
                // disagree on where the body ends
                send_error(400, "Bad header");
                return false;
            }
            req_.headers.emplace_back(std::string(s.substr(0, colon)), std::string(strip(s.substr(colon + 1))));
        }
    }

    // The bytes received after the last request served (the start of the next one).
    std::string rest() const { return buf_.substr(pos_); }

    void set_peer(const sockaddr_in& a) {
        char b[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
        host_ = b;
        cport_ = ntohs(a.sin_port);
    }

    Server::State& st_;
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
    std::string host_;
    int cport_ = 0;
    double head_deadline_ = 0;      // the request head must be complete by then (steady clock)
    uint64_t body_read_ = 0;        // body bytes the handler took for this request
    bool continue_pending_ = false;  // "100 Continue" owed once the body is read
    bool stalled_ = false;           // the body read ended on its time-out
    bool linger_ = false;            // closing with body bytes unread: drain before the close
    ChunkState chunk_state_ = SIZE;  // a chunked body's decoding (read_chunked)
    uint64_t chunk_left_ = 0;        // data bytes of the current chunk still to come
    uint64_t chunk_raw_ = 0;         // bytes of the chunked body received from the socket
    double chunk_t0_ = 0;            // when its first byte came (steady clock; 0: none yet)
    int chunk_trailers_ = 0;         // trailer fields read
    bool chunk_broken_ = false;      // its framing was refused: the rest is never read
    friend class qh7::httpd::Connection;
};

}  // namespace

void Connection::send_response(int code, std::string_view reason) {
    auto* sc = static_cast<SocketConnection*>(this);
    std::string r = reason.empty() ? status_phrase(code) : std::string(reason);
    head_ = sc->st_.proto() + " " + std::to_string(code) + " " + r + "\r\n";
    send_header("Server", sc->st_.opt.server_name);
    send_header("Date", http_date(now_s()));
}

void Connection::send_header(std::string_view name, std::string_view value) {
    head_.append(name);
    head_ += ": ";
    head_.append(value);
    head_ += "\r\n";
    if (iequals(name, "Connection")) {
        if (iequals(strip(value), "close")) close_connection = true;
        else if (iequals(strip(value), "keep-alive")) close_connection = false;
    }
}

void Connection::send_error(int code, std::string_view reason) {
    std::string r = reason.empty() ? status_phrase(code) : std::string(reason);
    send_response(code, r);
    send_header("Connection", "close");
    std::string body;
    if (code >= 200 && code != 204 && code != 205 && code != 304) {
        body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error " +
               std::to_string(code) + "</title></head>\n<body>\n<h1>Error " + std::to_string(code) +
               "</h1>\n<p>" + html_escape(r) + "</p>\n</body>\n</html>\n";
        send_header("Content-Type", "text/html;charset=utf-8");
        send_header("Content-Length", std::to_string(body.size()));
    }
    close_connection = true;
    end_headers(head_request() ? std::string_view{} : std::string_view(body));
}

static void to_poller(const std::shared_ptr<Server::State>& st, Server::State::Conn c);

static void serve_connection(const std::shared_ptr<Server::State>& st, Server::State::Conn job) {
    int fd = job.fd;
    SocketConnection c(*st, fd, std::move(job.buf));
    c.set_peer(job.peer);
    bool keep = false;
    try {
        if (!job.handler) job.handler = st->factory();
        keep = c.run(*job.handler);
    } catch (abi::__forced_unwind&) {
        ::close(fd);
        throw;
    } catch (const ConnectionLost&) {
    } catch (...) {
        std::exception_ptr err = std::current_exception();
        if (st->on_error) {
            try {
                const Request& rq = c.request();
                st->on_error(Failure{st->opt.server_name, c.host_, rq.method, rq.target, c.cport_}, err);
            } catch (abi::__forced_unwind&) {
                ::close(fd);
                throw;
            } catch (...) {
            }
        }
        // Every request gets an answer: a handler that failed before its reply began is
        // answered 500 and the connection ends (what it left unread is drained first).
        if (job.handler && !c.replied() && !c.request().method.empty()) {
            try {
                c.close_connection = true;
                job.handler->failed(c);
                if (!c.replied()) c.send_error(500);
                c.linger_ = !c.body_consumed() && !c.stalled_;
            } catch (abi::__forced_unwind&) {
                ::close(fd);
                throw;
            } catch (...) {
            }
        }
        keep = false;
    }
    if (keep && !st->stop.load()) {
        job.buf = c.rest();
        to_poller(st, std::move(job));
        return;
    }
    if (c.linger_) {
        // Closing on unread bytes would reset the connection and can destroy the reply on its way:
        // end our side, then discard what the peer still sends for a short while.
        ::shutdown(fd, SHUT_WR);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        size_t drained = 0;
        char tmp[65536];
        while (drained < (size_t(64) << 20)) {
            int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            if (ms <= 0) break;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            drained += size_t(k);
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

static void worker(std::shared_ptr<Server::State> st) {
    for (;;) {
        Server::State::Conn job;
        {
            std::unique_lock lk(st->m);
            ++st->idle;
            st->cv_busy.notify_all();  // one fewer serving
            auto idle_for = std::chrono::duration<double>(st->opt.worker_idle_s > 0 ? st->opt.worker_idle_s : 1e9);
            bool got = st->cv.wait_for(lk, idle_for, [&] { return !st->queue.empty() || st->stop.load(); }) &&
                       !st->queue.empty();
            --st->idle;
            if (!got) {
                // no work for a while (or the server stops): the pool shrinks back
                --st->workers;
                return;
            }
            job = std::move(st->queue.front());
            st->queue.pop_front();
        }
        serve_connection(st, std::move(job));
    }
}

// A connection whose head is complete goes to a worker (one is started while fewer than
// max_workers exist and none is free). Called with st->m held.
static void dispatch_locked(const std::shared_ptr<Server::State>& st, Server::State::Conn c) {
    st->queue.push_back(std::move(c));
    if (st->idle < st->queue.size() && st->workers < st->opt.max_workers) {
        ++st->workers;
        std::thread(worker, st).detach();
    }
    st->cv.notify_one();
}

static void wake(const Server::State& st) {
    uint64_t one = 1;
    ssize_t r = ::write(st.wake_fd, &one, sizeof one);
    (void)r;
}

// Waits for the request heads of every connection handed to it, all in one thread: a socket
// that trickles or stalls costs nothing but its entry here. A head that is complete goes to a
// worker; one that is not complete head_timeout_s after its first byte, or a kept-alive
// connection idle for idle_timeout_s, is closed.
static void poller(std::shared_ptr<Server::State> st) {
    struct Waiting {
        Server::State::Conn c;
        double deadline;
        bool started;  // a byte of the head has arrived
    };
    std::vector<Waiting> w;
    std::vector<pollfd> pf;
    char tmp[65536];
    for (;;) {
        double now = mono_s();
        {
            std::lock_guard lk(st->m);
            for (auto& c : st->incoming) {
                bool started = !c.buf.empty();
                double d = now + (started ? st->opt.head_timeout_s : c.handler ? st->opt.idle_timeout_s
                                                                               : st->opt.head_timeout_s);
                w.push_back(Waiting{std::move(c), d, started});
            }
            st->incoming.clear();
        }
        if (st->stop.load()) {
            for (auto& x : w) ::close(x.c.fd);
            w.clear();
            std::lock_guard lk(st->m);
            if (st->incoming.empty()) {
                st->poller = false;
                return;
            }
            continue;
        }
        // Heads already complete on arrival (pipelined requests) go on at once.
        for (size_t i = 0; i < w.size();) {
            if (head_ready(w[i].c.buf)) {
                std::lock_guard lk(st->m);
                dispatch_locked(st, std::move(w[i].c));
                if (i + 1 != w.size()) w[i] = std::move(w.back());
                w.pop_back();
            } else {
                ++i;
            }
        }
        double soonest = now + 1;
        for (auto& x : w) soonest = std::min(soonest, x.deadline);
        pf.assign(1, pollfd{st->wake_fd, POLLIN, 0});
        for (auto& x : w) pf.push_back(pollfd{x.c.fd, POLLIN, 0});
        int ms = int(std::max(0.0, soonest - now) * 1000) + 1;
        int r = ::poll(pf.data(), pf.size(), ms);
        if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (pf[0].revents & POLLIN) {
            uint64_t v;
            ssize_t k = ::read(st->wake_fd, &v, sizeof v);
            (void)k;
        }
        now = mono_s();
        std::vector<Waiting> keep;
        keep.reserve(w.size());
        for (size_t i = 0; i < w.size(); ++i) {
            Waiting& x = w[i];
            bool drop = false;
            if (r > 0 && pf[i + 1].revents) {
                ssize_t k;
                do k = ::recv(x.c.fd, tmp, sizeof tmp, MSG_DONTWAIT); while (k < 0 && errno == EINTR);
                if (k > 0) {
                    if (!x.started) {
                        x.started = true;
                        x.deadline = now + st->opt.head_timeout_s;
                    }
                    x.c.buf.append(tmp, size_t(k));
                    if (head_ready(x.c.buf)) {
                        std::lock_guard lk(st->m);
                        dispatch_locked(st, std::move(x.c));
                        continue;
                    }
                } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    drop = true;
                }
            }
            if (!drop && now >= x.deadline) drop = true;
            if (drop) {
                ::close(x.c.fd);
                continue;
            }
            keep.push_back(std::move(x));
        }
        w = std::move(keep);
    }
}

static void to_poller(const std::shared_ptr<Server::State>& st, Server::State::Conn c) {
    std::lock_guard lk(st->m);
    st->incoming.push_back(std::move(c));
    if (!st->poller) {
        st->poller = true;
        std::thread(poller, st).detach();
    }
    wake(*st);
}

static void accept_loop(const std::shared_ptr<Server::State>& st, double poll_s, const std::function<bool()>& poll) {
    int ms = int(std::max(0.01, std::min(poll_s, 0.5)) * 1000);
    auto last = std::chrono::steady_clock::now();
    while (!st->stop.load()) {
        pollfd p{st->fd, POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (poll) {
            auto now = std::chrono::steady_clock::now();
            if (std::chrono::duration<double>(now - last).count() >= poll_s || r < 0) {
                last = now;
                if (!poll()) break;
            }
        }
        if (r <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(st->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Server::State::Conn c;
        c.fd = fd;
        c.peer = peer;
        to_poller(st, std::move(c));
    }
}

Server::Server(Options opt, HandlerFactory factory, ErrorHook on_error) : st_(std::make_shared<State>()) {
    st_->opt = std::move(opt);
    st_->factory = std::move(factory);
    st_->on_error = std::move(on_error);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(st_->opt.port));
    const std::string& host = st_->opt.host;
    if (host.empty()) a.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res) throw SocketError(rc < 0 ? rc : -rc, gai_strerror(rc));
        a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    if (st_->opt.port < 0 || st_->opt.port > 65535) throw OverflowError("bind(): port must be 0-65535.");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SocketError(errno, std::strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
        int e = errno;
        ::close(fd);
        throw SocketError(e, std::strerror(e));
    }
    sockaddr_in b{};
    socklen_t len = sizeof b;
    getsockname(fd, reinterpret_cast<sockaddr*>(&b), &len);
    st_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st_->wake_fd < 0) {
        int e = errno;
        ::close(fd);
        throw SocketError(e, std::strerror(e));
    }
    st_->fd = fd;
    st_->port = ntohs(b.sin_port);
}

Server::~Server() {
    shutdown();
}

int Server::port() const { return st_->port; }

void Server::serve_forever(double poll_s, const std::function<bool()>& poll) {
    {
        std::lock_guard lk(st_->m);
        if (st_->fd < 0 || st_->looping) return;
        st_->looping = true;
        st_->stop = false;
    }
    struct Done {
        State* s;
        ~Done() {
            std::lock_guard lk(s->m);
            s->looping = false;
            s->cv_loop.notify_all();
        }
    } done{st_.get()};
    accept_loop(st_, poll_s, poll);
}

void Server::start() {
    {
        std::lock_guard lk(st_->m);
        if (st_->fd < 0 || st_->looping) return;
        st_->looping = true;
        st_->stop = false;
    }
    auto st = st_;
    std::thread([st] {
        accept_loop(st, 0.5, {});
        std::lock_guard lk(st->m);
        st->looping = false;
        st->cv_loop.notify_all();
    }).detach();
}

void Server::shutdown() {
    st_->stop = true;
    {
        // wakes the accept loop's poll at once (accept then fails and the loop sees the stop)
        std::lock_guard lk(st_->m);
        if (st_->looping && st_->fd >= 0) ::shutdown(st_->fd, SHUT_RDWR);
    }
    {
        std::unique_lock lk(st_->m);
        st_->cv_loop.wait(lk, [&] { return !st_->looping; });
    }
    if (st_->fd >= 0) {
        ::close(st_->fd);
        st_->fd = -1;
    }
    std::lock_guard lk(st_->m);
    if (st_->poller) wake(*st_);  // it closes the connections still waiting for a head
    st_->cv.notify_all();         // idle workers end
}

size_t Server::workers() const {
    std::lock_guard lk(st_->m);
    return st_->workers;
}

size_t Server::busy() const {
    std::lock_guard lk(st_->m);
    return st_->workers - st_->idle;
}

bool Server::wait_idle(double timeout_s) const {
    std::unique_lock lk(st_->m);
    return st_->cv_busy.wait_for(lk, std::chrono::duration<double>(timeout_s),
                                 [&] { return st_->workers == st_->idle && st_->queue.empty(); });
}

}  // namespace qh7::httpd
