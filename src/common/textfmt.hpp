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
// Fixed point with `digits` decimals, correctly rounded from the exact binary value ("%.Nf";
// every NaN prints "nan", infinities "inf" and "-inf").
std::string fixed(double v, int digits);
// Characters of UTF-8 text, as the interpreter counts them (a byte outside a valid sequence,
// as surrogateescape gives for undecodable bytes, counts as one).
size_t chars(std::string_view s);
// Alignment of UTF-8 text: pad with spaces to at least `width` characters (not bytes), as
// str.ljust/str.rjust do; longer text is kept whole.
std::string left(std::string_view s, size_t width);
std::string right(std::string_view s, size_t width);
// repr() of a bytes object: b'...' (or b"..." when it holds ' and no ").
std::string bytes_repr(std::string_view b);

}  // namespace qh7::fmt
