#include "qh7_table.hpp"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include "common/errors.hpp"
#include "common/sha256.hpp"

namespace qh7::table {

namespace {

constexpr size_t CHUNK = size_t(1) << 20;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw OSError(EISDIR, path);
    }
    return fd;
}

// read() retried on EINTR; returns 0 at the end.
size_t read_some(int fd, char* buf, size_t n, const std::string& path) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return size_t(r);
        if (errno != EINTR) throw OSError(errno, path);
    }
}

size_t read_full(int fd, char* buf, size_t n, const std::string& path) {
    size_t got = 0;
    while (got < n) {
        size_t r = read_some(fd, buf + got, n - got, path);
        if (r == 0) break;
        got += r;
    }
    return got;
}

void write_all(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, "");
        }
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

std::string seg_name(uint64_t id) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "seg_%06llu.qh7", static_cast<unsigned long long>(id));
    return buf;
}

bool safe_segment_name(std::string_view n) {
    if (n.size() < 4 + 6 + 4 || n.substr(0, 4) != "seg_" || n.substr(n.size() - 4) != ".qh7") return false;
    for (char c : n.substr(4, n.size() - 8))
        if (c < '0' || c > '9') return false;
    return true;
}

std::string file_sha256(const std::string& path) {
    Fd f{open_read(path)};
    Sha256 h;
    std::vector<char> buf(CHUNK);
    for (;;) {
        size_t r = read_some(f.fd, buf.data(), buf.size(), path);
        if (r == 0) break;
        h.update(std::string_view(buf.data(), r));
    }
    return h.hexdigest();
}

uint64_t count_rows(const std::string& path) {
    Fd f{open_read(path)};
    std::vector<char> buf(CHUNK);
    uint64_t n = 0;
    bool any = false;
    char last = '\n';
    for (;;) {
        size_t r = read_some(f.fd, buf.data(), buf.size(), path);
        if (r == 0) break;
        any = true;
        const char* p = buf.data();
        const char* end = p + r;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p))))) {
            ++n;
            ++p;
        }
        last = buf[r - 1];
    }
    if (any && last != '\n') ++n;
    return n;
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    return uint64_t(st.st_size);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void fsync_path(const std::string& path, bool directory) {
    int fd = ::open(directory ? (path.empty() ? "." : path.c_str()) : path.c_str(),
                    (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a directory; that is no failure of the data itself.
    if (rc != 0 && !(directory && (err == EINVAL || err == ENOTSUP))) throw OSError(err, path);
}

std::string parent_dir(const std::string& path) {
    size_t s = path.rfind('/');
    if (s == std::string::npos) return "";
    if (s == 0) return "/";
    return path.substr(0, s);
}

FileLock::FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw OSError(errno, path);
    for (;;) {
        if (::flock(fd_, LOCK_EX) == 0) return;
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw OSError(err, path);
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

bool append_batch(int out_fd, const std::string& src, bool prev_end_nl) {
    Fd f{open_read(src)};
    std::vector<char> buf(CHUNK);
    bool first = true;
    bool state = prev_end_nl;
    for (;;) {
        size_t r = read_some(f.fd, buf.data(), buf.size(), src);
        if (r == 0) break;
        if (first && !prev_end_nl) write_all(out_fd, "\n", 1);
        first = false;
        write_all(out_fd, buf.data(), r);
        state = buf[r - 1] == '\n';
    }
    return state;
}

bool files_equal(const std::string& a, const std::string& b) {
    Fd fa{open_read(a)}, fb{open_read(b)};
    std::vector<char> ba(CHUNK), bb(CHUNK);
    for (;;) {
        size_t ra = read_full(fa.fd, ba.data(), ba.size(), a);
        size_t rb = read_full(fb.fd, bb.data(), bb.size(), b);
        if (ra != rb || std::memcmp(ba.data(), bb.data(), ra) != 0) return false;
        if (ra == 0) return true;
    }
}

}  // namespace qh7::table
