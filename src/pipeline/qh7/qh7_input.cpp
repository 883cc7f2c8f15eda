// The pipeline's input and its bounded-memory policy: see qh7_input.hpp.
#include "qh7_input.hpp"
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "common/errors.hpp"
#include "common/pool.hpp"
#include "common/xz.hpp"
#include "common/varint.hpp"

namespace qh7::pl {

LineChunker::LineChunker(std::shared_ptr<qh7spool::InputSpool> spool, uint64_t chunk_lines, size_t max_bytes)
    : path_(spool->label()), chunk_lines_(chunk_lines), spool_(std::move(spool)), max_bytes_(max_bytes) {}

void LineChunker::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool LineChunker::next(std::string& chunk) {
    if (!opened_ && spool_) opened_ = true;
    if (!opened_) {
        opened_ = true;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw qh7::OSError(errno, path_);
        struct stat st{};
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            close();
            throw qh7::OSError(EISDIR, path_);
        }
    }
    uint64_t want = chunk_lines_ ? chunk_lines_ : 1;
    uint64_t lines = 0;
    size_t scan = 0;
    while (true) {
        while (lines < want) {
            const void* hit = scan < buf_.size() ? std::memchr(buf_.data() + scan, '\n', buf_.size() - scan) : nullptr;
            if (!hit) break;
            scan = size_t(static_cast<const char*>(hit) - buf_.data()) + 1;
            ++lines;
        }
        if (lines >= want) break;
        if (max_bytes_ && buf_.size() >= max_bytes_) {
            size_t k = std::string_view(buf_.data(), max_bytes_).rfind('\n');
            scan = k == std::string_view::npos ? max_bytes_ : k + 1;
            break;
        }
        if (eof_) {
            scan = buf_.size();
            break;
        }
        scan = buf_.size();
        size_t old = buf_.size();
        buf_.resize(old + (1 << 20));
        ssize_t n;
        if (spool_) {
            try {
                n = ssize_t(spool_->read(buf_.data() + old, 1 << 20));
            } catch (...) {
                buf_.resize(old);
                throw;
            }
        } else {
            do {
                n = ::read(fd_, buf_.data() + old, 1 << 20);
            } while (n < 0 && errno == EINTR);
        }
        if (n < 0) {
            int e = errno;
            buf_.resize(old);
            throw qh7::OSError(e, path_);
        }
        buf_.resize(old + size_t(n));
        if (n == 0) eof_ = true;
        scan = old;
    }
    if (scan == 0) {
        close();
        return false;
    }
    chunk.assign(buf_, 0, scan);
    buf_.erase(0, scan);
    return true;
}

InputCheck::InputCheck(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw qh7::OSError(errno, path_);
}

InputCheck::~InputCheck() {
    if (fd_ >= 0) ::close(fd_);
}

size_t InputCheck::read_exact(size_t want) {
    buf_.resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t k = ::read(fd_, buf_.data() + got, want - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) throw qh7::OSError(errno, path_);
        if (k == 0) break;
        got += size_t(k);
    }
    return got;
}

void InputCheck::feed(std::string_view piece) {
    if (!same_) return;
    size_t got = read_exact(piece.size());
    if (got != piece.size() || std::memcmp(buf_.data(), piece.data(), got) != 0) {
        same_ = false;
        return;
    }
    sha_.update(piece);
}

bool InputCheck::finish() {
    if (same_ && read_exact(1) != 0) same_ = false;  // the file holds more than was decoded
    return same_;
}

bool file_holds(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string buf(size_t(1) << 20, '\0');
    size_t at = 0;
    bool same = true;
    while (same) {
        ssize_t k = ::read(fd, buf.data(), buf.size());
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) same = false;
        if (k <= 0) break;
        same = at + size_t(k) <= data.size() && std::memcmp(buf.data(), data.data() + at, size_t(k)) == 0;
        at += size_t(k);
    }
    ::close(fd);
    return same && at == data.size();
}

long long regular_size(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return (long long)st.st_size;
}

