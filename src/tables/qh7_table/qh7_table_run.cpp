/*
 * Runs the compressor as a child process and places what it makes as a segment. It also rebuilds
 * and compares batch files with some lines left out or put back. run_compressor waits on the child
 * in slices, checking the caller's poll, a stop request and the timeout between slices, and always
 * cleans up the work file it was given before it throws. make_segment hands a finished work file
 * to place_segment, which syncs it, renames it into place and reads its hash and size. The line
 * work goes through copy_without_lines and append_batch, and each OSError is re-raised naming the
 * file being written.
 */
#include "qh7_table_run.hpp"
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/stop.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"

extern char** environ;

namespace qh7::table {

// Only a file that is already gone is ignored; any other unlink failure throws OSError with the
// path.
void remove_quiet(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OSError(errno, path);
}

namespace {

// getrandom may return fewer bytes than asked or be interrupted, so it loops until all n are
// filled and retries on EINTR.
void random_bytes(unsigned char* p, size_t n) {
    while (n) {
        ssize_t r = ::getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, "");
        }
        p += r;
        n -= size_t(r);
    }
}

}  // namespace

// Each random byte becomes two lowercase hex digits, high half first, so n bytes give 2n
// characters; byte 0xa3 gives "a3".
std::string random_hex(size_t n) {
    std::string raw(n, '\0');
    random_bytes(reinterpret_cast<unsigned char*>(raw.data()), n);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The current environment is copied without its PYTHONPATH entry, and one is added with `here` in
// front of the old value. Old "/x" and here "/m" give "PYTHONPATH=/m:/x"; an empty or absent old
// value gives just here. If several PYTHONPATH entries exist, the last one's value is kept.
std::vector<std::string> child_environment(const std::string& here) {
    std::vector<std::string> out;
    std::string old;
    bool had = false;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        if (kv.rfind("PYTHONPATH=", 0) == 0) {
            old = std::string(kv.substr(11));
            had = true;
            continue;
        }
        out.emplace_back(kv);
    }
    (void)had;
    out.push_back("PYTHONPATH=" + (old.empty() ? here : here + ":" + old));
    return out;
}

// A child killed by a signal is reported by number, with its abbreviation when known. Otherwise
// the last non-blank line of stderr is used. If that is empty, the stdout line holding "REFUSING
// TO TRUST" is used, trimmed of leading spaces and exclamation marks. Only when no line is found
// does the exit status speak.
std::string child_reason(const std::string& out, const std::string& err, int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        return "the compressor was killed by signal " + std::to_string(sig) +
               (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
    }
    auto last_line = [](const std::string& s) {
        size_t e = s.find_last_not_of(" \t\r\n");
        if (e == std::string::npos) return std::string();
        size_t b = s.find_last_of('\n', e);
        return s.substr(b == std::string::npos ? 0 : b + 1, e + 1 - (b == std::string::npos ? 0 : b + 1));
    };
    std::string line = last_line(err);
    if (line.empty()) {
        size_t at = out.find("REFUSING TO TRUST");
        if (at != std::string::npos) {
            size_t b = out.rfind('\n', at), e = out.find('\n', at);
            b = b == std::string::npos ? 0 : b + 1;
            line = out.substr(b, (e == std::string::npos ? out.size() : e) - b);
            size_t lead = line.find_first_not_of(" !"), tail = line.find_last_not_of(" \t\r");
            line = line.substr(lead, tail + 1 - lead);
        }
    }
    // The "error: " prefix is cut only at the line start, or after the line's first ": ". So "qh7:
    // error: bad csv" gives "bad csv", while "a: b: error: x" is kept whole.
    size_t at = line.find("error: ");
    if (at != std::string::npos &&
        (at == 0 || (at >= 2 && line.compare(at - 2, 2, ": ") == 0 && line.find(':') == at - 2)))
        line = line.substr(at + 7);
    if (!line.empty()) return line;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "the compressor ended with status " + std::to_string(WEXITSTATUS(status)) + " and no report";
    return "the compressor exited without a report";
}

