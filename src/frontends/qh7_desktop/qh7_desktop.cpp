#include "qh7_desktop.hpp"

#include "common/sigv4.hpp"

#include <algorithm>

namespace qh7::desktop {

namespace {

std::string lower(std::string_view s) {
    std::string o(s);
    for (auto& ch : o)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
    return o;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

bool host_ok(const std::optional<std::string>& host) { return host && httpd::loopback_host(*host); }

bool same_origin(const httpd::Request& rq, int port) {
    if (auto o = rq.header("Origin")) {
        std::string v = lower(strip(*o));
        std::string p = std::to_string(port);
        if (v != "http://127.0.0.1:" + p && v != "http://localhost:" + p) return false;
    }
    if (auto s = rq.header("Sec-Fetch-Site")) {
        std::string v = lower(strip(*s));
        if (v != "same-origin" && v != "none") return false;
    }
    return true;
}

std::string upload_name(const std::optional<std::string>& x_filename) {
    if (!x_filename) return DEFAULT_NAME;
    const std::string& v = *x_filename;
    size_t cut = v.find_last_of("/\\");
    std::string name = cut == std::string::npos ? v : v.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return DEFAULT_NAME;
    return name;
}

bool same_secret(std::string_view presented, std::string_view expected) {
    return qh7::sigv4::ct_equal(presented, expected);
}

std::string page_stem(const std::string& name) {
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".qh7") == 0) return name.substr(0, name.size() - 4);
    return name;
}

bool http_url(std::string_view url) {
    std::string head = lower(url.substr(0, 8));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

std::string error_json(std::string_view message) {
    static const char* hex = "0123456789abcdef";
    std::string o = "{\"error\": \"";
    for (unsigned char c : message) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            case '\b': o += "\\b"; break;
            case '\f': o += "\\f"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    o += "\\u00";
                    o += hex[c >> 4];
                    o += hex[c & 15];
                } else {
                    o += char(c);
                }
        }
    }
    return o + "\"}";
}

void send(httpd::Connection& c, int code, std::string_view body, std::string_view ctype) {
    // 422 has no phrase in the server layer's table; the interpreter's own wording.
    c.send_response(code, code == 422 ? "Unprocessable Content" : "");
    c.send_header("Content-Type", ctype);
    c.send_header("Content-Length", std::to_string(body.size()));
    c.end_headers(body);
}

namespace {

void send_reply(httpd::Connection& c, const Reply& r) { send(c, r.status, r.body, r.ctype); }

// Whether the request announces a body (a non-zero length, chunks, or framing of its own).
bool announces_body(const httpd::Request& rq) {
    httpd::BodyFraming f = httpd::body_framing(rq);
    return f.kind != httpd::BodyFraming::NONE && !(f.kind == httpd::BodyFraming::LENGTH && f.length == 0);
}

// The body of a request whose framing was accepted, piece by piece: its Content-Length's bytes
// (the peer sending fewer loses the connection), or its chunks decoded. A body beyond `cap`
// bytes throws TooLarge as soon as it is seen to be; broken chunk framing throws BadChunk.
struct TooLarge {};

class BodyReader {
public:
    BodyReader(httpd::Connection& c, const httpd::BodyFraming& f, int64_t cap)
        : c_(c), chunked_(f.kind == httpd::BodyFraming::CHUNKED), left_(chunked_ ? 0 : f.length), cap_(cap) {}
    // The next piece (at most `max` bytes, and never more than one byte past the cap, so that a
    // body too large is refused once that byte is in); "" at the end of the body.
    std::string next(size_t max) {
        if (int64_t room = cap_ - total_ + 1; room < int64_t(max)) max = size_t(room > 0 ? room : 1);
        std::string piece;
        if (chunked_) {
            piece = c_.read_chunked(max);
        } else if (left_ > 0) {
            size_t want = size_t(std::min<int64_t>(left_, int64_t(max)));
            piece = c_.read_body(want);
            if (piece.size() < want) throw httpd::ConnectionLost();
            left_ -= int64_t(want);
        }
        total_ += int64_t(piece.size());
        if (total_ > cap_) throw TooLarge{};
        return piece;
    }
    int64_t total() const { return total_; }

private:
    httpd::Connection& c_;
    bool chunked_;
    int64_t left_;
    int64_t cap_;
    int64_t total_ = 0;
};

constexpr size_t PIECE = size_t(1) << 20;

// Writes the body to the upload's work file as it arrives, a piece at a time; a write that
// fails raises. Returns the body's length.
int64_t receive_to(BodyReader& body, Upload& up) {
    for (std::string piece; !(piece = body.next(PIECE)).empty();) up.write(piece);
    return body.total();
}

// The whole body in memory (for the small JSON bodies of the other routes).
std::string receive_all(BodyReader& body) {
    std::string all;
    for (std::string piece; !(piece = body.next(PIECE)).empty();) all += piece;
    return all;
}

}  // namespace

