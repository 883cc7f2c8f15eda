// What the readers of a multi-template archive (the local reader, the remote one) say of its
// shape, from the codec's reading of its streams.
#pragma once
#include <nanobind/nanobind.h>
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"

namespace qh7reader_py {

// The shape as a reader's `schema` gives it: the archive's rows, the lines its templates hold,
// its columns, the row groups of all its templates and the row group of the first (None without
// templates). A stream its directory lacks makes it a damaged archive.
inline nanobind::dict qjson2_schema(nanobind::handle codec, nanobind::handle streams) {
    namespace nb = nanobind;
    return qh7py::qpred::with_streams([&] {
        nb::tuple m = nb::borrow<nb::tuple>(codec.attr("_split_meta")(streams));
        nb::object parse = nb::module_::import_("exact_qjson").attr("QueryableJSON").attr("_parse_meta");
        nb::object structured = nb::int_(0), groups = nb::int_(0), rg = nb::none();
        for (nb::handle t : codec.attr("templates")(streams)) {
            nb::object meta = parse(codec.attr("_sub_streams")(streams, t[0])["meta"]);
            structured = structured + meta["n_struct"];
            groups = groups + meta["nrg"];
            if (rg.is_none()) rg = meta["rg"];
        }
        nb::dict s;
        s["rows"] = m[0];
        s["structured"] = structured;
        s["columns"] = nb::int_(nb::len(nb::object(codec.attr("_schema")(streams)[0])));
        s["row_groups"] = groups;
        s["row_group"] = rg;
        return s;
    });
}

}  // namespace qh7reader_py
