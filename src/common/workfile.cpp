/*
 * Creates uniquely named scratch files and folders, named by a fixed prefix, the creating process
 * id and random characters, and removes those left by processes that no longer run. Each creation
 * first sweeps its folder once per process, then retries O_EXCL creation under fresh names on a
 * clash and locks the new entry so that sweeps by other live runs pass it by. WorkPath owns one
 * such entry's descriptor and path, and either deletes it in remove or hands the path over through
 * release. The second half picks a temporary folder from the environment and makes names there in
 * the interpreter's temporary style.
 */
#include "workfile.hpp"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <vector>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include "errors.hpp"
#include "filelock.hpp"

namespace qh7::io {
namespace {

constexpr std::string_view PREFIX = ".qh7work.";
constexpr size_t RANDOM_CHARS = 10;  // of [a-z0-9], after the pid

std::string random_part() {
    static std::atomic<uint64_t> counter{0};
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r))
        r = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    // The counter, times a large odd constant, is mixed in so that two calls differ even when
    // getrandom fails and the clock repeats a value.
    r ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (size_t i = 0; i < RANDOM_CHARS; ++i) {
        // Each step takes one base-36 digit of r; ten digits use under 52 of its 64 bits.
        s.push_back(alphabet[r % 36]);
        r /= 36;
    }
    return s;
}

