// Bindings of exact_vcf: the codec class LosslessVCF.
#include <nanobind/nanobind.h>
#include <memory>
#include "codecs/slice_limit_py.hpp"
#include "common/errors.hpp"
#include "exact_vcf.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "py/textlist.hpp"

namespace nb = nanobind;
using namespace qh7py;
using qh7py::ops::truthy;
namespace vcf = qh7::vcf;

namespace {

// The codec keeps no state; the type exists for the protocol's shape.
struct ExactVcfLosslessVCF {};

nb::dict streams_dict(const vcf::Encoded& e) {
    nb::dict d;
    for (size_t i = 0; i < vcf::NAMES.size(); ++i) d[vcf::NAMES[i]] = to_bytes(e.streams[i]);
    return d;
}

nb::dict stats_dict(const vcf::Stats& st) {
    nb::dict d;
    d["lines"] = st.lines;
    d["structured"] = st.structured;
    d["verbatim"] = st.verbatim;
    d["samples"] = st.samples;
    d["vocab"] = st.vocab;
    return d;
}

nb::tuple encode_lines(ExactVcfLosslessVCF&, nb::handle lines, nb::handle trailing_nl) {
    TextList tl(lines);
    vcf::check_single_lines(tl.views);
    bool tnl = truthy(trailing_nl);
    vcf::Encoded e;
    {
        nb::gil_scoped_release nogil;
        e = vcf::encode_lines(tl.views, tnl);
    }
    return nb::make_tuple(streams_dict(e), stats_dict(e.stats));
}

nb::tuple encode(ExactVcfLosslessVCF&, nb::handle input_path, nb::handle max_lines) {
    std::string path = path_of(input_path);
    std::optional<Py_ssize_t> limit = slice_limit(max_lines);
    std::string source;
    vcf::Encoded e;
    {
        nb::gil_scoped_release nogil;
        e = vcf::encode_file(path, limit ? std::optional<long long>(*limit) : std::nullopt, source);
    }
    return nb::make_tuple(streams_dict(e), stats_dict(e.stats), to_bytes(source));
}

nb::bytes decode(ExactVcfLosslessVCF&, nb::handle streams) {
    // Fetched in the order the decoder reads them, so a missing stream names itself.
    static const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11};
    std::array<nb::object, 13> objs;
    std::array<std::unique_ptr<View>, 13> vs;
    std::array<std::string_view, 13> views{};
    for (int i : order) {
        objs[size_t(i)] = streams[nb::str(vcf::NAMES[size_t(i)])];
        vs[size_t(i)] = std::make_unique<View>(objs[size_t(i)]);
        views[size_t(i)] = vs[size_t(i)]->sv();
    }
    uint64_t ceiling = max_decode_out("exact_vcf");
    std::string out;
    {
        nb::gil_scoped_release nogil;
        out = vcf::decode(views, ceiling);
    }
    return to_bytes(out);
}

}  // namespace

NB_MODULE(exact_vcf, m) {
    install(m);
    nb::module_::import_("qh7_core");
    nb::module_::import_("exact_ssh");
    nb::module_::import_("exact_osm");
    init_max_decode_out(m);
    m.attr("FIXED") = vcf::FIXED;
    m.attr("POS_COL") = vcf::POS_COL;
    nb::class_<ExactVcfLosslessVCF>(m, "LosslessVCF")
        .def("__init__", [](ExactVcfLosslessVCF* self, nb::args, nb::kwargs) { new (self) ExactVcfLosslessVCF(); })
        .def("encode", &encode, nb::arg("input_path").none(), nb::arg("max_lines").none() = nb::none())
        .def("encode_lines", &encode_lines, nb::arg("lines").none(), nb::arg("trailing_nl").none())
        .def("decode", &decode, nb::arg("streams").none());
}
