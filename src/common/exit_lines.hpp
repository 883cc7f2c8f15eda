// The lines a program's front door (py/program_exit.hpp) and a service's stop
// (py/service_stop.hpp) end a program with, and the checks of standard output they rest on.
#pragma once
#include <string>
#include <string_view>
#include "tmpwrite.hpp"

namespace qh7::exits {

// True when QH7_DEBUG is set to a value other than "" and "0".
bool debug_on();

// "PROGRAM: error: Kind: message" ("PROGRAM: error: Kind" when the message is empty). A message
// of several lines is joined into one, each line stripped of surrounding white space and blank
// lines dropped.
std::string error_line(std::string_view program, std::string_view kind, std::string_view message);

// The status of a program a signal stopped: 143 after SIGTERM, else 130.
int stop_status(int sig);
// "PROGRAM: interrupted" ("terminated" for status 143), with "; WHAT" when `what` is not empty.
std::string stop_line(std::string_view program, int status, std::string_view what = {});

// Whether an error of kind `kind` saying `text` is an archive's damage, which the front door
// says in the archive's words ("PROGRAM: error: damaged archive: ...", status 2).
bool is_damage(std::string_view kind, std::string_view text);

// The one line of a program whose standard output failed (`line` is its error_line): what it had
// put in place by then (`done`) said after it; "" when a reader that stopped early (`reader_gone`)
// leaves nothing to say (no output was in place).
std::string stdout_lost_line(const std::string& line, const qh7::io::Committed& done, bool reader_gone);

// Standard output is a pipe or socket whose reader has gone (`| head` has read its fill).
bool stdout_gone();

}  // namespace qh7::exits
