// The shared C++ homes in src/common/ that no module's own tests reach directly: durability,
// file locks, child processes, temporary files and the integer readings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "common/child.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/filelock.hpp"
#include "common/int_text.hpp"
#include "common/stop.hpp"
#include "common/workfile.hpp"

namespace {

#define CHECK(cond) EXPECT_TRUE(cond)

// The errno of the OSError that `f` throws (0 when it throws none, -1 for another kind).
int os_errno(const std::function<void()>& f) {
    try {
        f();
    } catch (const qh7::OSError& e) {
        return e.err;
    } catch (...) {
        return -1;
    }
    return 0;
}

std::string g_scratch;

std::string scratch(const std::string& name) { return g_scratch + "/" + name; }

void touch(const std::string& p) { qh7::io::write_atomic(p, "x"); }

// ---------------------------------------------------------------- durability
void check_durability() {
    using namespace qh7::io;
    std::string f = scratch("durable");
    touch(f);
    CHECK(os_errno([&] { fsync_file(f); }) == 0);
    CHECK(os_errno([&] { fsync_dir(g_scratch); }) == 0);
    CHECK(os_errno([&] { fsync_dir(""); }) == 0);  // the working folder
    CHECK(os_errno([&] { fsync_dir_of("bare-name"); }) == 0);
    CHECK(os_errno([&] { make_durable(f); }) == 0);
    CHECK(os_errno([&] { fsync_file(scratch("missing")); }) == ENOENT);
    CHECK(os_errno([&] { fsync_dir(scratch("missing")); }) == ENOENT);
    CHECK(os_errno([&] { fsync_dir(f); }) == ENOTDIR);
    // A file system that cannot sync a folder (procfs answers EINVAL) is no failure.
    CHECK(os_errno([&] { fsync_dir("/proc"); }) == 0);
    int fd = ::open(f.c_str(), O_RDONLY);
    CHECK(os_errno([&] { fsync_fd(fd, f); }) == 0);
    ::close(fd);
    CHECK(os_errno([&] { fsync_fd(-1, f); }) == EBADF);

    std::string chain = scratch("a/b/c");
    CHECK(os_errno([&] { make_dirs(chain); }) == 0);
    CHECK(os_errno([&] { make_dirs(chain); }) == 0);
    CHECK(os_errno([&] { make_dirs(f + "/sub"); }) == EEXIST);  // a file in the way
    CHECK(os_errno([&] { make_dirs(f); }) == EEXIST);
    std::string g = scratch("renamed");
    CHECK(os_errno([&] { rename_into(f, g); }) == 0);
    CHECK(read_file(g) == "x");
    CHECK(os_errno([&] { rename_into(f, g); }) == ENOENT);
    CHECK(os_errno([&] { read_file(scratch("a")); }) == EISDIR);
}

// ---------------------------------------------------------------- file locks
void check_locks() {
    using namespace qh7::lock;
    std::string p = scratch("lockfile");
    {
        FileLock a(p);  // made when missing
        CHECK(a.held());
        CHECK(held_elsewhere(p));
        FileLock b(p, Wait::now);  // another open of the file: the lock is taken
        CHECK(!b.held());
        CHECK(try_lock_fd(a.fd()) == 0);  // the holder may take it again
        FileLock moved = std::move(a);
        CHECK(moved.held() && !a.held());
        CHECK(held_elsewhere(p));
    }
    CHECK(!held_elsewhere(p));
    CHECK(!held_elsewhere(scratch("no-such-lock")));
    CHECK(os_errno([&] { FileLock x(scratch("no/such/folder/lock")); }) == ENOENT);
    // A folder is locked as a file is.
    {
        FileLock d(g_scratch, Wait::now, O_RDONLY | O_DIRECTORY);
        CHECK(d.held());
        CHECK(held_elsewhere(g_scratch));
    }
    // A wait ends when the holder lets go...
    {
        auto holder = std::make_unique<FileLock>(p);
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            holder.reset();
        });
        FileLock w(p, Wait::until_stop);
        CHECK(w.held());
        t.join();
    }
    {
        auto holder = std::make_unique<FileLock>(p);
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            holder.reset();
        });
        FileLock w(p, Wait::block);
        CHECK(w.held());
        t.join();
    }
    // ... and a stop asked for ends a wait that would not.
    {
        FileLock holder(p);
        qh7::stop::g_flags->requested = SIGTERM;
        bool interrupted = false;
        auto t0 = std::chrono::steady_clock::now();
        try {
            FileLock w(p, Wait::until_stop);
        } catch (qh7::Interrupted&) {
            interrupted = true;
        }
        qh7::stop::g_flags->requested = 0;
        CHECK(interrupted);
        CHECK(std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1));
        CHECK(held_elsewhere(p));  // still the holder's
    }
}

// ---------------------------------------------------------------- children
qh7::proc::Spec sh(const std::string& script) {
    qh7::proc::Spec s;
    s.argv = {"/bin/sh", "-c", script};
    return s;
}

