#include "tmpwrite.hpp"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include "errors.hpp"

namespace qh7::io {
namespace {

// Twelve characters from [A-Za-z0-9]: the kernel's random source, mixed with a process-wide
// counter so that even a failing random source never repeats a name within the process.
std::string random_suffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t r[2] = {0, 0};
    ssize_t got = ::getrandom(r, sizeof r, GRND_NONBLOCK);
    if (got != ssize_t(sizeof r)) {
        r[0] ^= uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        r[1] ^= uint64_t(::getpid()) << 32;
    }
    r[1] ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 12; ++i) {
        uint64_t& w = r[i & 1];
        s.push_back(alphabet[w % 62]);
        w = w / 62 ^ (w << 29 | w >> 35);
    }
    return s;
}

// "<dir>/.<base>.<suffix>.tmp", the base shortened so the name stays within NAME_MAX.
std::string temp_name_for(const std::string& target, const std::string& suffix) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const size_t room = 255 - (1 + 1 + suffix.size() + 4);
    if (base.size() > room) base.resize(room);
    return dir + "." + base + "." + suffix + ".tmp";
}

}  // namespace

TempFile::TempFile(std::string target) : target_(std::move(target)) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temp_name_for(target_, random_suffix());
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = std::move(name);
            return;
        }
        if (errno != EEXIST) throw OSError(errno, target_);
    }
    throw OSError(EEXIST, target_);
}

TempFile::TempFile(TempFile&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(o.fd_), committed_(o.committed_) {
    o.fd_ = -1;
    o.temp_.clear();
    o.committed_ = true;
}

TempFile::~TempFile() {
    if (!committed_) discard();
}

void TempFile::write(std::string_view data) {
    if (fd_ < 0) throw OSError(EBADF, target_);
    size_t off = 0;
    while (off < data.size()) {
        size_t want = data.size() - off;
        if (want > (size_t(1) << 30)) want = size_t(1) << 30;
        ssize_t n = ::write(fd_, data.data() + off, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, target_);
        }
        off += size_t(n);
    }
}

void TempFile::commit(bool durable) {
    if (committed_ || fd_ < 0) throw OSError(EBADF, target_);
    int e = 0;
    if (durable && ::fsync(fd_) != 0) e = errno;
    if (::close(fd_) != 0 && e == 0) e = errno;
    fd_ = -1;
    if (e == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(temp_.c_str());
        temp_.clear();
        committed_ = true;  // nothing left to clean up
        throw OSError(e, target_);
    }
    committed_ = true;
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
