// Whole-file reads, failing with OSError (errno and file name). Files are written with the
// one writer of tmpwrite.hpp (write_atomic, TempFile).
#pragma once
#include <string>
#include <string_view>
#include "tmpwrite.hpp"

namespace qh7::io {

std::string read_file(const std::string& path);
long long file_size(const std::string& path);
// Up to n bytes of a file from `offset` (fewer at its end).
std::string read_range(const std::string& path, unsigned long long offset, size_t n);

}  // namespace qh7::io
