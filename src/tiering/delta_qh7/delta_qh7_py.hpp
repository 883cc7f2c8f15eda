// What the bindings of delta_qh7 share between their files: the module's attributes, output
// lines, JSON texts, and the Arrow and Parquet work of tier and rehydrate
// (delta_qh7_arrow_py.cpp).
#pragma once
#include <nanobind/nanobind.h>
#include <Python.h>
#include <string>
#include <string_view>
#include <unordered_set>

namespace dqpy {
namespace nb = nanobind;

extern PyObject* g_module;
// An attribute of the module, looked up when called.
nb::object module_attr(const char* name);
nb::str concat(nb::handle a, nb::handle b);
nb::str concat(std::string_view a, nb::handle b);
// What an archive's path is followed by to name its sidecar schema.
inline constexpr const char* SIDECAR = ".schema.json";
// Raises `kind` with the message `msg` (a str).
[[noreturn]] void raise(PyObject* kind, nb::handle msg);
// One output line: to `log` when given, else to standard output with its line end.
void emit(nb::handle log, nb::handle line);
std::string dumps(nb::handle v, bool sorted);

// The digest of data file f when the archive `out` holds its rows exactly, else None.
nb::object proven_digest(nb::handle f, nb::handle out);
// Writes the table as a Parquet file at `target` through a temporary name beside it.
void write_parquet(nb::handle table, nb::handle target);
// The statistics of a rebuilt data file for its "add" action, as JSON text.
std::string stats_json(nb::handle table);
// A partition value as the log writes it: text, or null.
nb::object partition_text(nb::handle v);
// Writes a sidecar in the form the Parquet bridge writes, durably.
void write_sidecar(nb::handle path, nb::handle side);
// The sidecar of an archive about to be rebuilt, made again when it cannot serve; None when the
// archive's own one serves.
nb::object check_sidecar(nb::handle dt, nb::handle archive, nb::handle log);
// The log paths (decoded) of the table's active files, as the Delta library reads it now.
std::unordered_set<std::string> active_stored(nb::handle lib, nb::handle root);
// The rows of an archive as its sidecar types them.
nb::object rows_of(nb::handle archive);

}  // namespace dqpy
