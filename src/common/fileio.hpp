// Whole-file reads, durability (fsync of files and folders), folder chains and renames, failing
// with OSError (errno and file name). Files are written with the one writer of tmpwrite.hpp
// (write_atomic, TempFile).
#pragma once
#include <string>
#include <string_view>
#include "tmpwrite.hpp"

namespace qh7::io {

std::string read_file(const std::string& path);
// Reads a file from start to end, handing `piece(data, size)` each piece as it comes (never an
// empty one); a folder is EISDIR. `size_hint` gets the file's size as fstat gives it, when set.
template <class F>
void read_pieces(const std::string& path, F&& piece, long long* size_hint = nullptr);
long long file_size(const std::string& path);
// Up to n bytes of a file from `offset` (fewer at its end).
std::string read_range(const std::string& path, unsigned long long offset, size_t n);

// The one home of durability. Forces a file's contents to stable storage; OSError(errno, path)
// on failure.
void fsync_file(const std::string& path);
// The same for a descriptor already open (`name` names it in the error).
void fsync_fd(int fd, const std::string& name);
// Forces a folder's entries (names made, renamed or removed) to stable storage; "" is the
// working directory. A file system that says it cannot sync a folder (EINVAL, ENOTSUP, EROFS)
// is no failure; any other error is an OSError naming the folder.
void fsync_dir(const std::string& dir);
// fsync_dir of the folder that holds `path`; "" and a bare name mean the working directory.
void fsync_dir_of(const std::string& path);
// Creates the folder chain (existing folders are fine); OSError otherwise (EEXIST when a
// non-folder is in the way).
void make_dirs(const std::string& dir);
// Replaces target by src with one rename; OSError naming the target on failure.
void rename_into(const std::string& src, const std::string& target);
// Both, as done before anything that an archive replaces is deleted: the archive's bytes and
// its name are on disk first.
inline void make_durable(const std::string& path) {
    fsync_file(path);
    fsync_dir_of(path);
}
// Whether the paths `a` and `b` name one file: the same device and inode, symbolic links
// followed (so a link to a file, or another hard link of it, is that file). False when
// either does not exist. "-" names standard input.
bool same_file(const std::string& a, const std::string& b);
// The one refusal of every command that would write its output over its input:
// "input and output are the same file: OUTPUT", or the empty text when they differ (the
// output not existing yet included).
std::string same_file_refusal(const std::string& input, const std::string& output);

// What stands at `path` for a command that reads it: 0 when it is a file (`want_dir` false) or a
// folder (`want_dir`), else the errno the system's own calls give (ENOENT when nothing is there,
// EISDIR for a folder where a file is wanted, ENOTDIR for something else where a folder is).
int kind_mismatch(const std::string& path, bool want_dir);
// From now on standard output goes to /dev/null (its reader has gone or its file is full); as
// it was when /dev/null cannot be opened.
void stdout_to_null();

// The open, stat and read steps of read_pieces, apart so the template stays small.
int open_for_pieces(const std::string& path, long long* size_hint);
long read_piece(int fd, const std::string& path, char* buf, size_t n);  // 0 at the end
void close_pieces(int fd);

template <class F>
void read_pieces(const std::string& path, F&& piece, long long* size_hint) {
    const int fd = open_for_pieces(path, size_hint);
    char buf[1 << 16];
    try {
        while (long n = read_piece(fd, path, buf, sizeof buf)) piece(static_cast<const char*>(buf), size_t(n));
    } catch (...) {
        close_pieces(fd);
        throw;
    }
    close_pieces(fd);
}

}  // namespace qh7::io
