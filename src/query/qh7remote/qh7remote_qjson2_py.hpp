// The remote reader's multi-template archives: every stream of one is read with the directory
// (its templates' blocks are streams of their own), and each query runs over them held in memory.
#pragma once
#include <nanobind/nanobind.h>

namespace qh7remote_qjson2 {
namespace nb = nanobind;

// The codec of a multi-template archive, checked against its stream set (every stream present
// and its counts fitting): the error of the first that does not fit.
nb::object open(nb::handle streams);
// (rows, stats) of a query: the codec's line scan, its statistics counting the templates' blocks.
nb::tuple scan(nb::handle codec, nb::handle streams, nb::handle predicates, nb::handle select);
// The archive's shape as the reader's `schema` gives it: rows, structured, columns, row_groups,
// row_group (the first template's; none without templates).
nb::dict schema(nb::handle codec, nb::handle streams);

}  // namespace qh7remote_qjson2
