/*
 * Starts child processes with chosen standard streams, exchanges data with them through pipes, and
 * reaps them. The Child constructor turns each Stream into a descriptor for the child: a parent
 * descriptor, /dev/null, or one end of a new pipe. It spawns with posix_spawn, or with fork and
 * exec when the child must die with its parent, and keeps only the parent's pipe ends, while Fds
 * closes everything else made on the way. feed sets the input, wait_for pumps it in and gathers
 * out and err until the child ends or time runs out, and kill or the destructor kill and reap a
 * child still running. start_process_tied runs the constructor on one long-lived launcher thread,
 * because the parent-death signal is tied to the thread that made the child.
 */
#include "child.hpp"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include "errors.hpp"

// The process environment is used as is when Spec has no env, and is scanned by environment_with.
extern char** environ;

namespace qh7::proc {

namespace {

// Descriptors made for a start, closed on every way out unless handed on.
struct Fds {
    // These descriptors are closed at destruction; -1 marks one handed on by keep.
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
    // The descriptor stays open: the caller has it now.
    int keep(int fd) {
        for (int& f : fds)
            if (f == fd) f = -1;
        return fd;
    }
};

struct Pipe {
    int r = -1, w = -1;
};

// O_CLOEXEC keeps both ends out of any program the process starts. The child gets its end through
// dup2 or adddup2, whose copy does not carry the flag.
Pipe make_pipe(Fds& fds, const std::string& name) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw OSError(errno, name);
    return Pipe{fds.add(p[0]), fds.add(p[1])};
}

// A monotonic clock keeps deadlines unaffected by changes to wall-clock time.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What each of the child's standard descriptors becomes: a descriptor of the parent's to put
// there, /dev/null (-2) or nothing (-1: it stays).
constexpr int AS_NULL = -2, AS_IS = -1;

// posix_spawn's failure codes come back as the return value.
void check(int rc, const std::string& name) {
    if (rc != 0) throw OSError(rc, name);
}

// Ignored signals stay ignored across exec, so SIGPIPE and SIGXFSZ are reset to default and the
// mask is emptied. Descriptors from 3 up are closed, so the child holds only its standard three.
pid_t spawn_plain(const Spec& s, const int (&src)[3], char* const* av, char* const* ev) {
    struct Setup {
        posix_spawn_file_actions_t fa;
        posix_spawnattr_t at;
        bool fa_ok = false, at_ok = false;
        ~Setup() {
            if (fa_ok) posix_spawn_file_actions_destroy(&fa);
            if (at_ok) posix_spawnattr_destroy(&at);
        }
    } st;
    const std::string& name = s.argv[0];
    check(posix_spawn_file_actions_init(&st.fa), name);
    st.fa_ok = true;
    check(posix_spawnattr_init(&st.at), name);
    st.at_ok = true;
    for (int i = 0; i < 3; ++i) {
        // Standard input opens /dev/null for reading; output and error open it for writing.
        if (src[i] == AS_NULL) check(posix_spawn_file_actions_addopen(&st.fa, i, "/dev/null", i ? O_WRONLY : O_RDONLY, 0), name);
        else if (src[i] >= 0) check(posix_spawn_file_actions_adddup2(&st.fa, src[i], i), name);
    }
    if (!s.cwd.empty()) check(posix_spawn_file_actions_addchdir_np(&st.fa, s.cwd.c_str()), name);
    check(posix_spawn_file_actions_addclosefrom_np(&st.fa, 3), name);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&mask);
    check(posix_spawnattr_setsigdefault(&st.at, &defaults), name);
    check(posix_spawnattr_setsigmask(&st.at, &mask), name);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (s.own_group) {
        check(posix_spawnattr_setpgroup(&st.at, 0), name);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(posix_spawnattr_setflags(&st.at, flags), name);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    check(posix_spawn(&pid, name.c_str(), &st.fa, &st.at, av, ev), name);
    return pid;
}

// With the tie to the starting thread, which posix_spawn cannot ask for: fork, and in the
// child only system calls until the exec, whose failure comes back through a pipe.
pid_t spawn_tied(const Spec& s, const int (&src_in)[3], char* const* av, char* const* ev, Fds& fds) {
    const std::string& name = s.argv[0];
    // /dev/null is opened before the fork, so the child only has to duplicate descriptors.
    int src[3] = {src_in[0], src_in[1], src_in[2]};
    for (int& fd : src)
        if (fd == AS_NULL) {
            int n = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (n < 0) throw OSError(errno, "/dev/null");
            fd = fds.add(n);
        }
    // The write end is close-on-exec, so a successful execve closes it and the parent reads end of
    // file. On failure the child writes its errno into it instead.
    Pipe ex = make_pipe(fds, name);
    const char* cwd = s.cwd.empty() ? nullptr : s.cwd.c_str();
    const bool group = s.own_group;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // _exit skips atexit handlers and stdio flushing, which belong to the parent's copy of the
        // process state.
        auto fail = [&] {
            int err = errno;
            (void)!::write(ex.w, &err, sizeof err);
            ::_exit(127);
        };
        if (group) ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will ever come, so the child
        // leaves at once.
        if (::getppid() != parent) ::_exit(127);  // the parent went before the request took hold
        // Above the standard three first, so that putting one in place never overwrites another.
        int moved[3];
        for (int i = 0; i < 3; ++i) {
            // For example, if stdout's source were descriptor 0, a direct dup2 onto 0 for stdin
            // would first replace the descriptor meant for 1.
            moved[i] = src[i] >= 0 ? ::fcntl(src[i], F_DUPFD_CLOEXEC, 3) : 0;
            if (moved[i] < 0) fail();
        }
        for (int i = 0; i < 3; ++i)
            if (src[i] >= 0 && ::dup2(moved[i], i) < 0) fail();
        if (cwd && ::chdir(cwd) != 0) fail();
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGXFSZ}) ::sigaction(sig, &dfl, nullptr);
        ::execve(av[0], av, ev);
        fail();
    }
    // errno is saved before close can change it.
    int fork_err = errno;
    ::close(fds.keep(ex.w));
    if (pid < 0) throw OSError(fork_err, name);
    if (group) ::setpgid(pid, pid);  // the child does the same; whichever runs first wins the race
    int child_err = 0;
    ssize_t r;
    // A full int means exec failed: the child is reaped and its errno raised. End of file means
    // exec succeeded.
    do r = ::read(ex.r, &child_err, sizeof child_err);
    while (r < 0 && errno == EINTR);
    if (r == ssize_t(sizeof child_err)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        throw OSError(child_err, name);
    }
    return pid;
}

}  // namespace

