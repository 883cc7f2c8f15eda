// The gateway's select: a request {"where": {name: [lo, hi] | ["=", v]}, "select": [name or
// index...], "limit": n} checked, its columns resolved and its answer written over one
// object's reader. The reader is the caller's (the query reader of the interpreter), seen
// through the interface below with request values as JSON nodes. What the store's select route
// reads and writes alike is here too: int() of a limit, what a scan gives and the answer's JSON.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_node.hpp"

namespace qh7::s3::select {

using qh7::json::Node;

// White space and decimal digits as the interpreter's Unicode database has them (str.isspace;
// unicodedata.decimal, -1 for a character that is no digit): int() of a text asks them.
struct CharClass {
    std::function<bool(char32_t)> is_space;
    std::function<int(char32_t)> decimal;
};

// The code points of a request's UTF-8 text (lone surrogates in three-byte form), each with
// its bytes: what iterating the text gives.
std::vector<std::pair<char32_t, std::string_view>> code_points(std::string_view s);

// int() of a request value held within [0, most] (a text too, with its white space, underscores
// and any script's digits); none for a value int() refuses (None, a list, an object, a text that
// is no integer, a float that is not finite).
std::optional<int64_t> clamped_int(const Node& v, int64_t most, const CharClass& cc);

// What a scan gave: its first rows up to the limit asked (each cell a text, or none for a cell
// that is no text), how many rows it gave in all, and its statistics as a JSON text.
struct Scanned {
    std::vector<std::vector<std::optional<std::string>>> rows;
    size_t total = 0;
    std::string stats_json;
};

// The answer of a select as JSON: its columns' names, the first `shown` rows of the scan with
// their count, whether the scan gave more, and the scan's statistics.
std::string answer_json(const std::vector<Node>& columns, const Scanned& scan, size_t shown, bool truncated);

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
    // Runs the scan (no predicates: every row; no columns: all of them): its first `limit` rows;
    // ScanFailed when it fails.
    virtual Scanned scan(const std::vector<Predicate>& where, const std::optional<std::vector<Node>>& columns,
                         size_t limit) = 0;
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
    // The reply's JSON: {"error": ...}, or the answer. Its texts are read as the interpreter
    // reads a name's bytes (a byte of no UTF-8 sequence stands for a lone surrogate).
    std::string body;
    int64_t matched = 0, bytes_read = 0, total_block_bytes = 0;  // of the scan's statistics
};

// The names the columns of a headerless table go by, from its schema sidecar (`schema` as its
// JSON gives it): the "name" of each of its "columns", in order. None for a schema that is empty,
// no object, or of a table whose header names its columns (the reader's names serve). KeyError
// and TypeError, in the interpreter's words, for a sidecar of another shape.
std::optional<std::vector<Node>> sidecar_names(const Node& schema);

inline constexpr int64_t DEFAULT_LIMIT = 1000;

// The answer to `request` (the request's members; a missing one is left out) over `source`,
// none for an object that is no queryable archive. At most `max_rows` rows are shown.
Answer answer(Source* source, const Node& request, int64_t max_rows, const CharClass& cc);

}  // namespace qh7::s3::select