std::string join(const std::string& dir, const std::string& name) {
    // An empty folder leaves the name relative to the working folder; a trailing "/" is not
    // doubled.
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The owner's process id from a work name (PREFIX, the pid, ".", RANDOM_CHARS of [a-z0-9], then
// the end or "."), or 0 when the name is no work name.
pid_t owner_of(std::string_view name) {
    // ".qh7work.1234.abcdefghij.tmp" gives 1234; a missing part, a character outside its set or a
    // separator other than "." after the random part gives 0.
    if (!name.starts_with(PREFIX)) return 0;
    name.remove_prefix(PREFIX.size());
    size_t dot = name.find('.');
    // At most ten pid digits, so v cannot overflow long long before the range check below.
    if (dot == 0 || dot == std::string_view::npos || dot > 10) return 0;
    long long v = 0;
    for (char c : name.substr(0, dot)) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    std::string_view rest = name.substr(dot + 1);
    if (rest.size() < RANDOM_CHARS || (rest.size() > RANDOM_CHARS && rest[RANDOM_CHARS] != '.')) return 0;
    for (char c : rest.substr(0, RANDOM_CHARS))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
    // Only 1..2^31-1 is returned, so kill below never gets 0 or a negative pid, which would
    // address process groups.
    return v > 0 && v < (1ll << 31) ? pid_t(v) : 0;
}

// Signal 0 only probes: EPERM means the process exists but is not ours to signal, so it counts as
// alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the plain files inside the folder `fd` refers to (a work folder holds no others).
void empty_folder(int dfd) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and dfd stays open for the caller and for unlinkat.
    int d2 = ::dup(dfd);
    if (d2 < 0) return;
    DIR* d = ::fdopendir(d2);
    if (!d) {
        ::close(d2);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The static set lets each folder be swept at most once per process, with the empty name keyed as
// "."; insert reports a repeat by returning false. Any exception is swallowed, as the function is
// noexcept.
void sweep_work(const std::string& dir) noexcept {
    try {
        static std::mutex mu;
        static std::set<std::string> swept;
        std::string key = dir.empty() ? std::string(".") : dir;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (!swept.insert(key).second) return;
        }
        sweep_dead_work(key);
    } catch (...) {
    }
}

void sweep_dead_work(const std::string& dir) noexcept {
    try {
        std::string key = dir.empty() ? std::string(".") : dir;
        int dfd = ::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return;
        int d2 = ::dup(dfd);
        DIR* d = d2 < 0 ? nullptr : ::fdopendir(d2);
        if (!d) {
            if (d2 >= 0) ::close(d2);
            ::close(dfd);
            return;
        }
        const pid_t me = ::getpid();
        const uid_t uid = ::geteuid();
        while (dirent* e = ::readdir(d)) {
            pid_t pid = owner_of(e->d_name);
            // Skips names that are not work names, this process's own, and those of a process
            // still running.
            if (pid == 0 || pid == me || alive(pid)) continue;
            // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps opening a FIFO from
            // blocking; the checks then run on the opened descriptor, so the entry inspected is
            // the one locked.
            int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st{};
            // Only this user's files and folders, and only when no run holds their lock.
            if (::fstat(fd, &st) != 0 || st.st_uid != uid || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
                lock::try_lock_fd(fd) != 0) {
                ::close(fd);
                continue;
            }
            // rmdir needs an empty folder, so its files are unlinked first through the descriptor
            // already holding the lock.
            if (S_ISDIR(st.st_mode)) {
                empty_folder(fd);
                ::unlinkat(dfd, e->d_name, AT_REMOVEDIR);
            } else {
                ::unlinkat(dfd, e->d_name, 0);
            }
            ::close(fd);
        }
        ::closedir(d);
        ::close(dfd);
    } catch (...) {
    }
}

// Pid 4321 and ending ".tmp" give ".qh7work.4321." plus ten random characters plus ".tmp"; an
// ending that does not start with "." makes owner_of reject the name, so it would never be swept.
static std::string work_name(std::string_view ending) {
    return std::string(PREFIX) + std::to_string(::getpid()) + "." + random_part() + std::string(ending);
}

int create_work_file(const std::string& dir, std::string_view ending, unsigned mode, std::string& path) {
    sweep_work(dir);
    // Up to 16 EEXIST clashes are retried with new names; the 17th, or any other error, throws
    // OSError naming the folder ("." when empty).
    for (int attempt = 0;; ++attempt) {
        std::string p = join(dir, work_name(ending));
        // O_EXCL makes open fail unless it creates the file; O_NOFOLLOW refuses a symbolic link at
        // that name.
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
        if (fd < 0) {
            if (errno == EEXIST && attempt < 16) continue;
            throw OSError(errno, dir.empty() ? std::string(".") : dir);
        }
        (void)lock::try_lock_fd(fd);  // new and unique: no one else has it
        path = std::move(p);
        return fd;
    }
}

// Files are made with mode 0600 and folders with 0700, under the same retry rule.
WorkPath WorkPath::create(const std::string& dir, std::string_view ending, bool folder) {
    WorkPath w;
    w.folder_ = folder;
    if (!folder) {
        w.fd_ = create_work_file(dir, ending, 0600, w.path_);
        return w;
    }
    sweep_work(dir);
    for (int attempt = 0;; ++attempt) {
        std::string p = join(dir, work_name(ending));
        if (::mkdir(p.c_str(), 0700) != 0) {
            if (errno == EEXIST && attempt < 16) continue;
            throw OSError(errno, dir.empty() ? std::string(".") : dir);
        }
        int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // errno is saved before rmdir can change it, and the new folder is removed so that no
            // unlocked work folder is left behind.
            int e = errno;
            ::rmdir(p.c_str());
            throw OSError(e, dir.empty() ? std::string(".") : dir);
        }
        (void)lock::try_lock_fd(fd);  // new and unique: no one else has it
        w.path_ = std::move(p);
        w.fd_ = fd;
        return w;
    }
}

// The moved-from object keeps an empty path and fd -1, so its remove does nothing.
WorkPath::WorkPath(WorkPath&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), folder_(o.folder_) {
    o.path_.clear();
    o.fd_ = -1;
}

WorkPath& WorkPath::operator=(WorkPath&& o) noexcept {
    if (this != &o) {
        // The entry this object already owns is deleted before it takes over the other's.
        remove();
        path_ = std::move(o.path_);
        fd_ = o.fd_;
        folder_ = o.folder_;
        o.path_.clear();
        o.fd_ = -1;
    }
    return *this;
}

// Closes the descriptor and returns the path, leaving the entry on disk for the caller to keep.
std::string WorkPath::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::string p = std::move(path_);
    path_.clear();
    return p;
}

