/*
 * Walks a folder tree depth first with an explicit stack, listing each folder once with opendir
 * and readdir. Each folder's names that are not folders go to the visitor before its subfolders
 * are pushed. Subfolders are pushed in reverse so that the first one listed is popped next. An
 * entry that is a link to a folder counts as a folder through stat, but it is never entered
 * because lstat sees it as a link. text_less orders byte strings by the code points they decode
 * to.
 */
#include "tools/tools_walk.hpp"
#include <dirent.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdint>
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace qh7::tools {

namespace {

// The entries of a folder split into folders and the rest; false when it cannot be read
// through to its end.
bool list(const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") {
            errno = 0;
            continue;
        }
        bool is_dir = false;
        if (e->d_type == DT_DIR) {
            is_dir = true;
        } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            // Entries whose type the file system does not report, and links, are settled by
            // following them with stat. A broken link fails stat and counts as a file.
            is_dir = ::stat(paths::join(dir, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        (is_dir ? dirs : files).emplace_back(n);
        errno = 0;
    }
    // readdir returns null both at the end and on an error. Because errno is reset before each
    // call, a nonzero value here means the listing stopped early, and the folder is then reported
    // as unreadable.
    int err = errno;
    ::closedir(d);
    return err == 0;
}

}  // namespace

void walk(const std::string& top, const Visit& visit) {
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
        std::string dir = std::move(stack.back());
        stack.pop_back();
        std::vector<std::string> dirs, files;
        if (!list(dir, dirs, files)) continue;
        if (!visit(dir, files)) return;
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            std::string sub = paths::join(dir, *it);
            struct stat st;
            if (::lstat(sub.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
            stack.push_back(std::move(sub));
        }
    }
}

bool text_less(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        size_t la, lb;
        uint32_t ca = utf8::decode_escaped(a, i, la), cb = utf8::decode_escaped(b, j, lb);
        if (ca != cb) return ca < cb;
        i += la;
        j += lb;
    }
    // When one text runs out first it is less only if it is the one that ended, so a prefix sorts
    // before its longer text and equal texts are not less.
    return i == a.size() && j < b.size();
}

}  // namespace qh7::tools
