// Bindings of exact_osm_v2: the OpenStreetMap XML codec ColumnarOSM.
#include <nanobind/nanobind.h>
#include "common/lines.hpp"
#include "exact_osm_v2.hpp"
#include "py/binding_kit.hpp"
#include "../standin_py.hpp"

namespace nb = nanobind;
using namespace qh7::standin::py;
namespace o2 = qh7::osm2;

namespace {

struct ExactOsmV2Codec {};

nb::tuple encode(ExactOsmV2Codec&, nb::handle input_path, nb::handle max_lines) {
    Input in = read_input(input_path, max_lines);
    qh7::standin::Streams out;
    o2::Stats st;
    {
        nb::gil_scoped_release g;
        bool tnl;
        auto ls = qh7::lines::split_lines(in.src(), tnl);
        o2::encode_lines(ls, tnl, out, st);
    }
    nb::dict d;
    d["lines"] = nb::int_(st.lines);
    d["templates"] = nb::int_(st.templates);
    d["columns"] = nb::int_(st.columns);
    d["numeric_values"] = nb::int_(st.numeric_values);
    d["text_values"] = nb::int_(st.text_values);
    return nb::make_tuple(streams_dict(out), d, qh7py::to_bytes(in.src()));
}

nb::bytes decode(ExactOsmV2Codec&, nb::handle streams) {
    StreamSnap s(streams, {"meta", "cols", "templates", "tpl_ids", "texts"});
    o2::Views v{s[0], s[1], s[2], s[3], s[4], {}, {}};
    uint64_t ncols = o2::column_count(v.meta);
    for (uint64_t i = 0; i < ncols; ++i) {
        v.nums.push_back(s.add(streams, "c" + std::to_string(i)));
        v.kinds.push_back(s.add(streams, "c" + std::to_string(i) + ".k"));
    }
    uint64_t ceiling = qh7py::max_decode_out("exact_osm_v2");
    std::string out;
    {
        nb::gil_scoped_release g;
        out = o2::decode(v, ceiling);
    }
    return qh7py::to_bytes(out);
}

}  // namespace

NB_MODULE(exact_osm_v2, m) {
    qh7py::install(m);
    qh7py::init_max_decode_out(m);
    nb::class_<ExactOsmV2Codec>(m, "ColumnarOSM")
        .def(nb::init<>())
        .def("encode", &encode, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none())
        .def("decode", &decode, nb::arg("streams"));
}
