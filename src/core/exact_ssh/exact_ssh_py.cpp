#include "py/kit.hpp"
#include "py/varint_py.hpp"

NB_MODULE(exact_ssh, m) {
    qh7py::install(m);
    nanobind::module_::import_("qh7_core");
    m.def("decode_varint", &qh7py::decode_varint, nanobind::arg("buf"), nanobind::arg("pos"));
}
