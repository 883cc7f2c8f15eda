// The decompress road's output: see qh7_restore.hpp.
#include "qh7_restore.hpp"
#include <exception>
#include <system_error>
#include <thread>
#include "common/errors.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"
#include "qh7.hpp"

namespace qh7::pl {

// The digest is computed only through `digest()` and only when a trailer exists, so a caller may
// pass a function that hashes lazily. The temporary is discarded before the throw, so the output
// path is never replaced on a mismatch.
const char* settle(qh7::io::TempFile& tf, const std::optional<std::string_view>& expected,
                   const std::function<std::string()>& digest) {
    if (!expected) {
        tf.commit(true);
        return NO_HASH_LINE;
    }
    if (digest() != *expected) {
        tf.discard();
        throw qh7::QH7Error(INTEGRITY_FAILED);
    }
    tf.commit(true);
    return VERIFIED_LINE;
}

qh7::io::TempFile write_hashing(const std::string& out, std::string_view data, bool want_digest, std::string& digest) {
    std::thread hasher;
    // An exception escaping a std::thread's function would end the program, so the hasher stores
    // it here and it is rethrown on the calling thread after the join.
    std::exception_ptr hash_err;  // a stop asked for while it hashed
    if (want_digest) {
        try {
            hasher = std::thread([&] {
                try {
                    digest = qh7::sha256_bytes(data);
                } catch (...) {
                    hash_err = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // no thread to spare: the digest is taken after the write
        }
    }
    std::optional<qh7::io::TempFile> tf;
    try {
        tf.emplace(out);
        tf->write(data);
    } catch (...) {
        // The hasher reads `data` and writes `digest` and `hash_err` by reference, so it must be
        // joined before the write's exception leaves this frame. Destroying a joinable std::thread
        // would also end the program.
        if (hasher.joinable()) hasher.join();
        throw;
    }
    if (hasher.joinable()) hasher.join();
    // A hashing error is raised only after the write has finished, and then the temporary is not
    // returned.
    if (hash_err) std::rethrow_exception(hash_err);
    return std::move(*tf);
}

uint64_t decode_raw_to(std::string_view body, uint8_t backend, uint64_t ceiling, qh7::io::TempFile& tf,
                       qh7::Sha256& sha, bool& no_memory) {
    uint64_t size = 0;
    enum class End { Ok, Over, NoMemory, Damaged } end;
    // Each decoded piece goes to the file and to the hash in the same order, so `sha` ends as the
    // digest of exactly the bytes written and `size` as their count.
    auto sink = [&](std::string_view piece) {
        tf.write(piece);
        sha.update(piece);
        size += piece.size();
    };
    if (backend == B_ZSTD) {
        auto r = qh7::zstd::decode_first_to(body, ceiling, sink);
        end = r.status == qh7::zstd::Status::Ok            ? End::Ok
              : r.status == qh7::zstd::Status::OverCeiling ? End::Over
              : r.status == qh7::zstd::Status::NoMemory    ? End::NoMemory
                                                           : End::Damaged;
    } else {
        auto r = qh7::xz::decode_first_to(body, ceiling, sink);
        end = r.status == qh7::xz::Status::Ok            ? End::Ok
              : r.status == qh7::xz::Status::OverCeiling ? End::Over
              : r.status == qh7::xz::Status::NoMemory    ? End::NoMemory
                                                         : End::Damaged;
    }
    no_memory = end == End::NoMemory;
    if (end != End::Ok) tf.discard();
    switch (end) {
        case End::Ok:
        // Running out of memory is not thrown. The count so far is returned with `no_memory` set,
        // so the caller must check the flag before trusting the size.
        case End::NoMemory: break;
        case End::Over: throw qh7::QH7Error("raw: decoded size exceeds ceiling");
        case End::Damaged:
            throw qh7::QH7Error(backend == B_ZSTD ? "corrupt zstd stream" : "corrupt backend stream (LZMAError)");
    }
    return size;
}

}  // namespace qh7::pl
