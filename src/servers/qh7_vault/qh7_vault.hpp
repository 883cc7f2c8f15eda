// Query vault: the request framing of the clean-room endpoint (GET /health, POST /query with a
// bounded JSON body, HTTP/1.0); what a query answers is decided by a hook (the bindings).
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/http_server.hpp"

namespace qh7::vault {

inline constexpr size_t MAX_BODY = 1048576;

// (status, JSON body) of one POST /query, from the request body as read.
using QueryHook = std::function<std::pair<int, std::string>(const std::string& body)>;

class VaultHandler : public qh7::httpd::Handler {
public:
    explicit VaultHandler(QueryHook hook) : hook_(std::move(hook)) {}
    bool serves(std::string_view m) const override { return m == "GET" || m == "POST"; }
    void handle(qh7::httpd::Connection& c) override;

private:
    QueryHook hook_;
};

void send_json(qh7::httpd::Connection& c, int code, const std::string& body);

}  // namespace qh7::vault
