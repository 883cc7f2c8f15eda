// Bindings of exact_osm_v2: the OpenStreetMap XML codec ColumnarOSM.
#include <nanobind/nanobind.h>
#include "exact_osm_v2.hpp"
#include "../standin_py.hpp"

namespace nb = nanobind;
using namespace qh7::standin::py;
namespace o2 = qh7::osm2;

namespace {

// Holds no state; encode and decode below are free functions that bind_codec attaches as its
// methods.
struct ExactOsmV2Codec {};

nb::tuple encode(ExactOsmV2Codec&, nb::handle input_path, nb::handle max_lines) {
    // The file, cut to max_lines when given, is split at line feeds and run through encode_lines
    // without the GIL.
    return encode_input<o2::Stats>(input_path, max_lines, qh7::standin::encode_text<o2::Stats, o2::encode_lines>);
}

nb::bytes decode(ExactOsmV2Codec&, nb::handle streams) {
    // Absent streams read as empty, which fits a layout that leaves out empty streams.
    return decode_streams(streams, "exact_osm_v2", o2::views, o2::decode);
}

}  // namespace

NB_MODULE(exact_osm_v2, m) { bind_codec<ExactOsmV2Codec>(m, "ColumnarOSM", encode, decode); }
