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

// Forces a file's contents to stable storage; OSError(errno, path) on failure.
void sync_file(const std::string& path);
// Forces the folder that holds `path` (its entries: names made, renamed or removed) to stable
// storage; "" and a bare name mean the working directory. A file system that cannot sync a
// folder is no failure; any other error is an OSError naming the folder.
void sync_dir_of(const std::string& path);
// Both, as done before anything that an archive replaces is deleted: the archive's bytes and
// its name are on disk first.
inline void make_durable(const std::string& path) {
    sync_file(path);
    sync_dir_of(path);
}

}  // namespace qh7::io
