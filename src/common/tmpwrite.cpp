#include "tmpwrite.hpp"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include "errors.hpp"
#include "workfile.hpp"

namespace qh7::io {
namespace {

// The end of a temporary's work name: "." + the target's base name (shortened to fit) + `ending`,
// so that a listing shows what it will become and a library that picks a format by the name
// finds the target's extension.
std::string temp_ending(const std::string& target, std::string_view ending) {
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const size_t room = WORK_ENDING_ROOM - 1 - ending.size();
    if (base.size() > room) base.resize(room);
    return "." + base + std::string(ending);
}

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int close_keep_errno(int fd) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
}

// A descriptor on an existing device, FIFO or socket, to write to it in place.
int open_in_place(const std::string& path, const struct stat& st) {
    if (!S_ISSOCK(st.st_mode)) return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path.copy(addr.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return close_keep_errno(fd);
    return fd;
}

void write_all(int fd, std::string_view data, const std::string& name) {
    size_t off = 0;
    while (off < data.size()) {
        size_t want = data.size() - off;
        if (want > (size_t(1) << 30)) want = size_t(1) << 30;
        ssize_t n = ::write(fd, data.data() + off, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, name);
        }
        off += size_t(n);
    }
}

// Copies `len` bytes of `from` into `to`, both from offset 0.
int copy_range(int from, int to, off_t len) {
    off_t in = 0, out = 0;
    bool plain = false;
    while (in < len) {
        size_t want = size_t(std::min<off_t>(len - in, off_t(1) << 30));
        ssize_t n;
        if (!plain) {
            n = ::copy_file_range(from, &in, to, &out, want, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                plain = true;
                continue;
            }
            if (n == 0) return EIO;  // the staged file is shorter than it was
        } else {
            char buf[1 << 16];
            ssize_t r = ::pread(from, buf, std::min(sizeof buf, want), in);
            if (r < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (r == 0) return EIO;
            size_t done = 0;
            while (done < size_t(r)) {
                ssize_t w = ::pwrite(to, buf + done, size_t(r) - done, out);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                done += size_t(w);
                out += w;
            }
            in += r;
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
    }
    return 0;
}

void note_committed(const std::string& target) {
    // a work file written through the safe writer (a decoded copy to check) is a step, not an output
    size_t slash = target.rfind('/');
    if (std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1).starts_with(".qh7work.")) return;
    CommittedLog& c = *g_committed;
    std::lock_guard<std::mutex> lk(c.mu);
    ++c.state.count;
    c.state.last = target;
    c.names.push_back(target);
    if (c.names.size() > 16) c.names.erase(c.names.begin());
}

CommittedLog own_committed;

}  // namespace

CommittedLog* g_committed = &own_committed;

Committed committed_outputs() {
    CommittedLog& c = *g_committed;
    std::lock_guard<std::mutex> lk(c.mu);
    return c.state;
}

void forget_committed(const std::string& target) noexcept {
    CommittedLog& c = *g_committed;
    std::lock_guard<std::mutex> lk(c.mu);
    for (size_t i = c.names.size(); i-- > 0;)
        if (c.names[i] == target) {
            c.names.erase(c.names.begin() + long(i));
            if (c.state.count) --c.state.count;
            c.state.last = c.names.empty() ? std::string() : c.names.back();
            return;
        }
}

std::string resolve_output(const std::string& target) {
    std::string p = target;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::string link(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n;
        while ((n = ::readlink(p.c_str(), link.data(), link.size())) >= ssize_t(link.size())) link.resize(link.size() * 2);
        if (n < 0) throw OSError(errno, target);
        link.resize(size_t(n));
        p = link.empty() || link[0] == '/' ? link : dir_of(p) + link;
    }
    throw OSError(ELOOP, target);
}

void remove_output(const std::string& target) noexcept {
    try {
        std::string p = resolve_output(target);
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p.c_str());
    } catch (...) {
    }
}

