// The one home of file locks: an exclusive flock on an open file or folder, taken at once,
// waited for, or waited for until a stop is asked for (common/stop.hpp). The lock lasts while
// the descriptor is open; closing it (FileLock's destructor) drops it, and so does the end of
// the process, however it ends, which is what tells a live holder from one that is gone.
#pragma once
#include <fcntl.h>
#include <string>

namespace qh7::lock {

enum class Wait {
    now,         // taken at once or not at all
    block,       // waits for as long as another holder keeps it
    until_stop,  // waits, in short steps, until it is free or a stop is asked for
};

// Takes the exclusive lock on `fd`. True once it is held; false with Wait::now when another
// holder has it. Wait::until_stop throws qh7::Interrupted when a stop is asked for first. Any
// other failure is an OSError(errno, name). An interrupted wait (EINTR) is retried.
bool lock_fd(int fd, Wait how, const std::string& name);
// The same taken at once without throwing: 0 when held, EWOULDBLOCK when another holder has
// it, the errno otherwise.
int try_lock_fd(int fd) noexcept;
// Whether a live process holds the lock of the file or folder at `path`: false when it is free
// or cannot be opened (symbolic links are not followed).
bool held_elsewhere(const std::string& path) noexcept;

// An exclusive lock on a file (or folder), held until the object goes.
class FileLock {
public:
    FileLock() = default;
    // Opens `path` with `flags` (O_CLOEXEC added; `mode` for a file that O_CREAT makes) and
    // locks it as `how` says. OSError(errno, path) when it cannot be opened or locked; with
    // Wait::now a lock held elsewhere leaves the object without one (held() false).
    explicit FileLock(const std::string& path, Wait how = Wait::block, int flags = O_RDWR | O_CREAT,
                      unsigned mode = 0666);
    ~FileLock() { release(); }
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd_ >= 0; }
    explicit operator bool() const { return held(); }
    // The locked descriptor (-1 when none is held).
    int fd() const { return fd_; }
    // Closes the descriptor, which drops the lock.
    void release() noexcept;

private:
    int fd_ = -1;
};

}  // namespace qh7::lock
