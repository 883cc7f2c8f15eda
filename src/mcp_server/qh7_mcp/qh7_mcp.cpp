#include "qh7_mcp.hpp"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include "common/child.hpp"
#include "common/errors.hpp"
#include "common/stop.hpp"
#include "common/textfmt.hpp"

namespace qh7mcp {

namespace {

using Clock = std::chrono::steady_clock;

int status_of(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return st;
}

// Milliseconds left until `deadline` for one poll() call (capped to what poll takes).
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : int(left) + 1;
}

// One code point of UTF-8 at s[i] (advancing i); a byte outside a valid sequence is returned
// as a value no character has, so it counts as no white space.
uint32_t next_cp(std::string_view s, size_t& i) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        ++i;
        return 0xFFFFFFFF;
    }
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = s[i + k];
        if ((d & 0xC0) != 0x80) {
            ++i;
            return 0xFFFFFFFF;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    i += n;
    return cp;
}

bool is_space_cp(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::string& cwd, double timeout_s,
                      const std::string* input) {
    if (argv.empty()) throw qh7::ValueError("no program to run");
    // A working directory that cannot be entered is named as such, not as the program.
    struct stat sb;
    if (::stat(cwd.c_str(), &sb) != 0) throw qh7::OSError(errno, cwd);
    if (!S_ISDIR(sb.st_mode)) throw qh7::OSError(ENOTDIR, cwd);

    // Standard input is never the server's own: that is the client's protocol stream. The
    // child starts as a child of the interpreter's subprocess does (common/child.hpp).
    qh7::proc::Spec spec;
    spec.argv = argv;
    spec.cwd = cwd;
    spec.in = input ? qh7::proc::Stream::piped() : qh7::proc::Stream::to_null();
    // tied to the process, not to the worker thread that asked: a server killed outright never
    // leaves its run going on
    qh7::proc::Child child = qh7::proc::start_process_tied(spec);
    if (input) child.feed(*input);

    const auto deadline =
        timeout_s >= 1e9 ? Clock::time_point::max()
                         : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0));
    bool timed_out = false;
    for (;;) {
        int wait = ms_left(deadline);
        if (wait == 0) {
            timed_out = true;
            break;
        }
        // in steps, so that a stop of the server (SIGINT, SIGTERM) ends the child within moments
        if (child.wait_for(wait < 100 ? wait : 100)) break;  // ended, its output drained
        if (qh7::stop::requested()) {
            // asked to stop as the server was, the child ends within a second and takes its
            // work files with it; one that does not is killed
            ::kill(child.pid(), SIGTERM);
            const auto grace = Clock::now() + std::chrono::seconds(2);
            while (!child.wait_for(ms_left(grace)) && Clock::now() < grace) {
            }
            child.kill();
            throw qh7::Interrupted{};
        }
    }
    if (timed_out) {
        child.kill();
        throw ChildTimeout(std::move(child.out), std::move(child.err));
    }
    ChildResult r;
    r.out = std::move(child.out);
    r.err = std::move(child.err);
    r.status = status_of(child.status());
    return r;
}

namespace {

// Waits up to a tenth of a second for `events` on `fd`: true when they came (or the descriptor
// failed, which the next read or write reports).
bool ready(int fd, short events) {
    struct pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, 100);
    return r > 0 || (r < 0 && errno != EINTR);
}

// Copies what `src` holds to `dst` (not blocking) until `src` ends or fails, `dst` fails, or a
// stop is asked for.
void relay(int src, int dst) {
    char buf[65536];
    for (;;) {
        if (qh7::stop::requested()) return;
        if (!ready(src, POLLIN)) continue;
        ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            if (qh7::stop::requested()) return;
            if (!ready(dst, POLLOUT)) continue;
            ssize_t k = ::write(dst, buf + off, size_t(n - off));
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (k < 0) return;
            off += k;
        }
    }
}

}  // namespace

StdinRelay::StdinRelay() {
    int src = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (src < 0) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        ::close(src);
        return;
    }
    real_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (real_ < 0 || ::dup2(p[0], 0) < 0) {
        if (real_ >= 0) ::close(real_);
        real_ = -1;
        ::close(src);
        ::close(p[0]);
        ::close(p[1]);
        return;
    }
    ::close(p[0]);
    ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
    // The thread owns its descriptors: closing the pipe's end is the end of the input.
    std::thread([src, dst = p[1]] {
        relay(src, dst);
        ::close(dst);
        ::close(src);
    }).detach();
}

StdinRelay::~StdinRelay() {
    if (real_ < 0) return;
    ::dup2(real_, 0);
    ::close(real_);
}

std::string universal_newlines(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            r.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            r.push_back(s[i]);
        }
    }
    return r;
}

