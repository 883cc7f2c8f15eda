// Bindings of exact_log: the log codec LosslessLog.
#include <nanobind/nanobind.h>
#include "common/lines.hpp"
#include "exact_log.hpp"
#include "py/kit.hpp"
#include "../standin_py.hpp"

namespace nb = nanobind;
using namespace qh7::standin::py;
namespace lc = qh7::logc;

namespace {

struct ExactLogCodec {};

nb::dict stats_dict(const lc::Stats& s) {
    nb::dict d;
    d["lines"] = nb::int_(s.lines);
    d["templates"] = nb::int_(s.templates);
    d["digit_runs"] = nb::int_(s.digit_runs);
    d["variables"] = nb::int_(s.variables);
    return d;
}

nb::tuple encode_lines(ExactLogCodec&, nb::handle lines, nb::handle trailing_nl) {
    TextList tl(lines);
    bool tnl = truth(trailing_nl);
    qh7::standin::Streams out;
    lc::Stats st;
    {
        nb::gil_scoped_release g;
        lc::encode_lines(tl.views, tnl, out, st);
    }
    return nb::make_tuple(streams_dict(out), stats_dict(st));
}

nb::tuple encode(ExactLogCodec&, nb::handle input_path, nb::handle max_lines) {
    Input in = read_input(input_path, max_lines);
    qh7::standin::Streams out;
    lc::Stats st;
    {
        nb::gil_scoped_release g;
        bool tnl;
        auto ls = qh7::lines::split_lines(in.src(), tnl);
        lc::encode_lines(ls, tnl, out, st);
    }
    return nb::make_tuple(streams_dict(out), stats_dict(st), qh7py::to_bytes(in.src()));
}

nb::bytes decode(ExactLogCodec&, nb::handle streams) {
    StreamSnap s(streams, {"meta", "templates", "tpl_ids", "numfmt", "nums", "bignums", "vars"});
    uint64_t ceiling = qh7py::max_decode_out("exact_log");
    lc::Views v{s[0], s[1], s[2], s[3], s[4], s[5], s[6]};
    std::string out;
    {
        nb::gil_scoped_release g;
        out = lc::decode(v, ceiling);
    }
    return qh7py::to_bytes(out);
}

}  // namespace

NB_MODULE(exact_log, m) {
    qh7py::install(m);
    qh7py::init_max_decode_out(m);
    nb::class_<ExactLogCodec>(m, "LosslessLog")
        .def(nb::init<>())
        .def("encode", &encode, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none())
        .def("encode_lines", &encode_lines, nb::arg("lines"), nb::arg("trailing_nl").none())
        .def("decode", &decode, nb::arg("streams"));
}
