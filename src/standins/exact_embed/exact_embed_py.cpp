// Bindings of exact_embed: the array-file codec LosslessEmbed.
#include <nanobind/nanobind.h>
#include "exact_embed.hpp"
#include "py/binding_kit.hpp"
#include "../standin_py.hpp"

namespace nb = nanobind;
using namespace qh7::standin::py;
namespace em = qh7::embed;

namespace {

struct ExactEmbedCodec {};

nb::tuple encode(ExactEmbedCodec&, nb::handle input_path, nb::handle max_lines) {
    Input in = read_input(input_path, max_lines);
    qh7::standin::Streams out;
    em::Stats st;
    {
        nb::gil_scoped_release g;
        em::encode(in.src(), out, st);
    }
    nb::dict d;
    d["array_file"] = nb::bool_(st.array_file);
    d["header_bytes"] = nb::int_(st.header_bytes);
    d["item_width"] = nb::int_(st.item_width);
    d["items"] = nb::int_(st.items);
    d["tail_bytes"] = nb::int_(st.tail_bytes);
    return nb::make_tuple(streams_dict(out), d, qh7py::to_bytes(in.src()));
}

nb::bytes decode(ExactEmbedCodec&, nb::handle streams) {
    StreamSnap s(streams, {"meta", "header", "tail"});
    em::Views v{s[0], s[1], s[2], {}};
    uint64_t w = em::item_width(v.meta);
    for (uint64_t b = 0; b < w; ++b) v.planes.push_back(s.add(streams, "p" + std::to_string(b)));
    uint64_t ceiling = qh7py::max_decode_out("exact_embed");
    std::string out;
    {
        nb::gil_scoped_release g;
        out = em::decode(v, ceiling);
    }
    return qh7py::to_bytes(out);
}

}  // namespace

NB_MODULE(exact_embed, m) {
    qh7py::install(m);
    qh7py::init_max_decode_out(m);
    nb::class_<ExactEmbedCodec>(m, "LosslessEmbed")
        .def(nb::init<>())
        .def("encode", &encode, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none())
        .def("decode", &decode, nb::arg("streams"));
}
