// Bulk migration of a folder tree into verified archives: the plain text forms of its
// progress and summary lines.
#pragma once
#include <string>
#include <string_view>

namespace qh7::migrate {

// A byte count in units of 1024 with one decimal: "0.0 B", "1.5 KB", ... "1024.0 TB".
std::string human(double n);
// A duration: "89s", "1.5 min", "1.5 h", "2.0 days".
std::string fmt_dur(double sec);

}  // namespace qh7::migrate
