/*
 * Resolves and answers a select request over one object's reader. `answer` checks "where",
 * "select" and "limit" and resolves each column against the object's names, falling back to the
 * reader. It then runs the scan and writes the JSON reply with `answer_json`, or a `{"error":
 * ...}` body with `refused`. Reply texts pass through `escaped` so their bytes read as the
 * interpreter reads them. `clamped_int` gives int() of a limit for both routes, reading text
 * through `code_points` and the caller's `CharClass`.
 */
#include "s3_bridge_select.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/sigv4.hpp"
#include "common/utf8.hpp"

namespace qh7::s3::select {

namespace J = qh7::json;

// The code points of UTF-8 text (lone surrogates in three-byte form), each with its bytes.
std::vector<std::pair<char32_t, std::string_view>> code_points(std::string_view s) {
    std::vector<std::pair<char32_t, std::string_view>> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        // The lead byte alone sets the length, and it is cut short at the end of the text. For
        // example, C3 A9 gives n=2 and cp=(0x03<<6)|0x29=0xE9.
        size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        n = std::min(n, s.size() - i);
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3f);
        out.emplace_back(cp, s.substr(i, n));
        i += n;
    }
    return out;
}

namespace {

// int() of a text: white space around it, an optional sign, then decimal digits of any script
// with single underscores between them, at most MAX_INT_DIGITS of them. The value is held
// within [0, most].
std::optional<int64_t> int_of_text(std::string_view s, int64_t most, const CharClass& cc) {
    auto cps = code_points(s);
    size_t i = 0, end = cps.size();
    while (i < end && cc.is_space(cps[i].first)) ++i;
    while (end > i && cc.is_space(cps[end - 1].first)) --end;
    bool neg = false;
    // A sign is consumed, and only '-' marks the value negative.
    if (i < end && (cps[i].first == '+' || cps[i].first == '-')) neg = cps[i++].first == '-';
    // A text that is empty, all space or a bare sign gives none.
    if (i >= end) return std::nullopt;
    size_t digits = 0;
    int64_t v = 0;
    bool last_digit = false;
    for (size_t k = i; k < end; ++k) {
        char32_t c = cps[k].first;
        if (c == '_') {
            // An underscore must follow a digit. Leading or doubled underscores give none, and a
            // trailing one is refused after the loop.
            if (!last_digit) return std::nullopt;
            last_digit = false;
            continue;
        }
        int d = cc.decimal(c);
        if (d < 0) return std::nullopt;
        ++digits;
        last_digit = true;
        // The value saturates at `most` instead of overflowing. With most=1000 and v=100, d=5:
        // (1000-5)/10=99 and 100>99, so v becomes 1000. Once there, it stays there for every later
        // digit.
        v = v > (most - d) / 10 ? most : v * 10 + d;
    }
    if (!last_digit || digits > J::MAX_INT_DIGITS) return std::nullopt;
    // A negative value is held at the floor, 0.
    return neg ? 0 : v;
}

// An integer node's digits held within [0, most].
int64_t clamp_digits(const std::string& t, int64_t most) {
    // A negative integer's text is held at 0.
    if (t.empty() || t[0] == '-') return 0;
    int64_t v = 0;
    for (char ch : t) {
        int d = ch - '0';
        v = v > (most - d) / 10 ? most : v * 10 + d;
    }
    return v;
}

// A text of the reply as the interpreter reads its bytes (surrogateescape): a byte that starts
// no well-formed sequence stands for a lone surrogate, in that one's three-byte form.
std::string escaped(std::string_view bytes) {
    std::string out;
    // Each step appends one decoded code point and advances by the byte count the decoder reports.
    for (size_t i = 0, n; i < bytes.size(); i += n) qh7::utf8::put(out, qh7::utf8::decode_escaped(bytes, i, n));
    return out;
}


Answer refused(int status, std::string msg) {
    Answer a;
    a.status = status;
    // The body carries the escaped message, while `error` keeps the raw one.
    a.body = "{\"error\": ";
    J::put_string_utf8(a.body, escaped(msg), true);
    a.body += "}";
    a.error = std::move(msg);
    return a;
}

// A count of the scan's statistics (0 where they hold no integer of 64 bits under the name).
int64_t stat_of(const Node& stats, const char* name) {
    const Node* v = stats.find(name);
    if (!v) return 0;
    // A bool statistic counts as 0 or 1.
    if (v->is_bool()) return v->b;
    return v->as_int().value_or(0);
}

// An int or a bool (which the interpreter counts as an int): a column index as given.
bool is_index(const Node& n) { return n.is_int() || n.is_bool(); }

// The index of an int or bool node that fits 64 bits.
std::optional<int64_t> index_value(const Node& n) {
    if (n.is_bool()) return n.b ? 1 : 0;
    return n.as_int();
}

}  // namespace

