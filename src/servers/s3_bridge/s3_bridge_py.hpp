// What the bindings of the gateway and the store share: their keys given together or not at all,
// and for their select routes an archive's query reader, texts of the interpreter as UTF-8 with
// lone surrogates kept, its Unicode classes, and a query reader's scan made the C++ rows of
// s3_bridge_select.hpp.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "s3_bridge_select.hpp"

namespace qh7::s3::bind {

namespace nb = nanobind;

// An option's text is given: not None and not empty.
inline bool given(nb::handle v) { return !v.is_none() && nb::len(v) > 0; }

// Whether keys are given: both, or neither (ValueError for one alone).
inline bool keys_given(nb::handle access_key, nb::handle secret_key) {
    const bool ak = given(access_key);
    if (ak != given(secret_key)) qh7py::raise_from(PyExc_ValueError, "access_key and secret_key must be set together");
    return ak;
}

// UTF-8 of str(s) (lone surrogates in three-byte form).
inline std::string utf8_pass(nb::handle s) {
    nb::str t = nb::str(s);
    nb::object b = nb::steal(PyUnicode_AsEncodedString(t.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}

// The query reader of the archive at `path` (qh7reader.QH7Reader); none for an archive that is
// not queryable.
inline nb::object query_reader(nb::handle path) {
    nb::module_ qr = nb::module_::import_("qh7reader");
    try {
        return qr.attr("QH7Reader")(path);
    } catch (nb::python_error& e) {
        if (e.matches(qr.attr("NotQueryable"))) return nb::none();
        throw;
    }
}

// White space and decimal digits as the interpreter classes them.
inline const select::CharClass& charclass() {
    static const select::CharClass cc{[](char32_t c) { return bool(Py_UNICODE_ISSPACE(Py_UCS4(c))); },
                              [](char32_t c) { return int(Py_UNICODE_TODECIMAL(Py_UCS4(c))); }};
    return cc;
}

// The first `limit` of a scan's rows (a cell that is no str is none) and its statistics.
inline select::Scanned scanned(nb::handle rows, nb::handle stats, size_t limit) {
    select::Scanned sc;
    sc.total = nb::len(rows);
    for (size_t r = 0; r < sc.total && r < limit; ++r) {
        auto& out = sc.rows.emplace_back();
        for (nb::handle cell : rows[r])
            out.push_back(PyUnicode_Check(cell.ptr()) ? std::optional(utf8_pass(cell)) : std::nullopt);
    }
    sc.stats_json = qh7py::json::dumps_utf8(stats, qh7::json::Format{}, qh7py::json::DUMPS_DEPTH);
    return sc;
}

}  // namespace qh7::s3::bind
