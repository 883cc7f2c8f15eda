#include "s3_bridge_select.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/sigv4.hpp"

namespace qh7::s3::select {

namespace {

Answer refused(int status, std::string msg) {
    Answer a;
    a.status = status;
    a.error = std::move(msg);
    return a;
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
    if (!header || !header->is_bool() || header->b) return std::nullopt;
    const Node& columns = schema.at("columns");
    std::vector<Node> cols;  // what iterating the member gives
    switch (columns.kind) {
        case Node::Array: cols = columns.items; break;
        case Node::Object:
            for (const auto& [k, v] : columns.members) cols.push_back(Node::string_of(k));
            break;
        case Node::String:
            for (size_t i = 0; i < columns.text.size();) {
                size_t n = 1;
                while (i + n < columns.text.size() && (static_cast<unsigned char>(columns.text[i + n]) & 0xC0) == 0x80) ++n;
                cols.push_back(Node::string_of(columns.text.substr(i, n)));
                i += n;
            }
            break;
        default: throw qh7::TypeError(std::string("'") + columns.type_name() + "' object is not iterable");
    }
    std::vector<Node> names;
    for (const Node& c : cols) names.push_back(c.at("name"));
    return names;
}

Answer answer(Source* source, const Node& request, int64_t max_rows) {
    if (!source) return refused(409, "object is not backed by a queryable QH-7 file");
    const std::vector<Node> names = source->names();
    // an index as given; a name by the object's names (the first column of that name), else
    // by the reader
    auto resolve = [&](const Node& col) -> Node {
        if (is_index(col)) return col;
        auto it = std::find(names.begin(), names.end(), col);
        if (it != names.end()) return Node::integer(int64_t(it - names.begin()));
        return source->resolve(col);
    };
    std::vector<Predicate> where;
    std::optional<std::vector<Node>> proj;
    try {
        const Node* w = request.find("where");
        if (w && w->truthy()) {
            if (!w->is_object()) return refused(400, "where must be an object");
            for (const auto& [name, spec] : w->members) {
                if (!spec.is_array() || spec.items.size() != 2)
                    return refused(400, "bad predicate for " + qh7::sigv4::quoted_literal(name) +
                                            ": [lo,hi] or ['=',v]");
                Node col = resolve(Node::string_of(name));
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
        if (sel && !sel->is_null()) {
            if (!sel->is_array()) return refused(400, "select must be a list");
            proj.emplace();
            for (const Node& c : sel->items) proj->push_back(resolve(c));
        }
    } catch (const UnknownColumn& e) {
        return refused(400, e.msg);
    }
    int64_t limit = std::min(DEFAULT_LIMIT, max_rows);
    if (const Node* raw = request.find("limit")) {
        std::optional<int64_t> v;
        if (is_index(*raw) || raw->kind == Node::Float || raw->is_string()) v = source->clamped_int(*raw, max_rows);
        if (!v) return refused(400, "limit must be an integer");
        limit = *v;
    }
    size_t total;
    try {
        total = source->scan(where, proj);
    } catch (const ScanFailed& e) {
        return refused(400, "query error: " + e.kind + ": " + e.msg);
    }
    Answer a;
    auto column = [&](const Node& idx) {
        auto v = is_index(idx) ? index_value(idx) : std::nullopt;
        if (v && *v >= 0 && size_t(*v) < names.size()) a.columns.push_back(Column{*v, {}});
        else a.columns.push_back(Column{-1, "c" + qh7::json::py_str(idx)});
    };
    if (proj) {
        for (const Node& c : *proj) column(c);
    } else {
        for (int64_t i = 0, n = source->columns(); i < n; ++i) column(Node::integer(i));
    }
    a.rows = std::min(total, size_t(limit));
    a.truncated = total > size_t(limit);
    return a;
}

}  // namespace qh7::s3::select
