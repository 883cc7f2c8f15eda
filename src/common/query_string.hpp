// The parameters of a form-encoded query string (the part of a request target after "?"), read
// as the interpreter's urllib.parse.parse_qs reads the text of those bytes taken as Latin-1:
// split at "&", "+" a blank, %XX escapes decoded as UTF-8 (each invalid sequence replaced by
// U+FFFD), a part without "=" or with an empty value dropped, the first value of a name kept,
// names in the order they first came. A byte that is not ASCII stands for itself as a Latin-1
// code point. The texts returned are UTF-8.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh7::url {

std::vector<std::pair<std::string, std::string>> query_params(std::string_view raw);

}  // namespace qh7::url
