// A temporary output beside its target, renamed over it only on commit.
//
// Module-private beside common/tmpwrite.hpp, for the two writers that need more of it: the
// container writer reads the temporary back through the container reader before it is renamed
// (so the descriptor is opened for reading as well), and the GIF writer hands the temporary's name
// to the image library, which picks the format by the name's extension.
// Not committed, the temporary is removed when the object goes out of scope. Errors are OSErrors
// naming the target.
#pragma once
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include "common/errors.hpp"

namespace qh7::media {

class TempOut {
public:
    // `suffix` ends the temporary's name (the target's extension where a library picks the
    // format by it).
    explicit TempOut(std::string target, std::string_view suffix = ".tmp") : target_(std::move(target)) {
        size_t slash = target_.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        const size_t room = 255 - (1 + 1 + 12 + std::min<size_t>(suffix.size(), 64));  // within NAME_MAX
        if (base.size() > room) base.resize(room);
        if (suffix.size() > 64) suffix = suffix.substr(suffix.size() - 64);
        std::random_device rd;
        static const char digits[] = "0123456789abcdef";
        for (int attempt = 0; attempt < 64; ++attempt) {
            std::string tag;
            for (int i = 0; i < 12; ++i) tag.push_back(digits[rd() & 15]);
            std::string name = dir + "." + base + "." + tag + std::string(suffix);
            int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                temp_ = std::move(name);
                return;
            }
            if (errno != EEXIST) throw OSError(errno, target_);
        }
        throw OSError(EEXIST, target_);
    }
    ~TempOut() { discard(); }
    TempOut(const TempOut&) = delete;
    TempOut& operator=(const TempOut&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return temp_; }

    void write(std::string_view data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw OSError(errno, target_);
            }
            off += size_t(n);
        }
    }

    // Flushes, closes and renames over the target.
    void commit() {
        if (fd_ >= 0) {
            if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) throw OSError(errno, target_);
            int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0) throw OSError(errno, target_);
        }
        if (::rename(temp_.c_str(), target_.c_str()) != 0) throw OSError(errno, target_);
        committed_ = true;
    }

    void discard() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!committed_ && !temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }

private:
    std::string target_, temp_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace qh7::media
