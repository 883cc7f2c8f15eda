/*
 * Handles path text alone for normpath, join, dirname, basename and without_extension, and wraps
 * POSIX calls to stat, list, measure or resolve real files. abspath joins a relative path to
 * getcwd and normalises it. realpath works through a stack of components, calling lstat and
 * readlink on each growing prefix and pushing link targets back onto the stack. getcwd, size_of
 * and list_dir raise OSError with errno on failure, while is_file and is_dir answer false instead.
 */
#include "common/paths.hpp"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "common/errors.hpp"

namespace qh7::paths {

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    size_t initial = 0;
    // Exactly two leading slashes are kept as two, while one, or three and more, become one: "//a"
    // gives "//a" and "///a" gives "/a".
    if (path[0] == '/') initial = (path.size() > 1 && path[1] == '/' && !(path.size() > 2 && path[2] == '/')) ? 2 : 1;
    std::vector<std::string_view> comps;
    size_t i = 0;
    // The loop runs to i == size so that the part after the last slash, even an empty one, is
    // visited.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view comp = path.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        // A ".." stays when a relative path has nothing to drop, or when it follows another "..".
        // On an absolute path with nothing to drop it vanishes. So "a/../../b" gives "../b" and
        // "/../x" gives "/x".
        if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
            comps.push_back(comp);
        else if (!comps.empty())
            comps.pop_back();
    }
    std::string out(initial, '/');
    for (size_t k = 0; k < comps.size(); ++k) {
        if (k) out += '/';
        out += comps[k];
    }
    // Paths that cancel out, such as "a/..", give ".".
    return out.empty() ? "." : out;
}

std::string getcwd() {
    std::string buf(PATH_MAX, '\0');
    // The buffer starts at PATH_MAX and doubles for as long as getcwd reports ERANGE.
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) throw OSError(errno, "");
        buf.resize(buf.size() * 2);
    }
    // c_str() stops at the first NUL, which drops the unused padding.
    return std::string(buf.c_str());
}

std::string join(std::string_view dir, std::string_view name) {
    // An absolute name replaces dir entirely, so join("a", "/b") gives "/b".
    if (!name.empty() && name[0] == '/') return std::string(name);
    if (dir.empty() || dir.back() == '/') return std::string(dir) + std::string(name);
    return std::string(dir) + "/" + std::string(name);
}

std::string abspath(std::string_view p) {
    if (!p.empty() && p[0] == '/') return normpath(p);
    return normpath(join(getcwd(), p));
}

std::string realpath(std::string_view filename) {
    // The parts still to resolve, last first; a marker entry records a resolved link.
    struct Part {
        std::string name;
        bool marker = false;
    };
    std::vector<Part> rest;
    {
        std::vector<std::string> parts;
        size_t i = 0;
        while (true) {
            size_t j = filename.find('/', i);
            parts.emplace_back(filename.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
        // The parts are pushed in reverse, so back() is always the next part to resolve.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back({*it, false});
    }
    std::string path = !filename.empty() && filename[0] == '/' ? "/" : getcwd();
    std::map<std::string, std::optional<std::string>> seen;
    while (!rest.empty()) {
        Part part = std::move(rest.back());
        rest.pop_back();
        if (part.marker) {
            // A marker always sits directly above the link's own name. When it surfaces, all the
            // link's target parts are done, and `path` is what that link resolves to.
            std::string link = std::move(rest.back().name);
            rest.pop_back();
            seen[link] = path;
            continue;
        }
        const std::string& name = part.name;
        // Empty parts come from repeated or trailing slashes.
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            size_t cut = path.rfind('/');
            // A ".." climbs the resolved path textually, and "/a" climbs to "/".
            path = cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
            continue;
        }
        std::string newpath = path == "/" ? path + name : path + "/" + name;
        struct stat st;
        // A part that does not exist, or is not a link, just extends the path as written.
        if (::lstat(newpath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            path = newpath;
            continue;
        }
        auto known = seen.find(newpath);
        if (known != seen.end()) {
            // A nullopt entry means this link is still being resolved further down the stack.
            path = known->second ? *known->second : newpath;  // unresolved: a loop, kept at the link
            continue;
        }
        // The buffer holds one byte more than lstat's size, or PATH_MAX + 1 when lstat reports 0.
        // readlink adds no NUL, so n gives the length.
        std::string target(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        ssize_t n = ::readlink(newpath.c_str(), target.data(), target.size());
        if (n < 0) {
            path = newpath;
            continue;
        }
        target.resize(size_t(n));
        seen[newpath] = std::nullopt;
        // An absolute target restarts from the root.
        if (!target.empty() && target[0] == '/') path = "/";
        // The link name and then the marker go beneath the target's parts, so both pop once the
        // target is resolved.
        rest.push_back({newpath, false});
        rest.push_back({"", true});
        std::vector<std::string> tparts;
        size_t i = 0;
        while (true) {
            size_t j = target.find('/', i);
            tparts.emplace_back(target.substr(i, j == std::string::npos ? std::string::npos : j - i));
            if (j == std::string::npos) break;
            i = j + 1;
        }
        for (auto it = tparts.rbegin(); it != tparts.rend(); ++it) rest.push_back({*it, false});
    }
    return path;
}

std::string dirname(std::string_view p) {
    size_t i = p.rfind('/');
    // Everything up to and including the last slash is kept, and trailing slashes are then
    // stripped unless only slashes remain: "a/b" gives "a", "/a" gives "/", "//a" gives "//".
    std::string head(p.substr(0, i == std::string_view::npos ? 0 : i + 1));
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

std::string basename(std::string_view p) {
    size_t i = p.rfind('/');
    // A trailing slash gives an empty name: "a/b/" gives "".
    return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string without_extension(std::string_view p) {
    const size_t slash = p.rfind('/'), dot = p.rfind('.');
    // A dot before the last slash belongs to a folder, so "d.x/file" is returned unchanged, while
    // "a/b.tar.gz" gives "a/b.tar".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(p);
    for (size_t i = slash == std::string_view::npos ? 0 : slash + 1; i < dot; ++i)
        if (p[i] != '.') return std::string(p.substr(0, dot));
    return std::string(p);
}

bool is_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

size_t longest_name(const std::string& dir) {
    long most = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    // pathconf returns -1 when there is no limit or it fails, and NAME_MAX is used then.
    return most > 0 ? size_t(most) : size_t(NAME_MAX);
}

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long long size_of(const std::string& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) throw OSError(errno, p);
    return (long long)st.st_size;
}

std::vector<std::string> list_dir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw OSError(errno, dir);
    std::vector<std::string> out;
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") out.emplace_back(n);
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err) throw OSError(err, dir);
    return out;
}

}  // namespace qh7::paths
