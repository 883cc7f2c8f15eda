// Bindings of exact_jsondoc: the JSON document codec JSONDoc.
#include <nanobind/nanobind.h>
#include "exact_jsondoc.hpp"
#include "py/binding_kit.hpp"
#include "../standin_py.hpp"

namespace nb = nanobind;
using namespace qh7::standin::py;
namespace jd = qh7::jsondoc;

namespace {

struct ExactJsonDocCodec {};

nb::tuple encode(ExactJsonDocCodec&, nb::handle input_path, nb::handle max_lines) {
    Input in = read_input(input_path, max_lines);
    qh7::standin::Streams out;
    jd::Stats st;
    {
        nb::gil_scoped_release g;
        jd::encode(in.src(), out, st);
    }
    nb::dict d;
    d["tokens"] = nb::int_(st.tokens);
    d["keys"] = nb::int_(st.keys);
    d["distinct_keys"] = nb::int_(st.distinct_keys);
    d["strings"] = nb::int_(st.strings);
    d["numbers"] = nb::int_(st.numbers);
    d["verbatim_bytes"] = nb::int_(st.verbatim_bytes);
    return nb::make_tuple(streams_dict(out), d, qh7py::to_bytes(in.src()));
}

nb::bytes decode(ExactJsonDocCodec&, nb::handle streams) {
    StreamSnap s(streams, {"meta", "skeleton", "keyvocab", "keys", "strings", "ints", "numbers", "verbatim"});
    uint64_t ceiling = qh7py::max_decode_out("exact_jsondoc");
    jd::Views v{s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]};
    std::string out;
    {
        nb::gil_scoped_release g;
        out = jd::decode(v, ceiling);
    }
    return qh7py::to_bytes(out);
}

}  // namespace

NB_MODULE(exact_jsondoc, m) {
    qh7py::install(m);
    qh7py::init_max_decode_out(m);
    nb::class_<ExactJsonDocCodec>(m, "JSONDoc")
        .def(nb::init<>())
        .def("encode", &encode, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none())
        .def("decode", &decode, nb::arg("streams"));
}
