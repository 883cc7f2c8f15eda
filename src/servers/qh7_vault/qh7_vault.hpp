// Query vault: the request framing of the clean-room endpoint (GET /health, POST /query with a
// bounded JSON body, HTTP/1.0), the control plane's decision on a grantee's token, and the
// answer to one query. The SQL runner and the control plane's call are reached through
// `QueryCalls` (the bindings fill them; a test fills them with fakes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_server.hpp"
#include "common/json_node.hpp"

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

// The endpoint's server on `host`:`port` (0: a free one), HTTP/1.0, not yet serving: SocketError
// when the address cannot be bound.
std::unique_ptr<qh7::httpd::Server> listen(const std::string& host, int port, QueryHook hook,
                                           qh7::httpd::ErrorHook on_error);
// Ends serving: no new connections, then up to two seconds for the queries under way.
void stop(qh7::httpd::Server& srv);

// ---------------------------------------------------------------- JSON values
// json.loads of UTF-8 bytes (a UTF-8 byte order mark is skipped); ValueError with the
// interpreter's message (a decode error, or "MSG: line L column C (char P)").
json::Node parse_json(std::string_view bytes);

// ---------------------------------------------------------------- the control plane
// The control plane's decision on a token: its status and answer (JSON text). An error status
// keeps the answer its body holds (or {"error": "http_N"}); a control plane that cannot be
// reached, an answer that is no JSON, or a request cut short by the vault's own stop, gives
// (0, {"error": "control_plane_unreachable: ..."}). `request` is the JSON text posted.
std::pair<int, std::string> validate(std::string_view vault_url, const std::string& request);

// ---------------------------------------------------------------- one query
struct RunResult {
    bool failed = false;
    std::string detail;                          // the failure's message
    std::vector<std::vector<std::string>> rows;  // the first rows asked for, each cell as JSON text
    int64_t row_count = 0;                       // all the rows the query gave
    std::optional<std::string> matched;          // JSON text of the statistics' count, when they have one
    double file_size = 0, file_bytes_read = 1;   // of the statistics (0 and 1 without them)
};

struct QueryCalls {
    // The control plane's answer for a token (JSON text of the token): status and answer, the
    // answer as JSON text or nullopt when it is no JSON object.
    std::function<std::pair<int, std::optional<std::string>>(const std::string& token)> validate;
    // Runs the SQL (JSON text of the value sent) on the container, keeping the first `rows`
    // rows; with `aggregates`, the statistics' sizes too.
    std::function<RunResult(const std::string& sql, int64_t rows, bool aggregates)> run;
};

// (status, JSON body) of one POST /query body.
std::pair<int, std::string> answer(const std::string& body, QueryCalls& calls);

// The control plane a container is served under when none is named.
inline constexpr const char* DEFAULT_VAULT_URL = "https://vault.qh7.invalid";

// What `serve` says once it listens at `port`: the container, where grantees send their queries,
// and that the container stays here.
std::vector<std::string> serving_lines(std::string_view container, std::string_view vault_url, int port);

}  // namespace qh7::vault
