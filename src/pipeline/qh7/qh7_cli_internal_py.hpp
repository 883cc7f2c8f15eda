// Helpers shared by the command line's binding files (not part of the module's interface).
#pragma once
#include <nanobind/nanobind.h>
#include "py/pyops.hpp"
#include "qh7_cli.hpp"
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh7spool {
class InputSpool;
}

namespace qh7bind {
// The name a report gives an input: its path's last part (qh7_py.cpp).
std::string basename_text(nanobind::handle path);
}  // namespace qh7bind

namespace qh7cli {
namespace nb = nanobind;

// The qh7 module's attribute `name`, looked up at call time (pipeline operations tests replace).
nb::object qattr(const char* name);
nb::object import(const char* name);

// str(o) as UTF-8 (surrogates escaped as for file names).
std::string text(nb::handle o);
// "{:,}".format(n) of an integer object.
std::string grouped(nb::handle n);

// Prints `line` on standard error and ends the program with `status` (SystemExit).
[[noreturn]] void fail(const std::string& line, int status);

// Calls f(*args, **kwargs); bool(o).
using qh7py::ops::call;
using qh7py::ops::truthy;

// A scratch file of a command (a decoded copy, an export): a work file (common/workfile.hpp)
// ending in `suffix` beside the path `beside`, in the system's temporary folder when that folder
// takes no new file. The caller removes it; a run killed meanwhile leaves it to the next run's
// sweep of that folder.
std::string make_temp(nb::handle beside, const char* suffix);

// The object the streaming road reads a spooled input through (common/spool.hpp).
nb::object spooled_input(std::shared_ptr<qh7spool::InputSpool> spool);

// The first five bytes of the file at `path` (none when it cannot be read).
std::optional<std::string> head_of(nb::handle path);
// The one line of a file that holds no archive at all (empty, or of other bytes): "qh7: error: "
// and the file's name and what it is; "" for an archive or a file that cannot be read (its own
// error is reported where it is read).
std::string no_archive_line(nb::handle path);

// What the error in flight is (called inside a catch), for the plain commands to tell its kind;
// with `reader_kinds`, also whether it is the reader's NotQueryable (_NotQueryableLike, looked up
// then).
qh7::cli::Failure failure_in_flight(bool reader_kinds = false);

// A plain command's work, its one-line mistakes (qh7::cli::Exit) ending the program.
template <class F>
void running(F&& f) {
    try {
        f();
    } catch (const qh7::cli::Exit& e) {
        fail(e.line, e.status);
    }
}

// The reader's column names as texts (none when it has none).
std::vector<std::string> column_names(nb::handle reader);
// The rows found, under the header `cols`, extracted into the queryable archive `out`
// (_extract_rows, looked up then).
void extract_found(nb::handle out, const std::vector<std::string>& cols, nb::handle rows, nb::handle backend);

// Library operations and handlers, registered on the module by qh7_cli_register.
void register_tools(nb::module_& m);
void register_fetch(nb::module_& m);

}  // namespace qh7cli
