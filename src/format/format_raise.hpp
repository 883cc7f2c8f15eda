// The container format for the doors that throw: a head fault as the door's error (its sentence
// from qh7_format.hpp), and the pread source over an open file.
#pragma once
#include <unistd.h>
#include <cerrno>
#include <string>
#include <string_view>
#include "common/errors.hpp"
#include "format/qh7_format.hpp"

namespace qh7::format {

// The file ends inside a varint of the directory, as the range reader says it (the
// interpreter's EOFError).
struct EofError : Error {
    using Error::Error;
};

[[noreturn]] inline void raise(Fault f, Door d) {
    Sentence s = sentence(f, d);
    switch (s.kind) {
        case Kind::VALUE: throw ValueError(s.text);
        case Kind::EOF_ERROR: throw EofError(s.text);
        case Kind::INDEX: throw IndexError(s.text);
        case Kind::QH7: break;
    }
    throw QH7Error(s.text);
}

// Raises the fault unless it is NONE.
inline void check(Fault f, Door d) {
    if (f != Fault::NONE) raise(f, d);
}

// Bytes [off, off + n) of the open file, fewer when the file ends first (never more allocated
// than the file holds from `off`). A read that fails throws OSError with `path`.
inline std::string pread_range(int fd, u128 off, u128 n, const std::string& path = {}) {
    std::string out;
    if (n == 0 || off >= u128(INT64_MAX)) return out;
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw OSError(errno, path);
    if (off >= u128(end)) return out;
    u128 avail = u128(end) - off;
    size_t want = size_t(n < avail ? n : avail);
    out.resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t r = ::pread(fd, out.data() + got, want - got, off_t(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        if (r == 0) break;
        got += size_t(r);
    }
    out.resize(got);
    return out;
}

// A file read with pread, forward from the start: exactly the bytes parsed are read (a byte at a
// time for the directory's record headers, whole for the bodies taken), so nothing of a body the
// door skips is read. A read that fails throws OSError with `path`.
class PreadSource {
public:
    PreadSource(int fd, uint64_t size, std::string path = {}) : fd_(fd), size_(size), path_(std::move(path)) {}
    bool byte(uint8_t& b) {
        if (pos_ >= u128(size_)) return false;
        char c;
        if (read_at(uint64_t(pos_), 1, &c) != 1) return false;
        b = uint8_t(c);
        ++pos_;
        ++read_;
        return true;
    }
    bool take(u128 n, std::string& out) {
        out.clear();
        if (pos_ >= u128(size_)) return n == 0;
        u128 left = u128(size_) - pos_;
        size_t k = size_t(n < left ? n : left);
        out.resize(k);
        size_t got = read_at(uint64_t(pos_), k, out.data());
        out.resize(got);
        pos_ += k;
        read_ += got;
        return u128(got) == n;
    }
    void skip(u128 n) {
        u128 left = pos_ < u128(size_) ? u128(size_) - pos_ : 0;
        pos_ += n < left ? n : left;
    }
    void want(u128) {}
    u128 position() const { return pos_; }
    uint64_t size() const { return size_; }
    // Bytes of the file read so far.
    u128 bytes_read() const { return read_; }

private:
    size_t read_at(uint64_t off, size_t n, char* out) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd_, out + got, n - got, off_t(off + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw OSError(errno, path_);
            }
            if (r == 0) break;
            got += size_t(r);
        }
        return got;
    }
    int fd_;
    uint64_t size_;
    std::string path_;
    u128 pos_ = 0, read_ = 0;
};

}  // namespace qh7::format
