// Durations as every command line takes them: a number of seconds ("90", "1.5"), or a number
// with a unit: s, m, h, d or w (seconds, minutes, hours, days, weeks; either case), blanks
// around the whole allowed ("30s", "15m", "12h", "7d", "2w", "0s"). The number is plain decimal
// with an optional fraction and exponent; no sign, no infinity, no NaN.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qh7 {

// Plain decimal text: digits with at most one point (a digit on one side at least) and an
// optional exponent; no sign, no blanks.
bool plain_number(std::string_view s);

// The seconds the text stands for, or nothing when it does not read as a duration (or its
// value is not finite).
std::optional<double> parse_duration(std::string_view text);

// What a refused duration's message says of the forms it accepts.
inline constexpr const char* DURATION_FORMS =
    "a number of seconds or a number with s, m, h, d or w (e.g. 90, 30s, 15m, 12h, 7d, 2w)";

// "invalid duration 'TEXT': expected " + DURATION_FORMS, TEXT as given.
std::string duration_error(std::string_view text);

}  // namespace qh7
