#include "common/http_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cxxabi.h>
#include <ctime>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
    bool looping = false;
    std::deque<std::pair<int, sockaddr_in>> queue;
    size_t workers = 0, idle = 0;
    std::string proto() const { return opt.http11 ? "HTTP/1.1" : "HTTP/1.0"; }
};

namespace {

class SocketConnection final : public Connection {
public:
    SocketConnection(Server::State& st, int fd) : st_(st), fd_(fd) {}

    // Waits up to `timeout_s` for bytes; false on time-out, end of stream or error.
    bool fill(double timeout_s) {
        if (pos_ > 0 && pos_ == buf_.size()) { buf_.clear(); pos_ = 0; }
        pollfd p{fd_, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, int(timeout_s * 1000)); while (r < 0 && errno == EINTR);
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
    std::string read_line(size_t limit, double first_timeout, bool& timed_out) {
        std::string line;
        timed_out = false;
        double timeout = first_timeout;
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
            if (!fill(timeout)) { timed_out = true; return line; }
            timeout = st_.opt.head_timeout_s;
        }
    }

    std::string read_body(size_t n) override { return read_n(n, false); }
    std::string read_body_short(size_t n) override { return read_n(n, true); }

    std::string read_n(size_t n, bool stall_ends) {
        if (continue_pending_ && n > 0) {
            continue_pending_ = false;
            raw(st_.proto() + " 100 Continue\r\n\r\n");
        }
        double wait_s = st_.opt.body_timeout_s < 0 ? st_.opt.head_timeout_s : st_.opt.body_timeout_s;
        std::string out;
        size_t avail = buf_.size() - pos_;
        size_t take = std::min(avail, n);
        out.assign(buf_.data() + pos_, take);
        pos_ += take;
        if (out.size() < n) out.reserve(std::min(n, size_t(1) << 26));
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            int r;
            do r = ::poll(&p, 1, int(wait_s * 1000)); while (r < 0 && errno == EINTR);
            if (r == 0 && stall_ends) break;
            if (r <= 0) throw ConnectionLost();
            char tmp[65536];
            size_t want = std::min(sizeof tmp, n - out.size());
            ssize_t k;
            do k = ::recv(fd_, tmp, want, 0); while (k < 0 && errno == EINTR);
            if (k < 0) throw ConnectionLost();
            if (k == 0) break;
            out.append(tmp, size_t(k));
        }
        body_read_ += out.size();
        return out;
    }

    // Whether the request's declared body was read whole (no Transfer-Encoding, a Content-Length
    // that reads as a number, sign and blanks allowed, no larger than what the handler took).
    bool body_consumed() const {
        if (req_.header("Transfer-Encoding")) return false;
        for (auto& [k, v] : req_.headers) {
            if (!iequals(k, "Content-Length")) continue;
            std::string_view t = strip(v);
            if (t.empty()) continue;
            bool neg = t[0] == '-';
            if (t[0] == '+' || t[0] == '-') t = t.substr(1);
            if (t.empty()) return false;
            uint64_t n = 0;
            for (char ch : t) {
                if (ch < '0' || ch > '9' || n > (uint64_t(1) << 60)) return false;
                n = n * 10 + uint64_t(ch - '0');
            }
            if (neg && n != 0) return false;
            if (n > body_read_) return false;
        }
        return true;
    }

