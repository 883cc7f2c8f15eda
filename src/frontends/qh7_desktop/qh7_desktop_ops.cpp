// The rules of the desktop app's operations that need no pipeline: the query string of a GET,
// the key gate, the output folder, the road an encode takes and the words of a failure.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "qh7_desktop.hpp"

namespace qh7::desktop {

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_cp(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The bytes as UTF-8, each maximal ill-formed part replaced by U+FFFD (bytes.decode("utf-8",
// "replace")).
void decode_replacing(std::string& out, std::string_view b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    size_t n = b.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            unsigned char d = p[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (d < l || d > h) break;
        }
        if (k == len) out.append(b.substr(i, len));
        else out += "\xEF\xBF\xBD";
        i += k;
    }
}

// urllib.parse.unquote of a text read as Latin-1 (one code point a byte), "+" already a
// blank: runs of ASCII have their escapes decoded as UTF-8 (bad bytes replaced); other code
// points stay as they are. The result is UTF-8.
std::string unquote_latin1(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (uint8_t(s[i]) >= 0x80) {
            put_cp(out, uint8_t(s[i]));
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && uint8_t(s[j]) < 0x80) ++j;
        std::string bytes;
        for (size_t k = i; k < j; ++k) {
            int h1, h2;
            if (s[k] == '%' && k + 2 < j && (h1 = hexval(s[k + 1])) >= 0 && (h2 = hexval(s[k + 2])) >= 0) {
                bytes += char(h1 * 16 + h2);
                k += 2;
            } else {
                bytes += s[k];
            }
        }
        decode_replacing(out, bytes);
        i = j;
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_params(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    for (;;) {
        size_t amp = raw.find('&', start);
        std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = part.find('=');
        if (!part.empty() && eq != std::string_view::npos && eq + 1 < part.size()) {
            std::string name(part.substr(0, eq)), value(part.substr(eq + 1));
            std::replace(name.begin(), name.end(), '+', ' ');
            std::replace(value.begin(), value.end(), '+', ' ');
            name = unquote_latin1(name);
            value = unquote_latin1(value);
            bool seen = false;
            for (auto& [k, v] : out) seen = seen || k == name;
            if (!seen) out.emplace_back(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

bool Gate::open() const { return dev && key.empty(); }

bool Gate::admits(const std::optional<std::string>& presented) const {
    if (open()) return true;
    if (key.empty()) return false;
    return same_secret(presented.value_or(std::string()), key);
}

std::string Gate::mode_word() const { return open() ? "dev (no auth, loopback only)" : "key"; }

namespace {
// os.path.expanduser of "~/..." (HOME, else the password database).
std::string home() {
    const char* h = std::getenv("HOME");
    std::string home;
    if (h) {
        home = h;
    } else {
        struct passwd* pw = ::getpwuid(::getuid());
        if (!pw) return "~";
        home = pw->pw_dir;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home;
}

// os.makedirs(path, exist_ok=True)
void make_dirs(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    size_t slash = path.find_last_of('/');
    while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        if (::stat(parent.c_str(), &st) != 0) make_dirs(parent);
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        if (!(err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) throw OSError(err, path);
    }
}
}  // namespace

std::string out_dir(const std::string& configured) {
    std::string od = configured;
    if (od.empty()) {
        std::string h = home();
        od = h == "~" ? std::string("~/QH7") : h + "/QH7";
    }
    make_dirs(od);
    return od;
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

Road road_of(std::string_view domain) {
    Road r;
    for (const char* q : {"qcolumnar", "qjson", "qjson2", "qlog"}) r.queryable = r.queryable || domain == q;
    for (const char* q : {"qcolumnar", "qjson"}) r.bounded = r.bounded || domain == q;
    return r;
}

long bounded_workers(int64_t n) {
    constexpr int64_t MB = 1000000, ENCODER = int64_t(96) << 20, HELD = 32 * MB;
    int64_t room = 3 * n + 128 * MB - HELD;
    long t = long(std::max<int64_t>(1, room / ENCODER));
    long cores = long(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(t, cores);
}

int64_t row_limit(int64_t given, bool above_cap) {
    if (above_cap || given > 100000) return 100000;
    return given;
}

Reply failure_reply(Failure kind, std::string msg) {
    Reply r;
    r.status = kind == Failure::NOT_FOUND ? 404 : 400;
    switch (kind) {
        case Failure::NOT_FOUND:
        case Failure::DAMAGED: break;
        case Failure::NOT_JSON: msg = "the request is not JSON (" + msg + ")"; break;
        case Failure::OTHER: break;
    }
    if (kind != Failure::NOT_FOUND && kind != Failure::DAMAGED && msg.empty()) msg = "the request could not be answered";
    std::string body;
    json::Writer w(body, json::Format());
    w.begin_object();
    w.key("error");
    w.string(msg);
    w.end_object();
    r.body = std::move(body);
    return r;
}

}  // namespace qh7::desktop
