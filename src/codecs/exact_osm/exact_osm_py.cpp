#include "py/kit.hpp"
#include "py/varint_py.hpp"

NB_MODULE(exact_osm, m) {
    qh7py::install(m);
    nanobind::module_::import_("exact_ssh");
    m.def("decode_signed_varint", &qh7py::decode_signed_varint, nanobind::arg("buf"), nanobind::arg("pos"));
}
