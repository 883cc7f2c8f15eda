// Bundle container: many verified inner archives in one packed stream set (codec id BUNDLE_ID).
// The plain parts: the container head and its file, the manifest's rules, one entry's encode
// and restore through the pipeline (behind interfaces the binding fills), the places entries
// are restored to (the directory walk that refuses links), the text lines.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "common/json_node.hpp"
#include "format/qh7_format.hpp"

namespace qh7::bundle {

inline constexpr int BUNDLE_ID = format::BUNDLE_ID;

// magic + the codec-id byte BUNDLE_ID at the front of `data`.
bool is_bundle(std::string_view data, std::string_view magic);

// The name an input file takes in the bundle, as os.path.relpath names it against the working
// folder `cwd`: the path relative to that folder, or the path's base name when it lies outside
// it ("../" leads the relative path) or is empty.
std::string entry_name(std::string_view path, std::string_view cwd);

// The name of entry stream i: "e0", "e1", ...
std::string entry_stream(size_t i);

// Creates base/parts[0]/parts[1]/... one level at a time, never through a link: every
// component that exists is checked with lstat first. False when one is a symbolic link
// (nothing more is made then); OSError when one is no directory or cannot be made.
bool make_dirs_no_links(const std::string& base, const std::vector<std::string>& parts);

// Writes the bundle file through the one safe writer: magic, the codec-id byte, the packed
// stream set. A failure leaves what was at `out` as it was.
void write_bundle(const std::string& out, std::string_view magic, std::string_view packed);

// The manifest's rules: a list of objects, each with a text "name" and "sha256" and a whole
// "size" from 0 below 2**63 - 1. QH7Error("malformed bundle manifest") for any other value.
void check_manifest(const json::Node& manifest);

// The pipeline as one entry uses it: the folder of temporary files (asked for when the first
// is made) and the encode of the input into, or the decode of the entry from, the archive file.
struct EntryIo {
    std::function<std::string()> temp_dir;
    std::function<void(const std::string& archive)> code;
};

// One input encoded: the inner archive, and the input's size and SHA-256 (hex).
struct Encoded {
    std::string inner;
    uint64_t size = 0;
    std::string sha256;
};
// Has the input encoded into a temporary archive file, reads that back and removes it (however
// the encode ends), then reads the input for its size and digest.
Encoded encode_entry(const std::string& input, const EntryIo& io);

// Whether `abs_dst`, an entry's absolute destination, lies inside the folder `prefix` (the
// output folder's absolute path ending in "/"): strictly below it, and without a NUL byte, which
// would cut the path short at the system call.
bool inside_folder(std::string_view prefix, std::string_view abs_dst);
// Makes the folders between `base` (the output folder) and the entry at `abs_dst` (below
// `prefix`) one level at a time, never through a link, and removes a link at `file`, the
// entry's own place (the writer would follow it). False when a folder on the way is a link.
bool make_place(const std::string& base, std::string_view prefix, std::string_view abs_dst, const std::string& file);
// Writes the entry's inner archive `body` to a temporary file, has it decoded to `dst` (and the
// temporary removed however that ends), then checks the restored file against the manifest's
// digest: on a mismatch the file goes and QH7Error says "entry <shown> failed manifest sha256".
void restore_entry(std::string_view body, const std::string& dst, std::string_view sha256, std::string_view shown,
                   const EntryIo& io);

// How far command `cmd` got when a stop ended it, `done` of `todo` files or entries: what the
// stop's line says ("" for a command that had not begun).
std::string stopped_note(std::string_view cmd, size_t done, size_t todo);

// "  + name: 1,234 -> 567 B (qcolumnar)"
std::string added_line(std::string_view name, uint64_t size, uint64_t inner, std::string_view domain);
// "bundle: 3 entries, 1,234 -> 567 B": what create made of the inputs' bytes.
std::string bundle_line(size_t entries, uint64_t total, int64_t written);
// "3 entries byte-exact": what verify found.
std::string verified_note(size_t entries);
// "  = name (1,234 B, sha256 verified)"
std::string restored_line(std::string_view name, std::string_view size_grouped);
// A list line: name padded to 40, size in 12, " -> ", archive bytes in 10, " B  ", codec.
std::string list_line(std::string_view name, std::string_view size_grouped, std::string_view inner_grouped,
                      std::string_view codec);

}  // namespace qh7::bundle
