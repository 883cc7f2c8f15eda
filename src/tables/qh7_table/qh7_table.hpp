// Appendable tables: the byte-level work under the table's bindings. Segment names and their
// safety rule, streamed digests and line counts, durable renames, the writers' lock on the
// manifest, and the joining of restored batches for compaction. No interpreter here.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/child.hpp"
#include "common/filelock.hpp"

namespace qh7::table {

// "seg_" + id with leading zeros to at least six digits + ".qh7".
std::string seg_name(uint64_t id);
// True for a bare segment name: "seg_", six or more ASCII digits, ".qh7"; nothing else.
bool safe_segment_name(std::string_view name);

// Lower-case hex SHA-256 of a file's bytes, read in pieces. OSError when it cannot be read.
std::string file_sha256(const std::string& path);
// Lines as a raw-byte line reader yields them: the LF bytes, plus one for a non-empty tail.
uint64_t count_rows(const std::string& path);
// The same count, and the lower-case hex SHA-256 of the same bytes into `digest` (when not
// null), from one read of the file.
uint64_t count_rows_sha256(const std::string& path, std::string* digest);
uint64_t file_size(const std::string& path);
bool exists(const std::string& path);

// "" as the parent of a bare name means the working directory.
std::string parent_dir(const std::string& path);

// Exclusive flock on a file (created when missing), held until the object goes. Taking it
// stamps the lock file's modification time, so that what earlier holders left behind is
// older than the stamp.
class FileLock {
public:
    explicit FileLock(const std::string& path);  // blocks; OSError
    const timespec& taken() const { return taken_; }
private:
    lock::FileLock lock_;
    timespec taken_{};
};

// True for the names of the table's own temporaries: an append's or a compaction's work file
// (".append-...", ".compact-...") and the hidden temporaries that the safe writer makes
// beside them ("..append-...").
bool table_temporary(std::string_view name);
// True for the hidden temporary that the safe writer makes while it saves the manifest file
// named `manifest`: "." + manifest + "." + its random part + ".tmp".
bool manifest_temporary(std::string_view name, std::string_view manifest);

// What a writer that holds the lock removes from the table directory: regular files older
// than `before` that are table temporaries, temporaries of the manifest file `manifest` (the
// safe writer's, and the plain `manifest` + ".tmp" of older writers), or segment files in
// `drop_segments`. Every one of them is made under the lock, so one older than the lock's
// stamp belongs to a writer that is gone. Files that cannot be removed are left. Returns the
// count.
size_t remove_stale(const std::string& dir, const std::string& manifest, const std::set<std::string>& drop_segments,
                    const timespec& before);
// True when the directory holds a file that remove_stale would judge by its name: a table
// temporary or a temporary of the manifest file `manifest`.
bool has_temporaries(const std::string& dir, const std::string& manifest);
// The bare segment names in a directory.
std::vector<std::string> segment_files(const std::string& dir);

// A child process with standard input on /dev/null and standard output and error captured.
// It runs in a process group of its own, so a Ctrl-C at the terminal reaches only the caller,
// which decides what becomes of the child, and it is killed when the thread that started it
// ends, so a writer killed outright never leaves its compressor running on.
class Child : public proc::Child {
public:
    // argv[0] is the program's path (no search); env holds whole "NAME=value" entries.
    // OSError when the program cannot be started (the error the child's exec met). Its
    // output is collected by wait_for (out, err); kill() ends its whole group.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
};

// A line of a batch held apart from its segment file: its 0-based number among the batch's
// lines (as count_rows counts them) and its bytes, line end included.
using HeldLine = std::pair<uint64_t, std::string>;

// What append_batch wrote: the new "ended with LF" state (unchanged for an empty batch) and
// the number of lines of the batch.
struct Appended {
    bool ends_nl;
    uint64_t lines;
};
// Appends the batch restored into `src`, with `held` (ascending numbers) put back in place
// as its lines, to the open descriptor `out_fd`; first one LF when the batch before did not
// end with one and this one is not empty. OSError on failure; ValueError when a held line
// would stand past the end of the batch.
Appended append_batch(int out_fd, const std::string& src, bool prev_end_nl, const std::vector<HeldLine>& held = {});
// Copies the file `src` to the open descriptor `out_fd` without the lines whose numbers are
// in `drop` (ascending); returns those lines, in order. OSError on failure.
std::vector<HeldLine> copy_without_lines(const std::string& src, int out_fd, const std::vector<uint64_t>& drop);
// Byte-for-byte equality of two files.
bool files_equal(const std::string& a, const std::string& b);

}  // namespace qh7::table
