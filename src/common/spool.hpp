// An input that is no regular file (a FIFO, a pipe through /dev/stdin, standard input as "-",
// a device) can be read only once: every step of a compress that opened it again would get
// the next part of it, or nothing. The spool reads it once. What it has read goes into a work
// file (named as the input, in a work folder beside the output); an input that ends within the
// spool's limit is then compressed from that file exactly as a regular file of its bytes
// would be, and a longer one is read back as the file's bytes followed by the rest of the
// input, straight from the input, for the streaming road.
#pragma once
#include <cstdint>
#include <string>
#include "common/workfile.hpp"

namespace qh7spool {

// Whether `path` must be read through a spool: "-", or an existing path that (its links
// followed) is neither a regular file nor a folder.
bool needs_spool(const std::string& path);

class InputSpool {
public:
    // Opens the input ("-": a copy of standard input's descriptor) and makes the work folder
    // beside `output`. OSError on failure.
    InputSpool(const std::string& input, const std::string& output);
    ~InputSpool();
    InputSpool(const InputSpool&) = delete;
    InputSpool& operator=(const InputSpool&) = delete;

    // Reads the input into the work file until it ends or the file holds `limit` bytes
    // (0: no limit); true when the input has ended (the file then holds all of it).
    bool fill(uint64_t limit);
    // Reads until the input ends or the work file holds `lines` whole lines (the first lines
    // are all a line limit takes); true when it holds them or the input ended.
    bool fill_lines(uint64_t lines);
    bool ended() const { return ended_; }
    // The work file: the bytes read so far.
    const std::string& spill_path() const { return spill_; }
    // The name reports show for the input: its base name ("stdin" for "-").
    const std::string& label() const { return label_; }

    // Reading back (after fill): the work file's bytes, then the rest of the input. Returns
    // the count read, 0 at the end; OSError on failure.
    size_t read(char* buf, size_t n);

private:
    std::string input_, spill_, label_;
    qh7::io::WorkPath folder_;
    int in_ = -1, spill_fd_ = -1;
    uint64_t spilled_ = 0, replayed_ = 0, line_ends_ = 0;
    bool ended_ = false;
};

}  // namespace qh7spool
