/*
 * Answers two kinds of request on a stored object. One is a POST whose JSON body carries SQL text;
 * the other is a select whose JSON body names "where" predicates, a "select" projection and a
 * "limit". For a select, the body is parsed, each column reference is resolved to an index against
 * the source's names, and the source is scanned. The rows come back as JSON, capped at the limit.
 * Faults in the request come back as 400 JSON errors, an unparsable body as an XML MalformedJSON
 * error, and a damaged archive as a 500.
 */
#include "qh7_cloud_select.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "qh7_cloud_http.hpp"

namespace qh7::cloud::select {

using namespace std::string_view_literals;
namespace J = qh7::json;

// Marks are tested before zero-byte patterns, and UTF-32 marks before UTF-16 ones, because FF FE
// 00 00 also starts with FF FE. Only the UTF-8 mark sets `skip`; body_text drops a UTF-16 or
// UTF-32 mark itself once it has read the byte order from it.
const char* body_encoding(std::string_view b, size_t& skip) {
    auto at = [&](size_t i) { return (unsigned char)b[i]; };
    skip = 0;
    if (b.starts_with("\x00\x00\xfe\xff"sv) || b.starts_with("\xff\xfe\x00\x00"sv)) return "utf-32";
    if (b.starts_with("\xfe\xff"sv) || b.starts_with("\xff\xfe"sv)) return "utf-16";
    if (b.starts_with("\xef\xbb\xbf"sv)) {
        skip = 3;
        return "utf-8";
    }
    // Without a mark, zero bytes among the first four choose the encoding: 00 7B 00 22 gives
    // "utf-16-be", 00 00 00 7B gives "utf-32-be", and 7B 00 00 00 gives "utf-32-le" since bytes 2
    // and 3 are both zero.
    if (b.size() >= 4 && !at(0)) return at(1) ? "utf-16-be" : "utf-32-be";
    if (b.size() >= 4 && !at(1)) return at(2) || at(3) ? "utf-16-le" : "utf-32-le";
    if (b.size() == 2 && !at(0)) return "utf-16-be";
    if (b.size() == 2 && !at(1)) return "utf-16-le";
    return "utf-8";
}

std::optional<std::string> body_text(std::string_view b) {
    size_t skip;
    const std::string_view enc = body_encoding(b, skip);
    b.remove_prefix(skip);
    if (enc == "utf-8") {
        // well-formed UTF-8, or the three-byte forms of surrogates: the bytes are the text
        const auto* p = reinterpret_cast<const unsigned char*>(b.data());
        for (size_t i = 0; i < b.size();) {
            size_t len;
            qh7::utf8::decode_escaped(b, i, len);
            // A one-byte step over a byte at or above 0x80 means the sequence is not well-formed;
            // only ED followed by A0..BF and a continuation byte (an encoded surrogate) is let
            // through, as three bytes.
            if (len == 1 && p[i] >= 0x80) {
                if (!(p[i] == 0xED && i + 2 < b.size() && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF &&
                      (p[i + 2] & 0xC0) == 0x80))
                    return std::nullopt;
                len = 3;
            }
            i += len;
        }
        return std::string(b);
    }
    // UTF-16 and UTF-32: the units in the order of the mark (which goes) or of the name
    const size_t width = enc.starts_with("utf-32") ? 4 : 2;
    bool big = enc.ends_with("-be");
    if (enc == "utf-16" || enc == "utf-32") {
        // With a mark, the order is little-endian only when the first byte is FF (FF FE or FF FE
        // 00 00), and the mark's full unit width is removed.
        big = (unsigned char)b[0] != 0xFF;
        b.remove_prefix(width);
    }
    // The length is checked after the mark is removed, so a UTF-16 body of 5 bytes after its mark
    // is refused.
    if (b.size() % width) return std::nullopt;  // truncated data
    auto unit = [&](size_t i) {
        uint32_t u = 0;
        for (size_t k = 0; k < width; ++k) {
            const uint32_t byte = (unsigned char)b[i + (big ? k : width - 1 - k)];
            u = (u << 8) | byte;
        }
        return u;
    };
    std::string out;
    for (size_t i = 0; i < b.size(); i += width) {
        uint32_t c = unit(i);
        // Only UTF-32 units can exceed the code point range; 16-bit units never do.
        if (c > 0x10FFFF) return std::nullopt;
        // UTF-16 joins a surrogate pair; any other surrogate passes alone
        if (width == 2 && c >= 0xD800 && c <= 0xDBFF && i + 2 < b.size()) {
            const uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        qh7::utf8::put(out, c);
    }
    return out;
}

namespace {

// "bad request: ..." of the route.
struct Bad {
    std::string msg;
};

// The TypeError of taking item 0 of a value that is no sequence.
std::string subscript_error(const Node& n) {
    return std::string("'") + n.type_name() + "' object does not support indexing";
}

// The items a select value gives when iterated (a text its characters, an object its keys);
// none for an empty value or None; Bad for a value without a length.
std::vector<Node> select_items(const Node& s) {
    std::vector<Node> out;
    switch (s.kind) {
        case Node::Null: break;
        case Node::String:
            // A text iterates as one-character strings, one per code point, each carrying that
            // character's bytes.
            for (auto& [cp, bytes] : qh7::s3::select::code_points(s.text)) out.push_back(Node::string_of(std::string(bytes)));
            break;
        case Node::Array: out = s.items; break;
        case Node::Object:
            for (auto& [k, v] : s.members) out.push_back(Node::string_of(k));
            break;
        default: throw Bad{std::string("object of type '") + s.type_name() + "' has no len()"};
    }
    return out;
}

Reply json_reply(int status, std::string body) { return Reply{status, std::move(body), false}; }

Reply error(int status, std::string_view msg) { return json_reply(status, json_error(msg)); }

}  // namespace

std::optional<std::string> sql_of_body(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    Node doc;
    try {
        // An empty body parses as {} and so yields no "sql"; nesting deeper than 1000 counts as no
        // SQL rather than a fault.
        doc = J::parse_node(body->empty() ? std::string_view("{}") : std::string_view(*body), 1000);
    } catch (const J::ParseError&) {
        return std::nullopt;
    } catch (const J::DepthError&) {
        return std::nullopt;
    }
    const Node* sql = doc.is_object() ? doc.find("sql") : nullptr;
    if (!sql || !sql->is_string()) return std::nullopt;
    return sql->text;
}

std::pair<int, std::string> sql_reply(const std::optional<std::string>& body,
                                      const std::function<std::string(const std::string& sql)>& run) {
    std::optional<std::string> sql = sql_of_body(body);
    // Only SqlRefused and a ValueError reading exactly "invalid key" become 400s. Any other
    // ValueError or std::exception falls through to the 500 "internal error" reply.
    if (!sql) return {400, json_error("body must be {\"sql\": \"...\"}")};
    try {
        return {200, run(*sql)};
    } catch (const SqlRefused& e) {
        return {400, json_error(e.msg)};
    } catch (const qh7::ValueError& e) {
        if (e.message() == "invalid key") return {400, json_error(e.message())};  // FROM names a key the store refuses
    } catch (const std::exception&) {
    }
    return {500, json_error("internal error")};
}

Reply reply(Source* source, const std::optional<std::string>& body, int64_t max_rows, const sql::CharClass& cc) {
    // A null source is not queryable and gets 409. An absent body is thrown as a parse error so
    // that it gets the same MalformedJSON reply as bad JSON.
    if (!source) return error(409, "object is not a queryable QH-7");
    Node rq;
    try {
        if (!body) throw J::ParseError("undecodable", 0);
        rq = J::parse_node(body->empty() ? std::string_view("{}") : std::string_view(*body), 1000);
    } catch (const J::ParseError&) {
        return Reply{400, error_xml("MalformedJSON", "select body"), true};
    } catch (const J::DepthError&) {
        // nesting too deep for the parser is a malformed body here too
        return Reply{400, error_xml("MalformedJSON", "select body"), true};
    }
    if (!rq.is_object()) return error(400, "bad request: the body must be a JSON object");
    const int64_t ncols = source->columns();
    const std::vector<std::string> names = source->names();
    std::map<std::string, int64_t> name_idx;  // a repeated name is its last column
    for (size_t i = 0; i < names.size(); ++i) name_idx[names[i]] = int64_t(i);
    // An integer must lie in [0, ncols); a text first matches a header name. Anything else goes to
    // the source's own resolver, whose BadRequest becomes this route's Bad.
    auto resolve = [&](const Node& c) -> int64_t {
        if (c.is_int()) {
            auto i = c.as_int();
            if (!i || *i < 0 || *i >= ncols) throw Bad{"column index " + J::py_repr(c) + " out of range"};
            return *i;
        }
        if (c.is_string()) {
            auto it = name_idx.find(c.text);
            if (it != name_idx.end()) return it->second;
        }
        try {
            return source->resolve(c);
        } catch (const BadRequest& b) {
            throw Bad{b.msg};
        }
    };
    std::vector<std::pair<int64_t, Predicate>> where;
    std::optional<std::vector<int64_t>> proj;
    // Without a "limit", at most 1000 rows are given, or fewer when max_rows is lower.
    int64_t limit = std::min<int64_t>(1000, max_rows);
    try {
        if (const Node* w = rq.find("where")) {
            if (!w->is_object()) throw Bad{"\"where\" must be an object"};
            for (const auto& [name, pred] : w->members) {
                if (pred.is_string()) throw Bad{"a predicate is a list, not a text"};
                // An object predicate's message is the value's repr, standing for the KeyError
                // that taking item 0 of it raises.
                if (pred.is_object()) throw Bad{J::py_repr(pred)};  // the KeyError of pred[0]
                if (!pred.is_array()) throw Bad{subscript_error(pred)};
                if (pred.items.empty()) throw Bad{"list index out of range"};
                Predicate p;
                const Node& first = pred.items[0];
                // For ["=", v] only the first two items are kept, so ["=", 5, 9] compares with 5;
                // any other list passes whole to the source.
                if (first.is_string() && first.text == "=") {
                    if (pred.items.size() < 2) throw Bad{"list index out of range"};
                    p = {first, pred.items[1]};
                } else {
                    p = pred.items;
                }
                int64_t col = resolve(Node::string_of(name));
                auto same = std::find_if(where.begin(), where.end(), [&](auto& e) { return e.first == col; });
                if (same != where.end()) same->second = std::move(p);  // the later wins, in the earlier place
                else where.emplace_back(col, std::move(p));
            }
        }
        if (const Node* s = rq.find("select")) {
            std::vector<Node> items = select_items(*s);
            // An empty "select" (such as [], "" or {}) leaves `proj` unset, so every column is
            // returned.
            if (!items.empty()) {
                proj.emplace();
                for (const Node& c : items) proj->push_back(resolve(c));
            }
        }
        if (const Node* l = rq.find("limit")) {
            auto v = clamped_int(*l, max_rows, cc);
            if (!v) throw Bad{"\"limit\" must be a number"};
            limit = *v;
        }
    } catch (const Bad& b) {
        return error(400, "bad request: " + b.msg);
    }
    Scanned sc;
    try {
        // The limit is handed to the scan. A refused scan gets 400, while a damaged archive gets
        // 500 with the archive's own message.
        sc = source->scan(where, proj, size_t(limit));
    } catch (const query::Damaged& e) {
        return error(500, e.message());
    } catch (const query::ScanFailed& e) {
        return error(400, "query error: " + e.message());
    }
    std::vector<Node> columns;
    auto name_of = [&](int64_t k) {
        columns.push_back(Node::string_of(k >= 0 && size_t(k) < names.size() ? names[size_t(k)] : "c" + std::to_string(k)));
    };
    if (proj)
        for (int64_t k : *proj) name_of(k);
    else
        for (int64_t k = 0; k < ncols; ++k) name_of(k);
    // At most `limit` rows are written, and the answer is flagged as cut short when the scan's
    // total exceeds the limit.
    const size_t shown = std::min(sc.rows.size(), size_t(limit));
    return json_reply(200, qh7::s3::select::answer_json(columns, sc, shown, int64_t(sc.total) > limit));
}

}  // namespace qh7::cloud::select
