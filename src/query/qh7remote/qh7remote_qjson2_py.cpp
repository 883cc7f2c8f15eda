// The remote reader's multi-template archives.
#include "qh7remote_qjson2_py.hpp"
#include <nanobind/stl/string.h>
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"

namespace qh7remote_qjson2 {

// The codec is built fresh, and _schema is called only for its check: its result is dropped, and
// anything it raises leaves here.
nb::object open(nb::handle streams) {
    nb::object codec = nb::module_::import_("exact_qjson2").attr("MultiTemplateJSON")();
    // the schema reads every template's counts: a stream set that does not fit fails here, once
    qh7py::qpred::with_streams([&] { return codec.attr("_schema")(streams); });
    return codec;
}

// The line scan's result is taken as a (rows, stats) tuple.
nb::tuple scan(nb::handle codec, nb::handle streams, nb::handle predicates, nb::handle select) {
    return nb::borrow<nb::tuple>(
        qh7py::qpred::with_streams([&] { return codec.attr("_scan_lines")(streams, predicates, select); }));
}

nb::dict schema(nb::handle codec, nb::handle streams) {
    return qh7py::qpred::with_streams([&] {
        nb::tuple m = nb::borrow<nb::tuple>(codec.attr("_split_meta")(streams));
        nb::object parse = nb::module_::import_("exact_qjson").attr("QueryableJSON").attr("_parse_meta");
        nb::object structured = nb::int_(0), groups = nb::int_(0), rg = nb::none();
        // Structured rows and row groups are summed over every template, and row_group comes from
        // the first template only. With no templates, the sums stay 0 and row_group stays none.
        for (nb::handle t : codec.attr("templates")(streams)) {
            nb::object sub = codec.attr("_sub_streams")(streams, t[0]);
            nb::object meta = parse(sub["meta"]);
            structured = structured + meta["n_struct"];
            groups = groups + meta["nrg"];
            if (rg.is_none()) rg = meta["rg"];
        }
        nb::dict s;
        s["rows"] = m[0];
        s["structured"] = structured;
        // The column count is the length of the schema's first element.
        s["columns"] = nb::int_(nb::len(nb::object(codec.attr("_schema")(streams)[0])));
        s["row_groups"] = groups;
        s["row_group"] = rg;
        return s;
    });
}

}  // namespace qh7remote_qjson2
