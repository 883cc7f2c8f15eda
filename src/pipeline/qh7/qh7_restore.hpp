// The decompress road's output, without Python: decoded bytes go to a temporary beside the
// output, are checked against the archive's integrity trailer, and only then take the output's
// name. A digest mismatch leaves whatever was at the output path as it was.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"

namespace qh7::pl {

inline constexpr const char* INTEGRITY_FAILED =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
    "output); output discarded";
inline constexpr const char* NO_HASH_LINE = "  (no integrity hash in file)";
inline constexpr const char* VERIFIED_LINE = "  integrity: SHA-256 verified (decode == original)";

// Puts the written temporary in place when `digest()` matches `expected` (or there is no
// trailer: `expected` empty); otherwise removes it and throws QH7Error(INTEGRITY_FAILED).
// Returns the line to report.
const char* settle(qh7::io::TempFile& tf, const std::optional<std::string_view>& expected,
                   const std::function<std::string()>& digest);

// `data` written to a temporary beside `out`, its digest taken meanwhile on a thread of its own
// when `want_digest` (into `digest`; left empty when no thread could be had).
qh7::io::TempFile write_hashing(const std::string& out, std::string_view data, bool want_digest, std::string& digest);

// A RAW container's zstd (`backend` 1) or xz body decoded into `tf` and `sha` piece by piece, so
// that memory stays one piece however large the body is. Returns the decoded size; "raw: decoded
// size exceeds ceiling" or the back-end's damage is a QH7Error, with the temporary discarded.
// Memory running out is no damage: `no_memory` is set (the temporary discarded) instead.
uint64_t decode_raw_to(std::string_view body, uint8_t backend, uint64_t ceiling, qh7::io::TempFile& tf,
                       qh7::Sha256& sha, bool& no_memory);

}  // namespace qh7::pl
