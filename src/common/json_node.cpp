/*
 * Builds, compares, prints and writes Node trees. parse_node runs the reader with a Builder
 * handler, which puts each event's value into the root, the open array, or the open object under
 * its pending key. Integers keep their decimal text and floats keep a double. Objects are ordered
 * key/value vectors in which a repeated key replaces the earlier value where it stands. write_node
 * and dump_node send a tree through the Writer, and py_str and py_repr print it the way the
 * interpreter prints lists and dicts.
 */
#include "common/json_node.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/errors.hpp"
#include "common/pyrepr.hpp"

namespace qh7::json {
namespace {

// The handler for parse. Each entry of stack points at an open container. The pointers stay valid
// because only the top container's vector grows, and an outer vector is left alone until its inner
// container closes.
struct Builder {
    Node root;
    std::vector<Node*> stack;
    std::string key_;
    std::vector<std::string> keys;  // pending member key of each open object

    // Returns the slot for the next value: the root when nothing is open, else a new array item,
    // else the member named by the innermost object's pending key. A key seen again gets a fresh
    // Node at its first position, so {"a":1,"b":2,"a":3} keeps the order a, b with a = 3.
    Node& place() {
        if (stack.empty()) return root;
        Node& top = *stack.back();
        if (top.kind == Node::Array) {
            top.items.emplace_back();
            return top.items.back();
        }
        std::string k = std::move(keys.back());
        for (auto& m : top.members)
            if (m.first == k) {
                m.second = Node();
                return m.second;
            }
        top.members.emplace_back(std::move(k), Node());
        return top.members.back().second;
    }
    void begin_object() {
        Node& n = place();
        n.kind = Node::Object;
        stack.push_back(&n);
        // Arrays push no key, so keys.back() always belongs to the innermost open object.
        keys.emplace_back();
    }
    void key(std::string_view k) { keys.back() = std::string(k); }
    void end_object(size_t) {
        stack.pop_back();
        keys.pop_back();
    }
    void begin_array() {
        Node& n = place();
        n.kind = Node::Array;
        stack.push_back(&n);
    }
    void end_array(size_t) { stack.pop_back(); }
    void string(std::string_view s) {
        Node& n = place();
        n.kind = Node::String;
        n.text = std::string(s);
    }
    void integer(std::string_view digits) {
        Node& n = place();
        n.kind = Node::Int;
        // "-0" is stored as "0", so the text matches int() output, and == and truthy() treat it as
        // zero.
        n.text = digits == "-0" ? std::string("0") : std::string(digits);
    }
    void number(std::string_view t) {
        Node& n = place();
        n.kind = Node::Float;
        n.text = std::string(t);
        n.f = parse_double(t);
    }
    void constant(std::string_view c) {
        Node& n = place();
        // A null stays the default Node that place() created.
        if (c == "null") return;
        if (c == "true" || c == "false") {
            n.kind = Node::Bool;
            n.b = c == "true";
            return;
        }
        n.kind = Node::Float;
        n.text = std::string(c);
        n.f = c == "NaN" ? __builtin_nan("") : c == "Infinity" ? __builtin_inf() : -__builtin_inf();
    }
};

}  // namespace

Node Node::boolean(bool v) {
    Node n;
    n.kind = Bool;
    n.b = v;
    return n;
}

Node Node::integer(int64_t v) { return digits(std::to_string(v)); }

Node Node::digits(std::string d) {
    Node n;
    n.kind = Int;
    n.text = d == "-0" ? std::string("0") : std::move(d);
    return n;
}

Node Node::floating(double v) {
    Node n;
    n.kind = Float;
    n.f = v;
    n.text = repr_double(v);
    return n;
}

Node Node::string_of(std::string s) {
    Node n;
    n.kind = String;
    n.text = std::move(s);
    return n;
}

Node Node::array(std::vector<Node> items) {
    Node n;
    n.kind = Array;
    n.items = std::move(items);
    return n;
}

Node Node::object() {
    Node n;
    n.kind = Object;
    return n;
}

std::optional<int64_t> Node::as_int() const {
    // More than 20 characters cannot fit an int64 ("-9223372036854775808" is 20). strtoll then
    // refuses overflow with ERANGE and any trailing character, so "9223372036854775808" gives
    // nullopt.
    if (kind != Int || text.empty() || text.size() > 20) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end) return std::nullopt;
    return int64_t(v);
}

const Node& Node::get(std::string_view key, const Node& fallback) const {
    const Node* n = find(key);
    return n ? *n : fallback;
}

// Replaces an existing key's value in place, else appends, so members stay in first-insertion
// order.
void Node::set(std::string key, Node v) {
    for (auto& m : members)
        if (m.first == key) {
            m.second = std::move(v);
            return;
        }
    members.emplace_back(std::move(key), std::move(v));
}

bool Node::operator==(const Node& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Null: return true;
        case Bool: return b == o.b;
        // Floats compare as doubles, so a NaN node never equals itself. Objects compare member by
        // member in order, so the same members in another order are unequal.
        case Float: return f == o.f;
        case Int:
        case String: return text == o.text;
        case Array: return items == o.items;
        case Object: return members == o.members;
    }
    return false;
}

