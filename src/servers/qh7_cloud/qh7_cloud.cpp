// Store layout and file work of the managed object store.
#include "qh7_cloud.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/tmpwrite.hpp"
#include "common/utf8.hpp"

namespace qh7::cloud {

std::string normpath(std::string_view p) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto s : parts) {
        out += '/';
        out += s;
    }
    return out.empty() ? "/" : out;
}

std::string key_path(const std::string& root, std::string_view key, std::string_view suffix) {
    size_t a = 0, b = key.size();
    while (a < b && key[a] == '/') ++a;
    while (b > a && key[b - 1] == '/') --b;
    std::string_view k = key.substr(a, b - a);
    auto refuse = [] { throw ValueError("invalid key"); };
    if (k.empty()) refuse();
    size_t i = 0;
    while (i <= k.size()) {
        size_t j = k.find('/', i);
        if (j == std::string_view::npos) j = k.size();
        if (k.substr(i, j - i) == "..") refuse();
        i = j + 1;
    }
    if (k.find('\\') != std::string_view::npos || k.find(':') != std::string_view::npos) refuse();
    // A C++ path ends at NUL: such a key could name another file.
    if (k.find('\0') != std::string_view::npos) refuse();
    std::string joined = root;
    joined += '/';
    joined += k;
    joined += suffix;
    std::string res = normpath(joined);
    std::string_view r(root);
    bool inside = r == "/" ? true
                           : (res.size() > r.size() && res.compare(0, r.size(), r) == 0 && res[r.size()] == '/') ||
                                 res == root;
    if (!inside) refuse();
    return res;
}

namespace {

bool valid_utf8(std::string_view s) {
    try {
        qh7::utf8::check_strict(s);
        return true;
    } catch (...) {
        return false;
    }
}

void walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(std::move(n));
    }
    ::closedir(d);
    const std::string suf = QH7_SUFFIX;
    for (auto& n : names) {
        std::string p = dir + "/" + n;
        struct stat st;
        bool isdir = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (isdir) {
            struct stat lst;
            if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;  // links not descended
            walk(p, rel.empty() ? n : rel + "/" + n, out);
            continue;
        }
        if (n.size() >= suf.size() && n.compare(n.size() - suf.size(), suf.size(), suf) == 0) {
            std::string key = rel.empty() ? n : rel + "/" + n;
            key.resize(key.size() - suf.size());
            if (valid_utf8(key)) out.push_back(std::move(key));
        }
    }
}

}  // namespace

std::vector<std::string> list_keys(const std::string& root, std::string_view prefix) {
    std::vector<std::string> all;
    walk(root, "", all);
    std::vector<std::string> out;
    for (auto& k : all)
        if (k.compare(0, prefix.size(), prefix) == 0 && k.size() >= prefix.size()) out.push_back(std::move(k));
    std::sort(out.begin(), out.end());  // UTF-8 byte order is code-point order
    return out;
}

double ratio_of(uint64_t orig, uint64_t comp) {
    double x = double(orig) / double(std::max<uint64_t>(comp, 1));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", x);  // exact decimal rounding of the binary value
    return std::strtod(buf, nullptr);
}

std::string sidecar_json(const Record& r) {
    std::string o = "{\"key\": ";
    qh7::json::put_string_utf8(o, r.key, true);
    o += ", \"content_type\": ";
    qh7::json::put_string_utf8(o, r.content_type, true);
    o += ", \"orig_bytes\": " + std::to_string(r.orig_bytes);
    o += ", \"compressed_bytes\": " + std::to_string(r.compressed_bytes);
    o += ", \"ratio\": ";
    qh7::json::put_float(o, r.ratio);
    o += ", \"sha256\": ";
    qh7::json::put_string_utf8(o, r.sha256, true);
    o += ", \"codec\": ";
    qh7::json::put_string_utf8(o, r.codec, true);
    o += ", \"ts\": " + std::to_string(r.ts) + "}";
    return o;
}

namespace {
std::string random_suffix(size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char al[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += al[rng() % (sizeof al - 1)];
    return s;
}
}  // namespace

std::string make_staging(const std::string& base, const char* prefix) {
    std::string tmpl = base + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw OSError(errno, tmpl);
    return std::string(buf.data());
}

void remove_tree(const std::string& path) noexcept {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(d);
            for (auto& n : names) remove_tree(path + "/" + n);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

std::string hidden_temp_beside(const std::string& target) {
    size_t slash = target.rfind('/');
    std::string dir = target.substr(0, slash + 1), base = target.substr(slash + 1);
    for (int tries = 0;; ++tries) {
        std::string p = dir + "." + base + "." + random_suffix(10) + ".part";
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return p;
        }
        if (errno != EEXIST || tries > 100) throw OSError(errno, p);
    }
}

void make_dirs(const std::string& dir) {
    if (dir.empty()) return;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw OSError(EEXIST, dir);
    }
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash));
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, dir);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw OSError(ENOTDIR, dir);
}

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
    std::string out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw OSError(e, path);
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

void rename_into(const std::string& src, const std::string& target) {
    if (::rename(src.c_str(), target.c_str()) != 0) throw OSError(errno, target);
}

