// The front door of every program: how a command line meets its user when something goes
// wrong. A program's entry point runs its main function through `def_entry`, which turns an
// error that nothing else caught into one line on standard error,
//     PROGRAM: error: Kind: message
// and exit status 1, instead of the interpreter's traceback. What a program ends itself keeps
// its own way out: SystemExit (argparse's usage errors with status 2 among them) passes through
// untouched, an interruption by the user (Ctrl-C) ends the program with status 130 and one
// line, "PROGRAM: interrupted", unless the program wrote its own about the stop (143 and
// "PROGRAM: terminated" when SIGTERM stopped its work, py/stop_py.hpp). A standard output that
// fails while the program runs (its reader gone, `| head` or `| true`; a full disk) never ends
// the work (py/kit.hpp, write_stdout): the program runs to its end, and then one line says that
// standard output failed and names the output it put in place, status 1; a reader that stopped
// early of a program that put nothing in place ends it with status 1 and no report. A
// number-holding environment variable with a value that is no
// number (or a worker count below 1) ends the program with such a line and status 2, before
// its main function runs. With QH7_DEBUG=1 in the environment the error keeps its full
// traceback.
//
// The main function itself is not changed: called in-process, it still raises its errors to
// its caller as it always did. Only the entry points (the console scripts and the modules'
// `__main__.py`) go through the front door.
#pragma once
#include <nanobind/nanobind.h>
#include <string>
#include <string_view>

namespace qh7py {
namespace nb = nanobind;

// Defines `m._entry(*args, **kwargs)`: calls `m.<entry>` (looked up when called, so a test may
// replace it) with the arguments given, under the front door above, and returns its result.
// `program` is the name the error line starts with (the name the program's usage text gives).
void def_entry(nb::module_& m, const char* program, const char* entry = "main");

// The one line for an error of kind `kind` with message `message`: "PROGRAM: error: Kind: message"
// ("PROGRAM: error: Kind" when the message is empty). A message of several lines is joined into
// one, each line stripped of surrounding white space and blank lines dropped.
std::string error_line(std::string_view program, std::string_view kind, std::string_view message);

// A number-holding environment variable whose value no work can use (`message`, the reader's
// ValueError text, common/envvar.hpp) ends the program before its work: the user's mistake, one
// line "PROGRAM: error: ValueError: MESSAGE" and status 2, as a usage error; with QH7_DEBUG=1
// the ValueError itself.
[[noreturn]] void refuse_environment(std::string_view program, const std::string& message);

// True when QH7_DEBUG is set to a value other than "" and "0".
bool debug_on();

}  // namespace qh7py
