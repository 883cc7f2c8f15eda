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
// Wall clock in seconds.
double wall_clock();

}  // namespace qh7::live
