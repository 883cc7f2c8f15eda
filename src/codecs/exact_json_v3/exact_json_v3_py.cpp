// Bindings of exact_json_v3: the shred-and-derive codec ShredDeriveJSON (domain "json"),
// its derivation rules, cdump and leaf_content, the self-check blob and command.
#include "jsondoc_py.hpp"

namespace nb = nanobind;
namespace D = qh7::jsondoc;
using namespace qh7py::jsondoc;

// Builds the exact_json_v3 Python module from the shared bindings at V=3. It adds the derived tape
// tag and the base constants, and exports the rule table twice: as RULES, a list of (target,
// pieces, sources) tuples in id order, and as RULE_BY_PATH, a dict from target path to rule id. It
// also adds json dumps/loads hooks bounded by the V3 depth ceiling. ShredDeriveJSON extends the
// shared codec class with a line encoder, direct rule derivation, each column's last leaf content
// and the last encode's derived count.
QH7_MODULE(exact_json_v3, m) {
    bind_common<3>(m);
    m.attr("T_DERIVED") = int(D::T_DERIVED);
    m.attr("RULE_API_BASE") = D::RULE_API_BASE;
    m.attr("RULE_AVATAR_BASE") = D::RULE_AVATAR_BASE;
    m.attr("RULE_WEB_BASE") = D::RULE_WEB_BASE;
    nb::list rules;
    nb::dict by_path;
    // A rule's id is its index in rules(), so each dict entry holds the same i at which RULES
    // lists that rule; if two rules shared a target, the later id would win in the dict.
    for (size_t i = 0; i < D::rules().size(); ++i) {
        const D::Rule& r = D::rules()[i];
        nb::list pieces, sources;
        for (auto& p : r.pieces) pieces.append(nb::str(p.c_str()));
        for (auto& s : r.sources) sources.append(nb::str(s.c_str()));
        rules.append(nb::make_tuple(nb::str(r.target.c_str()), nb::tuple(pieces), nb::tuple(sources)));
        by_path[nb::str(r.target.c_str())] = i;
    }
    m.attr("RULES") = rules;
    m.attr("RULE_BY_PATH") = by_path;
    m.def("leaf_content", &leaf_content, nb::arg("text"),
          "Unquoted content for a string leaf; raw text for a number leaf.");
    // The shared json.dumps writer with its layout options, for checking it against the
    // interpreter's own (later modules write sidecars and replies through it from C++).
    m.def(
        "_json_dumps",
        [](nb::handle v, nb::handle indent, nb::handle separators, bool ensure_ascii, bool allow_nan, bool sort_keys,
           nb::handle default_fn) {
            qh7::json::Format f;
            f.ensure_ascii = ensure_ascii;
            f.allow_nan = allow_nan;
            f.sort_keys = sort_keys;
            if (!indent.is_none()) {
                f.indent_on = true;
                f.item_sep = ",";
                // An integer indent becomes that many spaces, with negatives clamped to zero
                // (indent=-3 gives an empty indent); any other value is used as its UTF-8 text.
                // Turning indentation on also makes the item separator "," with no trailing space.
                if (PyLong_Check(indent.ptr())) f.indent.assign(size_t(std::max(0L, nb::cast<long>(indent))), ' ');
                else f.indent = qh7py::utf8_of(indent);
            }
            // An explicit separators pair replaces the item separator set for indent above, so it
            // takes precedence; it is read by index, item then key.
            if (!separators.is_none()) {
                f.item_sep = qh7py::utf8_of(separators[0]);
                f.key_sep = qh7py::utf8_of(separators[1]);
            }
            return qh7py::json::dumps(v, f, D::V3.max_depth, default_fn);
        },
        nb::arg("value").none(), nb::arg("indent").none() = nb::none(), nb::arg("separators").none() = nb::none(),
        nb::arg("ensure_ascii") = true, nb::arg("allow_nan") = true, nb::arg("sort_keys") = false,
        nb::arg("default").none() = nb::none());
    // Parsing uses the same V3 depth ceiling as the writer, so both hooks reject nesting at the
    // same depth.
    m.def("_json_loads", [](nb::handle text) { return qh7py::json::loads(text, D::V3.max_depth); }, nb::arg("text"));
    // `_derive` and `last_content` exist only on this class, because their helpers take
    // JsonDocCodec<3>.
    bind_codec<3>(m, "ShredDeriveJSON")
        .def("encode_lines", &encode_lines<3>, nb::arg("lines"), nb::arg("trailing_nl"))
        .def("_derive", &derive, nb::arg("rule_id"), nb::arg("source_ids"))
        .def_prop_ro("last_content", &view_last_content)
        .def_prop_ro("derived_count", [](JsonDocCodec<3>& s) { return s.model->derived_count; });
}
