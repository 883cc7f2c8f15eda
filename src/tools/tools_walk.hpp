// What the archive tools share of walking a folder tree: the walk as the interpreter's os.walk
// makes it (top down, links to folders listed but not entered, a folder that cannot be listed
// passed over), and the order of its texts. Paths are the file system's bytes.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::tools {

// Visits every folder reached from `top`, the top first and each folder's subfolders after it
// in the order the folder lists them: `visit(folder, names)` with the names of its entries that
// are no folders (a link counts as what it leads to; a broken one as no folder), in the order
// the folder lists them. The walk ends when `visit` returns false. Never fails for a folder that
// cannot be read: it is passed over with all it holds.
using Visit = std::function<bool(const std::string& folder, const std::vector<std::string>& files)>;
void walk(const std::string& top, const Visit& visit);

// The interpreter's order of the texts these bytes decode to (the file system's encoding, an
// undecodable byte as its lone surrogate): by code point, which for well-formed UTF-8 is the
// order of the bytes.
bool text_less(std::string_view a, std::string_view b);

}  // namespace qh7::tools
