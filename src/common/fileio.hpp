// Whole-file reads and atomic writes, failing with OSError (errno and file name).
#pragma once
#include <string>
#include <string_view>

namespace qh7::io {

std::string read_file(const std::string& path);
// All or nothing: a unique temporary beside `path`, renamed over it (tmpwrite.hpp).
void write_file_atomic(const std::string& path, std::string_view data);
// Plain create-or-truncate write.
void write_file(const std::string& path, std::string_view data);
long long file_size(const std::string& path);
// Up to n bytes of a file from `offset` (fewer at its end).
std::string read_range(const std::string& path, unsigned long long offset, size_t n);

}  // namespace qh7::io
