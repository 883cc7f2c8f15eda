// OpenStreetMap value conversions: timestamps and quantised coordinates.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::osm {

inline constexpr const char* EPOCH_FMT = "%Y-%m-%dT%H:%M:%SZ";

// "%Y-%m-%dT%H:%M:%SZ" read as UTC, with the lenient field widths of the interpreter's
// strptime; ValueError on a mismatch, leftover text or a date that does not exist.
int64_t parse_ts(std::string_view ts);
// Epoch seconds to the canonical text; ValueError outside the years 1 to 9999.
std::string fmt_ts(int64_t epoch);
// Decimal coordinate text to its double, with the interpreter's float() syntax (ASCII).
double parse_float(std::string_view s);
// round(d * 1e7), halves to even, as an integral double; OverflowError for infinities and
// ValueError for NaN.
double quant(double d);
// q / 1e7 in fixed point with seven decimals, trailing zeros and point stripped.
std::string fmt_coord(double q);

}  // namespace qh7::osm