TempFile::TempFile(std::string target, std::string_view ending) : target_(std::move(target)) {
    if (ending.size() > 64) ending = ending.substr(ending.size() - 64);
    struct stat st{};
    // What the kernel finds at the path (links followed, /dev/stdout's too) decides first: a
    // device, FIFO or socket is written in place through the path itself.
    if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, target_);
        int fd = open_in_place(target_, st);
        if (fd < 0) throw OSError(errno, target_);
        resolved_ = target_;
        fd_ = fd;
        mode_ = Mode::InPlace;
        return;
    }
    resolved_ = resolve_output(target_);
    bool exists = ::stat(resolved_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) throw OSError(S_ISDIR(st.st_mode) ? EISDIR : EEXIST, target_);
    if (exists && st.st_nlink > 1) mode_ = Mode::Linked;
    int fd;
    try {
        fd = create_work_file(folder_of(resolved_), temp_ending(resolved_, ending), exists ? 0600 : 0666, temp_);
    } catch (const OSError& e) {
        throw OSError(e.err, target_);
    }
    fd_ = fd;
    if (exists && mode_ == Mode::Replace) {
        // The file that replaces it keeps its owner where allowed (root, or a group of the
        // caller), then its permission bits (a change of owner may clear set-id bits).
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, uid_t(-1), st.st_gid);
        if (::fchmod(fd, st.st_mode & 07777) != 0) {
            int e = errno;
            discard();
            throw OSError(e, target_);
        }
    }
}

TempFile::TempFile(TempFile&& o) noexcept
    : target_(std::move(o.target_)), resolved_(std::move(o.resolved_)), temp_(std::move(o.temp_)), fd_(o.fd_),
      committed_(o.committed_), mode_(o.mode_), written_(o.written_), handed_(o.handed_) {
    o.fd_ = -1;
    o.temp_.clear();
    o.committed_ = true;
}

TempFile::~TempFile() {
    if (!committed_) discard();
}

void TempFile::write(std::string_view data) {
    if (fd_ < 0) throw OSError(EBADF, target_);
    write_all(fd_, data, target_);
    written_ += data.size();
    // A large file's pages are handed to writeback as they come (without waiting for them), so
    // that a durable commit is left only the last stretch to wait for.
    constexpr uint64_t kStretch = uint64_t(8) << 20;
    if (mode_ != Mode::InPlace && written_ - handed_ >= kStretch) {
        ::sync_file_range(fd_, off64_t(handed_), off64_t(written_ - handed_), SYNC_FILE_RANGE_WRITE);
        handed_ = written_;
    }
}

void TempFile::commit(bool durable) {
    if (committed_ || fd_ < 0) throw OSError(EBADF, target_);
    if (mode_ == Mode::Linked) return commit_linked(durable);
    int e = 0;
    if (durable && mode_ == Mode::Replace && ::fsync(fd_) != 0) e = errno;
    if (::close(fd_) != 0 && e == 0) e = errno;
    fd_ = -1;
    if (mode_ == Mode::InPlace) {
        committed_ = true;
        if (e != 0) throw OSError(e, target_);
        return;
    }
    if (e == 0 && ::rename(temp_.c_str(), resolved_.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(temp_.c_str());
        temp_.clear();
        committed_ = true;  // nothing left to clean up
        throw OSError(e, target_);
    }
    temp_.clear();
    committed_ = true;
    note_committed(target_);
}

// The staged bytes go into the existing file itself, so that all of its names see them. The
// space they need is reserved on the file first: once the copy starts only an I/O error can
// stop it.
void TempFile::commit_linked(bool durable) {
    int e = 0;
    int to = -1;
    off_t len = ::lseek(fd_, 0, SEEK_END);
    if (len < 0) e = errno;
    if (e == 0) {
        to = ::open(resolved_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (to < 0) e = errno;
    }
    struct stat st{};
    if (e == 0 && ::fstat(to, &st) != 0) e = errno;
    if (e == 0 && !S_ISREG(st.st_mode)) e = EINVAL;
    if (e == 0 && len > 0 && ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, len) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        e = errno;
    if (e == 0) e = copy_range(fd_, to, len);
    if (e == 0 && ::ftruncate(to, len) != 0) e = errno;
    if (e == 0 && durable && ::fsync(to) != 0) e = errno;
    if (to >= 0 && ::close(to) != 0 && e == 0) e = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    temp_.clear();
    committed_ = true;
    if (e != 0) throw OSError(e, target_);
    note_committed(target_);
}

void TempFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    committed_ = true;
}

void write_atomic(const std::string& target, std::string_view data, bool durable) {
    TempFile f(target);
    f.write(data);
    f.commit(durable);
}

}  // namespace qh7::io
