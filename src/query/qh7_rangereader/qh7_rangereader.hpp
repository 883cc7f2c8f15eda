// Local range reader of queryable archives: the container head and stream directory read from
// the file descriptor with pread, every stream but `blocks` decoded under a ceiling, and block
// ranges of the `blocks` body read on demand. Plain C++: the bindings live in qh7_rangereader_py.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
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

// A table's or JSON-lines archive's head (`qjson`) without a stream its codec reads (the body of
// `blocks` included): QH7Error "damaged archive: no NAME stream", the first one missing.
void require_streams(const Head& h, bool qjson);

// One stream body through its back-end (0 xz, 1 zstd, 2 stored, any other id xz), at most
// `ceiling` bytes out; QH7Error in the words of the pipeline's back-end decoder otherwise.
std::string decode_body(std::string_view body, unsigned backend, uint64_t ceiling);

// Checks that a stored block decodes within `ceiling` bytes: QH7Error "<who>: decoded block
// exceeds ceiling" when it does not; a block that does not decode fails as the codec words it.
void check_block(std::string_view blk, uint64_t ceiling, const char* who);
// The stored block decoded, under the same ceiling and errors.
std::string decode_block(std::string_view blk, uint64_t ceiling, const char* who);

// The descriptor a reader reads from: its own copy of the file object's, closed with it.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
};

// The message of a block range that leaves the blocks body.
std::string outside_blocks(u128 off, u128 end, u128 len);
// The message of a column index past the table's `ncols` columns ("column 9 is out of range:
// the table has 4 columns (0 to 3)"); `index` is the index as written.
std::string column_out_of_range(const std::string& index, size_t ncols);

// A group-0 block read for the column names; `reported` once a scan's statistics hold it.
struct FirstBlock {
    u128 off = 0, clen = 0;
    std::string raw;  // the stored block, or (`partial`) the first bytes of it that held its first line
    bool reported = false;
    std::string line{};  // the first line of its payload, once decoded
    bool have_line = false;
    bool partial = false;
};

// The group-0 blocks a reader read for the column names, by (offset, length) in the blocks body:
// a scan takes them from here rather than reading them again, and what no scan took is counted
// once as read for the names.
class FirstBlocks {
public:
    // Bytes [off, off + n) of the blocks body (short when the file ends first).
    using Pread = std::function<std::string(u128 off, u128 n)>;
    // The stored block [o, o + c), read with its range checked (an error for one outside the body).
    using ReadBlock = std::function<std::string()>;

    // The stored block: held, else read with `read_block` and kept when it came whole.
    FirstBlock& block(u128 o, u128 c, const ReadBlock& read_block);
    // The first line of the block's payload, as stored: from the block when it was read whole,
    // else from as few of its first bytes as hold the line (1 KiB, then four times as many until
    // the whole block), so that a table's names cost about what they hold. `len` is the blocks
    // body's length; a block outside it is read with `read_block` (which says why it fails).
    std::string first_line(u128 o, u128 c, u128 len, uint64_t ceiling, const Pread& pread,
                           const ReadBlock& read_block);
    // A whole block held for the range, handed to a scan (then in its statistics).
    bool take(u128 o, u128 c, std::string& out);
    // The bytes read for the names that no scan's statistics hold yet; then they do.
    u128 unreported();

private:
    std::vector<FirstBlock> held_;
    FirstBlock spare_{};  // a block read that cannot be kept (not whole)
};

// A scan's reads of the blocks body: each range checked against the body, a block held for the
// names taken from there, the bytes asked for counted (whether or not the read succeeds).
struct BodyReads {
    std::shared_ptr<Fd> fd;  // none once the reader is closed: a read then fails as on a closed file
    std::shared_ptr<FirstBlocks> first;
    u128 off = 0, len = 0, counter = 0;
    // ValueError for a range outside the body or a closed file; OSError from the read.
    std::string read(u128 o, u128 c);
};

// A body read as a native block reader reports it, no exception crossing it: nullptr with the
// bytes in `out`, else the message (kept in `why`) with the errno of a failed read in `err` (EIO
// when it names none; left as it is for a refused range or a closed file).
const char* read_reporting(BodyReads& body, u128 o, u128 c, std::string& out, int& err, std::string& why);

}  // namespace qh7::rangereader
