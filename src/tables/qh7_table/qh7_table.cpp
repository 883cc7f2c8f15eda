/*
 * The byte-level work of appendable tables: segment names, streamed digests and line counts, the
 * writers' lock stamp, the sweep of stale temporaries, and the splicing of batch files line by
 * line. Every pass over a file reads through read_some, so a requested stop ends it between two
 * reads of a MiB. for_each_piece cuts each read at LF bytes and feeds both append_batch and
 * copy_without_lines, whose held-line numbers are the 0-based lines that count_rows counts.
 * remove_stale leans on FileLock's stamp: only files older than it go.
 */
#include "qh7_table.hpp"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/sha256.hpp"
#include "common/stop.hpp"

namespace qh7::table {

namespace {

// One MiB, both the read buffer of every pass and the size past which Out writes instead of
// buffering.
constexpr size_t CHUNK = size_t(1) << 20;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// O_CLOEXEC keeps the descriptor out of any child started later. Opening a directory read-only
// succeeds, so fstat turns it into EISDIR here rather than at the first read; a failed fstat lets
// the descriptor through.
int open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw OSError(EISDIR, path);
    }
    return fd;
}

// read() retried on EINTR; returns 0 at the end. A stop asked for ends the reading between
// two reads (every pass over a file goes through here, a MiB at a time).
size_t read_some(int fd, char* buf, size_t n, const std::string& path) {
    stop::check();
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return size_t(r);
        if (errno != EINTR) throw OSError(errno, path);
    }
}

// Loops until `n` bytes or the end, so a short count means end of file; files_equal needs this to
// compare both files at the same offsets.
size_t read_full(int fd, char* buf, size_t n, const std::string& path) {
    size_t got = 0;
    while (got < n) {
        size_t r = read_some(fd, buf + got, n - got, path);
        if (r == 0) break;
        got += r;
    }
    return got;
}

// A partial write advances `p` and writes the rest; EINTR retries, any other error is an OSError
// with no path.
void write_all(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, "");
        }
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

// %06llu pads to six digits and no further: id 42 gives "seg_000042.qh7", id 1234567 gives
// "seg_1234567.qh7".
std::string seg_name(uint64_t id) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "seg_%06llu.qh7", static_cast<unsigned long long>(id));
    return buf;
}

bool safe_segment_name(std::string_view n) {
    // Fourteen characters at least (prefix 4, six digits, suffix 4), and everything between prefix
    // and suffix must be a digit, so a name holding '/' or '.' in the middle cannot pass.
    if (n.size() < 4 + 6 + 4 || n.substr(0, 4) != "seg_" || n.substr(n.size() - 4) != ".qh7") return false;
    for (char c : n.substr(4, n.size() - 8))
        if (c < '0' || c > '9') return false;
    return true;
}

std::string file_sha256(const std::string& path) {
    Fd f{open_read(path)};
    Sha256 h;
    std::vector<char> buf(CHUNK);
    for (;;) {
        size_t r = read_some(f.fd, buf.data(), buf.size(), path);
        if (r == 0) break;
        h.update(std::string_view(buf.data(), r));
    }
    return h.hexdigest();
}

uint64_t count_rows(const std::string& path) { return count_rows_sha256(path, nullptr); }

// Each LF counts one line and a tail without LF one more: "a\nb" gives 2, "a\n" gives 1, an empty
// file 0 because `any` stays false.
uint64_t count_rows_sha256(const std::string& path, std::string* digest) {
    Fd f{open_read(path)};
    Sha256 h;
    std::vector<char> buf(CHUNK);
    uint64_t n = 0;
    bool any = false;
    char last = '\n';
    for (;;) {
        size_t r = read_some(f.fd, buf.data(), buf.size(), path);
        if (r == 0) break;
        any = true;
        if (digest) h.update(std::string_view(buf.data(), r));
        const char* p = buf.data();
        const char* end = p + r;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p))))) {
            ++n;
            ++p;
        }
        // `r` is at least 1 here, so this is the last byte read so far.
        last = buf[r - 1];
    }
    if (any && last != '\n') ++n;
    if (digest) *digest = h.hexdigest();
    return n;
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    return uint64_t(st.st_size);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string parent_dir(const std::string& path) {
    size_t s = path.rfind('/');
    if (s == std::string::npos) return "";
    if (s == 0) return "/";
    return path.substr(0, s);
}