namespace {
FileId id_of(const struct stat& st) { return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}; }
}  // namespace

std::optional<FileId> file_id(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return id_of(st);
}

std::optional<FileId> file_id(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return id_of(st);
}

bool fits_one_chunk(const std::string& path, uint64_t chunk_lines) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const qh7::u128 limit = chunk_lines ? chunk_lines : 1;
    qh7::u128 lines = 0;
    bool open_line = false;
    std::string buf(1 << 20, '\0');
    while (lines <= limit) {
        ssize_t k = ::read(fd, buf.data(), buf.size());
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        const char* p = buf.data();
        const char* e = p + k;
        for (const void* q; (q = std::memchr(p, '\n', size_t(e - p))); p = static_cast<const char*>(q) + 1) ++lines;
        open_line = p < e;
    }
    ::close(fd);
    if (open_line) ++lines;
    return lines <= limit;
}

uint64_t available_memory() {
    uint64_t kb = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %" SCNu64 " kB", &kb) == 1) break;
        std::fclose(f);
    }
    if (kb) return kb * 1024;
    long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

Sizing sizing_for(uint64_t n, bool streamed, uint64_t raw_wait_from, bool workers_given, unsigned hardware) {
    Sizing s;
    const uint64_t MB = 1000000;
    // A large input's encoders and streams are freed before its RAW candidate starts: blocks of a
    // MiB or more are mapped on their own then, so that what is freed goes back at once instead
    // of staying in the allocator's heaps beside the RAW encoder.
    s.map_large_blocks = !streamed && n >= raw_wait_from;
    // What the encoders may hold together: the in-memory road holds the input a few times over
    // besides them (within 35 times it and 150 MB in all); the streaming road, on an input of
    // one chunk at most (64 MiB), holds that chunk, and one xz -9 encoder over it takes about
    // nine times it. (A longer input streams its chunks' encoders side by side, unbounded.)
    const uint64_t CHUNK = uint64_t(64) << 20;
    if (streamed && n > CHUNK) return s;
    s.encoder_budget = streamed ? 9 * n + 96 * MB : 28 * n + 80 * MB;
    // The block encoders of the codecs (other extensions, with encoders of their own) follow the
    // worker count. Each holds tables that follow the block it encodes (an xz one of about ten
    // times it, a zstd -19 one of about eighteen), so the blocks of an input the trials see whole
    // (at most 4 MiB) hold about thirty times what they are however many workers share them: such
    // an input keeps the workers it has. A larger one is also encoded whole beside the trials of
    // its slice, every candidate at once, so there the workers are as many as the budget holds at
    // 160 MiB each (unless the user set them).
    const uint64_t WHOLE_TRIAL = uint64_t(4) << 20;
    if (streamed || n <= WHOLE_TRIAL || workers_given) return s;
    const uint64_t per_worker = uint64_t(160) << 20;
    const uint64_t w = std::max<uint64_t>(1, s.encoder_budget / per_worker);
    if (w < hardware) s.workers = w;
    return s;
}

bool too_large_to_hold(const std::string& path, qh7::u128 factor) {
    const long long size = regular_size(path);
    if (size < 0) return false;
    const uint64_t avail = available_memory();
    if (avail == 0) return false;
    return qh7::u128(uint64_t(size)) * factor > qh7::u128(avail);
}

bool apply_sizing(uint64_t size, bool streamed, uint64_t raw_wait_from) {
    const Sizing z = sizing_for(size, streamed, raw_wait_from, std::getenv("QH7_ENCODE_WORKERS") != nullptr,
                                qh7::hardware_workers());
    if (z.map_large_blocks) mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (z.encoder_budget) qh7::xz::set_encoder_budget(z.encoder_budget);
    if (!z.workers) return false;
    ::setenv("QH7_ENCODE_WORKERS", std::to_string(z.workers).c_str(), 1);
    return true;
}

void unsize(bool workers_set) {
    qh7::xz::set_encoder_budget(0);
    if (workers_set) ::unsetenv("QH7_ENCODE_WORKERS");
}

}  // namespace qh7::pl
