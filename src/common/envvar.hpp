// The one reader of the environment variables that hold numbers. Each is read when the work
// that needs it runs, never when a module is loaded, so a mistyped value cannot stop a
// program that does not use it from starting, and fails the one that does with a line that
// names the variable and what it must hold.
#pragma once
#include <optional>
#include <string>

namespace qh7::env {

// The value of `var` read as a whole number (blanks around it, a sign and digits, as int()
// reads text); nullopt when the variable is not set. Any other text, the empty one included,
// throws ValueError "VAR must be a whole number, not 'TEXT'".
std::optional<long long> whole_number(const char* var);

// The numeric variables every program may meet. check_all() reads each of them, so that a
// program's entry fails at once, with the line above, on a value none of its work could use;
// a count (workers, encodes at once, MiB of an encode budget) must also be at least 1 there
// ("VAR must be at least 1, not 'TEXT'"): a program given 0 or -3 of them is refused, not run
// on a guess. (The codec modules' own pool sizes, read by importing programs, keep taking such
// values as "no pool".)
inline constexpr const char* NUMERIC[] = {"QH7_ENCODE_WORKERS",    "QH7_DECODE_WORKERS",
                                          "QH7_CLOUD_MAX_PUT_MB",  "QH7_CLOUD_MAX_ROWS",
                                          "QH7_CLOUD_MAX_ENCODES", "QH7_CLOUD_ENCODE_MEMORY_MB"};
inline constexpr const char* COUNTS[] = {"QH7_ENCODE_WORKERS", "QH7_DECODE_WORKERS", "QH7_CLOUD_MAX_ENCODES",
                                         "QH7_CLOUD_ENCODE_MEMORY_MB"};
void check_all();
// whole_number(var), and ValueError "VAR must be at least 1, not 'TEXT'" for a value below 1.
std::optional<long long> count(const char* var);

}  // namespace qh7::env