void DesktopHandler::handle(httpd::Connection& c) {
    if (c.request().method == "POST") post(c);
    else get(c);
}

void DesktopHandler::get(httpd::Connection& c) {
    const httpd::Request& rq = c.request();
    // A body on a GET is never read: the connection ends after the reply.
    if (announces_body(rq)) c.close_connection = true;
    if (!host_ok(rq.header("Host"))) return send(c, 403, error_json("bad Host header"));
    std::string path = rq.path();
    if (path == "/") return send(c, 200, PAGE_HTML, "text/html; charset=utf-8");
    if (path == "/api/mode") return send(c, 200, "{\"mode\": \"" + s_->api->mode_word() + "\"}");
    if (!same_origin(rq, s_->port)) return send(c, 403, error_json("cross-site request refused"));
    if (!s_->api->key_ok(rq)) return send(c, 401, error_json("missing or invalid QH-7 key"));
    if (path == "/api/schema") return send_reply(c, s_->api->schema(rq));
    send(c, 404, error_json("not found"));
}

void DesktopHandler::post(httpd::Connection& c) {
    const httpd::Request& rq = c.request();
    auto refuse = [&](int code, const char* msg) {
        c.close_connection = true;  // the body stays unread
        send(c, code, error_json(msg));
    };
    if (!host_ok(rq.header("Host"))) return refuse(403, "bad Host header");
    if (!same_origin(rq, s_->port)) return refuse(403, "cross-site request refused");
    if (!s_->api->key_ok(rq)) return refuse(401, "missing or invalid QH-7 key");
    // Body framing, as the server layer reads it: one agreed Content-Length, or chunks; any
    // other framing is answered 400 with its reason, and the connection ends.
    httpd::BodyFraming f = httpd::body_framing(rq);
    if (f.kind == httpd::BodyFraming::BAD) return refuse(400, f.reason);
    if (f.kind == httpd::BodyFraming::CHUNKED && !httpd::chunked_alone(rq))
        return refuse(501, "unsupported Transfer-Encoding: only chunked is read");
    // An upload goes to its work file as it arrives; any other body is held whole, so it is
    // small or refused.
    std::string path = rq.path();
    bool upload = path == "/api/compress" || path == "/api/page";
    int64_t cap = upload ? s_->api->max_upload() : MAX_JSON_BODY;
    if (f.kind == httpd::BodyFraming::LENGTH && f.length > cap) return refuse(413, "too large");
    BodyReader body(c, f, cap);
    try {
        if (upload) {
            bool page = path == "/api/page";
            Reply refusal;
            std::unique_ptr<Upload> up = s_->api->open_upload(page, rq, refusal);
            if (!up) {
                c.close_connection = true;  // the body stays unread
                return send_reply(c, refusal);
            }
            int64_t n = receive_to(body, *up);
            Reply reply = page ? s_->api->page(*up, n, rq) : s_->api->compress(*up, n, rq);
            up.reset();  // the upload's work folder goes before the client hears the answer
            return send_reply(c, reply);
        }
        std::string data = receive_all(body);
        if (path == "/api/query") return send_reply(c, s_->api->query(std::move(data), rq));
        send(c, 404, error_json("not found"));
    } catch (const TooLarge&) {
        refuse(413, "too large");  // the rest of the body stays unread
    } catch (const httpd::BadChunk& e) {
        refuse(400, e.what());
    }
}

}  // namespace qh7::desktop