bool finish(qh7::proc::Child& c) {
    for (int i = 0; i < 600; ++i)
        if (c.wait_for(100)) return true;
    return false;
}

int exit_code(const qh7::proc::Child& c) { return WIFEXITED(c.status()) ? WEXITSTATUS(c.status()) : -1; }

// The mask of a signal set line of /proc/PID/status ("SigIgn:", "SigBlk:") in `status`.
unsigned long long sig_line(const std::string& status, const char* key) {
    size_t at = status.find(key);
    if (at == std::string::npos) return ~0ull;
    return std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 16);
}

void check_children() {
    using namespace qh7::proc;
    for (bool tied : {false, true}) {
        // Output captured, the status kept.
        Spec s = sh("echo out; echo err >&2; exit 3");
        s.die_with_parent = tied;
        Child c(s);
        CHECK(finish(c));
        CHECK(c.out == "out\n" && c.err == "err\n");
        CHECK(exit_code(c) == 3);

        // Input fed as the child takes it, larger than a pipe holds.
        Spec cat;
        cat.argv = {"/bin/cat"};
        cat.in = Stream::piped();
        cat.die_with_parent = tied;
        Child k(cat);
        std::string big(1 << 20, 'z');
        k.feed(big);
        CHECK(finish(k));
        CHECK(k.out == big);
        // ... also when nothing else is piped.
        std::string sink = scratch("fed");
        int sink_fd = ::open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        cat.out = Stream::to_fd(sink_fd);
        Child k2(cat);
        ::close(sink_fd);
        k2.feed(big);
        CHECK(finish(k2));
        CHECK(qh7::io::read_file(sink) == big);

        // Folder, environment, and no descriptor of the parent's past the standard three.
        int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
        Spec e = sh("pwd; echo \"$ONLY\"; ls /proc/self/fd | wc -l; cat /proc/self/status");
        e.cwd = g_scratch;
        e.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
        e.die_with_parent = tied;
        // The parent ignores SIGPIPE and blocks SIGUSR1; the child starts with neither.
        ::signal(SIGPIPE, SIG_IGN);
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &block, &old);
        Child d(e);
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::close(leak);
        CHECK(finish(d));
        CHECK(d.out.rfind(qh7::io::absolute_path(g_scratch) + "\nthis\n", 0) == 0);
        // ls sees 0, 1, 2 and the folder it reads
        CHECK(d.out.find("\n4\n") != std::string::npos);
        unsigned long long pipe_bit = 1ull << (SIGPIPE - 1), xfsz_bit = 1ull << (SIGXFSZ - 1);
        CHECK((sig_line(d.out, "SigIgn:") & (pipe_bit | xfsz_bit)) == 0);
        CHECK(sig_line(d.out, "SigBlk:") == 0);

        // A program that cannot start is the exec's error, naming it.
        Spec missing;
        missing.argv = {scratch("no-such-program")};
        missing.die_with_parent = tied;
        CHECK(os_errno([&] { Child x(missing); }) == ENOENT);
        Spec bad_dir = sh("true");
        bad_dir.cwd = scratch("no-such-folder");
        bad_dir.die_with_parent = tied;
        CHECK(os_errno([&] { Child x(bad_dir); }) == ENOENT);

        // Its own group, killed whole; a stream to a descriptor of the caller's.
        std::string to = scratch("child-out");
        int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Spec g = sh("echo $$; sleep 30 & wait");
        g.own_group = true;
        g.die_with_parent = tied;
        g.out = Stream::to_fd(fd);
        Child sleeper(g);
        ::close(fd);
        CHECK(::getpgid(sleeper.pid()) == sleeper.pid());
        CHECK(!sleeper.wait_for(50));
        auto t0 = std::chrono::steady_clock::now();
        sleeper.kill();
        CHECK(sleeper.ended() && WIFSIGNALED(sleeper.status()));
        CHECK(std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5));
        bool group_gone = false;  // the group's sleep went too (reaped by whoever adopted it)
        for (int i = 0; i < 300 && !group_gone; ++i) {
            group_gone = ::kill(-sleeper.pid(), 0) != 0;
            if (!group_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        CHECK(group_gone);
        CHECK(qh7::io::read_file(to) == std::to_string(sleeper.pid()) + "\n");

        // Released, the pid is the caller's to wait for; the object no longer kills it.
        pid_t released;
        {
            Child r(sh("exit 7"));
            released = r.release();
        }
        int st = 0;
        CHECK(::waitpid(released, &st, 0) == released && WIFEXITED(st) && WEXITSTATUS(st) == 7);
    }
    CHECK(os_errno([] { qh7::proc::Child x(qh7::proc::Spec{}); }) == -1);  // no program: ValueError

    // Tied to the process: a child started from a thread that ends before it does runs on to its
    // end (tied to that thread it would be killed), and a start that fails fails in the caller.
    {
        qh7::proc::Child lasting;
        std::thread([&] { lasting = qh7::proc::start_process_tied(sh("sleep 0.3; echo done; exit 5")); }).join();
        CHECK(lasting.pid() > 0);
        CHECK(finish(lasting) && exit_code(lasting) == 5 && lasting.out == "done\n");
        qh7::proc::Spec missing;
        missing.argv = {scratch("no-such-program")};
        CHECK(os_errno([&] { qh7::proc::start_process_tied(missing); }) == ENOENT);
        CHECK(os_errno([] { qh7::proc::start_process_tied(qh7::proc::Spec{}); }) == -1);
    }

    ::setenv("QH7_CHECK_KEEP", "kept", 1);
    ::setenv("QH7_CHECK_SET", "old", 1);
    auto env = environment_with({{"QH7_CHECK_SET", "new"}, {"QH7_CHECK_ADD", "added"}});
    auto has = [&](const std::string& kv) { return std::find(env.begin(), env.end(), kv) != env.end(); };
    CHECK(has("QH7_CHECK_KEEP=kept") && has("QH7_CHECK_SET=new") && has("QH7_CHECK_ADD=added"));
    CHECK(!has("QH7_CHECK_SET=old"));
}

