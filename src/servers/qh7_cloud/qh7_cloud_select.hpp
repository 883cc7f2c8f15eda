// The object select route: a JSON request ({"where": {name: [lo, hi] | ["=", v]}, "select":
// [name or index...], "limit": n}) answered over one object's reader. The request's values
// keep the interpreter's rules a client of the route has always met: int() of a limit (a text
// too, with its white space, underscores and any script's digits), len() and iteration of a
// "select" that is no list, and the words of the errors a value of the wrong type meets. The
// reader is the caller's (the query reader of the interpreter), seen through the interface
// below with C++ values only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_node.hpp"
#include "qh7_cloud_http.hpp"
#include "qh7_cloud_query.hpp"
#include "qh7_cloud_sql.hpp"

namespace qh7::cloud::select {

using qh7::json::Node;

// A request the reader refuses in its terms (an unknown column name, a value of a type it does
// not take): "bad request: " + message.
struct BadRequest {
    std::string msg;
};

// One column's predicate as the reader's scan takes it: ("=", v) or the predicate list's items.
using Predicate = std::vector<Node>;

// What a scan gave, and int() of a limit, as the gateway's select has them.
using qh7::s3::select::clamped_int;
using qh7::s3::select::Scanned;

struct Source {
    virtual ~Source() = default;
    virtual int64_t columns() = 0;
    // The column names (none: the object has none).
    virtual std::vector<std::string> names() = 0;
    // The column a name (or other request value) names, by the reader's rules: BadRequest when
    // it names none.
    virtual int64_t resolve(const Node& name) = 0;
    // query::Damaged, query::ScanFailed when the scan fails.
    virtual Scanned scan(const std::vector<std::pair<int64_t, Predicate>>& where,
                         const std::optional<std::vector<int64_t>>& columns, size_t limit) = 0;
};

using Reply = ServiceHooks::Reply;

// The encoding json.loads finds for a body's bytes (a byte-order mark, or where the zero bytes
// of its first characters sit; "utf-8" else) and how many bytes of a UTF-8 mark to skip.
const char* body_encoding(std::string_view body, size_t& skip);
// A body's text as UTF-8 (lone surrogates in three-byte form), decoded from the encoding
// body_encoding finds with lone surrogates let through as the interpreter's "surrogatepass"
// lets them; none when its bytes are no text of that encoding.
std::optional<std::string> body_text(std::string_view body);

// The query of a /sql request's body (its UTF-8 text; none when its bytes are no text of their
// encoding): the "sql" text of the JSON object it holds (an empty body holds an empty one); none
// for a body that is no such object.
std::optional<std::string> sql_of_body(const std::optional<std::string>& body);

// A query outside the dialect: its one line (the interpreter's SqlError).
struct SqlRefused {
    std::string msg;
};
// What ends a request without an answer (an interrupt met by the runner): passed on.
struct Abandoned {};

// The reply of a /sql request (status, JSON text): the query of `body` (as sql_of_body reads it)
// answered by `run` (the answer's JSON text). 400 for a body that holds no query, a query the
// dialect refuses (SqlRefused) and a key the store refuses (ValueError "invalid key"); 500
// "internal error" for any other error of the runner; Abandoned passes through.
std::pair<int, std::string> sql_reply(const std::optional<std::string>& body,
                                      const std::function<std::string(const std::string& sql)>& run);

// The reply to a select of an object: `source` none for an object that is no queryable archive,
// `body` the request as UTF-8 text (none when its bytes are no text of their encoding).
Reply reply(Source* source, const std::optional<std::string>& body, int64_t max_rows, const sql::CharClass& cc);

}  // namespace qh7::cloud::select
