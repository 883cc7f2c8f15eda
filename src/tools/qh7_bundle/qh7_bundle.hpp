// Bundle container: many verified inner archives in one packed stream set (codec id BUNDLE_ID).
// The plain parts: the container head, the directory walk that refuses links, the text lines.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "format/qh7_format.hpp"

namespace qh7::bundle {

inline constexpr int BUNDLE_ID = format::BUNDLE_ID;

// magic + the codec-id byte BUNDLE_ID at the front of `data`.
bool is_bundle(std::string_view data, std::string_view magic);

// The name of entry stream i: "e0", "e1", ...
std::string entry_stream(size_t i);

// Creates base/parts[0]/parts[1]/... one level at a time, never through a link: every
// component that exists is checked with lstat first. False when one is a symbolic link
// (nothing more is made then); OSError when one is no directory or cannot be made.
bool make_dirs_no_links(const std::string& base, const std::vector<std::string>& parts);

// "  + name: 1,234 -> 567 B (qcolumnar)"
std::string added_line(std::string_view name, uint64_t size, uint64_t inner, std::string_view domain);
// "  = name (1,234 B, sha256 verified)"
std::string restored_line(std::string_view name, std::string_view size_grouped);
// A list line: name padded to 40, size in 12, " -> ", archive bytes in 10, " B  ", codec.
std::string list_line(std::string_view name, std::string_view size_grouped, std::string_view inner_grouped,
                      std::string_view codec);

}  // namespace qh7::bundle
