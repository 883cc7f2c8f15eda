// What json.loads does to its input before it reads it: the encoding it finds for bytes, and the
// character position of a byte offset in UTF-8 text (its error messages count characters).
#pragma once
#include <cstddef>
#include <string_view>

namespace qh7::json {

// The encoding of JSON bytes as the interpreter's json module detects it: a byte-order mark
// ("utf-32", "utf-16", "utf-8-sig"), else where the zero bytes of the first characters sit
// ("utf-16-be", "utf-32-le", ...), else "utf-8".
const char* bytes_encoding(std::string_view b);

// The character offset of byte offset `pos` in UTF-8 text `s` (continuation bytes not counted).
size_t char_pos(std::string_view s, size_t pos);

}  // namespace qh7::json
