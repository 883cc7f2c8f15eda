/*
 * Wraps an OpenSSL EVP digest context in Sha256 and builds one-shot helpers on it. digest
 * finalises and at once reinitialises the context, so one Sha256 can hash several messages in
 * turn. sha256_bytes and sha256_file_hex feed their input in pieces and look for a stop between
 * them. hex turns raw bytes into lowercase hexadecimal.
 */
#include "sha256.hpp"
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <cerrno>
#include <new>
#include "errors.hpp"
#include "stop.hpp"

namespace qh7 {

static EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    // The constructor frees the context itself before throwing, because the destructor does not
    // run for an object whose construction failed.
    if (EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_of(ctx_));
        throw RuntimeError("SHA-256 unavailable");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(std::string_view data) {
    // Empty input is skipped without calling OpenSSL.
    if (!data.empty() && EVP_DigestUpdate(ctx_of(ctx_), data.data(), data.size()) != 1)
        throw RuntimeError("SHA-256 update failed");
}

std::array<uint8_t, 32> Sha256::digest() {
    std::array<uint8_t, 32> out{};
    unsigned n = 0;
    // The context is reinitialised right after finalising, so the next update starts a fresh hash.
    if (EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &n) != 1 || n != 32 ||
        EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1)
        throw RuntimeError("SHA-256 final failed");
    return out;
}

std::string Sha256::digest_bytes() {
    auto d = digest();
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string Sha256::hexdigest() { return hex(digest_bytes()); }

namespace {
// A large input is hashed a piece at a time, so that a stop asked for meanwhile is seen
// between pieces (a few milliseconds of work each).
constexpr size_t STOP_PIECE = size_t(8) << 20;
}  // namespace

std::string sha256_bytes(std::string_view data) {
    Sha256 h;
    // A 20 MiB input is hashed as two 8 MiB pieces, each followed by a stop check, and then the
    // last 4 MiB.
    while (data.size() > STOP_PIECE) {
        h.update(data.substr(0, STOP_PIECE));
        data.remove_prefix(STOP_PIECE);
        stop::check();
    }
    h.update(data);
    return h.digest_bytes();
}

std::string sha256_hex(std::string_view data) { return hex(sha256_bytes(data)); }

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string r(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        r[2 * i] = digits[b >> 4];
        r[2 * i + 1] = digits[b & 15];
    }
    return r;
}

std::string sha256_file_hex(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    Sha256 h;
    std::string buf(size_t(1) << 20, '\0');
    for (size_t reads = 1;; ++reads) {
        // With a 1 MiB buffer the stop is consulted every eighth read. The descriptor is closed
        // first because stop::check throws.
        if (reads % (STOP_PIECE / buf.size()) == 0 && stop::requested()) {
            ::close(fd);
            stop::check();
        }
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r < 0) {
            // An interrupted read is retried, not reported.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw OSError(e, path);
        }
        if (r == 0) break;
        h.update(std::string_view(buf.data(), size_t(r)));
    }
    ::close(fd);
    return h.hexdigest();
}

}  // namespace qh7