bool is_blank(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (!is_space_cp(next_cp(s, i))) return false;
    return true;
}

std::string strip(std::string_view s) {
    size_t begin = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        if (!is_space_cp(next_cp(s, i))) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

std::string answer(std::string_view out, std::string_view err, int status) {
    std::string a(out);
    if (!is_blank(err)) {
        a.push_back('\n');
        a.append(err);
    }
    a = strip(a);
    if (a.empty()) a = "(exit " + std::to_string(status) + ", no output)";
    return a;
}

std::string cwd() {
    std::string buf(4096, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
        if (errno != ERANGE) throw qh7::OSError(errno, "");
        buf.resize(buf.size() * 2);
    }
}

std::string absolute(std::string_view path, std::string_view base) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    std::string r(base);
    if (r.empty() || r.back() != '/') r.push_back('/');
    r.append(path);
    return r;
}

std::string default_output(std::string_view path) {
    size_t slash = path.rfind('/');
    size_t name = slash == std::string_view::npos ? 0 : slash + 1;
    size_t first = name;
    while (first < path.size() && path[first] == '.') ++first;
    size_t dot = path.rfind('.');
    std::string_view stem = path;
    if (dot != std::string_view::npos && dot >= first && first < path.size()) stem = path.substr(0, dot);
    return std::string(stem) + ".qh7";
}

bool is_regular_file(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

std::optional<uint64_t> regular_file_size(const std::string& path) {
    struct stat sb;
    if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
    return uint64_t(sb.st_size);
}

bool names_same_file(const std::string& input, const std::string& output) {
    if (input == output) return true;
    struct stat a, b;
    if (::stat(input.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> compress_args(std::string_view domain, std::string_view input, std::string_view output,
                                       bool keep_queryable) {
    std::vector<std::string> args{"compress"};
    if (keep_queryable) args.push_back("--keep-queryable");
    for (std::string_view a : {std::string_view("--"), domain, input, output}) args.emplace_back(a);
    return args;
}

std::vector<std::string> path_args(std::string_view subcommand, std::string_view path) {
    return {std::string(subcommand), "--", std::string(path)};
}

std::vector<std::string> sql_args(std::string_view path) { return {"sql", "--", std::string(path), "-"}; }

CompressPlan plan_compress(std::string_view input_path, std::string_view output_path, std::string_view domain,
                           bool queryable, std::string_view base) {
    CompressPlan p;
    std::string input = absolute(input_path, base);
    struct stat sb;
    if (!input_path.empty() && ::stat(input.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        p.refusal = "error: input is a folder, not a file: " + input +
                    " (qh7_compress compresses one file; `qh7 migrate FOLDER OUT_FOLDER` compresses each file of a folder)";
        return p;
    }
    if (input_path.empty() || !is_regular_file(input)) {
        p.refusal = "error: input not found: " + (input_path.empty() ? std::string() : input);
        return p;
    }
    p.output = output_path.empty() ? default_output(input) : absolute(output_path, base);
    // Writing the archive over its own input would replace the file being compressed.
    if (names_same_file(input, p.output)) {
        p.refusal = "error: output path is the input file: " + p.output;
        return p;
    }
    // Asked for a queryable archive, the user gets one: the queryable encoding is kept even
    // where the raw fallback would be smaller.
    p.args = queryable ? compress_args("qcolumnar", input, p.output, true)
                       : compress_args(domain, input, p.output, false);
    return p;
}

PathPlan plan_archive(std::string_view qh7_path, std::string_view base) {
    PathPlan p;
    p.path = absolute(qh7_path, base);
    if (qh7_path.empty() || !is_regular_file(p.path))
        p.refusal = "error: file not found: " + (qh7_path.empty() ? std::string() : p.path);
    return p;
}

std::string output_line(const std::string& output, uint64_t size) {
    return "output: " + output + " (" + qh7::fmt::grouped_u(size) + " bytes)";
}

std::vector<std::string> child_argv(const std::string& python, const std::vector<std::string>& args) {
    std::vector<std::string> argv{python, "-m", "qh7"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

const char* const CLI_USAGE = "usage: python -m qh7_mcp";
const char* const CLI_HELP =
    "usage: python -m qh7_mcp\n"
    "\n"
    "MCP tool server over standard input and output: an MCP client starts it and calls its tools\n"
    "qh7_compress, qh7_info, qh7_query and qh7_verify_integrity, each one run of the qh7 command\n"
    "line. It takes no arguments.";

std::string cli_refusal(const std::vector<std::string>& words) {
    if (words.empty()) return "";
    std::string joined = words[0];
    for (size_t i = 1; i < words.size(); ++i) joined += " " + words[i];
    return "unrecognized arguments: " + joined;
}

}  // namespace qh7mcp