// The cleanup path is the work file the child writes; on every failure it is removed and dead work
// in its folder is swept.
std::unique_ptr<Child> run_compressor(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      double timeout, const std::string& timeout_text, const std::string& cleanup,
                                      const std::function<void()>& poll) {
    auto child = std::make_unique<Child>(argv, env);
    const std::string folder = io::folder_of(cleanup);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        bool done = child->wait_for(200);
        try {
            poll();
        } catch (...) {
            child->kill();
            ::unlink(cleanup.c_str());  // the pending error is the one to report
            io::sweep_dead_work(folder);  // what the killed child left
            throw;
        }
        // A stop is also checked when the child has just finished, so a pending stop or poll error
        // wins over a completed result.
        if (stop::requested()) {
            // A stop asked for by a signal whose handler raises nothing (a service's own)
            child->kill();
            ::unlink(cleanup.c_str());
            io::sweep_dead_work(folder);
            throw Interrupted{};
        }
        if (done) return child;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double spent = double(now.tv_sec - t0.tv_sec) + double(now.tv_nsec - t0.tv_nsec) * 1e-9;
        // A negative timeout means no limit. The time is measured on the monotonic clock, so
        // changes to the wall clock do not affect it.
        if (timeout >= 0 && spent >= timeout) {
            child->kill();
            remove_quiet(cleanup);
            io::sweep_dead_work(folder);
            throw RuntimeError("segment compress failed: no result within " + timeout_text + " s");
        }
    }
}

// The fixed compress arguments come first, then the caller's options, then --row-group only when
// row_group is non-empty.
std::vector<std::string> compress_argv(const std::string& python, const std::string& batch, const std::string& out,
                                       const std::vector<std::string>& options, const std::string& row_group) {
    std::vector<std::string> argv = {python, "-P", "-m", "qh7", "compress", "qcolumnar", batch, out,
                                     "--keep-queryable", "--quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!row_group.empty()) {
        argv.push_back("--row-group");
        argv.push_back(row_group);
    }
    return argv;
}

// The old segment is removed before the child runs. A non-zero exit, or a clean exit without a
// work file, throws with the reason built from the child's output as converted by as_text.
Made make_segment(const SegmentJob& job, const std::function<void()>& poll,
                  const std::function<std::string(const std::string&)>& as_text) {
    remove_quiet(job.segment);
    auto child = run_compressor(job.argv, job.env, job.timeout, job.timeout_text, job.work, poll);
    int st = child->status();
    bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (!ok || !exists(job.work)) {
        remove_quiet(job.work);
        throw RuntimeError("segment compress failed: " + child_reason(as_text(child->out), as_text(child->err), st));
    }
    return place_segment(job.work, job.segment);
}

// The work file and its folder are synced before the rename so the renamed segment has its bytes
// on disk. Any failure up to the rename deletes the work file.
Made place_segment(const std::string& work, const std::string& segment) {
    try {
        io::fsync_file(work);
        io::fsync_dir(parent_dir(work));
    } catch (...) {
        ::unlink(work.c_str());
        throw;
    }
    if (::rename(work.c_str(), segment.c_str()) != 0) {
        int e = errno;
        ::unlink(work.c_str());
        throw OSError(e, segment);
    }
    // The segment's folder is synced after the rename so the rename itself persists; the hash and
    // size are then read from the placed file.
    io::fsync_dir(parent_dir(segment));
    Made m;
    m.sha256 = file_sha256(segment);
    m.bytes = file_size(segment);
    return m;
}

// Returns line numbers counted across all batches joined end to end. Each held line is shifted by
// the lines before its batch. The first line of every named, non-empty batch after the first
// non-empty one is also dropped as a repeated header. For lines {3,0,4} all named, only 3 is
// dropped. named and held need an entry for each batch.
std::vector<uint64_t> merged_drops(const std::vector<uint64_t>& lines, const std::vector<bool>& named,
                                   const std::vector<std::vector<HeldLine>>& held) {
    std::vector<uint64_t> drop;
    uint64_t base = 0;
    bool first = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        for (auto& h : held[i]) drop.push_back(base + h.first);
        if (lines[i] > 0) {
            if (!first && named[i]) drop.push_back(base);
            first = false;
        }
        base += lines[i];
    }
    std::sort(drop.begin(), drop.end());
    drop.erase(std::unique(drop.begin(), drop.end()), drop.end());
    return drop;
}

