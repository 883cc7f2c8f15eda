// A JSON document held in memory, as json.loads gives it, for logic that reads records (a
// manifest, a ledger line, a request body) and makes new ones. Read with the acceptance rules
// of json.hpp's reader; written in json.dumps forms. Objects keep their members in the order
// first written (a repeated key takes the later value in the earlier place), integers keep
// their digits exactly ("-0" reads as 0), floats are held by value, strings are UTF-8 (lone
// surrogates in three-byte form).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace qh7::json {

struct Node {
    enum Kind : unsigned char { Null, Bool, Int, Float, String, Array, Object };
    Kind kind = Null;
    bool b = false;
    double f = 0;
    std::string text;  // String: the text; Int: the digits ("-" first when negative); Float: as written
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;

    // New values (a default Node is null).
    static Node boolean(bool v);
    static Node integer(int64_t v);
    // An integer of any size from its decimal digits ("-" first when negative).
    static Node digits(std::string d);
    static Node floating(double v);
    static Node string_of(std::string s);
    static Node array(std::vector<Node> items = {});
    static Node object();

    bool is_null() const { return kind == Null; }
    bool is_bool() const { return kind == Bool; }
    bool is_int() const { return kind == Int; }
    bool is_string() const { return kind == String; }
    bool is_array() const { return kind == Array; }
    bool is_object() const { return kind == Object; }
    // An integer that fits 64 bits; none for another value or a larger integer.
    std::optional<int64_t> as_int() const;

    // The member `key` of an object; null for a missing key or a node that is no object.
    const Node* find(std::string_view key) const;
    // The member `key` as node[key] finds it: KeyError for a missing key, TypeError (the
    // interpreter's words) when the node is no object.
    const Node& at(std::string_view key) const;
    // The member `key` when this is an object that has it, else `fallback` (dict.get).
    const Node& get(std::string_view key, const Node& fallback) const;
    // Sets an object's member: in its place when it is there, else at the end.
    void set(std::string key, Node v);
    void push(Node v) { items.push_back(std::move(v)); }
    // bool() of the value.
    bool truthy() const;
    // The interpreter's name of the value's type ("dict", "list", "str", "int", ...).
    const char* type_name() const;
    // == of the values json.loads gives (floats by value, members in order).
    bool operator==(const Node& o) const;
};

// A null and an empty list to hand as fallbacks of Node::get.
const Node& null_value();
const Node& empty_array();

// A reading error with the text that did not read (a binding raises the interpreter's own error
// for it: JSONDecodeError wants the document).
struct DocError : ParseError {
    std::string doc;
    DocError(const ParseError& e, std::string_view text) : ParseError(e), doc(text) {}
};

// json.loads of `text`: DocError (a ParseError, as the interpreter words it) for what does not
// read, DepthError past `max_depth`.
Node parse_node(std::string_view text, size_t max_depth = 1000);

// str() and repr() of the value json.loads gives for the node (None, True, 1.5, 'a', [1, 'a'],
// {'k': None}).
std::string py_str(const Node& n);
std::string py_repr(const Node& n);

// The members of an object as (key, JSON text of the value), in order; `set_member` replaces a
// member's value in its place or adds it at the end; `members_json` writes the object as
// json.dumps does.
using Members = std::vector<std::pair<std::string, std::string>>;
void set_member(Members& m, const std::string& key, std::string json);
std::string members_json(const Members& m);
Members members_of(const Node& object);
// A JSON string literal of UTF-8 text, every character outside printable ASCII escaped.
std::string quoted(std::string_view utf8);

// The node written as json.dumps writes the value in the layout `w` has (members in sorted
// key order with `sort_keys`).
void write_node(Writer& w, const Node& n, bool sort_keys = false);
std::string dump_node(const Node& n, const Format& f = Format{});

}  // namespace qh7::json
