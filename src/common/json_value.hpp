// A JSON document as a tree, for logic that reads records (a manifest, a ledger line) and
// makes small new ones: read with the acceptance rules of json.hpp's reader, written in the
// interpreter's json.dumps forms. Objects keep their members in document order (a repeated
// key keeps its first place and its last value, as json.loads does); numbers keep the text
// they were written with, so nothing read is changed by writing it again.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/json.hpp"

namespace qh7::json {

class Value {
public:
    enum class Kind : uint8_t { Null, Bool, Int, Float, String, Array, Object };

    Value() = default;
    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value integer(int64_t v);
    // A number as JSON text (digits as written: an int, or a float with fraction or exponent).
    static Value number_text(std::string text, bool is_float);
    static Value string(std::string utf8);
    static Value array(std::vector<Value> items = {});
    static Value object();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_int() const { return kind_ == Kind::Int; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    bool as_bool() const { return b_; }
    // The text of a string, the digits of a number.
    const std::string& text() const { return s_; }
    // An integer that fits 64 bits; none for another value or a larger integer.
    std::optional<int64_t> as_int() const;

    // Array items, or object members in order.
    const std::vector<Value>& items() const { return items_; }
    std::vector<Value>& items() { return items_; }
    const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
    size_t size() const { return kind_ == Kind::Object ? members_.size() : items_.size(); }

    // An object's member, or null when there is none (or this is no object).
    const Value* find(std::string_view key) const;
    // An object's member; qh7::KeyError(key) when there is none, qh7::TypeError for no object.
    const Value& at(std::string_view key) const;
    // The member `key` when this is an object that has it, else `fallback` (dict.get).
    const Value& get(std::string_view key, const Value& fallback) const;
    // Sets a member (in place when it is there, else at the end).
    void set(std::string key, Value v);
    void push(Value v) { items_.push_back(std::move(v)); }

    bool operator==(const Value& o) const;

    // The JSON text with the layout of `f` (members in order, or sorted with f.sort_keys).
    std::string dump(const Format& f) const;
    void write(Writer& w, bool sort_keys) const;

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    std::string s_;
    std::vector<Value> items_;
    std::vector<std::pair<std::string, Value>> members_;
};

// json.loads of UTF-8 text into a tree. ParseError or DepthError as parse() throws them.
Value parse_value(std::string_view text, size_t max_depth = 1000);

// An empty list and an empty object to hand as fallbacks of Value::get.
const Value& empty_array();
const Value& null_value();

}  // namespace qh7::json
