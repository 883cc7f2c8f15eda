// Object-store tiering core: which keys are candidates, the digest of a downloaded object,
// the numbers and lines a pass reports, and the private working folder of one object.
// The S3 calls and the archive pipeline are driven from the bindings.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::tier {

inline constexpr std::string_view LEDGER_KEY = ".qh7_tier_ledger.jsonl";
// Suffixes of keys that are never candidates: our archives and already compressed files.
inline constexpr std::string_view ALREADY[] = {".qh7", ".gz", ".bz2", ".xz", ".zst", ".zip", ".7z", ".br", ".lz4"};

// The part of a key after its last "/" (the whole key without one).
std::string_view base_name(std::string_view key);
// The ledger key itself or a key ending in one of ALREADY (exact, letter case included).
bool excluded(std::string_view key);
// Candidate rule: not excluded, and with patterns, the base name matches one of them as a
// whole shell pattern (case-sensitive, as file names on this host). Texts are UTF-8.
bool should_tier(std::string_view key, const std::vector<std::string>& patterns);

// Lower-case hex SHA-256 of a file read in pieces of 1 MiB; OSError on failure.
std::string sha256_file(const std::string& path);
// Size of a file (following links); OSError on failure.
int64_t file_size(const std::string& path);

// round(v, 2): the exact binary value rounded to two decimals, exact ties to even.
double round2(double v);
// orig / max(1, compressed), so rounded.
double ratio(int64_t orig, int64_t compressed);

// "  tiered KEY: 1,234 -> 567 (2.18x)", with "  [original deleted]" when it was.
std::string tiered_line(std::string_view key, int64_t orig, int64_t compressed, double ratio, bool deleted);

}  // namespace qh7::tier
