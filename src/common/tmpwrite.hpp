// The one writer of output files: a final name only ever holds complete contents, and writing
// never changes what the path is.
//
// What the target is decides how it is written:
// - a symbolic link is followed first (link by link, relative links from the link's folder);
//   the link stays and the file it names gets the new bytes, by the rules below;
// - a new name, or an existing regular file with a single link: a temporary is made beside it
//   as a work file (workfile.hpp: ".qh7work.<pid>.<random>.<name><ending>", O_EXCL, locked while
//   its run lives, so concurrent writers of one target never collide and a killed run's
//   temporary is removed by the next run that works in that folder), takes the bytes and is
//   renamed over the target on commit(). An
//   existing file keeps its mode, and its owner and group where the process may set them;
//   a new file gets mode 0666 less the process umask;
// - an existing regular file with more than one hard link: the bytes are staged in such a
//   temporary; commit() then reserves the space the new contents need on the file itself,
//   copies them into it from the start and cuts it to their length, so every name of that
//   file sees the new contents. Nothing of the file is touched before commit(): a failure
//   while the bytes are produced leaves it as it was;
// - an existing device, FIFO or socket (as the system finds it, through any links, /dev/stdout's
//   included): opened (a socket: connected) and written in place, never removed or replaced.
//   Opening a FIFO waits for its reader, as any writer does;
// - a directory: refused with EISDIR.
// Not committed, a TempFile removes its temporary when it goes out of scope, so a failed
// write leaves neither a partial target nor a stray temporary; a killed one leaves a temporary
// that the next run's sweep takes. Every error is an OSError
// naming the target (the temporary and the resolved name are internal details).
#pragma once
#include <mutex>
#include <vector>
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7::io {

class TempFile {
public:
    // Resolves the target and opens what will take the bytes (see above); OSError(errno,
    // target) when that fails (a missing folder, no permission, a directory). `ending` ends the
    // temporary's name (the target's extension, where a library picks a format by the name).
    explicit TempFile(std::string target, std::string_view ending = ".tmp");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;

    // Appends bytes (retrying short writes and EINTR).
    void write(std::string_view data);
    // The descriptor, for callers that write (or read back) by other means; -1 after commit or
    // discard. It is open for reading too, except on a target written in place.
    int fd() const { return fd_; }
    // The name the bytes go to until commit: the temporary, or the target written in place.
    const std::string& path() const { return mode_ == Mode::InPlace ? resolved_ : temp_; }
    // Puts the bytes in place: renames the temporary over the target (a regular file), copies
    // it into a hard-linked file, or closes a target written in place. With `durable` the
    // data reach stable storage first. On failure the temporary is removed and the target is
    // left as it was.
    void commit(bool durable = false);
    // Closes and removes the temporary now (the destructor does the same when not committed).
    // A target written in place keeps what it was given.
    void discard() noexcept;
    bool committed() const { return committed_; }
    const std::string& target() const { return target_; }
    // True when the bytes go straight to the target (a device, FIFO or socket).
    bool in_place() const { return mode_ == Mode::InPlace; }

private:
    enum class Mode { Replace, Linked, InPlace };
    void commit_linked(bool durable);
    std::string target_, resolved_, temp_;
    int fd_ = -1;
    bool committed_ = false;
    Mode mode_ = Mode::Replace;
    // Bytes appended by write(), and how many of them have been handed to writeback.
    uint64_t written_ = 0, handed_ = 0;
};

// The outputs this process has put in place (committed, a target written in place excepted):
// how many, and the name of the last. A program whose report fails afterwards says so.
struct Committed {
    uint64_t count = 0;
    std::string last;
};
Committed committed_outputs();
// The record behind committed_outputs(): this extension's own until the binding kit hands it
// the one that every extension of the process shares (each links its own copy of this code),
// so that a program's report names an output that another module of it put in place.
struct CommittedLog {
    std::mutex mu;
    Committed state;
    std::vector<std::string> names;  // in order, the last few
};
extern CommittedLog* g_committed __attribute__((visibility("hidden")));
// An output counted there that was only a step of the work (a work file, removed again): it is
// no longer counted, and the one before it is the last.
void forget_committed(const std::string& target) noexcept;

// One-shot form: the whole of `data` replaces the target's contents, or nothing changes.
void write_atomic(const std::string& target, std::string_view data, bool durable = false);

// The path that writing `target` puts the bytes at: symbolic links followed (the path
// itself when it is not a link or does not exist). OSError(ELOOP) for a loop of links.
std::string resolve_output(const std::string& target);

// Removes an output that must not stay (a failed check): the file that `target` names, its
// links followed, when that is a regular file. A device, FIFO, socket or directory is never
// removed; errors are ignored.
void remove_output(const std::string& target) noexcept;

}  // namespace qh7::io