std::optional<std::vector<Node>> sidecar_names(const Node& schema) {
    const Node* header = schema.is_object() ? schema.find("header") : nullptr;
    // A missing or non-bool "header", or a true one, leaves the reader's names in use. A
    // non-object schema lands here too.
    if (!header || !header->is_bool() || header->b) return std::nullopt;
    const Node& columns = schema.at("columns");
    std::vector<Node> cols;  // what iterating the member gives
    // Iterating the member is done as the interpreter would: a list yields its items, an object
    // its keys, and a text its one-character texts.
    switch (columns.kind) {
        case Node::Array: cols = columns.items; break;
        case Node::Object:
            for (const auto& [k, v] : columns.members) cols.push_back(Node::string_of(k));
            break;
        case Node::String:
            for (auto& [cp, bytes] : code_points(columns.text)) cols.push_back(Node::string_of(std::string(bytes)));
            break;
        default: throw qh7::TypeError(std::string("'") + columns.type_name() + "' object is not iterable");
    }
    std::vector<Node> names;
    for (const Node& c : cols) names.push_back(c.at("name"));
    return names;
}

std::optional<int64_t> clamped_int(const Node& v, int64_t most, const CharClass& cc) {
    switch (v.kind) {
        // False and true give 0 and 1, still held under `most`.
        case Node::Bool: return std::min<int64_t>(v.b ? 1 : 0, most);
        case Node::Int: return clamp_digits(v.text, most);
        case Node::Float: {
            if (!std::isfinite(v.f)) return std::nullopt;
            double t = std::trunc(v.f);
            // Truncation goes toward zero, so 2.9 gives 2 and -3.5 gives 0 after -3.
            if (t <= 0) return 0;
            return t >= double(most) ? most : int64_t(t);
        }
        case Node::String: return int_of_text(v.text, most, cc);
        default: return std::nullopt;
    }
}

std::string answer_json(const std::vector<Node>& columns, const Scanned& scan, size_t shown, bool truncated) {
    std::string out;
    J::Writer w(out, J::Format{});
    w.begin_object();
    w.key("columns");
    w.begin_array();
    for (const Node& c : columns) J::write_node(w, c);
    w.end_array();
    w.key("rows");
    w.begin_array();
    // Both bounds are checked, since `shown` may exceed the rows the scan kept.
    for (size_t r = 0; r < shown && r < scan.rows.size(); ++r) {
        w.begin_array();
        for (const auto& cell : scan.rows[r]) {
            if (cell) w.string(*cell);
            else w.null();
        }
        w.end_array();
    }
    w.end_array();
    w.key("row_count");
    w.integer(int64_t(shown));
    w.key("truncated");
    w.boolean(truncated);
    w.key("stats");
    // The statistics are inserted as the JSON text the scan gave, without reparsing.
    w.raw(scan.stats_json);
    w.end_object();
    return out;
}