// Copies environ without the entries whose name is a key of `set`, then appends each pair as
// key=value. For example, with set {PATH: /bin}, PATH=/usr/bin is dropped and PATH=/bin is added
// at the end, while PATHX=1 stays.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        bool replaced = false;
        for (const auto& kv : set)
            if (v.size() > kv.first.size() && v.substr(0, kv.first.size()) == kv.first && v[kv.first.size()] == '=')
                replaced = true;
        if (!replaced) env.emplace_back(v);
    }
    for (const auto& [k, val] : set) env.push_back(k + "=" + val);
    return env;
}

Child::Child(const Spec& s) {
    if (s.argv.empty()) throw ValueError("no program to run");
    // Everything the child needs is made before it starts.
    std::vector<char*> av, ev;
    // argv and envp point into the strings of `s`, which are used only during the spawn below.
    for (const std::string& a : s.argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    if (s.env) {
        for (const std::string& e : *s.env) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
    }
    char* const* envp = s.env ? ev.data() : environ;
    Fds fds;
    int src[3];
    int mine[3] = {-1, -1, -1};
    const Stream* streams[3] = {&s.in, &s.out, &s.err};
    for (int i = 0; i < 3; ++i) {
        const Stream& st = *streams[i];
        switch (st.kind) {
            case Stream::null: src[i] = AS_NULL; break;
            case Stream::inherit: src[i] = AS_IS; break;
            case Stream::fd: src[i] = st.from; break;
            case Stream::pipe: {
                // For stdin the child reads the pipe and the parent writes; for out and err it is
                // the other way round.
                Pipe p = make_pipe(fds, s.argv[0]);
                src[i] = i == 0 ? p.r : p.w;
                mine[i] = i == 0 ? p.w : p.r;
                break;
            }
        }
    }
    pid_ = s.die_with_parent ? spawn_tied(s, src, av.data(), envp, fds) : spawn_plain(s, src, av.data(), envp);
    group_ = s.own_group;
    // Only the parent's pipe ends leave `fds`; the child's ends and any /dev/null descriptor close
    // when it goes out of scope.
    in_fd_ = mine[0] >= 0 ? fds.keep(mine[0]) : -1;
    out_fd_ = mine[1] >= 0 ? fds.keep(mine[1]) : -1;
    err_fd_ = mine[2] >= 0 ? fds.keep(mine[2]) : -1;
    // the child's ends close with `fds`
}

Child::~Child() { drop(); }

// Kills and reaps a child not yet ended, then closes the pipes. It runs in the destructor and
// before a move overwrites this object.
void Child::drop() noexcept {
    if (pid_ > 0 && !ended_) kill();
    for (int* fd : {&in_fd_, &out_fd_, &err_fd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

// The source is left with pid -1 and no descriptors, so its destructor neither kills nor closes
// anything.
Child& Child::operator=(Child&& o) noexcept {
    if (this == &o) return *this;
    drop();
    pid_ = std::exchange(o.pid_, -1);
    in_fd_ = std::exchange(o.in_fd_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    ended_ = std::exchange(o.ended_, false);
    group_ = o.group_;
    status_ = o.status_;
    input_ = std::move(o.input_);
    fed_ = o.fed_;
    out = std::move(o.out);
    err = std::move(o.err);
    return *this;
}

void Child::close_in() noexcept {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

// Writing happens later, in wait_for. The descriptor is made non-blocking so a full pipe never
// stalls the loop, and empty input closes stdin at once so the child sees end of file.
void Child::feed(std::string data) {
    input_ = std::move(data);
    fed_ = 0;
    if (in_fd_ < 0) return;
    if (input_.empty()) return close_in();
    int fl = ::fcntl(in_fd_, F_GETFL);
    if (fl < 0 || ::fcntl(in_fd_, F_SETFL, fl | O_NONBLOCK) != 0) throw OSError(errno, "");
}

// Returns true once the status is known. Without block, it returns false while the child runs or
// when a signal interrupts the wait.
bool Child::reap(bool block) {
    if (ended_) return true;
    if (pid_ <= 0) return ended_ = true;
    for (;;) {
        pid_t w = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
        if (w == pid_) return ended_ = true;
        if (w == 0) return false;
        if (errno == EINTR) {
            if (block) continue;
            return false;
        }
        status_ = 0;  // not ours to wait for any more (ECHILD): count it as ended
        return ended_ = true;
    }
}

// Returns true once the child has ended and been reaped. It returns false when `ms` milliseconds
// pass or a signal interrupts, and output gathered so far stays in out and err.
bool Child::wait_for(int ms) {
    const int64_t until = now_ms() + ms;
    auto left = [&] {
        int64_t now = now_ms();
        return int(until > now ? until - now : 0);
    };
    char buf[65536];
    for (;;) {
        const bool writing = in_fd_ >= 0 && fed_ < input_.size();
        if (out_fd_ < 0 && err_fd_ < 0 && !writing) {
            // Output closed: the child is ending; look for its status in short steps.
            close_in();
            // Polls waitpid at most every 5 ms; for example, with 12 ms left it sleeps 5, 5, then
            // 2.
            while (!reap(false)) {
                int l = left();
                if (l <= 0) return false;
                timespec step{0, 1000000L * (l < 5 ? l : 5)};
                if (::nanosleep(&step, nullptr) != 0 && errno == EINTR) return false;
            }
            return true;
        }
        pollfd fds[3];
        int n = 0;
        for (int fd : {out_fd_, err_fd_})
            if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
        if (writing) fds[n++] = pollfd{in_fd_, POLLOUT, 0};
        // poll waits at most the time left, so the total wait keeps to the one deadline.
        int rc = ::poll(fds, nfds_t(n), left());
        if (rc < 0) {
            if (errno == EINTR) return false;
            throw OSError(errno, "");
        }
        if (rc == 0) return false;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd_) {
                // The interpreter ignores SIGPIPE: a child gone before reading it all gives
                // EPIPE, and what it did not read is dropped.
                bool done = true;
                if (fds[i].revents & POLLOUT) {
                    ssize_t put = ::write(in_fd_, input_.data() + fed_, input_.size() - fed_);
                    if (put > 0) {
                        fed_ += size_t(put);
                        done = fed_ == input_.size();
                    } else {
                        // EAGAIN or EINTR keeps the descriptor for another try. A zero write or
                        // any other error, such as EPIPE, gives up the rest of the input.
                        done = !(put < 0 && (errno == EAGAIN || errno == EINTR));
                    }
                }
                if (done) close_in();
                continue;
            }
            // Data from the readable descriptor is appended to the matching string; end of file or
            // a hard error closes that side.
            int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
            std::string& sink = &fd == &out_fd_ ? out : err;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, size_t(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fd);
                fd = -1;
            }
        }
    }
}

void Child::kill() noexcept {
    if (ended_ || pid_ <= 0) return;
    // With its own group, the whole group is killed first, so processes still in that group end
    // too. The child is then killed directly and reaped, blocking.
    if (group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
}

// After this, the object neither kills nor reaps the process; its pipe descriptors stay with the
// object.
pid_t Child::release() noexcept {
    pid_t p = pid_;
    pid_ = -1;
    ended_ = true;
    return p;
}

}  // namespace qh7::proc

namespace qh7::proc {

namespace {

// The thread that starts process-tied children: made on first use (again in a forked copy of
// the process, which has none), it lives until the process ends, with every signal blocked so
// that the process' signals reach its other threads. Its state is never freed: it is in use
// until the very end.
struct Launcher {
    std::mutex mu;
    std::condition_variable cv;
    // Jobs are taken in queue order by run, one at a time.
    std::deque<std::function<void()>> work;
    // This is the pid of the process that started the thread; a forked copy sees a different pid
    // and starts its own thread.
    pid_t owner = -1;

    void run() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return !work.empty(); });
                f = std::move(work.front());
                work.pop_front();
            }
            f();
        }
    }

    // Runs `f` on the launcher thread and waits for it. Called with `mu` not held.
    void call(std::function<void()> f) {
        std::mutex done_mu;
        std::condition_variable done_cv;
        bool done = false;
        {
            std::lock_guard lk(mu);
            // A new thread inherits the creating thread's mask, so all signals are blocked just
            // for the creation and the caller's mask is then restored.
            if (owner != ::getpid()) {
                sigset_t all, old;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, &old);
                try {
                    std::thread([this] { run(); }).detach();
                } catch (...) {
                    pthread_sigmask(SIG_SETMASK, &old, nullptr);
                    throw;
                }
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
                owner = ::getpid();
            }
            // The job captures this frame's locals by reference, which stays valid because call
            // waits for done before returning.
            work.push_back([&] {
                f();
                std::lock_guard dl(done_mu);
                done = true;
                done_cv.notify_one();
            });
        }
        cv.notify_one();
        std::unique_lock dl(done_mu);
        done_cv.wait(dl, [&] { return done; });
    }
};

Launcher& launcher() {
    // It is allocated and never deleted, so the detached thread can still use it while static
    // objects are destroyed at exit.
    static Launcher* l = new Launcher;
    return *l;
}

}  // namespace

// The thread that spawns is the one the parent-death signal is tied to, and the launcher thread
// lasts as long as the process. An exception thrown there is carried back and rethrown in the
// caller's thread.
Child start_process_tied(Spec spec) {
    spec.die_with_parent = true;
    Child child;
    std::exception_ptr failed;
    launcher().call([&] {
        try {
            child = Child(spec);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    if (failed) std::rethrow_exception(failed);
    return child;
}

}  // namespace qh7::proc
