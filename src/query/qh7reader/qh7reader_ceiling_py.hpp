// The byte ceilings of the query modules' readers, module attributes read at call time so that a
// caller can lower or raise them between calls.
#pragma once
#include <nanobind/nanobind.h>
#include <cstdint>
#include <string>
#include "py/binding_kit.hpp"

namespace qh7reader_py {

// The attribute `name` of `module` as a byte count: a non-negative int, counts past 64 bits as
// the largest; ValueError "NAME must be a non-negative WORD" for anything else.
inline uint64_t ceiling_of(nanobind::handle module, const char* name, const char* word = "integer") {
    nanobind::object v = module.attr(name);
    qh7::u128 c;
    if (!qh7py::is_int(v) || !qh7py::int_to_u128(v, c))
        qh7py::raise_from(PyExc_ValueError, std::string(name) + " must be a non-negative " + word);
    return c > qh7::u128(UINT64_MAX) ? UINT64_MAX : uint64_t(c);
}

}  // namespace qh7reader_py
