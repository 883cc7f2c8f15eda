#include "tools/tools_walk.hpp"
#include <dirent.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdint>
#include "common/paths.hpp"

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
            is_dir = ::stat(paths::join(dir, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        (is_dir ? dirs : files).emplace_back(n);
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    return err == 0;
}

// The code point that starts at s[i] and its length, an undecodable byte standing for
// U+DC80..U+DCFF (as the file system's decoding gives it).
uint32_t code_at(std::string_view s, size_t i, size_t& len) {
    auto b = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : uint8_t(0); };
    auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
    uint8_t c = b(0);
    len = 1;
    if (c < 0x80) return c;
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        len = 2;
        return uint32_t(c & 0x1F) << 6 | (b(1) & 0x3F);
    }
    if (c >= 0xE0 && c <= 0xEF) {
        uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2)) {
            len = 3;
            return uint32_t(c & 0x0F) << 12 | uint32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        }
    }
    if (c >= 0xF0 && c <= 0xF4) {
        uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3)) {
            len = 4;
            return uint32_t(c & 0x07) << 18 | uint32_t(b(1) & 0x3F) << 12 | uint32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
        }
    }
    return 0xDC00 + c;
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
        uint32_t ca = code_at(a, i, la), cb = code_at(b, j, lb);
        if (ca != cb) return ca < cb;
        i += la;
        j += lb;
    }
    return i == a.size() && j < b.size();
}

}  // namespace qh7::tools
