// What the bindings of delta_qh7 share between their files: the module's attributes, and the
// Arrow and Parquet work of tier and rehydrate (delta_qh7_arrow_py.cpp).
#pragma once
#include <nanobind/nanobind.h>
#include <Python.h>
#include <string>
#include <unordered_set>
#include "delta_qh7.hpp"
#include "tiering/tiering_py.hpp"

namespace dqpy {
namespace nb = nanobind;

extern tierpy::Module mod_attr;
using tierpy::raise;

// The digest of data file f when the archive `out` holds its rows exactly, else None.
nb::object proven_digest(nb::handle f, nb::handle out);
// Writes the table as a Parquet file at `target` through a temporary name beside it.
void write_parquet(nb::handle table, nb::handle target);
// The statistics of a rebuilt data file for its "add" action, as JSON text.
std::string stats_json(nb::handle table);
// A partition value as the log writes it: text, or null.
nb::object partition_text(nb::handle v);
// Whether the archive's own sidecar, as the Parquet bridge loads it, can drive the typed
// restore of its rows (false also when it is missing or does not read).
bool sidecar_serves(nb::handle archive);
// The schema of the open Delta table `dt`, as a sidecar is made again from it.
qh7::delta::TableSchema table_schema(nb::handle dt);
// The log paths (decoded) of the table's active files, as the Delta library reads it now.
std::unordered_set<std::string> active_stored(nb::handle lib, nb::handle root);
// The rows of an archive as its sidecar types them.
nb::object rows_of(nb::handle archive);

}  // namespace dqpy
