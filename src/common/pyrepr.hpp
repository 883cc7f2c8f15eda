// repr() of a text as the interpreter writes it: single quotes unless the text holds ' and no ",
// backslash escapes for what str.isprintable() refuses. The text is UTF-8.
#pragma once
#include <string>
#include <string_view>

namespace qh7::fmt {

std::string str_repr(std::string_view utf8);

}  // namespace qh7::fmt