    void write_all(const iovec* v, int cnt) {
        std::vector<iovec> iv(v, v + cnt);
        size_t i = 0;
        while (i < iv.size()) {
            if (iv[i].iov_len == 0) { ++i; continue; }
            msghdr mh{};
            mh.msg_iov = iv.data() + i;
            mh.msg_iovlen = iv.size() - i;
            ssize_t n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ConnectionLost();
            }
            size_t left = size_t(n);
            while (i < iv.size() && left >= iv[i].iov_len) { left -= iv[i].iov_len; ++i; }
            if (i < iv.size()) {
                iv[i].iov_base = static_cast<char*>(iv[i].iov_base) + left;
                iv[i].iov_len -= left;
            }
        }
    }

    void end_headers(std::string_view body) override {
        head_ += "\r\n";
        iovec v[2] = {{head_.data(), head_.size()}, {const_cast<char*>(body.data()), body.size()}};
        write_all(v, body.empty() ? 1 : 2);
        head_.clear();
    }

    void raw(std::string_view s) {
        iovec v{const_cast<char*>(s.data()), s.size()};
        write_all(&v, 1);
    }

    void run(Handler& h) {
        bool first = true;
        for (;;) {
            bool timed_out;
            std::string line = read_line(65537, first ? st_.opt.head_timeout_s : st_.opt.idle_timeout_s, timed_out);
            first = false;
            if (line.empty()) return;
            req_ = Request{};
            req_.client_host = host_;
            req_.client_port = cport_;
            close_connection = true;
            if (line.size() > 65536) {
                req_.version = "HTTP/0.9";
                send_error(414);
                return;
            }
            if (timed_out) return;  // part of a line, then a stall
            if (!parse_request_line(line)) return;
            if (!read_headers()) return;
            if (!st_.opt.http11) close_connection = true;
            if (auto c = req_.header("Connection")) {
                if (iequals(strip(*c), "close")) close_connection = true;
                else if (iequals(strip(*c), "keep-alive") && st_.opt.http11) close_connection = false;
            }
            body_read_ = 0;
            continue_pending_ = false;
            if (auto e = req_.header("Expect")) {
                if (iequals(strip(*e), "100-continue") && st_.opt.http11 && req_.version >= "HTTP/1.1") {
                    if (st_.opt.continue_on_read) continue_pending_ = true;
                    else raw(st_.proto() + " 100 Continue\r\n\r\n");
                }
            }
            if (!h.serves(req_.method)) {
                send_error(501, "Unsupported method (" + py_repr(req_.method) + ")");
                return;
            }
            h.handle(*this);
            if (st_.opt.continue_on_read && !body_consumed()) {
                linger_ = true;  // unread body bytes would be read as the next request
                return;
            }
            if (close_connection) return;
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

    bool read_headers() {
        int count = 0;
        for (;;) {
            bool timed_out;
            std::string line = read_line(65537, st_.opt.head_timeout_s, timed_out);
            if (line.size() > 65536) {
                send_error(431, "Line too long");
                return false;
            }
            if (timed_out) return false;
            if (line == "\r\n" || line == "\n") return true;
            if (++count > 100) {
                send_error(431, "Too many headers");
                return false;
            }
            std::string_view s = line;
            if ((s[0] == ' ' || s[0] == '\t') && !req_.headers.empty()) {  // folded continuation
                auto& v = req_.headers.back().second;
                v += ' ';
                v += strip(s);
                continue;
            }
            auto colon = s.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                send_error(400, "Bad header");
                return false;
            }
            req_.headers.emplace_back(std::string(s.substr(0, colon)), std::string(strip(s.substr(colon + 1))));
        }
    }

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
    uint64_t body_read_ = 0;        // body bytes the handler took for this request
    bool continue_pending_ = false;  // "100 Continue" owed once the body is read
    bool linger_ = false;            // closing with body bytes unread: drain before the close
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

static void serve_connection(const std::shared_ptr<Server::State>& st, int fd, const sockaddr_in& peer) {
    SocketConnection c(*st, fd);
    c.set_peer(peer);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{};
    tv.tv_sec = time_t(st->opt.head_timeout_s);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    try {
        std::unique_ptr<Handler> h = st->factory();
        c.run(*h);
    } catch (abi::__forced_unwind&) {
        ::close(fd);
        throw;
    } catch (const ConnectionLost&) {
    } catch (...) {
        if (st->on_error) {
            try {
                st->on_error(c.host_, c.cport_, std::current_exception());
            } catch (abi::__forced_unwind&) {
                ::close(fd);
                throw;
            } catch (...) {
            }
        }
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
        std::pair<int, sockaddr_in> job;
        {
            std::unique_lock lk(st->m);
            ++st->idle;
            st->cv.wait(lk, [&] { return !st->queue.empty(); });
            --st->idle;
            job = st->queue.front();
            st->queue.pop_front();
        }
        serve_connection(st, job.first, job.second);
    }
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
        std::lock_guard lk(st->m);
        st->queue.emplace_back(fd, peer);
        if (st->idle < st->queue.size() && st->workers < st->opt.max_workers) {
            ++st->workers;
            std::thread(worker, st).detach();
        }
        st->cv.notify_one();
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
        std::unique_lock lk(st_->m);
        st_->cv_loop.wait(lk, [&] { return !st_->looping; });
    }
    if (st_->fd >= 0) {
        ::close(st_->fd);
        st_->fd = -1;
    }
}

}  // namespace qh7::httpd
