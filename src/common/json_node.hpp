// A JSON document held in memory, as json.loads gives it: objects keep their members in the
// order first written (a repeated key takes the later value in the earlier place), integers keep
// their digits exactly, strings are UTF-8 (lone surrogates in three-byte form).
#pragma once
#include <cstddef>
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

    // The member `key` of an object; null for a missing key or a node that is no object.
    const Node* find(std::string_view key) const;
    // The member `key` as node[key] finds it: KeyError for a missing key, TypeError (the
    // interpreter's words) when the node is no object.
    const Node& at(std::string_view key) const;
    // bool() of the value.
    bool truthy() const;
    // The interpreter's name of the value's type ("dict", "list", "str", "int", ...).
    const char* type_name() const;

    static Node string_of(std::string s) {
        Node n;
        n.kind = String;
        n.text = std::move(s);
        return n;
    }
};

// A reading error with the text that did not read (a binding raises the interpreter's own error
// for it: JSONDecodeError wants the document).
struct DocError : ParseError {
    std::string doc;
    DocError(const ParseError& e, std::string_view text) : ParseError(e), doc(text) {}
};

// json.loads of `text`: DocError (a ParseError, as the interpreter words it) for what does not
// read, DepthError past `max_depth`.
Node parse_node(std::string_view text, size_t max_depth);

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

// The node written as json.dumps writes the value in the layout `w` has.
void write_node(Writer& w, const Node& n);
std::string dump_node(const Node& n, const Format& f = Format{});

}  // namespace qh7::json
