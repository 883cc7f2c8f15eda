// Whole-file reads, failing with OSError (errno and file name). Files are written with the
// one writer of tmpwrite.hpp (write_atomic, TempFile).
#pragma once
#include <string>
#include <string_view>
#include "tmpwrite.hpp"

namespace qh7::io {

std::string read_file(const std::string& path);
long long file_size(const std::string& path);

}  // namespace qh7::io
