// What the two binding files of qh7_table share: the table object as the interpreter holds it
// and the conversions between its values and the plain rules' JSON trees. qh7_table_py.cpp
// binds the writers (appends, compaction) and defines the module; qh7_table_read_py.cpp binds
// the readers (segment lists, time travel, scans, extraction) and the command line.
#pragma once
#include <nanobind/nanobind.h>
#include <Python.h>
#include <optional>
#include <string>
#include "common/json_node.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"

namespace qh7table_py {

namespace nb = nanobind;
using qh7py::ops::builtin;
using qh7py::ops::imp;
using qh7py::ops::truthy;

struct QH7TableAppendableTable {
    nb::object dir, row_group, mpath, manifest;
    std::optional<std::string> disk_text;  // the manifest file as last loaded or saved
};
using Table = QH7TableAppendableTable;

inline constexpr size_t JSON_DEPTH = 1000;

// This module's attribute `name`, looked up at call time.
nb::object mod_attr(const char* name);
bool has_key(nb::handle d, const char* k);
inline std::string text_of(nb::handle s) { return qh7py::utf8_of(s); }  // TypeError for a non-str

// The manifest's rules read a snapshot of a value: the JSON tree of its text. What they make
// comes back as the interpreter's values.
qh7::json::Node snapshot(nb::handle v);
nb::object to_py(const qh7::json::Node& v);
nb::object parse_text(const std::string& text);
// A path in a folder of the caller's, as the interpreter joins them.
nb::object join(nb::handle dir, const std::string& name);
// A segment file name taken from the manifest, checked.
std::string checked_name(nb::handle name);

// Runs plain work without the interpreter lock.
template <class F>
auto unlocked(F&& f) -> decltype(f()) {
    nb::gil_scoped_release released;
    return f();
}

// What is wrong with a given delimiter text, or "" when it is one character (no line end).
std::string delim_problem(nb::handle delim);

// The readers (qh7_table_read_py.cpp).
nb::list segment_paths(Table& t);
nb::list segments_as_of(Table& t, nb::object event_idx);
nb::tuple scan(Table& t, nb::object where, nb::object select);
nb::tuple scan_as_of(Table& t, nb::object event_idx, nb::object where, nb::object select);
nb::dict extract(Table& t, nb::object out_qh7, nb::object where, nb::object select, nb::object as_of);
int table_main();

}  // namespace qh7table_py
