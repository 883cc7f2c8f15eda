#include "qh7_desktop.hpp"

#include "common/sigv4.hpp"

#include <vector>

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

std::optional<int64_t> parse_length(std::string_view v) {
    std::string_view s = strip(v);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return neg ? -n : n;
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

// Whether the request announces a body (a non-zero length, or a transfer coding).
bool announces_body(const httpd::Request& rq) {
    if (rq.header("Transfer-Encoding")) return true;
    for (auto& [k, v] : rq.headers) {
        if (lower(k) != "content-length") continue;
        auto n = parse_length(v);
        if (!n || *n != 0) return true;
    }
    return false;
}

// Writes the n body bytes to the upload's work file as they arrive, a piece at a time: the peer
// sending less than it announced loses the connection, a write that fails raises.
void receive_to(httpd::Connection& c, int64_t n, Upload& up) {
    constexpr int64_t PIECE = int64_t(1) << 20;
    for (int64_t left = n; left > 0;) {
        size_t want = size_t(std::min(left, PIECE));
        std::string piece = c.read_body(want);
        if (piece.size() < want) throw httpd::ConnectionLost();
        up.write(piece);
        left -= int64_t(want);
    }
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
    // Body framing: the first Content-Length; a differing second one, a value that is not an
    // integer, or a negative one leaves the request unanswered.
    std::vector<std::string> lens;
    for (auto& [k, v] : rq.headers)
        if (lower(k) == "content-length") lens.push_back(v);
    int64_t n = 0;
    if (!lens.empty() && !strip(lens[0]).empty()) {
        auto v = parse_length(lens[0]);
        if (!v) throw Unanswered("invalid Content-Length: " + lens[0]);
        if (*v < 0) throw Unanswered("negative Content-Length: " + lens[0]);
        n = *v;
        for (size_t i = 1; i < lens.size(); ++i)
            if (parse_length(lens[i]) != v) throw Unanswered("conflicting Content-Length headers");
    }
    if (n > s_->api->max_upload()) return refuse(413, "too large");
    std::string path = rq.path();
    if (path == "/api/compress" || path == "/api/page") {
        bool page = path == "/api/page";
        Reply refusal;
        std::unique_ptr<Upload> up = s_->api->open_upload(page, rq, refusal);
        if (!up) {
            c.close_connection = true;  // the body stays unread
            return send_reply(c, refusal);
        }
        receive_to(c, n, *up);
        if (rq.header("Transfer-Encoding")) c.close_connection = true;  // framing we do not follow
        Reply reply = page ? s_->api->page(*up, n, rq) : s_->api->compress(*up, n, rq);
        up.reset();  // the upload's work folder goes before the client hears the answer
        return send_reply(c, reply);
    }
    std::string body;
    if (n > 0) {
        body = c.read_body(size_t(n));
        if (int64_t(body.size()) < n) throw httpd::ConnectionLost();  // the peer sent less than it announced
    }
    if (rq.header("Transfer-Encoding")) c.close_connection = true;  // framing we do not follow
    if (path == "/api/query") return send_reply(c, s_->api->query(std::move(body), rq));
    send(c, 404, error_json("not found"));
}

}  // namespace qh7::desktop
