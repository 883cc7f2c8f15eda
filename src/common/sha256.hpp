// SHA-256 through OpenSSL, one-shot and incremental.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7 {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // The 32-byte digest; the object starts over afterwards.
    std::array<uint8_t, 32> digest();
    std::string digest_bytes();  // as 32 raw bytes
    std::string hexdigest();     // as 64 lower-case hex digits
private:
    void* ctx_;
};

// One-shot digests look at the stop request (common/stop.hpp) between pieces of a large input
// and unwind with Interrupted; update() never does.
std::string sha256_bytes(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hex(std::string_view bytes);
// The hex digest of a file's bytes, read in 1 MiB pieces (OSError with the path on failure).
std::string sha256_file_hex(const std::string& path);

}  // namespace qh7