Answer answer(Source* source, const Node& request, int64_t max_rows, const CharClass& cc) {
    // A null source is a 409, not a 400.
    if (!source) return refused(409, "object is not backed by a queryable QH-7 file");
    const std::vector<Node> names = source->names();
    // an index as given; a name by the object's names (the first column of that name), else
    // by the reader
    auto resolve = [&](const Node& col) -> Node {
        // An int or bool is kept as given, even if out of range. `column` below labels it.
        if (is_index(col)) return col;
        auto it = std::find(names.begin(), names.end(), col);
        if (it != names.end()) return Node::integer(int64_t(it - names.begin()));
        return source->resolve(col);
    };
    std::vector<Predicate> where;
    std::optional<std::vector<Node>> proj;
    try {
        const Node* w = request.find("where");
        // A falsy "where" (null, empty object, false) means no predicates.
        if (w && w->truthy()) {
            if (!w->is_object()) return refused(400, "where must be an object");
            for (const auto& [name, spec] : w->members) {
                if (!spec.is_array() || spec.items.size() != 2)
                    return refused(400, "bad predicate for " + qh7::sigv4::quoted_literal(name) +
                                            ": [lo,hi] or ['=',v]");
                // An unknown name throws UnknownColumn, which becomes a 400 below.
                Node col = resolve(Node::string_of(name));
                // Two names that resolve to the same column merge into one predicate.
                auto same = std::find_if(where.begin(), where.end(), [&](const Predicate& p) { return p.column == col; });
                if (same != where.end()) {  // the later wins, in the earlier place
                    same->first = spec.items[0];
                    same->second = spec.items[1];
                } else {
                    where.push_back(Predicate{std::move(col), spec.items[0], spec.items[1]});
                }
            }
        }
        const Node* sel = request.find("select");
        // A missing or null "select" leaves `proj` empty, so the scan returns every column.
        if (sel && !sel->is_null()) {
            if (!sel->is_array()) return refused(400, "select must be a list");
            proj.emplace();
            for (const Node& c : sel->items) proj->push_back(resolve(c));
        }
    } catch (const UnknownColumn& e) {
        return refused(400, e.msg);
    }
    // Without "limit", the limit is 1000 capped by max_rows, e.g. 50 when max_rows is 50.
    int64_t limit = std::min(DEFAULT_LIMIT, max_rows);
    if (const Node* raw = request.find("limit")) {
        // A given limit is int() of the value, held within [0, max_rows]. For example, "1_000"
        // with max_rows 5000 gives 1000.
        std::optional<int64_t> v = clamped_int(*raw, max_rows, cc);
        if (!v) return refused(400, "limit must be an integer");
        limit = *v;
    }
    Scanned sc;
    try {
        sc = source->scan(where, proj, size_t(limit));
    } catch (const ScanFailed& e) {
        return refused(400, "query error: " + e.kind + ": " + e.msg);
    }
    Answer a;
    std::vector<Node> labels;
    // An index within the names takes that name as its label. Anything else is labelled "c" plus
    // its interpreter text, e.g. index 7 over three names gives "c7".
    auto column = [&](const Node& idx) {
        auto v = is_index(idx) ? index_value(idx) : std::nullopt;
        if (v && *v >= 0 && size_t(*v) < names.size()) {
            a.columns.push_back(Column{*v, {}});
            labels.push_back(names[size_t(*v)]);
        } else {
            a.columns.push_back(Column{-1, "c" + qh7::json::py_str(idx)});
            labels.push_back(Node::string_of(escaped(a.columns.back().text)));
        }
    };
    if (proj) {
        for (const Node& c : *proj) column(c);
    } else {
        // Without a projection, every column index from 0 to columns()-1 is labelled.
        for (int64_t i = 0, n = source->columns(); i < n; ++i) column(Node::integer(i));
    }
    // With 1500 rows scanned and limit 1000, 1000 rows are shown and truncated is true.
    a.rows = std::min(sc.total, size_t(limit));
    a.truncated = sc.total > size_t(limit);
    a.body = answer_json(labels, sc, a.rows, a.truncated);
    // An empty statistics text is read as a default node rather than parsed.
    const Node stats = sc.stats_json.empty() ? Node() : J::parse_node(sc.stats_json, 10000);
    a.matched = stat_of(stats, "matched");
    a.bytes_read = stat_of(stats, "bytes_read");
    a.total_block_bytes = stat_of(stats, "total_block_bytes");
    return a;
}

}  // namespace qh7::s3::select
