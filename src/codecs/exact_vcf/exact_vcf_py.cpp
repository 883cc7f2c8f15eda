// Bindings of exact_vcf: the codec class LosslessVCF.
#include <nanobind/nanobind.h>
#include "exact_vcf.hpp"
#include "py/pyops.hpp"
#include "py/textlist.hpp"
#include "standins/standin_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
using namespace qh7::standin::py;
namespace vcf = qh7::vcf;

namespace {

// The codec keeps no state; the type exists for the protocol's shape.
struct ExactVcfLosslessVCF {};

// The newline check and the truthiness test of trailing_nl can raise into Python, so they run
// while the GIL is still held. Only vcf::encode_lines runs after the GIL is released, working on
// the views that the TextList already made.
nb::tuple encode_lines(ExactVcfLosslessVCF&, nb::handle lines, nb::handle trailing_nl) {
    TextList tl(lines);
    vcf::check_single_lines(tl.views);
    bool tnl = ops::truthy(trailing_nl);
    vcf::Encoded e;
    {
        nb::gil_scoped_release nogil;
        e = vcf::encode_lines(tl.views, tnl);
    }
    return nb::make_tuple(streams_dict(vcf::NAMES, e.streams), counts_dict(e.stats.counts()));
}

// The path and the limit are converted while the GIL is held. encode_file then fills `source`
// without the GIL. The result is a tuple of the stream dict, the counts dict and the source text
// as bytes.
nb::tuple encode(ExactVcfLosslessVCF&, nb::handle input_path, nb::handle max_lines) {
    std::string path = path_of(input_path);
    std::optional<long long> limit = limit_of(max_lines);
    std::string source;
    vcf::Encoded e;
    {
        nb::gil_scoped_release nogil;
        e = vcf::encode_file(path, limit, source);
    }
    return nb::make_tuple(streams_dict(vcf::NAMES, e.streams), counts_dict(e.stats.counts()), to_bytes(source));
}

// decode_streams gets this codec's name together with its fetch and decode functions, so a missing
// stream or an over-large output is reported under "exact_vcf".
nb::bytes decode(ExactVcfLosslessVCF&, nb::handle streams) {
    return decode_streams(streams, "exact_vcf", vcf::fetch_streams, vcf::decode, false);
}

}  // namespace

// The module exposes FIXED, POS_COL and the class LosslessVCF. The class's constructor accepts any
// positional and keyword arguments and ignores them.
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
