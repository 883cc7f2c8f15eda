// Bindings of exact_jsondoc: the JSON document codec JSONDoc.
#include <nanobind/nanobind.h>
#include "exact_jsondoc.hpp"
#include "../standin_py.hpp"

namespace nb = nanobind;
using namespace qh7::standin::py;
namespace jd = qh7::jsondoc;

namespace {

struct ExactJsonDocCodec {};

// Unlike the embed binding, no stats formatter is passed here: every field of jd::Stats is a
// count.
nb::tuple encode(ExactJsonDocCodec&, nb::handle input_path, nb::handle max_lines) {
    return encode_input<jd::Stats>(input_path, max_lines, jd::encode);
}

nb::bytes decode(ExactJsonDocCodec&, nb::handle streams) {
    return decode_streams(streams, "exact_jsondoc", jd::views, jd::decode);
}

}  // namespace

// Registers ExactJsonDocCodec in the exact_jsondoc module under the name JSONDoc, with the encode
// and decode above.
NB_MODULE(exact_jsondoc, m) { bind_codec<ExactJsonDocCodec>(m, "JSONDoc", encode, decode); }
