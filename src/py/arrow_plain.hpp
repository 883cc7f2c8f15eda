// Arrow tables with their view columns (string_view, binary_view, as newer Parquet writers
// store them) cast to the plain types of the same values, which the CSV writer and the
// archives' sidecars know. Other columns are left as they are.
#pragma once
#include <nanobind/nanobind.h>
#include "py/pyops.hpp"

namespace qh7py {

inline nanobind::object plain_view_types(nanobind::object table) {
    namespace nb = nanobind;
    nb::object pa = ops::imp("pyarrow");
    nb::object string_view = pa.attr("string_view")(), binary_view = pa.attr("binary_view")();
    nb::list fields;
    bool changed = false;
    for (nb::handle f : table.attr("schema")) {
        nb::object t = f.attr("type");
        if (ops::equal(t, string_view)) {
            fields.append(f.attr("with_type")(pa.attr("string")()));
            changed = true;
        } else if (ops::equal(t, binary_view)) {
            fields.append(f.attr("with_type")(pa.attr("binary")()));
            changed = true;
        } else {
            fields.append(f);
        }
    }
    if (!changed) return table;
    return table.attr("cast")(pa.attr("schema")(fields, nb::arg("metadata") = table.attr("schema").attr("metadata")));
}

}  // namespace qh7py
