#include "qh7_live.hpp"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include "common/errors.hpp"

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

double wall_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace qh7::live
