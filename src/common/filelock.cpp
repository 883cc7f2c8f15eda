/*
 * Exclusive flock locking: try_lock_fd makes one attempt without throwing, lock_fd adds blocking
 * or stepwise waits on top of it, held_elsewhere probes for another holder, and FileLock owns a
 * locked descriptor whose close drops the lock.
 */
#include "filelock.hpp"
#include <sys/file.h>
#include <cerrno>
#include <ctime>
#include <unistd.h>
#include "errors.hpp"
#include "stop.hpp"

namespace qh7::lock {

int try_lock_fd(int fd) noexcept {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        // EAGAIN is mapped to EWOULDBLOCK so callers compare against one value.
        if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
}

bool lock_fd(int fd, Wait how, const std::string& name) {
    if (how == Wait::block) {
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) throw OSError(errno, name);
        return true;
    }
    for (;;) {
        int e = try_lock_fd(fd);
        if (e == 0) return true;
        if (e != EWOULDBLOCK) throw OSError(e, name);
        if (how == Wait::now) return false;
        // Checking both before and after each 20 ms sleep lets a stop end the wait within one
        // step.
        stop::check();
        timespec step{0, 20 * 1000 * 1000};  // well within the second a stop must take
        ::nanosleep(&step, nullptr);
        stop::check();
    }
}

bool held_elsewhere(const std::string& path) noexcept {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    // A fresh open is its own holder, so a lock this process holds through another descriptor also
    // reads as held.
    bool held = try_lock_fd(fd) == EWOULDBLOCK;
    ::close(fd);
    return held;
}

FileLock::FileLock(const std::string& path, Wait how, int flags, unsigned mode) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode_t(mode));
    if (fd < 0) throw OSError(errno, path);
    try {
        // With Wait::now the lock was held elsewhere: the descriptor is closed and fd_ stays -1.
        if (!lock_fd(fd, how, path)) {
            ::close(fd);
            return;
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    fd_ = fd;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void FileLock::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace qh7::lock
