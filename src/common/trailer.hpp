// The integrity trailer: the SHA-256 of the bytes an archive restores to, then the tag
// A1 53 36 01, the last 36 bytes of every archive this system writes (container, RAW container,
// framed file, the store's quick archive); a bundle alone carries none. So an archive that ends
// without it lost its end: every door refuses it in the one sentence below, before it answers
// or writes anything.
#pragma once
#include <cstdint>
#include <string_view>
#include "common/errors.hpp"
#include "common/varint.hpp"

namespace qh7::trailer {

inline constexpr std::string_view TAG{"\xa1\x53\x36\x01", 4};
inline constexpr size_t LEN = 36;
// The bundle container's codec id: the one archive without a trailer.
inline constexpr uint8_t BUNDLE_ID = 12;
inline constexpr const char* CUT = "damaged archive: no integrity trailer (the file is cut)";

// Whether a file of `size` bytes has room for the trailer after its core (head and stream
// directory) ending at `core_end`. The core's end is exact, so a reader that never reads the
// trailer still knows this way that nothing was cut off.
inline bool room(u128 core_end, u128 size) { return size >= u128(LEN) && core_end <= size - LEN; }

// The same as a door's check: QH7Error CUT when there is no room.
inline void require_room(u128 core_end, u128 size) {
    if (!room(core_end, size)) throw QH7Error(CUT);
}

// Whether `file`, all of an archive's bytes, ends with a trailer (a bundle needs none).
inline bool ends_well(std::string_view file) {
    if (file.size() >= 5 && file.substr(0, 4) == std::string_view("QH7\x02", 4) && uint8_t(file[4]) == BUNDLE_ID)
        return true;
    return file.size() >= LEN && file.substr(file.size() - 4) == TAG;
}

}  // namespace qh7::trailer
