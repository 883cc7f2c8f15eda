// The integrity trailer: the SHA-256 of the bytes an archive restores to, then the tag
// (INTEG_TAG of format/qh7_format.hpp), the last 36 bytes of every archive this system writes (container, RAW container,
// framed file, the store's quick archive); a bundle alone carries none. So an archive that ends
// without it lost its end: every door refuses it in the one sentence below, before it answers
// or writes anything.
#pragma once
#include <cstdint>
#include <string_view>
#include "common/errors.hpp"
#include "common/varint.hpp"
#include "format/qh7_format.hpp"

namespace qh7::trailer {

inline constexpr std::string_view TAG = format::INTEG_TAG;
inline constexpr size_t LEN = format::INTEG_LEN;
// The bundle container's codec id: the one archive without a trailer.
inline constexpr uint8_t BUNDLE_ID = format::BUNDLE_ID;
inline constexpr const char* CUT = "damaged archive: no integrity trailer (the file is cut)";

// Whether a file of `size` bytes has room for the trailer after its core (head and stream
// directory) ending at `core_end`. The core's end is exact, so a reader that never reads the
// trailer still knows this way that nothing was cut off.
inline bool room(u128 core_end, u128 size) { return format::trailer_room(core_end, size); }

// The same as a door's check: QH7Error CUT when there is no room.
inline void require_room(u128 core_end, u128 size) {
    if (!room(core_end, size)) throw QH7Error(CUT);
}

// Whether `file`, all of a file's bytes, is an archive of this system (a container or framed
// file; a bundle needs no trailer) that ends without its trailer. Other bytes are no archive.
inline bool cut(std::string_view file) {
    if (file.size() < 4) return false;
    std::string_view magic = file.substr(0, 4);
    bool container = magic == format::MAGIC, framed = magic == format::MAGIC_STREAM;
    if (!container && !framed) return false;
    if (container && file.size() >= 5 && uint8_t(file[4]) == BUNDLE_ID) return false;
    return !(file.size() >= LEN && file.substr(file.size() - 4) == TAG);
}

}  // namespace qh7::trailer