// Blocks until the lock is held; futimens with a null time sets the lock file's times to now, and
// fstat reads back that stamp from the file system.
FileLock::FileLock(const std::string& path) : lock_(path, lock::Wait::block, O_RDWR | O_CREAT, 0666) {
    // The stamp comes from the file system's own clock, the one that dates every other file.
    struct stat st;
    if (::futimens(lock_.fd(), nullptr) == 0 && ::fstat(lock_.fd(), &st) == 0) {
        taken_ = st.st_mtim;
    } else {
        taken_ = timespec{0, 0};  // no stamp: nothing counts as older
    }
}

namespace {

// Writes through a buffer of its own to a descriptor.
struct Out {
    int fd;
    std::string buf;
    // The buffer is flushed before any direct write, so bytes reach `fd` in the order given; the
    // caller must call flush at the end, as nothing else does.
    void put(const char* p, size_t n) {
        if (buf.size() + n > CHUNK) flush();
        if (n >= CHUNK) {
            write_all(fd, p, n);
            return;
        }
        buf.append(p, n);
    }
    void flush() {
        write_all(fd, buf.data(), buf.size());
        buf.clear();
    }
};

// Reads `src` once, handing `fn(p, n, ends_line)` each run of bytes up to and including a line end
// (ends_line true), or up to the end of a read that stops inside a line.
template <class Fn>
void for_each_piece(const std::string& src, Fn&& fn) {
    Fd f{open_read(src)};
    std::vector<char> buf(CHUNK);
    for (;;) {
        size_t n = read_some(f.fd, buf.data(), buf.size(), src);
        if (n == 0) break;
        const char* p = buf.data();
        const char* end = p + n;
        // A read that ends inside a line yields a piece with ends_line false, and the next read
        // continues that line, so one line can arrive in several pieces.
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            const char* stop = nl ? nl + 1 : end;
            fn(p, size_t(stop - p), nl != nullptr);
            p = stop;
        }
    }
}

}  // namespace

// Held lines go in when the count of lines written equals their number, just before the line that
// would take that place. Example: held {(1,"x\n")} and src "a\nb\n" writes "a\n", "x\n", "b\n" and
// returns 3 lines.
Appended append_batch(int out_fd, const std::string& src, bool prev_end_nl, const std::vector<HeldLine>& held) {
    Out out{out_fd, {}};
    Appended r{prev_end_nl, 0};
    bool any = false, at_start = true;  // at_start: the next byte opens a line
    size_t next = 0;
    // The separating LF is written once, before the first byte of a non-empty batch, and only when
    // the output did not end with one; an empty batch writes nothing and keeps prev_end_nl.
    auto begin = [&] {
        if (!any && !prev_end_nl) out.put("\n", 1);
        any = true;
    };
    // The held lines that stand before the line about to open.
    auto put_held = [&] {
        while (next < held.size() && held[next].first == r.lines) {
            begin();
            const std::string& l = held[next++].second;
            out.put(l.data(), l.size());
            ++r.lines;
            r.ends_nl = !l.empty() && l.back() == '\n';
        }
    };
    for_each_piece(src, [&](const char* p, size_t n, bool ends_line) {
        if (at_start) {
            put_held();
            at_start = false;
        }
        begin();
        out.put(p, n);
        r.ends_nl = ends_line;
        if (ends_line) {
            ++r.lines;
            at_start = true;
        }
    });
    // Held lines numbered right after the last line of a batch that ends with LF are written here;
    // after a tail without LF none can follow.
    if (!at_start) ++r.lines;  // a last line without its LF
    else put_held();
    // What was written is flushed before the error, so the descriptor holds a partial batch.
    if (next < held.size()) {
        out.flush();
        throw ValueError("a held line stands past the end of its batch (line " + std::to_string(held[next].first) +
                         " of " + std::to_string(r.lines) + ")");
    }
    out.flush();
    return r;
}

// `dropping` says whether the current line goes to `kept` instead of the output. Example: drop
// {0,2} and "a\nb\nc\n" write "b\n" and return {(0,"a\n"),(2,"c\n")}.
std::vector<HeldLine> copy_without_lines(const std::string& src, int out_fd, const std::vector<uint64_t>& drop) {
    Out out{out_fd, {}};
    std::vector<HeldLine> kept;
    uint64_t line = 0;
    size_t next = 0;
    bool dropping = !drop.empty() && drop[0] == 0;
    if (dropping) kept.emplace_back(0, std::string());
    for_each_piece(src, [&](const char* p, size_t n, bool ends_line) {
        if (dropping) kept.back().second.append(p, n);
        else out.put(p, n);
        if (!ends_line) return;
        ++line;
        if (dropping) ++next;
        dropping = next < drop.size() && drop[next] == line;
        if (dropping) kept.emplace_back(line, std::string());
    });
    // A drop past the last line holds nothing.
    if (!kept.empty() && kept.back().second.empty()) kept.pop_back();
    out.flush();
    return kept;
}