namespace {

int open_cut(const std::string& path) {
    // Creates or empties the file, readable only by its owner, and closes it on exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw OSError(errno, path);
    return fd;
}

void close_checked(int fd, const std::string& path) {
    if (::close(fd) != 0) throw OSError(errno, path);
}

// An OSError of the byte work said with the file it was for.
[[noreturn]] void os_error_for(const OSError& e, const std::string& path) { throw OSError(e.err ? e.err : EIO, path); }

}  // namespace

// The descriptor is closed on every path. An OSError is re-thrown naming dst, with EIO when it
// carried no errno.
std::vector<HeldLine> write_without_lines(const std::string& src, const std::string& dst,
                                          const std::vector<uint64_t>& drop) {
    int fd = open_cut(dst);
    std::vector<HeldLine> held;
    try {
        held = copy_without_lines(src, fd, drop);
    } catch (const OSError& e) {
        ::close(fd);
        os_error_for(e, dst);
    } catch (...) {
        ::close(fd);
        throw;
    }
    close_checked(fd, dst);
    return held;
}

// Opening the destination in the constructor empties it; each add then appends one restored batch.
BatchJoin::BatchJoin(const std::string& dst) : path_(dst), fd_(open_cut(dst)) {}

BatchJoin::~BatchJoin() {
    if (fd_ >= 0) ::close(fd_);
}

uint64_t BatchJoin::add(const std::string& restored, const std::vector<HeldLine>& held) {
    try {
        // The previous batch's ending newline is passed on, so the next batch is joined knowing
        // how the last one ended.
        const Appended r = append_batch(fd_, restored, prev_nl_, held);
        prev_nl_ = r.ends_nl;
        return r.lines;
    } catch (const OSError& e) {
        os_error_for(e, path_);
    }
}

// fd_ is cleared before closing so the destructor never closes it a second time, even when close
// throws.
void BatchJoin::close() {
    int fd = fd_;
    fd_ = -1;
    close_checked(fd, path_);
}

// Rebuilds restored plus held into scratch and compares it with joined. A ValueError during the
// rebuild counts as a mismatch; the scratch file is left in place.
bool restores_to(const std::string& restored, const std::vector<HeldLine>& held, const std::string& joined,
                 const std::string& scratch) {
    int fd = open_cut(scratch);
    bool same = false;
    try {
        append_batch(fd, restored, true, held);
        same = files_equal(scratch, joined);
    } catch (const OSError& e) {
        ::close(fd);
        os_error_for(e, scratch);
    } catch (const ValueError&) {
        same = false;
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return same;
}

// Two folders above the file's absolute path: /a/b/c/f.py gives /a/b.
std::string modules_home(const std::string& file) { return parent_dir(parent_dir(io::absolute_path(file))); }

std::shared_ptr<qh7spool::InputSpool> spool_batch(const std::string& given, const std::string& beside,
                                                  const std::function<void()>& interrupted) {
    // Each step is retried while it fails with EINTR, calling interrupted between tries; that
    // callback may throw to end the wait.
    auto until_done = [&](auto&& step) {
        for (;;) {
            try {
                return step();
            } catch (const OSError& e) {
                if (e.err != EINTR) throw;
            }
            interrupted();
        }
    };
    auto spool = until_done([&] { return std::make_shared<qh7spool::InputSpool>(given, beside); });
    until_done([&] { return spool->fill(0); });
    return spool;
}

// The output goes to a temporary file that is committed only after the whole restore succeeded.
void restore_with_held(const std::string& restore, const std::vector<HeldLine>& held, const std::string& out) {
    io::TempFile tf(out);
    try {
        append_batch(tf.fd(), restore, true, held);
    } catch (const OSError& e) {
        os_error_for(e, out);
    }
    tf.commit();
}

}  // namespace qh7::table
