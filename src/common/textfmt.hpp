// Text forms that match the interpreter's formatting exactly: "{:,}", "%.Nf",
// field alignment and the printable representation of a byte string.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::fmt {

// Decimal with a comma between groups of three digits ("{:,}").
std::string grouped(int64_t v);
std::string grouped_u(uint64_t v);
// Fixed point with `digits` decimals, correctly rounded from the exact binary value ("%.Nf").
std::string fixed(double v, int digits);
// Alignment: pad to at least `width` characters; longer text is kept whole.
std::string left(std::string_view s, size_t width);
std::string right(std::string_view s, size_t width);
// repr() of a bytes object: b'...' (or b"..." when it holds ' and no ").
std::string bytes_repr(std::string_view b);

}  // namespace qh7::fmt
