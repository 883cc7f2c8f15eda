// Live ingestion: the byte side of reading a line stream and writing its batch files.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qh7::live {

// Lines of a byte stream split at LF only, each with its LF; the tail without one is held
// until more bytes come or the stream ends.
class LineSplitter {
public:
    void feed(std::string_view bytes) { pending_.append(bytes); }
    // The next complete line (with its LF), or false.
    bool next(std::string& line);
    // What is left when the stream ends (a last line without LF), then nothing.
    bool tail(std::string& line);
private:
    std::string pending_;
    size_t pos_ = 0;
};

// One read() of up to n bytes from a descriptor: the count, 0 at the end, -1 with errno set.
long read_once(int fd, char* buf, size_t n);
// The same, once the descriptor has something to read; while it waits, the stop flag is
// looked at every tenth of a second (a signal that reached another thread wakes no wait),
// and a stop asked for ends the wait as an interrupted read does (-1, errno EINTR).
long read_unless_stopped(int fd, char* buf, size_t n);
// Wall clock in seconds.
double wall_clock();

// Batch files: hidden work files beside the table, ".live-" + a random part + ".batch", each
// held under an exclusive lock by the run that wrote it for as long as that run has it, so a
// later run tells one still in hand from one that a killed or failed run left.
bool is_batch_name(std::string_view name);
// Writes all of `data` to `fd` (short writes and EINTR retried); OSError naming `path`.
void write_all(int fd, std::string_view data, const std::string& path);
// Takes the lock of a batch file on `fd` without waiting; false when another run holds it.
bool lock_batch(int fd);
// Whether a batch file is one that no running process holds: its line count (LF bytes, one
// more for a last line without LF) when so, -1 when it is held or cannot be read.
long long unheld_batch_lines(const std::string& path);

}  // namespace qh7::live
