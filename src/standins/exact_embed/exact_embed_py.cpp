// Bindings of exact_embed: the array-file codec LosslessEmbed.
#include <nanobind/nanobind.h>
#include "exact_embed.hpp"
#include "../standin_py.hpp"

namespace nb = nanobind;
using namespace qh7::standin::py;
namespace em = qh7::embed;

namespace {

struct ExactEmbedCodec {};

// array_file is set here as a Python bool because Stats::counts leaves it out; counts_dict then
// gets this dict for the counts.
nb::dict stats_dict(const em::Stats& st) {
    nb::dict d;
    d["array_file"] = nb::bool_(st.array_file);
    return counts_dict(st.counts(), d);
}

nb::tuple encode(ExactEmbedCodec&, nb::handle input_path, nb::handle max_lines) {
    return encode_input<em::Stats>(input_path, max_lines, em::encode, stats_dict);
}

// Decoding passes em::views and em::decode, with the name exact_embed, to decode_streams.
nb::bytes decode(ExactEmbedCodec&, nb::handle streams) {
    return decode_streams(streams, "exact_embed", em::views, em::decode);
}

}  // namespace

NB_MODULE(exact_embed, m) { bind_codec<ExactEmbedCodec>(m, "LosslessEmbed", encode, decode); }
