// Python-facing varint readers shared by exact_ssh and exact_osm.
#pragma once
#include "binding_kit.hpp"

namespace qh7py {
// decode_varint(buf, pos) -> (value, next position)
nb::tuple decode_varint(nb::handle buf, nb::handle pos);
// decode_signed_varint(buf, pos) -> (value, next position)
nb::tuple decode_signed_varint(nb::handle buf, nb::handle pos);
}  // namespace qh7py