// ---------------------------------------------------------------- temporary files
void check_temp_files() {
    using namespace qh7::io;
    // The system folder is found from TMPDIR first, as the environment names it at each call.
    CHECK(system_temp_dir() == absolute_path(g_scratch));
    ::setenv("TMPDIR", scratch("a").c_str(), 1);  // looked for again at every call
    CHECK(system_temp_dir() == absolute_path(scratch("a")));
    ::setenv("TMPDIR", scratch("no-such-folder").c_str(), 1);  // passed over: nothing can be made there
    CHECK(system_temp_dir() == "/tmp");
    ::setenv("TMPDIR", g_scratch.c_str(), 1);
    std::string p;
    int fd = make_temp_file("", ".live-", ".batch", p);
    CHECK(fd >= 0);
    std::string name = p.substr(p.rfind('/') + 1);
    CHECK(p.rfind(absolute_path(g_scratch) + "/", 0) == 0);
    CHECK(name.size() == 6 + 8 + 6 && name.rfind(".live-", 0) == 0 && name.ends_with(".batch"));
    for (char c : name.substr(6, 8)) CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    struct stat st;
    CHECK(::fstat(fd, &st) == 0 && (st.st_mode & 0777) == 0600 && st.st_size == 0);
    CHECK(::write(fd, "ab", 2) == 2 && ::pread(fd, &st, 2, 0) == 2);  // read and write
    ::close(fd);
    std::string q = make_temp_path(scratch("a"));
    CHECK(q != p && q.rfind(absolute_path(scratch("a")) + "/tmp", 0) == 0);
    CHECK(os_errno([&] { make_temp_path(scratch("no-such-folder")); }) == ENOENT);
    std::string folder = make_temp_folder("", "qh7b");
    CHECK(folder.rfind(absolute_path(g_scratch) + "/qh7b", 0) == 0 && folder.size() == absolute_path(g_scratch).size() + 13);
    CHECK(::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700);
    CHECK(make_temp_folder("", "qh7b") != folder);

    char cwd[4096];
    CHECK(::getcwd(cwd, sizeof cwd) != nullptr);
    const std::string here = cwd;
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"/a/b/../c/./d//", "/a/c/d"}, {"/", "/"},          {"//a", "//a"},       {"///a/", "/a"},
        {"/..", "/"},                  {"x/y", here + "/x/y"}, {"", here},          {".", here},
        {"/a/./", "/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(absolute_path(c.in), c.out) << "absolute_path(\"" << c.in << "\")";
    }
}

// ---------------------------------------------------------------- integer readings
void check_int_text() {
    using qh7::num::IntText;
    using qh7::num::int_text;
    struct Case {
        const char* text;
        bool exact, signed_zero, python_int;
    } cases[] = {
        {"5", true, true, true},      {"-5", true, true, true},    {"0", true, true, true},
        {"-0", false, true, true},    {"+5", false, false, true},  {"007", false, false, true},
        {"-007", false, false, true}, {"+0", false, false, true},  {"", false, false, false},
        {"-", false, false, false},   {"+", false, false, false},  {"--5", false, false, false},
        {" 5", false, false, false},  {"5 ", false, false, false}, {"1_0", false, false, false},
        {"1.0", false, false, false}, {"123456789012345678901234567890", true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(int_text(c.text, IntText::exact), c.exact) << c.text;
        EXPECT_EQ(int_text(c.text, IntText::signed_zero), c.signed_zero) << c.text;
        EXPECT_EQ(int_text(c.text, IntText::python_int), c.python_int) << c.text;
    }
}

}  // namespace

// The checks share one scratch folder, which is also the temporary folder (found once per
// process), and run in order: the later ones use what the earlier ones made.
TEST(CommonHomes, DurabilityLocksChildrenTempFilesIntegers) {
    char tmpl[] = "/tmp/qh7-common-checks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_scratch = tmpl;
    ::setenv("TMPDIR", tmpl, 1);
    check_durability();
    check_locks();
    check_children();
    check_temp_files();
    check_int_text();
    std::string rm = "rm -rf '" + g_scratch + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}
