#include "common/spool.hpp"
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/errors.hpp"

namespace qh7spool {

bool needs_spool(const std::string& path) {
    if (path == "-") return true;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;  // the road reports it as it always did
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

namespace {

std::string base_name(const std::string& p) {
    size_t slash = p.rfind('/');
    std::string b = slash == std::string::npos ? p : p.substr(slash + 1);
    return b.empty() || b == "." || b == ".." ? std::string("input") : b;
}

void write_all(int fd, const char* p, size_t n, const std::string& name) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw qh7::OSError(errno, name);
        }
        p += w;
        n -= size_t(w);
    }
}

// One read of up to `n` bytes; 0 at the end of the input. An interruption is read again, or
// with `interruptible` thrown as OSError(EINTR), so that a caller waiting on a quiet pipe can
// see a Ctrl-C (the spool's state lets the same fill go on afterwards).
size_t read_some(int fd, char* p, size_t n, const std::string& name, bool interruptible = false) {
    while (true) {
        ssize_t got = ::read(fd, p, n);
        if (got >= 0) return size_t(got);
        if (errno != EINTR || interruptible) throw qh7::OSError(errno, name);
    }
}

}  // namespace

InputSpool::InputSpool(const std::string& input, const std::string& output) : input_(input) {
    if (input == "-") {
        in_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        label_ = "stdin";
    } else {
        in_ = ::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        label_ = base_name(input);
    }
    if (in_ < 0) throw qh7::OSError(errno, input);
    try {
        folder_ = qh7::io::WorkPath::create(qh7::io::folder_of(output), "", true);
        spill_ = folder_.path() + "/" + label_;
        spill_fd_ = ::open(spill_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (spill_fd_ < 0) throw qh7::OSError(errno, spill_);
    } catch (...) {
        ::close(in_);
        throw;
    }
}

InputSpool::~InputSpool() {
    if (in_ >= 0) ::close(in_);
    if (spill_fd_ >= 0) ::close(spill_fd_);
    folder_.remove();
}

bool InputSpool::fill(uint64_t limit) {
    std::string buf(size_t(1) << 20, '\0');
    while (!ended_ && (limit == 0 || spilled_ < limit)) {
        size_t want = buf.size();
        if (limit) want = size_t(std::min<uint64_t>(want, limit - spilled_));
        size_t n = read_some(in_, buf.data(), want, input_, true);
        if (n == 0) {
            ended_ = true;
            break;
        }
        write_all(spill_fd_, buf.data(), n, spill_);
        spilled_ += n;
    }
    return ended_;
}

bool InputSpool::fill_lines(uint64_t lines) {
    // The work file ends just after the last line the limit takes: the bytes after it are never
    // needed, and the file is then exactly what the limit keeps.
    std::string buf(size_t(1) << 20, '\0');
    while (!ended_ && line_ends_ < lines) {
        size_t n = read_some(in_, buf.data(), buf.size(), input_, true);
        if (n == 0) {
            ended_ = true;
            break;
        }
        size_t keep = n;
        for (size_t i = 0; i < n; ++i)
            if (buf[i] == '\n' && ++line_ends_ == lines) {
                keep = i + 1;
                break;
            }
        write_all(spill_fd_, buf.data(), keep, spill_);
        spilled_ += keep;
    }
    return true;
}

size_t InputSpool::read(char* buf, size_t n) {
    while (replayed_ < spilled_) {
        ssize_t k = ::pread(spill_fd_, buf, size_t(std::min<uint64_t>(n, spilled_ - replayed_)), off_t(replayed_));
        if (k < 0) {
            if (errno == EINTR) continue;
            throw qh7::OSError(errno, spill_);
        }
        if (k == 0) throw qh7::OSError(EIO, spill_);  // the work file lost bytes
        replayed_ += uint64_t(k);
        return size_t(k);
    }
    if (ended_) return 0;
    size_t k = read_some(in_, buf, n, input_);
    if (k == 0) ended_ = true;
    return k;
}

}  // namespace qh7spool
