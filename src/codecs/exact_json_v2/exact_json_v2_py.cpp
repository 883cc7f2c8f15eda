// Bindings of exact_json_v2: the earlier shredding codec ShredJSON (no derivation rules,
// strict UTF-8 text), cdump, the self-check blob and command. The engine is shared with
// exact_json_v3 (src/codecs/exact_json_v3/exact_json_v3.cpp, built into this module too).
#include "../exact_json_v3/jsondoc_py.hpp"

using namespace qh7py::jsondoc;

QH7_MODULE(exact_json_v2, m) {
    bind_common<2>(m);
    bind_codec<2>(m, "ShredJSON");
}
