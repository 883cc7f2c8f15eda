// Binding helpers of the file codecs (the four small codecs of this folder, and the SSH, VCF,
// OSM and JSON document codecs): the input file with the line limit of lines[:max_lines],
// stream sets and counts as dicts, the streams a decoder reads, looked up by name and held
// while the decode runs without the GIL, and the encode and decode of a codec without state.
#pragma once
#include <nanobind/nanobind.h>
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include "codecs/slice_limit_py.hpp"
#include "py/binding_kit.hpp"
#include "standin_kit.hpp"

namespace qh7::standin::py {
namespace nb = nanobind;
using qh7::standin::Fetch;
using qh7::standin::Input;
using qh7::standin::Streams;

// max_lines as the plain readers take it: none, or the slice bound of lines[:max_lines].
inline std::optional<long long> limit_of(nb::handle max_lines) {
    std::optional<Py_ssize_t> l = qh7py::slice_limit(max_lines);
    return l ? std::optional<long long>(*l) : std::nullopt;
}

// Reads the file without the GIL; call with the GIL held.
inline Input read_input(nb::handle input_path, nb::handle max_lines) {
    std::string path = qh7py::path_of(input_path);
    std::optional<long long> lim = limit_of(max_lines);
    nb::gil_scoped_release g;
    return qh7::standin::read_input(path, lim.has_value(), lim.value_or(0));
}

inline nb::dict streams_dict(const Streams& s) {
    nb::dict d;
    for (auto& [k, v] : s) d[qh7py::utf8_str(k)] = qh7py::to_bytes(v);
    return d;
}

template <size_t N>
nb::dict streams_dict(const std::array<const char*, N>& names, const std::array<std::string, N>& bodies) {
    nb::dict d;
    for (size_t i = 0; i < N; ++i) d[names[i]] = qh7py::to_bytes(bodies[i]);
    return d;
}

// The counts added to `d`, in their order.
inline nb::dict counts_dict(const Counts& c, nb::dict d = nb::dict()) {
    for (auto& [k, n] : c) d[k] = n;
    return d;
}

// The streams of a mapping by name, each looked up when asked for and held, its buffer viewed,
// until this goes: a missing one is the mapping's KeyError, or reads as empty when
// `absent_empty`.
class StreamViews {
public:
    explicit StreamViews(nb::handle streams, bool absent_empty = false) : streams_(streams), absent_empty_(absent_empty) {}
    std::string_view operator()(const std::string& name) {
        PyObject* v = PyObject_GetItem(streams_.ptr(), qh7py::utf8_str(name).ptr());
        if (!v) {
            if (!absent_empty_ || !PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
            return {};
        }
        held_.push_back(nb::steal(v));
        return views_.emplace_back(held_.back()).sv();
    }
    Fetch fetch() {
        return [this](const std::string& name) { return (*this)(name); };
    }

private:
    nb::handle streams_;
    bool absent_empty_;
    std::deque<nb::object> held_;
    std::deque<qh7py::View> views_;
};

// encode(input_path, max_lines) of a codec that encodes the text it is given: (streams, stats,
// that text), the stats by their counts unless `stats` makes them.
template <class Stats, class Encode>
nb::tuple encode_input(nb::handle input_path, nb::handle max_lines, Encode encode,
                       nb::dict (*stats)(const Stats&) = [](const Stats& s) { return counts_dict(s.counts()); }) {
    Input in = read_input(input_path, max_lines);
    Streams out;
    Stats st;
    {
        nb::gil_scoped_release g;
        encode(in.src(), out, st);
    }
    return nb::make_tuple(streams_dict(out), stats(st), qh7py::to_bytes(in.src()));
}

// decode(streams) of a codec whose layout asks for its streams by name (an absent one reads as
// empty unless `absent_empty` is unset), decoded without the GIL within the decode ceiling of
// `module`.
template <class Views>
nb::bytes decode_streams(nb::handle streams, const char* module, Views (*views)(const Fetch&),
                         std::string (*decode)(const Views&, uint64_t), bool absent_empty = true) {
    StreamViews held(streams, absent_empty);
    const Views v = views(held.fetch());
    const uint64_t ceiling = qh7py::max_decode_out(module);
    std::string out;
    {
        nb::gil_scoped_release g;
        out = decode(v, ceiling);
    }
    return qh7py::to_bytes(out);
}

// The module's set-up and its class `name` of a codec without state: encode(input_path,
// max_lines=None) and decode(streams).
template <class Codec>
nb::class_<Codec> bind_codec(nb::module_& m, const char* name, nb::tuple (*encode)(Codec&, nb::handle, nb::handle),
                             nb::bytes (*decode)(Codec&, nb::handle)) {
    qh7py::install(m);
    qh7py::init_max_decode_out(m);
    nb::class_<Codec> cls(m, name);
    cls.def(nb::init<>())
        .def("encode", encode, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none())
        .def("decode", decode, nb::arg("streams"));
    return cls;
}

}  // namespace qh7::standin::py
