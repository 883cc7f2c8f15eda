/*
 * Wraps POSIX file calls for whole and ranged reads, fsync of files and folders, folder chains,
 * renames and file identity, turning each failure into an OSError that carries errno and a path.
 * read_pieces in the header runs open_for_pieces, then read_piece until it returns 0, then
 * close_pieces, and read_file is built on it.
 */
#include "fileio.hpp"
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include "errors.hpp"

namespace qh7::io {

int open_for_pieces(const std::string& path, long long* size_hint) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first, because close may overwrite it before the throw.
        int e = errno;
        ::close(fd);
        throw OSError(e, path);
    }
    // A read-only open succeeds on a folder, so the folder is refused here with EISDIR instead of
    // failing later at read.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw OSError(EISDIR, path);
    }
    if (size_hint) *size_hint = st.st_size;
    return fd;
}

long read_piece(int fd, const std::string& path, char* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, buf, n);
        // 0 is end of file; a short count is simply a smaller piece.
        if (got >= 0) return long(got);
        // A read cut short by a signal is retried; any other error becomes an OSError.
        if (errno != EINTR) throw OSError(errno, path);
    }
}

void close_pieces(int fd) { ::close(fd); }

std::string read_file(const std::string& path) {
    std::string out;
    long long size = 0;
    read_pieces(path, [&](const char* p, size_t n) {
        // size is filled by open_for_pieces before the first piece, so one reserve happens up
        // front; it is only a hint, and a file that grows still reads fully.
        if (out.empty() && size > 0) out.reserve(size_t(size));
        out.append(p, n);
    }, &size);
    return out;
}

long long file_size(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    return (long long)st.st_size;
}

std::string read_range(const std::string& path, unsigned long long offset, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        // pread at offset+got resumes after a short read without moving the descriptor's own
        // offset.
        ssize_t k = ::pread(fd, out.data() + got, n - got, off_t(offset + got));
        if (k < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw OSError(e, path);
        }
        // End of file before n bytes: the string is cut to what was actually read.
        if (k == 0) break;
        got += size_t(k);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

void fsync_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
    int rc = ::fsync(fd);
    // errno is read before close so that close cannot change the error reported.
    int e = errno;
    ::close(fd);
    if (rc != 0) throw OSError(e, path);
}

void fsync_fd(int fd, const std::string& name) {
    if (::fsync(fd) != 0) throw OSError(errno, name);
}

namespace {
// What a folder's fsync answers when its file system cannot sync folders at all (some network
// and FUSE file systems, a read-only mount): the names are as durable as that file system makes
// them, which is no failure of the work.
bool cannot_sync_folders(int e) { return e == EINVAL || e == ENOTSUP || e == EROFS; }
}  // namespace

void fsync_dir(const std::string& dir) {
    // An empty name means the working directory, but errors still name dir as given.
    const std::string& d = dir.empty() ? std::string(".") : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, dir);
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0 && !cannot_sync_folders(e)) throw OSError(e, dir);
}

void fsync_dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    // Example: "a/b/c" syncs "a/b", "/x" syncs "/", and "c" syncs ".".
    fsync_dir(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash));
}

void make_dirs(const std::string& dir) {
    if (dir.empty()) return;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw OSError(EEXIST, dir);
    }
    size_t slash = dir.rfind('/');
    // Parents are made first, recursively from the last slash: "a/b/c" makes "a", then "a/b", then
    // "a/b/c".
    if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash));
    // EEXIST is tolerated because the folder may appear between the stat and this mkdir; the stat
    // after it confirms a folder now stands there.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, dir);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw OSError(ENOTDIR, dir);
}

void rename_into(const std::string& src, const std::string& target) {
    if (::rename(src.c_str(), target.c_str()) != 0) throw OSError(errno, target);
}

namespace {
bool identity(const std::string& p, struct stat& st) {
    // "-" is checked through standard input's descriptor, so input redirected from the output file
    // is still caught.
    if (p == "-") return ::fstat(STDIN_FILENO, &st) == 0;
    return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    if (!identity(a, sa) || !identity(b, sb)) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int kind_mismatch(const std::string& path, bool want_dir) {
    struct stat st {};
    // A failed stat returns its own errno, for example ENOENT when nothing is there.
    if (::stat(path.c_str(), &st) != 0) return errno;
    const bool dir = S_ISDIR(st.st_mode);
    if (want_dir) return dir ? 0 : ENOTDIR;
    return dir ? EISDIR : 0;
}

void stdout_to_null() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

std::string same_file_refusal(const std::string& input, const std::string& output) {
    if (!same_file(input, output)) return {};
    return "input and output are the same file: " + output;
}

}  // namespace qh7::io