// Equal only when every chunk matches and both files end at the same read; a length difference
// shows up as differing counts.
bool files_equal(const std::string& a, const std::string& b) {
    Fd fa{open_read(a)}, fb{open_read(b)};
    std::vector<char> ba(CHUNK), bb(CHUNK);
    for (;;) {
        size_t ra = read_full(fa.fd, ba.data(), ba.size(), a);
        size_t rb = read_full(fb.fd, bb.data(), bb.size(), b);
        if (ra != rb || std::memcmp(ba.data(), bb.data(), ra) != 0) return false;
        if (ra == 0) return true;
    }
}

namespace {

// Strict: a file stamped in the same nanosecond as the lock is not older, and the {0,0} stamp of a
// failed lock stamp makes no file with a non-negative time older.
bool older(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

template <class F>
void each_entry(const std::string& dir, F&& f) {
    // An empty directory means the working one; the entries "." and ".." are passed on too and
    // match none of the callers' tests.
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) throw OSError(errno, dir);
    while (dirent* e = ::readdir(d)) f(std::string(e->d_name));
    ::closedir(d);
}

std::string joined(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// Example: for manifest "m.json" (6 characters) the name has 1 + 6 + 1 + 12 + 4 = 24 characters.
bool manifest_temporary(std::string_view n, std::string_view manifest) {
    // "." + manifest + "." + twelve letters or digits + ".tmp"
    if (n.size() != 1 + manifest.size() + 1 + 12 + 4 || n.front() != '.') return false;
    if (n.substr(1, manifest.size()) != manifest || n[1 + manifest.size()] != '.') return false;
    if (n.substr(n.size() - 4) != ".tmp") return false;
    for (char c : n.substr(2 + manifest.size(), 12))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// One or two leading dots, then "append-" or "compact-": ".append-x" and "..compact-y" match,
// "append-x" and "...append-x" do not.
bool table_temporary(std::string_view n) {
    if (n.empty() || n.front() != '.') return false;
    n.remove_prefix(1);
    if (!n.empty() && n.front() == '.') n.remove_prefix(1);
    return n.rfind("append-", 0) == 0 || n.rfind("compact-", 0) == 0;
}

bool has_temporaries(const std::string& dir, const std::string& manifest) {
    bool any = false;
    each_entry(dir, [&](const std::string& name) {
        if (!name.empty() && name.front() == '.' ? table_temporary(name) || manifest_temporary(name, manifest)
                                                 : name == manifest + ".tmp")
            any = true;
    });
    return any;
}

std::vector<std::string> segment_files(const std::string& dir) {
    std::vector<std::string> out;
    each_entry(dir, [&](const std::string& name) {
        if (safe_segment_name(name)) out.push_back(name);
    });
    return out;
}

size_t remove_stale(const std::string& dir, const std::string& manifest, const std::set<std::string>& drop_segments,
                    const timespec& before) {
    std::vector<std::string> names;
    each_entry(dir, [&](const std::string& name) {
        // Unlike has_temporaries, segment files listed in `drop_segments` are swept too.
        if (name.empty() || name.front() == '.' ? table_temporary(name) || manifest_temporary(name, manifest)
                                                : (name == manifest + ".tmp" || drop_segments.count(name)))
            names.push_back(name);
    });
    size_t n = 0;
    for (auto& name : names) {
        std::string p = joined(dir, name);
        struct stat st;
        // lstat keeps symbolic links and anything not a regular file out of the sweep; files that
        // fail to unlink are skipped without an error.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !older(st.st_mtim, before)) continue;
        if (::unlink(p.c_str()) == 0) ++n;
    }
    return n;
}

namespace {
// Standard input from /dev/null, output and error piped for wait_for, a process group of its own,
// and death with the starting thread, as the header describes for Child.
proc::Spec child_spec(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    proc::Spec s;
    s.argv = argv;
    s.env = env;
    s.in = proc::Stream::to_null();
    s.out = proc::Stream::piped();
    s.err = proc::Stream::piped();
    s.own_group = true;
    s.die_with_parent = true;
    return s;
}
}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : proc::Child(child_spec(argv, env)) {}

}  // namespace qh7::table
