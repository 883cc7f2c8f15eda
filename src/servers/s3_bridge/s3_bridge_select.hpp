// The gateway's select: a request {"where": {name: [lo, hi] | ["=", v]}, "select": [name or
// index...], "limit": n} checked, its columns resolved and its answer laid out over one
// object's reader. The reader is the caller's (the query reader of the interpreter), seen
// through the interface below with request values as JSON nodes; the rows it gives stay the
// caller's, the answer says how many of them are shown and under which names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_node.hpp"

namespace qh7::s3::select {

using qh7::json::Node;

// A name the reader knows no column by: the text of its KeyError.
struct UnknownColumn {
    std::string msg;
};

// A scan that failed: the name of the error's kind and its message.
struct ScanFailed {
    std::string kind, msg;
};

// One column's predicate as the reader's scan takes it: the resolved column, then (lo, hi) or
// ("=", v).
struct Predicate {
    Node column, first, second;
};

struct Source {
    virtual ~Source() = default;
    // The names the columns go by, in order (empty: the object has none).
    virtual std::vector<Node> names() = 0;
    // How many columns the object holds.
    virtual int64_t columns() = 0;
    // The column the reader finds for a request value: UnknownColumn when it knows none.
    virtual Node resolve(const Node& name) = 0;
    // int() of a request value held within [0, most]; none where int() refuses it.
    virtual std::optional<int64_t> clamped_int(const Node& v, int64_t most) = 0;
    // Runs the scan (no predicates: every row; no columns: all of them) and tells how many rows
    // it gave; ScanFailed when it fails.
    virtual size_t scan(const std::vector<Predicate>& where, const std::optional<std::vector<Node>>& columns) = 0;
};

// An answer's column: names()[name], or `text` where name is negative.
struct Column {
    int64_t name = -1;
    std::string text;
    bool operator==(const Column&) const = default;
};

struct Answer {
    int status = 200;
    std::string error;  // the refusal's message, where status is not 200
    std::vector<Column> columns;
    size_t rows = 0;  // the first rows of the scan that are shown
    bool truncated = false;
};

// The names the columns of a headerless table go by, from its schema sidecar (`schema` as its
// JSON gives it): the "name" of each of its "columns", in order. None for a schema that is empty,
// no object, or of a table whose header names its columns (the reader's names serve). KeyError
// and TypeError, in the interpreter's words, for a sidecar of another shape.
std::optional<std::vector<Node>> sidecar_names(const Node& schema);

inline constexpr int64_t DEFAULT_LIMIT = 1000;

// The answer to `request` (the request's members; a missing one is left out) over `source`,
// none for an object that is no queryable archive. At most `max_rows` rows are shown.
Answer answer(Source* source, const Node& request, int64_t max_rows);

}  // namespace qh7::s3::select