void write_replace(const std::string& target, std::string_view data) { qh7::io::write_atomic(target, data); }

bool is_regular(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool mtime_of(const std::string& path, double& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // As the interpreter forms st_mtime: seconds plus nanoseconds times 1e-9.
    out = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
    return true;
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    return uint64_t(st.st_size);
}

bool remove_file(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0; }

std::shared_ptr<std::mutex> KeyLocks::get(const std::string& path) {
    std::lock_guard lk(mu_);
    auto& e = locks_[path];
    if (!e.first) e.first = std::make_shared<std::mutex>();
    ++e.second;
    return e.first;
}

void KeyLocks::release(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = locks_.find(path);
    if (it != locks_.end() && --it->second.second == 0) locks_.erase(it);
}

}  // namespace qh7::cloud

namespace qh7::cloud {

std::string xml_escape(std::string_view s) {
    std::string o;
    for (char c : s) {
        if (c == '&') o += "&amp;";
        else if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else o += c;
    }
    return o;
}

std::string xml_error(std::string_view code, std::string_view message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xml_escape(code) + "</Code><Message>" +
           xml_escape(message) + "</Message></Error>";
}

namespace {
void put_utf8(std::string& o, uint32_t c) {
    if (c < 0x80) o += char(c);
    else if (c < 0x800) o += char(0xC0 | (c >> 6)), o += char(0x80 | (c & 63));
    else if (c < 0x10000) o += char(0xE0 | (c >> 12)), o += char(0x80 | ((c >> 6) & 63)), o += char(0x80 | (c & 63));
    else
        o += char(0xF0 | (c >> 18)), o += char(0x80 | ((c >> 12) & 63)), o += char(0x80 | ((c >> 6) & 63)),
            o += char(0x80 | (c & 63));
}
int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Decodes UTF-8 bytes, each maximal invalid part becoming U+FFFD.
void decode_replace(std::string& o, std::string_view b) {
    size_t i = 0;
    while (i < b.size()) {
        unsigned char c = b[i];
        if (c < 0x80) {
            o += char(c);
            ++i;
            continue;
        }
        int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
        if (n < 0) {
            put_utf8(o, 0xFFFD);
            ++i;
            continue;
        }
        uint32_t cp = c & (0x3F >> n);
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < n; ++k, ++j) {
            if (j >= b.size()) { ok = false; break; }
            unsigned char d = b[j];
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 0) {
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            }
            if (d < lo || d > hi) { ok = false; break; }
            cp = (cp << 6) | (d & 63);
        }
        if (!ok) {
            put_utf8(o, 0xFFFD);
            i = j;
            continue;
        }
        put_utf8(o, cp);
        i = j;
    }
}
}  // namespace

std::string percent_decode(std::string_view s) {
    std::string o, run;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
            run += char(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
            i += 3;
            continue;
        }
        if (!run.empty()) {
            decode_replace(o, run);
            run.clear();
        }
        put_utf8(o, static_cast<unsigned char>(s[i]));
        ++i;
    }
    if (!run.empty()) decode_replace(o, run);
    return o;
}

std::vector<std::pair<std::string, std::string>> query_map(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> m;
    size_t i = 0;
    while (i <= q.size()) {
        size_t j = q.find('&', i);
        if (j == std::string_view::npos) j = q.size();
        std::string_view piece = q.substr(i, j - i);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string name(piece.substr(0, eq)), value(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
            bool found = false;
            for (auto& kv : m)
                if (kv.first == name) kv.second = value, found = true;
            if (!found) m.emplace_back(std::move(name), std::move(value));
        }
        i = j + 1;
    }
    return m;
}

bool host_ok(std::string_view host) {
    size_t a = 0, b = host.size();
    auto sp = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
    while (a < b && sp(host[a])) ++a;
    while (b > a && sp(host[b - 1])) --b;
    std::string h(host.substr(a, b - a));
    for (auto& c : h) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (!h.empty() && h[0] == '[') {
        size_t r = h.find(']');
        h = r == std::string::npos ? h.substr(1) : h.substr(1, r - 1);
    } else if (std::count(h.begin(), h.end(), ':') == 1) {
        h = h.substr(0, h.find(':'));
    }
    return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

bool parse_decimal(std::string_view s, int64_t& out) {
    size_t a = 0, b = s.size();
    auto sp = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
    while (a < b && sp(s[a])) ++a;
    while (b > a && sp(s[b - 1])) --b;
    bool neg = false;
    if (a < b && (s[a] == '+' || s[a] == '-')) neg = s[a++] == '-';
    if (a == b) return false;
    int64_t v = 0;
    const int64_t lim = int64_t(1) << 62;
    for (size_t i = a; i < b; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        if (v < lim) v = v * 10 + (s[i] - '0');
        if (v > lim) v = lim;
    }
    out = neg ? -v : v;
    return true;
}

bool same_bytes(std::string_view a, std::string_view b) {
    unsigned char d = a.size() == b.size() ? 0 : 1;
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        d |= x ^ y;
    }
    return d == 0;
}

}  // namespace qh7::cloud
