// The one way to start a child process. The program is named by its path (no search); its
// standard streams go to /dev/null, to a pipe of the parent's, to a descriptor the caller
// gives, or stay the parent's; it may start in another folder, with an environment of its own,
// in a process group of its own, and tied to the life of the thread that started it. It
// always starts as a child of the interpreter's subprocess does: SIGPIPE and SIGXFSZ (which
// the interpreter ignores) at their defaults, no signal blocked, and no descriptor of the
// parent's past the standard three. Started without the tie, it is made with posix_spawn.
#pragma once
#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh7::proc {

// Where one standard stream of the child goes.
struct Stream {
    enum Kind { null, pipe, fd, inherit };
    Kind kind = null;
    int from = -1;  // Kind::fd: the caller's descriptor (it stays the caller's to close)
    static Stream to_null() { return {null, -1}; }
    static Stream piped() { return {pipe, -1}; }
    static Stream to_fd(int d) { return {fd, d}; }
    static Stream inherited() { return {inherit, -1}; }
};

struct Spec {
    std::vector<std::string> argv;                // argv[0] is the program's path
    std::optional<std::vector<std::string>> env;  // whole "NAME=value" entries; none: this process's
    std::string cwd;                              // "": this process's folder
    Stream in = Stream::to_null(), out = Stream::piped(), err = Stream::piped();
    // In a process group of its own: a Ctrl-C at the terminal reaches only the parent, which
    // decides what becomes of the child; kill() then ends the whole group.
    bool own_group = false;
    // Killed (SIGKILL) when the thread that started it ends, so a parent killed outright never
    // leaves it running on.
    bool die_with_parent = false;
};

// This process's environment with the entries of `set` put in (replacing those of the same
// names), as "NAME=value" texts.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set);

// A started child. Not released, one still running when the object goes is killed and reaped.
class Child {
public:
    Child() = default;
    // Starts it; OSError(errno, argv[0]) when it cannot be started (the error its exec met),
    // ValueError for an empty argv.
    explicit Child(const Spec& spec);
    ~Child();
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The parent's ends of the piped streams (-1 for a stream that is not piped or is closed).
    int in_fd() const { return in_fd_; }
    int out_fd() const { return out_fd_; }
    int err_fd() const { return err_fd_; }
    void close_in() noexcept;

    // Bytes for the child's piped standard input: wait_for writes them as the child takes them
    // (never blocking on a child that reads slowly) and then closes the pipe. A child gone
    // before reading them all leaves the rest unwritten (EPIPE), as the interpreter's does.
    void feed(std::string data);
    // Waits up to `ms` milliseconds, writing what was fed and collecting piped output into
    // `out` and `err`; true once the child has ended and its output is drained. Returns early
    // (false) when a signal interrupts the wait. OSError when polling fails.
    bool wait_for(int ms);
    // Waits for the child's end without collecting output; true once it ended (at once, with
    // `block` false, when it still runs).
    bool reap(bool block);
    bool ended() const { return ended_; }
    // The child's wait status, once it has ended (0 for one that another wait took).
    int status() const { return status_; }
    // SIGKILL to the child (its group too with own_group), then reaps it.
    void kill() noexcept;
    // Hands the pid to the caller, who waits for it: the object no longer kills or reaps it.
    pid_t release() noexcept;

    std::string out, err;

private:
    void drop() noexcept;
    pid_t pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    bool ended_ = false, group_ = false;
    int status_ = 0;
    std::string input_;
    size_t fed_ = 0;
};

// Starts it as Child(spec) does, tied (die_with_parent) not to the calling thread but to one
// that lasts as long as this process: a child started from a thread that may end before the
// child does (a request thread of a pool that shrinks) runs on, and still never outlives the
// process.
Child start_process_tied(Spec spec);

}  // namespace qh7::proc
