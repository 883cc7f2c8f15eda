#include "qh7_live.hpp"
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include "common/errors.hpp"
#include "common/filelock.hpp"
#include "common/stop.hpp"

namespace qh7::live {

bool LineSplitter::next(std::string& line) {
    const char* base = pending_.data();
    const void* nl = std::memchr(base + pos_, '\n', pending_.size() - pos_);
    if (!nl) {
        pending_.erase(0, pos_);
        pos_ = 0;
        return false;
    }
    size_t end = size_t(static_cast<const char*>(nl) - base) + 1;
    line.assign(pending_, pos_, end - pos_);
    pos_ = end;
    return true;
}

bool LineSplitter::tail(std::string& line) {
    if (pos_ >= pending_.size()) {
        pending_.clear();
        pos_ = 0;
        return false;
    }
    line.assign(pending_, pos_, std::string::npos);
    pending_.clear();
    pos_ = 0;
    return true;
}

long read_once(int fd, char* buf, size_t n) { return long(::read(fd, buf, n)); }

long read_unless_stopped(int fd, char* buf, size_t n) {
    for (;;) {
        if (stop::requested()) {
            errno = EINTR;
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0) return -1;  // EINTR among them: the caller looks at what interrupted it
        if (r > 0) return read_once(fd, buf, n);
    }
}

bool is_batch_name(std::string_view n) {
    constexpr std::string_view HEAD = ".live-", TAIL = ".batch";
    return n.size() > HEAD.size() + TAIL.size() && n.substr(0, HEAD.size()) == HEAD &&
           n.substr(n.size() - TAIL.size()) == TAIL;
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        data.remove_prefix(size_t(n));
    }
}

bool lock_batch(int fd) { return lock::try_lock_fd(fd) == 0; }

long long unheld_batch_lines(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    long long lines = -1;
    if (lock_batch(fd)) {
        lines = 0;
        char buf[1 << 16];
        char last = '\n';
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                lines = -1;
                break;
            }
            if (n == 0) break;
            for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
            last = buf[n - 1];
        }
        if (lines >= 0 && last != '\n') ++lines;
    }
    ::close(fd);
    return lines;
}

double wall_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace qh7::live
