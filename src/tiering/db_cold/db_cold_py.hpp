// What the bindings of db_cold share between their files: the module's attributes, the text and
// JSON forms of the driver's values, and the driver behind the job's interface
// (db_cold_driver_py.cpp).
#pragma once
#include <nanobind/nanobind.h>
#include <Python.h>
#include <memory>
#include <string>
#include <vector>
#include "db_cold.hpp"
#include "tiering/tiering_py.hpp"

namespace dcpy {
namespace nb = nanobind;
namespace dc = qh7::dbcold;

extern tierpy::Module mod_attr;
// The datetime C API for the text forms; once, in the module's init.
void import_datetime();

// The text form of a driver value, one rule for the export, the identifier, the log lines and
// the cursor comparison.
void put_text(std::string& out, PyObject* v);
std::string text_of(nb::handle v);
// A value the ledger JSON form writes as itself, or else its text form.
nb::object json_value(nb::handle v);

// The interpreter's objects a job binds as themselves.
struct Held {
    std::vector<nb::object> objects;
    int keep(nb::handle v) {
        objects.push_back(nb::borrow(v));
        return int(objects.size() - 1);
    }
};
// A value of the interpreter as the job sees it; `held` keeps the object, so that a bound is
// bound as itself.
dc::Scalar scalar_of(nb::handle v, Held* held);
nb::object object_of(const dc::Scalar& s, const Held& held);
// The module of a connection's class ("" when it names none).
std::string module_of(nb::handle conn);

// The connection behind the job's interface: statements on cursors of its own, `batch` rows a
// fetch, the caller's own table and column name objects where the dialect quotes them.
std::unique_ptr<dc::Connection> driver_connection(nb::object conn, nb::object batch, nb::object table,
                                                  nb::object watermark, Held& held);

}  // namespace dcpy
