// What the table codecs (the delimited, the queryable columnar and the JSON-lines codecs) read
// of a stream set and hand back of their work, in plain C++: the set asked by name, as its
// holder keeps it, and a report's fields in their order. Header only, so that every codec's
// library takes it without linking another's.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "common/varint.hpp"

namespace qh7::codec {

// A stream set asked by name: `get` gives the stream's bytes, or fails as its holder fails for a
// name it lacks (a KeyError naming it); `has` tells whether the set holds the name. A view stays
// valid while the holder keeps the set.
struct StreamSource {
    std::function<std::string_view(const std::string& name)> get;
    std::function<bool(const std::string& name)> has;

    // The stream, or nullopt when the set lacks it.
    std::optional<std::string_view> find(const std::string& name) const {
        if (!has(name)) return std::nullopt;
        return get(name);
    }
    // The stream, or an empty one when the set lacks it.
    std::string_view get_or_empty(const std::string& name) const { return find(name).value_or(std::string_view()); }
    // The streams this set names `prefix` + name, by name.
    StreamSource within(const std::string& prefix) const {
        return {[src = *this, prefix](const std::string& n) { return src.get(prefix + n); },
                [src = *this, prefix](const std::string& n) { return src.has(prefix + n); }};
    }
    // The named streams into the view members of `out`, asked for in the order given.
    template <class Views>
    void get_into(Views& out, std::initializer_list<std::pair<const char*, std::string_view Views::*>> names) const {
        for (const auto& [name, member] : names) out.*member = get(name);
    }
};

// A set of named streams as pairs, the last pair of a name winning (as in a mapping built from
// them); a name it lacks is a KeyError naming it. `streams` outlives the source.
inline StreamSource source_of(const std::vector<std::pair<std::string, std::string>>& streams) {
    auto find = [&streams](const std::string& name) -> const std::string* {
        for (auto it = streams.rbegin(); it != streams.rend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    };
    return {[find](const std::string& name) -> std::string_view {
                if (const std::string* s = find(name)) return *s;
                throw qh7::KeyError(name);
            },
            [find](const std::string& name) { return find(name) != nullptr; }};
}

// One field of a report (an encode's or a query's statistics, a parsed meta): a whole number, a
// flag, a float, a Latin-1 text, or a list of whole numbers or of Latin-1 texts.
using FieldValue = std::variant<u128, bool, double, std::string, std::vector<u128>, std::vector<std::string>>;
using Fields = std::vector<std::pair<const char*, FieldValue>>;

// Fields of one kind (a list of counts) as a report's.
template <class V>
Fields fields_of(const std::vector<std::pair<const char*, V>>& v) {
    return Fields(v.begin(), v.end());
}

// The whole numbers of a list of type codes (or any other small numbers).
template <class T>
std::vector<u128> numbers(const std::vector<T>& v) {
    return std::vector<u128>(v.begin(), v.end());
}

}  // namespace qh7::codec
