// The vault's endpoint served through a socket: its two routes, the refusals of a query body's
// framing and size (the query hook never sees those), and what the hook answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servers/http_exchange.hpp"
#include "servers/qh7_vault/qh7_vault.hpp"

namespace vt = qh7::vault;
using qh7test::exchange;

namespace {

TEST(VaultServe, RoutesAndBodies) {
    std::vector<std::string> asked;
    auto srv = vt::listen("127.0.0.1", 0, [&](const std::string& body) {
        asked.push_back(body);
        return std::make_pair(403, std::string(R"({"error": "denied"})"));
    }, {});
    srv->start();
    const int port = srv->port();
    const std::string host = "Host: 127.0.0.1\r\n";
    auto with_length = [&](size_t n) { return host + "Content-Length: " + std::to_string(n) + "\r\n"; };
    struct Case {
        std::string line, head, body;
        int status;
        const char* reply;
    };
    const std::string big(vt::MAX_BODY + 1, ' ');
    const Case cases[] = {
        {"GET /health HTTP/1.0", host, "", 200, R"({"ok": true})"},
        {"GET /query HTTP/1.0", host, "", 404, R"({"error": "not_found"})"},
        {"POST /other HTTP/1.0", with_length(2), "{}", 404, R"({"error": "not_found"})"},
        {"POST /query HTTP/1.0", host + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 400, R"({"error": "invalid_body"})"},
        {"POST /query HTTP/1.0", host + "Content-Length: ten\r\n", "", 400, R"({"error": "invalid_body"})"},
        {"POST /query HTTP/1.0", with_length(big.size()), big, 413, R"({"error": "body too large"})"},
        {"POST /query HTTP/1.0", with_length(12), R"({"token": 1})", 403, R"({"error": "denied"})"},
    };
    for (const Case& c : cases) {
        auto r = exchange(port, c.line, c.head, c.body);
        EXPECT_EQ(r.status, c.status) << c.line << " " << c.head;
        EXPECT_EQ(r.body, c.reply) << c.line << " " << c.head;
        EXPECT_EQ(r.header("content-type"), "application/json") << c.line;
    }
    // a body that ends before its declared length is no query: the hook never sees it
    auto r = exchange(port, "POST /query HTTP/1.0", with_length(40), R"({"token": 1})", true);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error": "invalid_body"})");
    EXPECT_EQ(asked, std::vector<std::string>{R"({"token": 1})"});
    vt::stop(*srv);
}

}  // namespace
