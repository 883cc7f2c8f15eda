// Watched-folder core: the walk over a folder tree (top-down, directory links not entered,
// unreadable directories skipped), the file tests of a tiering candidate, and shell-style
// name patterns. The ledger lines themselves come from common/ledger.hpp.
#pragma once
#include <sys/stat.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::watch {

// Shell-style match of a whole name: "*" any run, "?" one character, "[set]" / "[!set]" with
// ranges a-z; an unclosed "[" is literal. Both texts are UTF-8 (bytes outside valid sequences
// count as one character each); case-sensitive.
bool glob_match(std::string_view name, std::string_view pattern);

// The name's suffix from its last "." onward, ASCII lower-cased; empty when the name has no
// dot after its leading dots.
std::string lower_suffix(std::string_view name);

// Top-down walk: yields the non-directory entries of a directory (in ascending byte order)
// before entering its subdirectories (in listing order). Links to directories count as
// directories and are not entered.
class Walk {
public:
    explicit Walk(std::string root);
    ~Walk();
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    // The next (directory path, name) pair; false at the end.
    bool next(std::string& dir, std::string& name);
    // stat() (following links) of an entry of the directory of the last pair; false on failure.
    bool stat_here(const std::string& name, struct stat& st) const;
    // Whether something named `name` exists in that directory (following links): looked up in
    // its listing first, so that the common answer "no" costs no system call.
    bool exists_here(const std::string& name) const;
private:
    struct Frame {
        int fd = -1;
        std::string path;
        std::vector<std::string> files;
        size_t next = 0;
        std::vector<std::string> subdirs;  // reversed: the back is entered first
        std::vector<std::string> all;      // every entry name, sorted
    };
    bool open(const std::string& path, Frame& f);
    std::vector<std::string> pending_;  // directories still to list, next at the back
    Frame cur_;
    bool have_ = false;
};

// True for the watcher's own work files: the hidden temporaries of an archive being written
// or checked beside its original, "." + NAME + ".qh7." + a random part + ".tmp" (a random part
// of letters, digits and "_"). A killed run leaves them; they are never user files.
bool work_file(std::string_view name);

inline std::string join(const std::string& dir, std::string_view name) {
    std::string p = dir;
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name);
    return p;
}

// stat() that follows links; false on any failure.
inline bool stat_follow(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace qh7::watch
