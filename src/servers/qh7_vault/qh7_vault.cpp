#include "qh7_vault.hpp"


namespace qh7::vault {

void send_json(qh7::httpd::Connection& c, int code, const std::string& body) {
    c.send_response(code);
    c.send_header("Content-Type", "application/json");
    c.send_header("Content-Length", std::to_string(body.size()));
    c.end_headers(c.head_request() ? std::string_view{} : std::string_view(body));
}

void VaultHandler::handle(qh7::httpd::Connection& c) {
    const auto& req = c.request();
    if (req.method == "GET") {
        if (req.target == "/health") return send_json(c, 200, "{\"ok\": true}");
        return send_json(c, 404, "{\"error\": \"not_found\"}");
    }
    if (req.target != "/query") return send_json(c, 404, "{\"error\": \"not_found\"}");
    auto f = qh7::httpd::body_framing(req);
    int64_t n = f.length;
    if (f.kind == qh7::httpd::BodyFraming::BAD || f.kind == qh7::httpd::BodyFraming::CHUNKED || n < 0)
        return send_json(c, 400, "{\"error\": \"invalid_body\"}");
    if (n > int64_t(MAX_BODY)) return send_json(c, 413, "{\"error\": \"body too large\"}");
    std::string body = c.read_body(size_t(n));
    auto [code, out] = hook_(body);
    send_json(c, code, out);
}

}  // namespace qh7::vault
