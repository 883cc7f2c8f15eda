/*
 * Serves the vault's HTTP endpoint and turns one query body into a status and a JSON reply.
 * VaultHandler frames each request: GET answers only /health, and POST /query reads a body of
 * declared length up to MAX_BODY, passes it to the QueryHook and writes the hook's (status, body)
 * pair with send_json. answer parses the body and asks calls.validate for the control plane's
 * decision on the token. It then takes mode and max_rows from the grant's policy, calls calls.run,
 * and writes either the matched count with an I/O ratio or the kept rows. validate makes the
 * control-plane POST itself and turns transport failures, a stop and a 2xx reply that is not JSON
 * into status 0 with an error object.
 */
#include "qh7_vault.hpp"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include "common/errors.hpp"
#include "common/http_post.hpp"
#include "common/json.hpp"
#include "common/stop.hpp"
#include "common/textfmt.hpp"
#include "common/utf8.hpp"


namespace qh7::vault {

void send_json(qh7::httpd::Connection& c, int code, const std::string& body) {
    c.send_response(code);
    c.send_header("Content-Type", "application/json");
    c.send_header("Content-Length", std::to_string(body.size()));
    // HEAD requests get the same headers, including the body's Content-Length, but no body bytes.
    c.end_headers(c.head_request() ? std::string_view{} : std::string_view(body));
}

void VaultHandler::handle(qh7::httpd::Connection& c) {
    const auto& req = c.request();
    // Any GET other than /health is 404; since serves admits only GET and POST, everything past
    // this branch is a POST.
    if (req.method == "GET") {
        if (req.target == "/health") return send_json(c, 200, "{\"ok\": true}");
        return send_json(c, 404, "{\"error\": \"not_found\"}");
    }
    if (req.target != "/query") return send_json(c, 404, "{\"error\": \"not_found\"}");
    auto f = qh7::httpd::body_framing(req);
    int64_t n = f.length;
    // Only a declared length is read: chunked bodies, unparseable framing and a negative length
    // are all refused.
    if (f.kind == qh7::httpd::BodyFraming::BAD || f.kind == qh7::httpd::BodyFraming::CHUNKED || n < 0)
        return send_json(c, 400, "{\"error\": \"invalid_body\"}");
    // Checked before reading, so an oversized body is never buffered; a declared length of 1048577
    // gets 413.
    if (n > int64_t(MAX_BODY)) return send_json(c, 413, "{\"error\": \"body too large\"}");
    std::string body = c.read_body(size_t(n));
    // a client that ended its side before its declared length sent no whole query
    if (body.size() < size_t(n)) return send_json(c, 400, "{\"error\": \"invalid_body\"}");
    auto [code, out] = hook_(body);
    send_json(c, code, out);
}

std::unique_ptr<qh7::httpd::Server> listen(const std::string& host, int port, QueryHook hook,
                                           qh7::httpd::ErrorHook on_error) {
    qh7::httpd::Options opt;
    opt.host = host;
    opt.port = port;
    opt.http11 = false;
    // Each connection gets a fresh VaultHandler built from the hook moved into the factory lambda.
    return std::make_unique<qh7::httpd::Server>(
        opt, [hook = std::move(hook)] { return std::make_unique<VaultHandler>(hook); }, std::move(on_error));
}

void stop(qh7::httpd::Server& srv) {
    srv.shutdown();
    // shutdown comes first so that no new connection starts while the server waits for the running
    // ones.
    srv.wait_idle(2.0);
}

// ---------------------------------------------------------------- JSON values
using json::Node;

namespace {
constexpr size_t JSON_DEPTH = 1000;
}  // namespace

Node parse_json(std::string_view b) {
    // Only a leading byte order mark is dropped; one anywhere else stays in the text for the UTF-8
    // check and the parser.
    if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
    try {
        // Decoding errors are rethrown as ValueError, so callers catch one exception type for bad
        // bytes and bad JSON alike.
        utf8::check_strict(b);
    } catch (const UnicodeDecodeError& e) {
        throw ValueError(e.text());
    }
    try {
        // Nesting deeper than JSON_DEPTH raises DepthError, which also becomes ValueError.
        return json::parse_node(b, JSON_DEPTH);
    } catch (const json::ParseError& e) {
        throw ValueError(json::decode_message(b, e));
    } catch (const json::DepthError& e) {
        throw ValueError(e.what());
    }
}

// ---------------------------------------------------------------- the control plane
namespace {
// Building the reply through Node and dump_node escapes the message as a JSON string.
std::string error_object(const std::string& message) {
    Node d = Node::object();
    d.set("error", Node::string_of(message));
    return json::dump_node(d);
}
}  // namespace

std::pair<int, std::string> validate(std::string_view vault_url, const std::string& request) {
    auto unreachable = [](const std::string& why) {
        return std::make_pair(0, error_object("control_plane_unreachable: " + why));
    };
    while (!vault_url.empty() && vault_url.back() == '/') vault_url.remove_suffix(1);
    http::PostRequest req;
    req.url = std::string(vault_url) + "/api/vault/validate";
    req.body = request;
    req.headers.push_back({"Content-Type", "application/json"});
    req.connect_timeout_s = 10;
    req.read_timeout_s = 10;
    std::string reply;
    // A successful post returns only the body, so status stays 200 unless an HTTPError supplies
    // its own.
    long status = 200;
    // Cut short by the stop: a query waiting on the control plane never holds the vault's end back.
    try {
        reply = http::post(req);
    } catch (const http::BadRequest& e) {
        return unreachable(e.message());
    } catch (const http::Failure& e) {
        // An HTTPError with a real status keeps that status and its body; any other failure kind,
        // or a status of 0, counts as unreachable.
        if (e.kind != "HTTPError" || e.status == 0) return unreachable(e.message());
        status = e.status;
        reply = e.body;
    } catch (const Interrupted&) {
        return unreachable("the vault is stopping");
    }
    try {
        // The reply is parsed and dumped again, so the returned text is always JSON written by
        // dump_node.
        return {int(status), json::dump_node(parse_json(reply))};
    } catch (const ValueError& e) {
        // A 2xx reply that is not JSON becomes status 0; an error status with a non-JSON body
        // keeps its status, so a 502 gives (502, {"error": "http_502"}).
        if (status >= 200 && status < 300) return unreachable(e.message());
        return {int(status), error_object("http_" + std::to_string(status))};
    }
}

// ---------------------------------------------------------------- one query
namespace {

// max_rows as a whole number; false when it is none.
bool whole(const Node& v, int64_t& out) {
    // Integer text is parsed with strtoll, and values out of range saturate by sign:
    // "-99999999999999999999" gives INT64_MIN.
    if (v.kind == Node::Int) {
        errno = 0;
        long long x = std::strtoll(v.text.c_str(), nullptr, 10);
        out = errno == ERANGE ? (v.text[0] == '-' ? INT64_MIN : INT64_MAX) : x;
        return true;
    }
    if (v.kind == Node::Float) {
        if (!std::isfinite(v.f)) return false;
        // Floats beyond ±9.2e18 clamp to the int64 ends before the cast, which truncates toward
        // zero: 12.9 gives 12 and -0.5 gives 0.
        out = v.f >= 9.2e18 ? INT64_MAX : v.f <= -9.2e18 ? INT64_MIN : int64_t(v.f);
        return true;
    }
    if (v.kind == Node::String) {
        const std::string& s = v.text;
        if (s.empty()) return false;
        // Only all-digit strings pass, so "-5", " 5" or "1e3" fail and answer replies 403.
        for (char c : s)
            if (c < '0' || c > '9') return false;
        // Strings longer than 18 characters saturate without calling stoll, so even
        // "0000000000000000001" becomes INT64_MAX.
        out = s.size() > 18 ? INT64_MAX : std::stoll(s);
        return true;
    }
    return false;
}

std::pair<int, std::string> reply(int code, const Node& obj) { return {code, json::dump_node(obj)}; }
std::pair<int, std::string> reply(int code, const char* error) { return {code, error_object(error)}; }

// A missing key and a value whose truthy() is false are treated alike.
bool empty(const Node* v) { return !v || !v->truthy(); }

// float(round(q, 1)): the exact binary value rounded to one decimal.
double round1(double v) {
    if (!std::isfinite(v)) return v;
    // Rounds through the one-decimal text and parses it back, so 3.14159 becomes "3.1" and then
    // the double nearest 3.1.
    return std::strtod(fmt::fixed(v, 1).c_str(), nullptr);
}

}  // namespace

std::pair<int, std::string> answer(const std::string& raw, QueryCalls& calls) {
    Node body;
    try {
        // An empty body is treated as "{}", so it fails on the token check with 401 rather than as
        // invalid_body.
        body = parse_json(raw.empty() ? std::string_view("{}") : std::string_view(raw));
    } catch (const ValueError&) {
        return reply(400, "invalid_body");
    }
    if (!body.is_object()) return reply(400, "invalid_body");
    const Node* token = body.find("token");
    const Node* sql = body.find("sql");
    // "query" is consulted only when "sql" is missing or falsy.
    if (empty(sql)) sql = body.find("query");
    if (empty(token)) return reply(401, "token required");
    if (empty(sql)) return reply(400, "sql required");
    // The token is forwarded as the JSON text of whatever value was sent, not only of strings.
    auto [status, text] = calls.validate(json::dump_node(*token));
    if (!text) return reply(403, "invalid grant");
    Node ans = parse_json(*text);
    if (!ans.is_object()) return reply(403, "invalid grant");
    bool ok2xx = status >= 200 && status < 300;
    const Node* allowed = ans.find("allowed");
    // Access needs a 2xx status and "allowed" being exactly boolean true; a value of 1 or "true"
    // is denied.
    if (!ok2xx || !allowed || !(allowed->is_bool() && allowed->b)) {
        const Node* e = ans.find("error");
        Node d = Node::object();
        // The error reported is the control plane's own non-empty error, else http_N for a non-2xx
        // status, else "denied".
        if (!empty(e)) d.set("error", *e);
        else if (!ok2xx) d.set("error", Node::string_of("http_" + std::to_string(status)));
        else d.set("error", Node::string_of("denied"));
        return reply(403, d);
    }
    Node policy = Node::object();
    // A missing or falsy policy keeps the empty object, while a truthy non-object such as [1]
    // gives 403 below.
    if (const Node* p = ans.find("policy"); !empty(p)) policy = *p;
    if (!policy.is_object()) return reply(403, "invalid grant");
    Node mode = Node::string_of("aggregates");
    if (const Node* m = policy.find("mode")) mode = *m;
    // Without policy entries the mode is "aggregates" and the row limit is 1000.
    int64_t max_rows = 1000;
    if (const Node* m = policy.find("max_rows"); m && !whole(*m, max_rows)) return reply(403, "invalid grant");
    // A negative limit clamps to 0, which returns an empty rows array.
    if (max_rows < 0) max_rows = 0;
    bool aggregates = mode.is_string() && mode.text == "aggregates";
    // Aggregates mode asks for zero rows; any other mode, including a non-string one, keeps up to
    // max_rows.
    RunResult run = calls.run(json::dump_node(*sql), aggregates ? 0 : max_rows, aggregates);
    if (run.failed) {
        Node d = Node::object();
        d.set("error", Node::string_of("query_failed"));
        d.set("detail", Node::string_of(run.detail));
        return reply(400, d);
    }
    // The statistics' count wins when present; otherwise all rows are counted, so 37 rows with
    // max_rows 10 give matched 37 beside ten rows.
    std::string matched = run.matched ? *run.matched : std::to_string(run.row_count);
    std::string out;
    json::Writer w(out, json::Format());
    w.begin_object();
    w.key("ok");
    w.boolean(true);
    w.key("mode");
    json::write_node(w, mode);
    if (aggregates) {
        w.key("matched");
        // matched is already JSON text, so it is written raw and not quoted.
        w.raw(matched);
        w.key("io_x");
        // The divisor is at least 1: 1000 bytes over 40 read gives 25.0, and the defaults without
        // statistics give 0.0.
        w.number(round1(run.file_size / std::max(run.file_bytes_read, 1.0)));
    } else {
        w.key("rows");
        w.begin_array();
        for (const auto& row : run.rows) {
            w.begin_array();
            // Each cell is already JSON text from run, so it is written raw.
            for (const std::string& cell : row) w.raw(cell);
            w.end_array();
        }
        w.end_array();
        w.key("matched");
        w.raw(matched);
    }
    w.end_object();
    return {200, out};
}

std::vector<std::string> serving_lines(std::string_view container, std::string_view vault_url, int port) {
    std::string p = std::to_string(port);
    return {"QH-7 Vault self-host: serving " + std::string(container) + " on :" + p,
            "  control plane: " + std::string(vault_url) + "  \xC2\xB7  grantees POST {token, sql} to http://<this-host>:" +
                p + "/query",
            "  the container never leaves this machine; only query results are returned"};
}

}  // namespace qh7::vault
