// Appendable tables: the byte-level work under the table's bindings. Segment names and their
// safety rule, streamed digests and line counts, durable renames, the writers' lock on the
// manifest, and the joining of restored batches for compaction. No interpreter here.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::table {

// "seg_" + id with leading zeros to at least six digits + ".qh7".
std::string seg_name(uint64_t id);
// True for a bare segment name: "seg_", six or more ASCII digits, ".qh7"; nothing else.
bool safe_segment_name(std::string_view name);

// Lower-case hex SHA-256 of a file's bytes, read in pieces. OSError when it cannot be read.
std::string file_sha256(const std::string& path);
// Lines as a raw-byte line reader yields them: the LF bytes, plus one for a non-empty tail.
uint64_t count_rows(const std::string& path);
uint64_t file_size(const std::string& path);
bool exists(const std::string& path);

// Forces a file's, or a directory's, contents to stable storage. OSError on failure.
void fsync_path(const std::string& path, bool directory);
// "" as the parent of a bare name means the working directory.
std::string parent_dir(const std::string& path);

// Exclusive flock on a file (created when missing), held until the object goes.
class FileLock {
public:
    explicit FileLock(const std::string& path);  // blocks; OSError
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
private:
    int fd_ = -1;
};

// Appends the bytes of `src` to the open descriptor `out_fd`, first one LF when the batch
// before did not end with one and this one is not empty. Returns the new "ended with LF"
// state (unchanged for an empty source). OSError on failure.
bool append_batch(int out_fd, const std::string& src, bool prev_end_nl);
// Byte-for-byte equality of two files.
bool files_equal(const std::string& a, const std::string& b);

}  // namespace qh7::table
