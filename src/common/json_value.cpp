/*
 * Builds, queries and writes the Value tree. parse_value feeds the reader's events to a Builder,
 * which keeps a stack of open containers and attaches each finished value to its parent through
 * set or push; set's in-place replace is what gives a repeated key its first place and last value.
 * Numbers stay as their source text, and write emits that text raw, so a number read and written
 * again keeps its digits.
 */
#include "common/json_value.hpp"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include "common/errors.hpp"

namespace qh7::json {

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}

Value Value::integer(int64_t n) {
    Value v;
    v.kind_ = Kind::Int;
    v.s_ = std::to_string(n);
    return v;
}

Value Value::number_text(std::string text, bool is_float) {
    Value v;
    v.kind_ = is_float ? Kind::Float : Kind::Int;
    v.s_ = std::move(text);
    return v;
}

Value Value::string(std::string utf8) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = std::move(utf8);
    return v;
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

Value Value::object() {
    Value v;
    v.kind_ = Kind::Object;
    return v;
}

// Twenty characters covers every int64 text, "-9223372036854775808" being the longest; errno is
// cleared first because strtoll only sets it on overflow, and a nonzero *end means characters it
// did not take.
std::optional<int64_t> Value::as_int() const {
    if (kind_ != Kind::Int || s_.empty() || s_.size() > 20) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s_.c_str(), &end, 10);
    if (errno == ERANGE || *end) return std::nullopt;
    return int64_t(n);
}

// A linear scan; set keeps keys unique, so the first match is the only one.
const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Object) return nullptr;
    for (auto& [k, v] : members_)
        if (k == key) return &v;
    return nullptr;
}

const Value& Value::at(std::string_view key) const {
    if (kind_ != Kind::Object) throw TypeError("a record must be an object");
    if (const Value* v = find(key)) return *v;
    throw KeyError(std::string(key));
}

const Value& Value::get(std::string_view key, const Value& fallback) const {
    const Value* v = find(key);
    return v ? *v : fallback;
}

void Value::set(std::string key, Value v) {
    for (auto& [k, old] : members_)
        if (k == key) {
            old = std::move(v);
            return;
        }
    members_.emplace_back(std::move(key), std::move(v));
}

// Numbers compare by their text, so 1.0 and 1.00 are unequal, and objects compare member by member
// in order.
bool Value::operator==(const Value& o) const {
    return kind_ == o.kind_ && b_ == o.b_ && s_ == o.s_ && items_ == o.items_ && members_ == o.members_;
}

void Value::write(Writer& w, bool sort_keys) const {
    switch (kind_) {
        case Kind::Null: w.null(); break;
        case Kind::Bool: w.boolean(b_); break;
        case Kind::Int:
        case Kind::Float: w.raw(s_); break;
        case Kind::String: w.string(s_); break;
        case Kind::Array:
            w.begin_array();
            for (auto& v : items_) v.write(w, sort_keys);
            w.end_array();
            break;
        case Kind::Object: {
            w.begin_object();
            // Pointers are sorted instead of the members, so the const tree keeps its order;
            // std::string's < orders keys by bytes.
            std::vector<const std::pair<std::string, Value>*> order;
            for (auto& m : members_) order.push_back(&m);
            if (sort_keys)
                std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
            for (auto* m : order) {
                w.key(m->first);
                m->second.write(w, sort_keys);
            }
            w.end_object();
            break;
        }
    }
}

std::string Value::dump(const Format& f) const {
    std::string out;
    Writer w(out, f);
    write(w, f.sort_keys);
    return out;
}

namespace {

// Builds the tree from the reader's events.
struct Builder {
    // keys gets one entry per open object and none per array, so keys.back() is always the pending
    // key of the innermost object: for {"a": [{"b": 1}]} it is ["a", "b"] when 1 arrives and ["a"]
    // again when the list closes.
    std::vector<Value> stack;
    std::vector<std::string> keys;
    Value root;

    // With no open container the value is the document itself; inside an object the key is moved
    // out, since key() assigns a fresh one before the next member.
    void add(Value v) {
        if (stack.empty()) {
            root = std::move(v);
        } else if (stack.back().is_object()) {
            stack.back().set(std::move(keys.back()), std::move(v));
        } else {
            stack.back().push(std::move(v));
        }
    }
    void begin_object() {
        stack.push_back(Value::object());
        keys.emplace_back();
    }
    void key(std::string_view k) { keys.back() = std::string(k); }
    void end_object(size_t) {
        Value v = std::move(stack.back());
        stack.pop_back();
        keys.pop_back();
        add(std::move(v));
    }
    void begin_array() { stack.push_back(Value::array()); }
    void end_array(size_t) {
        Value v = std::move(stack.back());
        stack.pop_back();
        add(std::move(v));
    }
    void string(std::string_view s) { add(Value::string(std::string(s))); }
    void integer(std::string_view d) { add(Value::number_text(std::string(d), false)); }
    void number(std::string_view d) { add(Value::number_text(std::string(d), true)); }
    // Any constant word other than true, false and null is kept as Float text, so writing it gives
    // the same word back.
    void constant(std::string_view c) {
        if (c == "true") add(Value::boolean(true));
        else if (c == "false") add(Value::boolean(false));
        else if (c == "null") add(Value());
        else add(Value::number_text(std::string(c), true));
    }
};

}  // namespace

Value parse_value(std::string_view text, size_t max_depth) {
    Builder b;
    parse(text, b, max_depth);
    return std::move(b.root);
}

// Function-local statics are built once and live to the end of the program, so a reference that
// get returns from them never dangles.
const Value& empty_array() {
    static const Value v = Value::array();
    return v;
}

const Value& null_value() {
    static const Value v;
    return v;
}

}  // namespace qh7::json
