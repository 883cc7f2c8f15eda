// Path forms as the interpreter's os.path gives them on POSIX (normpath, abspath, the non-strict
// realpath, dirname, basename, join), and the plain tests and listings of folders. Paths are
// the file system's bytes.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qh7::paths {

std::string normpath(std::string_view p);
std::string abspath(std::string_view p);
// Symbolic links followed where the parts exist; parts that do not are kept as written; a
// link loop is left unresolved at the link.
std::string realpath(std::string_view p);
std::string dirname(std::string_view p);
std::string basename(std::string_view p);
// The path without its extension, os.path.splitext(p)[0]: the last "." of the last part and what
// follows it go, unless only dots come before it in that part (".bashrc", "..." keep theirs).
std::string without_extension(std::string_view p);
std::string join(std::string_view dir, std::string_view name);
std::string getcwd();  // OSError
bool is_file(const std::string& p);
bool is_dir(const std::string& p);
// The longest name (in bytes) a file in folder `dir` may have ("" is the current folder).
size_t longest_name(const std::string& dir);
long long size_of(const std::string& p);  // OSError
// The names in a folder ("." and ".." left out), in the order the folder gives them; OSError.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace qh7::paths
