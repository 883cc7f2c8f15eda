// The table codecs' stream sets and reports at the interpreter's boundary: a caller's mapping of
// streams as a StreamSource (each stream viewed as it is asked for, held while the set lives), a
// report's fields as a dict, and a decode's pieces handed to the caller's write(piece).
#pragma once
#include <nanobind/nanobind.h>

#include <deque>
#include <string>
#include <string_view>
#include <type_traits>

#include "codecs/exact_qcolumnar/stream_source.hpp"
#include "py/binding_kit.hpp"

namespace qh7py::block_codec {
namespace nb = nanobind;

// streams[name]
inline nb::object lookup(nb::handle streams, const std::string& name) {
    nb::str key(name.c_str(), name.size());
    PyObject* v = PyObject_GetItem(streams.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// name in streams
inline bool holds(nb::handle streams, const std::string& name) {
    nb::str key(name.c_str(), name.size());
    int has = PySequence_Contains(streams.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    return has != 0;
}

// A caller's stream set: streams[name] viewed when asked for (the mapping's own KeyError for a
// name it lacks), `name in streams` for has; what was viewed stays held while this lives.
class PyStreams {
public:
    explicit PyStreams(nb::handle streams) : set_(nb::borrow(streams)) {}
    PyStreams(const PyStreams&) = delete;
    PyStreams& operator=(const PyStreams&) = delete;
    std::string_view get(const std::string& name) {
        objs_.push_back(lookup(set_, name));
        return views_.emplace_back(objs_.back()).sv();
    }
    bool has(const std::string& name) const { return holds(set_, name); }
    qh7::codec::StreamSource source() {
        return {[this](const std::string& n) { return get(n); }, [this](const std::string& n) { return has(n); }};
    }

private:
    nb::object set_;
    std::deque<nb::object> objs_;
    std::deque<View> views_;
};

// A list of whole numbers, and of texts as Latin-1 str.
template <class Numbers>
nb::list int_list(const Numbers& v) {
    nb::list l;
    for (auto x : v) {
        if constexpr (std::is_signed_v<decltype(x)>) l.append(int_from_i128(qh7::i128(x)));
        else l.append(int_from_u128(qh7::u128(x)));
    }
    return l;
}
template <class Texts>
nb::list latin1_list(const Texts& v) {
    nb::list l;
    for (std::string_view t : v) l.append(latin1_str(t));
    return l;
}

// A report's fields as a dict, in their order (texts as Latin-1 str).
inline nb::dict dict_of(const qh7::codec::Fields& fields) {
    nb::dict d;
    for (const auto& [key, value] : fields) {
        nb::object v;
        if (auto* n = std::get_if<qh7::u128>(&value)) v = int_from_u128(*n);
        else if (auto* b = std::get_if<bool>(&value)) v = nb::bool_(*b);
        else if (auto* f = std::get_if<double>(&value)) v = nb::float_(*f);
        else if (auto* t = std::get_if<std::string>(&value)) v = latin1_str(*t);
        else if (auto* ns = std::get_if<std::vector<qh7::u128>>(&value)) v = int_list(*ns);
        else v = latin1_list(std::get<std::vector<std::string>>(value));
        d[key] = v;
    }
    return d;
}

// The caller's write(piece) as a decode's output (run without the GIL, which it takes for each
// piece), adding the pieces' length to `*total` when given; `write` outlives it.
inline std::function<void(std::string_view)> write_to(nb::handle write, uint64_t* total = nullptr) {
    return [write, total](std::string_view piece) {
        nb::gil_scoped_acquire acq;
        write(to_bytes(piece));
        if (total) *total += piece.size();
    };
}

}  // namespace qh7py::block_codec