const Node& null_value() {
    static const Node n;
    return n;
}

const Node& empty_array() {
    static const Node n = Node::array();
    return n;
}

const Node* Node::find(std::string_view key) const {
    if (kind != Object) return nullptr;
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

const char* Node::type_name() const {
    switch (kind) {
        case Null: return "NoneType";
        case Bool: return "bool";
        case Int: return "int";
        case Float: return "float";
        case String: return "str";
        case Array: return "list";
        case Object: return "dict";
    }
    return "object";
}

// Python-style subscription by a str key: KeyError for a missing member, and the interpreter's
// TypeError wording for every other kind.
const Node& Node::at(std::string_view key) const {
    if (kind == Object) {
        if (const Node* n = find(key)) return *n;
        throw KeyError(std::string(key));
    }
    if (kind == Array) throw TypeError("list indices must be integers or slices, not str");
    if (kind == String) throw TypeError("string indices must be integers, not 'str'");
    throw TypeError(std::string("'") + type_name() + "' object is not subscriptable");
}

bool Node::truthy() const {
    switch (kind) {
        case Null: return false;
        case Bool: return b;
        // Relies on "-0" having been stored as "0".
        case Int: return text != "0";
        case Float: return f != 0;
        case String: return !text.empty();
        case Array: return !items.empty();
        case Object: return !members.empty();
    }
    return false;
}

Node parse_node(std::string_view text, size_t max_depth) {
    Builder b;
    try {
        parse(text, b, max_depth);
    } catch (const DocError&) {
        throw;
    } catch (const ParseError& e) {
        throw DocError(e, text);
    }
    return std::move(b.root);
}

void write_node(Writer& w, const Node& n, bool sort_keys) {
    switch (n.kind) {
        case Node::Null: w.null(); break;
        case Node::Bool: w.boolean(n.b); break;
        // Integers are written from their stored digits, so values beyond int64 keep every digit.
        // Floats go through number(), which applies allow_nan.
        case Node::Int: w.raw(n.text); break;
        case Node::Float: w.number(n.f); break;
        case Node::String: w.string(n.text); break;
        case Node::Array:
            w.begin_array();
            for (const Node& i : n.items) write_node(w, i, sort_keys);
            w.end_array();
            break;
        case Node::Object: {
            w.begin_object();
            std::vector<const std::pair<std::string, Node>*> order;
            order.reserve(n.members.size());
            for (const auto& m : n.members) order.push_back(&m);
            // UTF-8 byte order is code point order, the order sorted() gives the keys.
            if (sort_keys)
                std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
            for (const auto* m : order) {
                w.key(m->first);
                write_node(w, m->second, sort_keys);
            }
            w.end_object();
            break;
        }
    }
}

// Works like str(): a top-level string is its bare text, but items and members inside containers
// go through py_repr, so strings there are quoted.
std::string py_str(const Node& n) {
    switch (n.kind) {
        case Node::Null: return "None";
        case Node::Bool: return n.b ? "True" : "False";
        case Node::Int: return n.text;
        case Node::Float: return repr_double(n.f);
        case Node::String: return n.text;
        case Node::Array: {
            std::string s = "[";
            for (size_t i = 0; i < n.items.size(); ++i) s += (i ? ", " : "") + py_repr(n.items[i]);
            return s + "]";
        }
        case Node::Object: {
            std::string s = "{";
            for (size_t i = 0; i < n.members.size(); ++i)
                s += (i ? ", " : "") + fmt::str_repr(n.members[i].first) + ": " + py_repr(n.members[i].second);
            return s + "}";
        }
    }
    return std::string();
}

std::string py_repr(const Node& n) { return n.kind == Node::String ? fmt::str_repr(n.text) : py_str(n); }

// Members holds each value as ready JSON text, and a repeated key overwrites its entry in place.
void set_member(Members& m, const std::string& key, std::string json) {
    for (auto& kv : m)
        if (kv.first == key) {
            kv.second = std::move(json);
            return;
        }
    m.emplace_back(key, std::move(json));
}

std::string quoted(std::string_view utf8) {
    std::string out;
    put_string_utf8(out, utf8, true);
    return out;
}

// Written with json.dumps' default separators and ASCII-escaped keys; the values are inserted as
// given.
std::string members_json(const Members& m) {
    std::string s = "{";
    for (size_t i = 0; i < m.size(); ++i) {
        if (i) s += ", ";
        s += quoted(m[i].first) + ": " + m[i].second;
    }
    return s + "}";
}

// Each value becomes JSON text through dump_node; keys stay decoded text, in member order.
Members members_of(const Node& n) {
    Members m;
    for (const auto& kv : n.members) m.emplace_back(kv.first, dump_node(kv.second));
    return m;
}

// sort_keys takes effect here through write_node, because the Writer writes members in the order
// it is given them.
std::string dump_node(const Node& n, const Format& f) {
    std::string out;
    Writer w(out, f);
    write_node(w, n, f.sort_keys);
    return out;
}

}  // namespace qh7::json
