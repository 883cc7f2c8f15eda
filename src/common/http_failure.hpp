// The log line of a request that failed on a server's thread, as a threading server reports one
// on standard error: "SERVER: error: METHOD TARGET from HOST:PORT failed: WHAT", each text on one
// line (control bytes as \xNN, cut at 400 bytes).
#pragma once
#include <exception>
#include <string>
#include <string_view>
#include "http_server.hpp"

namespace qh7::httpd {

// WHAT of a failure of the system's own C++ kinds: "OSError: [Errno N] strerror: 'file'",
// "damaged archive: ..." for a QH7Error, "Kind: message" for the other error kinds (named as the
// interpreter names them), "KeyboardInterrupt: the work was stopped" for a stop.
std::string failure_words(std::exception_ptr ep);
// The words of a damaged archive: its message, after "damaged archive: " unless it begins so
// already (as the messages of damage do).
std::string damage_words(std::string_view message);
// A text for one log line: control bytes as \xNN, nothing longer than `max` bytes (then "...").
std::string one_line(std::string_view s, size_t max = 400);
// The whole line, with its line feed.
std::string failure_line(const Failure& f, std::string_view what);

}  // namespace qh7::httpd
