// Local range reader of queryable archives: the container head and stream directory read from
// the file descriptor with pread, every stream but `blocks` decoded under a ceiling, and block
// ranges of the `blocks` body read on demand. Plain C++: the bindings live in qh7_rangereader_py.cpp.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/errors.hpp"
#include "common/varint.hpp"
#include "format/format_raise.hpp"

namespace qh7::rangereader {

// The file ends inside a varint of the directory (the interpreter's EOFError).
using EofError = format::EofError;

// Bytes [off, off + n) of the file, fewer when the file ends first. Throws OSError.
std::string pread_range(int fd, u128 off, u128 n);

struct Head {
    enum Verdict { OK, NOT_QH7, NOT_QUERYABLE } verdict = OK;
    uint8_t codec_id = 0;
    // Every stream but `blocks`, decoded, in directory order (names as stored, checked UTF-8).
    std::vector<std::pair<std::string, std::string>> streams;
    bool has_blocks = false;
    u128 blocks_off = 0, blocks_len = 0;
    u128 bytes_read = 0;  // of the file, to open it: the head and the bodies decoded, nothing else
};

// Reads the head and the directory of the archive open on `fd` (`size` bytes). A file whose
// magic or codec id does not fit gives the verdict and nothing else. Failures: IndexError
// (missing codec or back-end byte), EofError "truncated varint", QH7Error "varint too long"
// (more than ten bytes), UnicodeDecodeError (a name), QH7Error from a stream body that is
// corrupt or decodes past `stream_ceiling` bytes.
// `id_qjson2`, when not 0, also opens a multi-template archive, every stream of it decoded.
Head read_head(int fd, uint64_t size, std::string_view magic, uint8_t id_qcolumnar, uint8_t id_qjson,
               uint64_t stream_ceiling, uint8_t id_qjson2 = 0);

// One stream body through its back-end (0 xz, 1 zstd, 2 stored, any other id xz), at most
// `ceiling` bytes out; QH7Error in the words of the pipeline's back-end decoder otherwise.
std::string decode_body(std::string_view body, unsigned backend, uint64_t ceiling);

// Checks that a stored block decodes within `ceiling` bytes: QH7Error "<who>: decoded block
// exceeds ceiling" when it does not; a block that does not decode fails as the codec words it.
void check_block(std::string_view blk, uint64_t ceiling, const char* who);
// The stored block decoded, under the same ceiling and errors.
std::string decode_block(std::string_view blk, uint64_t ceiling, const char* who);

}  // namespace qh7::rangereader