// For a folder the order matters: its files go first through the open descriptor, then the folder
// by path, and only then is the descriptor closed.
void WorkPath::remove() noexcept {
    if (path_.empty()) return;
    if (folder_) {
        if (fd_ >= 0) empty_folder(fd_);
        ::rmdir(path_.c_str());
    } else {
        ::unlink(path_.c_str());
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace qh7::io

namespace qh7::io {

namespace {
// Eight characters of [a-z0-9_], as the interpreter's temporary names have.
std::string temp_random_part() {
    // 37 symbols, the underscore included; eight draws use under 42 bits of r.
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    static std::atomic<uint64_t> counter{0};
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r))
        r = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    r ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    std::string s;
    for (int i = 0; i < 8; ++i) {
        s.push_back(alphabet[r % 37]);
        r /= 37;
    }
    return s;
}

int open_new(const std::string& p) {
    return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

// The folder found anew at each call, from the environment as it is now.
static std::string find_temp_dir() {
    // Environment folders come first in TMPDIR, TEMP, TMP order, then fixed system folders, then
    // the working folder; the first where a probe file can be created wins, and the probe is
    // deleted.
    std::vector<std::string> candidates;
    for (const char* name : {"TMPDIR", "TEMP", "TMP"})
        if (const char* v = std::getenv(name); v && *v) candidates.emplace_back(v);
    for (const char* d : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(d);
    candidates.emplace_back(".");
    for (const std::string& c : candidates) {
        std::string dir = absolute_path(c);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string p = join(dir, temp_random_part());
            int fd = open_new(p);
            if (fd >= 0) {
                ::close(fd);
                ::unlink(p.c_str());
                return dir;
            }
            // Any error other than a clash moves on to the next candidate; up to 100 clashes are
            // retried in one folder.
            if (errno != EEXIST) break;
        }
    }
    throw OSError(ENOENT, "no usable temporary directory");
}

std::string absolute_path(const std::string& path) {
    std::string p = path;
    if (p.empty() || p[0] != '/') {
        std::string cwd(4096, '\0');
        // getcwd is retried with a doubled buffer while it reports ERANGE; the string is then cut
        // at its terminating NUL.
        while (!::getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) throw OSError(errno, path);
            cwd.resize(cwd.size() * 2);
        }
        cwd.resize(std::strlen(cwd.c_str()));
        p = p.empty() ? cwd : cwd + "/" + p;
    }
    // As posixpath.normpath: two leading slashes stay two, three or more are one.
    size_t lead = p.size() > 1 && p[1] == '/' && (p.size() == 2 || p[2] != '/') ? 2 : 1;
    std::vector<std::string_view> parts;
    std::string_view rest(p);
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view part = rest.substr(i, j - i);
        i = j + 1;
        // Empty and "." parts vanish and ".." at the root is dropped: "/../a" gives "/a", and
        // "a//./b/../c" under "/w" gives "/w/a/c".
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // A path that normalizes to nothing gives just the leading slashes, so "/.." gives "/".
    std::string out(lead, '/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out.append(parts[k]);
    }
    return out;
}

std::string system_temp_dir() { return find_temp_dir(); }

int make_temp_file(const std::string& dir, std::string_view prefix, std::string_view suffix, std::string& path) {
    const std::string where = absolute_path(dir.empty() ? system_temp_dir() : dir);
    for (int attempt = 0;; ++attempt) {
        std::string p = join(where, std::string(prefix) + temp_random_part() + std::string(suffix));
        int fd = open_new(p);
        if (fd >= 0) {
            path = std::move(p);
            return fd;
        }
        // Up to 10000 clashes are retried; other errors throw, naming the given folder or, when
        // none was given, the chosen one.
        if (errno == EEXIST && attempt < 10000) continue;
        throw OSError(errno, dir.empty() ? where : dir);
    }
}

std::string make_temp_folder(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    const std::string where = absolute_path(dir.empty() ? system_temp_dir() : dir);
    for (int attempt = 0;; ++attempt) {
        std::string p = join(where, std::string(prefix) + temp_random_part() + std::string(suffix));
        if (::mkdir(p.c_str(), 0700) == 0) return p;
        if (errno == EEXIST && attempt < 10000) continue;
        throw OSError(errno, dir.empty() ? where : dir);
    }
}

// The file is created and closed but left in place, so the name stays taken for the caller.
std::string make_temp_path(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    std::string path;
    ::close(make_temp_file(dir, prefix, suffix, path));
    return path;
}

}  // namespace qh7::io
