// Strict UTF-8 validation with the interpreter's UnicodeDecodeError payload.
#pragma once
#include <string_view>

namespace qh7::utf8 {

// Throws qh7::UnicodeDecodeError ("utf-8", the bytes, start, end, reason) like bytes.decode().
void check_strict(std::string_view s);

}  // namespace qh7::utf8
