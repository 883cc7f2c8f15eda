// Whole-file reads and atomic writes, failing with OSError (errno and file name).
#pragma once
#include <string>

namespace qh7::io {

std::string read_file(const std::string& path);
// Writes to a temporary name in the same directory, then renames over `path`.
void write_file_atomic(const std::string& path, std::string_view data);
// Plain create-or-truncate write.
void write_file(const std::string& path, std::string_view data);
long long file_size(const std::string& path);

}  // namespace qh7::io
