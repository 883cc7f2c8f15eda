/*
 * Splits ledger text into lines, computes the two chain digests, formats event lines, and reads
 * and appends files. split_lines, is_blank and last_nonblank find the last line holding data
 * across any kind of line end; record_lines, is_py_blank and record_text rebuild a ledger split at
 * "\n" alone, dropping lines of Unicode white space. Appender opens the file before any line is
 * built, and close must be called to see a failing close.
 */
#include "ledger.hpp"
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include "errors.hpp"
#include "json.hpp"
#include "sha256.hpp"

namespace qh7::ledger {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0, i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            out.push_back(text.substr(start, i - start));
            // "\r\n" counts as one line end, so "a\r\nb\rc" gives "a", "b", "c"; start then lies
            // past the end, so a final line end opens no empty line.
            i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < n) out.push_back(text.substr(start));
    return out;
}

bool is_blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

std::optional<std::string_view> last_nonblank(std::string_view text) {
    auto lines = split_lines(text);
    // i-- > 0 tests before decrementing, so the unsigned index still reaches the first line and an
    // empty list returns none.
    for (size_t i = lines.size(); i-- > 0;)
        if (!is_blank(lines[i])) return lines[i];
    return std::nullopt;
}

std::string record_chain(std::string_view prev, std::string_view sorted_payload) {
    Sha256 h;
    h.update(prev);
    h.update(sorted_payload);
    return h.hexdigest();
}

namespace {
bool py_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

bool is_py_blank(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!py_space(c)) return false;
            ++i;
            continue;
        }
        // The lead byte gives the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four; any
        // other byte, or a sequence running past the end, counts as not blank. E.g. C2 A0 gives
        // (0x02 << 6) | 0x20 = U+00A0, a blank.
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (!py_space(cp)) return false;
        i += len;
    }
    return true;
}

std::vector<std::string_view> record_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        // The piece after a final "\n" is empty and dropped as blank, as is a line of just "\r";
        // "a\r" is kept with its "\r".
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!is_py_blank(line)) out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string record_text(const std::vector<std::string_view>& kept, const std::vector<std::string>& added) {
    size_t total = 0;
    for (auto l : kept) total += l.size() + 1;
    for (auto& l : added) total += l.size() + 1;
    std::string out;
    out.reserve(total);
    for (auto l : kept) {
        out.append(l);
        out.push_back('\n');
    }
    for (auto& l : added) {
        out.append(l);
        out.push_back('\n');
    }
    return out;
}

// Fields are hashed in the order prev, op, detail, at, with "|" between them.
std::string event_chain(std::string_view prev, std::string_view op, std::string_view detail,
                        std::string_view at) {
    Sha256 h;
    h.update(prev);
    h.update("|");
    h.update(op);
    h.update("|");
    h.update(detail);
    h.update("|");
    h.update(at);
    return h.hexdigest();
}

std::string event_line(std::string_view op, std::string_view detail, std::string_view prev,
                       std::string_view chain, std::string_view at) {
    // Keys go in this fixed order with ", " and ": " between them, json.dumps's default
    // separators; the caller adds the line end.
    std::string out = "{\"op\": ";
    json::put_string_utf8(out, op, true);
    out += ", \"detail\": ";
    json::put_string_utf8(out, detail, true);
    out += ", \"prev\": ";
    json::put_string_utf8(out, prev, true);
    out += ", \"chain\": ";
    json::put_string_utf8(out, chain, true);
    out += ", \"at\": ";
    json::put_string_utf8(out, at, true);
    out += "}";
    return out;
}

std::string utc_stamp(std::time_t t) {
    std::tm tm{};
    // gmtime_r fills a caller-owned tm rather than shared storage; strftime returns the length
    // written, 0 if the text did not fit.
    gmtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

std::optional<std::string> read_if_exists(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file maps to none; any other open failure is raised.
        if (errno == ENOENT) return std::nullopt;
        throw OSError(errno, path);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw OSError(e, path);
        }
        if (r == 0) break;
        out.append(buf, size_t(r));
    }
    ::close(fd);
    return out;
}

Appender::Appender(const std::string& path) : path_(path) {
    // O_APPEND puts every write at the current end of the file; O_CREAT makes it with 0666 less
    // the process umask.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw OSError(errno, path);
}

// Errors of a close in the destructor are dropped; close() reports them.
Appender::~Appender() {
    if (fd_ >= 0) ::close(fd_);
}

void Appender::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd_, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path_);
        }
        bytes.remove_prefix(size_t(w));
    }
}

void Appender::close() {
    int fd = fd_;
    // fd_ is cleared before closing, so the destructor never closes the descriptor again, even
    // when close throws.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw OSError(errno, path_);
}

}  // namespace qh7::ledger
