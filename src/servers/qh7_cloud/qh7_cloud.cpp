// Store layout and file work of the managed object store.
#include "qh7_cloud.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <chrono>
#include <random>
#include <set>

#include <expat.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include "common/child.hpp"
#include "common/envvar.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/filelock.hpp"
#include "common/pool.hpp"
#include "common/json.hpp"
#include "common/tmpwrite.hpp"
#include "common/utf8.hpp"
#include "format/qh7_format.hpp"

namespace qh7::cloud {

// Normalizes purely as text, without looking at the file system. Empty and "." segments drop out,
// and ".." removes the previous segment or nothing at the top. The result is always absolute. For
// example, "a/../b//c/." becomes "/b/c", and "" becomes "/".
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

// Checks a key and gives its file path, root + "/" + key + suffix. For example, with root "/r":
// "a/b" with QH7_SUFFIX gives "/r/a/b" + QH7_SUFFIX, and the folder key "d/" gives "/r/d/" +
// QH7_SUFFIX. Any refusal throws ValueError("invalid key").
std::string key_path(const std::string& root, std::string_view key, std::string_view suffix) {
    auto refuse = [] { throw ValueError("invalid key"); };
    // A key is kept exactly as written or not at all: a spelling that a path would read as
    // another key ("/a", "x//y", "a/./b", "q//") is refused, never folded onto that key. One
    // trailing "/" (a folder marker, "dir/") is its own key, not "dir": its files are the bare
    // suffixes inside that folder ("dir/.qh7"), a name no other key's files can take.
    if (key.empty()) refuse();
    // Only one trailing slash is removed. A second one leaves an empty last segment that the loop
    // below refuses, e.g. "q//".
    bool folder = key.back() == '/';
    std::string_view k = folder ? key.substr(0, key.size() - 1) : key;
    if (k.empty()) refuse();
    // Backslash and colon are refused anywhere in a key.
    if (k.find('\\') != std::string_view::npos || k.find(':') != std::string_view::npos) refuse();
    // A C++ path ends at NUL: such a key could name another file.
    if (k.find('\0') != std::string_view::npos) refuse();
    // The longest names the file system keeps: a folder's, and the last segment's with the
    // longer of the two suffixes.
    constexpr size_t NAME_MAX_BYTES = 255;
    // The longer suffix is always used in the limits, so a key is accepted or refused the same way
    // for its archive and its sidecar.
    const size_t longest_suffix = std::max(std::strlen(QH7_SUFFIX), std::strlen(META_SUFFIX));
    size_t i = 0;
    // `<=` makes the loop look at the segment after the final slash too, so an empty last segment
    // is refused.
    while (i <= k.size()) {
        size_t j = k.find('/', i);
        if (j == std::string_view::npos) j = k.size();
        std::string_view seg = k.substr(i, j - i);
        bool last = j == k.size();
        if (seg.empty() || seg == "." || seg == "..") refuse();
        // Work files' names are the runs' own: a later run's sweep would take such an object.
        if (seg.starts_with(".qh7work.")) refuse();
        // The store's own folder is never a folder of a key, at any depth.
        if (seg == WORK_DIR && (!last || folder)) refuse();
        // The last segment of an object key must leave room for a suffix within 255 bytes. With a
        // 7-byte longest suffix, for example, it may have at most 248 bytes. Folder names and
        // folder keys get the full 255.
        if (seg.size() > NAME_MAX_BYTES - (last && !folder ? longest_suffix : 0)) refuse();
        i = j + 1;
    }
    std::string res = root;
    if (res.empty() || res.back() != '/') res += '/';
    res += k;
    if (folder) res += '/';
    res += suffix;
    // The whole path, with the longest suffix in place of the one asked for, must stay below
    // PATH_MAX.
    if (res.size() - suffix.size() + longest_suffix >= PATH_MAX) refuse();
    // Every segment is a plain name, so the path is the root's and already normal.
    if (normpath(res) != res) refuse();
    return res;
}

namespace {

// The names in a folder but "." and "..", read before anything in it changes; false when it
// does not open.
bool names_in(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return true;
}

// stat follows links to see what a name points to, and lstat then keeps symlinked folders from
// being walked. A symlinked file that ends in the suffix still counts as a key. Keys that are not
// valid UTF-8 are left out of the listing.
void walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
    std::vector<std::string> names;
    if (!names_in(dir, names)) return;
    const std::string suf = QH7_SUFFIX;
    for (auto& n : names) {
        std::string p = dir + "/" + n;
        struct stat st;
        bool isdir = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (isdir) {
            if (n == WORK_DIR) continue;  // the store's own folder (and no key's folder at any depth)
            struct stat lst;
            if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;  // links not descended
            walk(p, rel.empty() ? n : rel + "/" + n, out);
            continue;
        }
        // a bare suffix is a folder marker's file ("dir/.qh7" is the key "dir/"); at the root it
        // would be the empty key, which no write makes
        if (n.size() >= suf.size() && n.compare(n.size() - suf.size(), suf.size(), suf) == 0 &&
            !(rel.empty() && n == suf)) {
            // The suffix is cut from the relative path: "dir" + "/" + QH7_SUFFIX gives back the
            // folder key "dir/".
            std::string key = rel.empty() ? n : rel + "/" + n;
            key.resize(key.size() - suf.size());
            if (qh7::utf8::valid(key)) out.push_back(std::move(key));
        }
    }
}

}  // namespace

// The whole tree is walked on every call, then filtered by the byte prefix and sorted. An empty
// prefix lists every key.
std::vector<std::string> list_keys(const std::string& root, std::string_view prefix) {
    std::vector<std::string> all;
    walk(root, "", all);
    std::vector<std::string> out;
    for (auto& k : all)
        if (k.compare(0, prefix.size(), prefix) == 0 && k.size() >= prefix.size()) out.push_back(std::move(k));
    std::sort(out.begin(), out.end());  // UTF-8 byte order is code-point order
    return out;
}

// A compressed size of 0 is treated as 1. The quotient is rounded through a three-place decimal
// text, e.g. 1000 / 3 gives 333.333.
double ratio_of(uint64_t orig, uint64_t comp) {
    double x = double(orig) / double(std::max<uint64_t>(comp, 1));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", x);  // exact decimal rounding of the binary value
    return std::strtod(buf, nullptr);
}

namespace {
// Only ASCII letters are folded, and the locale plays no part. iequal relies on this to compare
// header names.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}
// A JSON object of Latin-1 texts (name -> value).
void put_latin1_members(std::string& o, const HeaderList& hs) {
    o += "{";
    bool first = true;
    for (auto& [k, v] : hs) {
        if (!first) o += ", ";
        first = false;
        qh7::json::put_string_latin1(o, k, true);
        o += ": ";
        qh7::json::put_string_latin1(o, v, true);
    }
    o += "}";
}
}  // namespace

// Headers starting with USER_META_PREFIX (any case) become user metadata. The name after the
// prefix is lowercased, and a header that is only the prefix is skipped. Repeats of one name are
// joined with commas, e.g. values "a" then "b" become "a,b". The names and values together,
// without the prefix, must fit MAX_USER_META, or the call returns false. Standard headers follow
// in STANDARD_HEADERS order.
bool object_headers_of(const qh7::httpd::Request& rq, ObjectHeaders& out) {
    out = ObjectHeaders{};
    const std::string_view pre = USER_META_PREFIX;
    std::map<std::string, std::string> user;
    for (auto& [k, v] : rq.headers) {
        if (k.size() <= pre.size() || !iequal(std::string_view(k).substr(0, pre.size()), pre)) continue;
        std::string name;
        for (char c : std::string_view(k).substr(pre.size())) name += lower_ascii(c);
        // A std::map, so the user metadata ends up sorted by its lowercased name.
        auto [it, fresh] = user.emplace(name, v);
        if (!fresh) it->second += "," + v;
    }
    size_t bytes = 0;
    for (auto& [k, v] : user) bytes += k.size() + v.size();
    if (bytes > MAX_USER_META) return false;
    out.user.assign(user.begin(), user.end());
    for (const char* h : STANDARD_HEADERS)
        if (auto v = rq.header(h)) out.standard.emplace_back(h, *v);
    return true;
}

// Standard headers come first, then the user metadata with the prefix put back on its lowercased
// name.
HeaderList reply_headers(const ObjectHeaders& h) {
    HeaderList o = h.standard;
    for (auto& [k, v] : h.user) o.emplace_back(USER_META_PREFIX + k, v);
    return o;
}

// Splits the list at commas and trims blanks and tabs from each entry. A weak "W/" and surrounding
// quotes are dropped. "*" matches any object that exists; any other entry must equal the MD5 hex
// or the legacy tag. An empty entry never matches, and an empty list runs once with an empty
// entry, so it yields false.
bool etag_list_matches(std::string_view list, bool exists, std::string_view md5, std::string_view legacy) {
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find(',', i);
        if (j == std::string_view::npos) j = list.size();
        std::string_view t = list.substr(i, j - i);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (t.starts_with("W/")) t.remove_prefix(2);
        if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
        if (t == "*" ? exists : (exists && !t.empty() && (t == md5 || t == legacy))) return true;
        i = j + 1;
    }
    return false;
}

// If-Match is tested before If-None-Match. If-Match on a missing object is 404, a failed If-Match
// is 412, and an If-None-Match that matches is 412. 0 means "go on".
int precondition_status(const std::optional<std::string>& if_match, const std::optional<std::string>& if_none_match,
                        bool exists, std::string_view md5, std::string_view legacy) {
    if (if_match && !exists) return 404;  // the object to match is not there
    if (if_match && !etag_list_matches(*if_match, exists, md5, legacy)) return 412;
    if (if_none_match && etag_list_matches(*if_none_match, exists, md5, legacy)) return 412;
    return 0;
}

// Query parameters are percent-decoded before they are compared with the override names. A value
// holding CR, LF or NUL refuses the whole request, because it would split a header line.
// Content-Type goes to its own output. Any other override replaces every header of that name,
// compared without case, or is appended. A later parameter overrides an earlier one.
bool apply_response_overrides(std::string_view raw_query, std::string& content_type, HeaderList& hs) {
    static constexpr std::pair<const char*, const char*> OVERRIDES[] = {
        {"response-content-type", "Content-Type"},         {"response-content-language", "Content-Language"},
        {"response-expires", "Expires"},                   {"response-cache-control", "Cache-Control"},
        {"response-content-disposition", "Content-Disposition"}, {"response-content-encoding", "Content-Encoding"}};
    for (auto& [raw_name, raw_value] : qh7::httpd::query_map(raw_query)) {
        std::string name = qh7::httpd::percent_decode(raw_name), value = qh7::httpd::percent_decode(raw_value);
        for (auto& [param, header] : OVERRIDES) {
            if (name != param) continue;
            if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
            if (std::string_view(header) == "Content-Type") {
                content_type = value;
                continue;
            }
            bool set = false;
            for (auto& [k, v] : hs)
                if (iequal(k, header)) v = value, set = true;
            if (!set) hs.emplace_back(header, value);
        }
    }
    return true;
}

// Members are written in a fixed order, each after ", ". sidecar_hex, sidecar_is_quick and
// sidecar_with_encode find members by exactly this form, and they need compressed_bytes, ratio and
// codec to be followed by further members. metadata and headers appear only when non-empty.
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
    o += ", \"ts\": " + std::to_string(r.ts);
    o += ", \"md5\": ";
    qh7::json::put_string_utf8(o, r.md5, true);
    if (!r.headers.user.empty()) {
        o += ", \"metadata\": ";
        put_latin1_members(o, r.headers.user);
    }
    if (!r.headers.standard.empty()) {
        o += ", \"headers\": ";
        put_latin1_members(o, r.headers.standard);
    }
    return o + "}";
}

// Only lowercase hex passes, at exactly `digits` characters.
bool is_hex_digest(std::string_view s, size_t digits) {
    if (s.size() != digits) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Returns the hex value of a member written as "NAME": "HEX", or "" when there is none. A match
// counts only right after the opening "{" or after ", ", so the same text inside another member's
// string value is passed over.
std::string sidecar_hex(std::string_view text, std::string_view name, size_t digits) {
    // The sidecar writer's own form: "NAME": "HEX" (no blanks inside a digest's string).
    std::string member = "\"" + std::string(name) + "\": \"";
    // The search restarts one byte after a rejected hit, so every occurrence gets tested.
    for (size_t at = text.find(member); at != std::string_view::npos; at = text.find(member, at + 1)) {
        // a member name follows "{" or ", "; the same text inside another member's string does not
        if (!(at == 1 && text[0] == '{') && !(at >= 2 && text.compare(at - 2, 2, ", ") == 0)) continue;
        std::string_view v = text.substr(at + member.size());
        if (v.size() > digits && v[digits] == '"' && is_hex_digest(v.substr(0, digits), digits))
            return std::string(v.substr(0, digits));
    }
    return "";
}

// Adds an md5 member just before the closing brace and keeps any whitespace around the object. An
// empty object gets no comma: "{}" becomes {"md5": "…"}. Anything other than an object, or an md5
// that is not 32 lowercase hex digits, gives "".
std::string sidecar_with_md5(std::string_view text, std::string_view md5) {
    size_t b = text.size();
    while (b > 0 && std::isspace((unsigned char)text[b - 1])) --b;
    size_t a = 0;
    while (a < b && std::isspace((unsigned char)text[a])) ++a;
    if (b - a < 2 || text[a] != '{' || text[b - 1] != '}' || !is_hex_digest(md5, 32)) return "";
    std::string_view inner = text.substr(a + 1, b - a - 2);
    bool empty = inner.find_first_not_of(" \t\r\n") == std::string_view::npos;
    // Everything up to but not including the closing "}", including any leading whitespace.
    std::string o(text.substr(0, b - 1));
    o += empty ? "" : ", ";
    o += "\"md5\": \"" + std::string(md5) + "\"}";
    o += text.substr(b);
    return o;
}

namespace {
// The raw digest bytes are turned into lowercase hex text.
std::string md5_bytes_hex(const unsigned char* d, unsigned n) {
    return qh7::hex(std::string_view(reinterpret_cast<const char*>(d), n));
}
}  // namespace

// The MD5 context is allocated and started. If either step fails, the context is freed and the
// constructor throws bad_alloc, so no half-made object exists.
Digests::Digests() : md5_(EVP_MD_CTX_new()) {
    if (!md5_ || !EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md5_), EVP_md5(), nullptr)) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md5_));
        throw std::bad_alloc();
    }
}

Digests::~Digests() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md5_)); }

// Every piece goes to both digests, so both cover the same bytes in the same order.
void Digests::update(std::string_view piece) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md5_), piece.data(), piece.size());
    sha_.update(piece);
}

// Both digests are finalized and written as hex into the two output strings.
void Digests::finish(std::string& md5, std::string& sha256) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md5_), out, &n);
    md5 = md5_bytes_hex(out, n);
    sha256 = sha_.hexdigest();
}

// One-shot MD5 of a whole buffer. A failing EVP call is reported as bad_alloc.
std::string md5_hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr)) throw std::bad_alloc();
    return md5_bytes_hex(out, n);
}

// mkdtemp replaces the six X's with a random suffix and creates the folder with mode 0700. The
// base folder must already exist.
std::string make_staging(const std::string& base, const char* prefix) {
    std::string tmpl = base + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw OSError(errno, tmpl);
    return std::string(buf.data());
}

// Uses lstat, so a symlink is unlinked and never followed. Contents are removed depth first. Every
// failure is ignored.
void remove_tree(const std::string& path) noexcept {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (names_in(path, names))
            for (auto& n : names) remove_tree(path + "/" + n);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

namespace {

bool ends_with(std::string_view s, std::string_view t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Hidden temporaries of writes under the root: ".NAME.qh7.<random>.part" (archives placed by
// earlier versions) and ".NAME.qh7meta.<random>.tmp" (sidecars) once older than a minute.
void sweep_temporaries(const std::string& dir, bool top, time_t now) {
    std::vector<std::string> names;
    if (!names_in(dir, names)) return;
    for (auto& n : names) {
        std::string p = dir + "/" + n;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!(top && n == WORK_DIR)) sweep_temporaries(p, false, now);
            continue;
        }
        if (!S_ISREG(st.st_mode) || n.empty() || n[0] != '.') continue;
        bool part = ends_with(n, ".part") && n.find(".qh7.") != std::string::npos;
        bool side = ends_with(n, ".tmp") && n.find(".qh7meta.") != std::string::npos && now - st.st_mtime > 60;
        if (part || side) ::unlink(p.c_str());
    }
}

}  // namespace

// Removes folders left in WORK_DIR by runs that no longer hold them, then sweeps the hidden
// temporaries. A folder whose lock can be taken has no live WorkArea holding it, so it is removed.
// Every error is swallowed, so a failed sweep never stops the caller.
void sweep_stale(const std::string& root) noexcept {
    try {
        std::string work = root + "/" + WORK_DIR;
        if (std::vector<std::string> names; names_in(work, names)) {
            for (auto& n : names) {
                std::string p = work + "/" + n;
                int fd = ::open((p + "/lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd >= 0) {
                    bool free = qh7::lock::try_lock_fd(fd) == 0;
                    ::close(fd);
                    if (!free) continue;  // a live process' folder
                } else {
                    // A folder younger than 60 seconds with no lock file may be a WorkArea between
                    // mkdtemp and creating its lock, so it is kept.
                    struct stat st;  // a folder without its lock: made and left at once, or not ours
                    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && std::time(nullptr) - st.st_mtime < 60)
                        continue;
                }
                remove_tree(p);
            }
        }
        sweep_temporaries(root, true, std::time(nullptr));
    } catch (...) {
    }
}

namespace {
// Guards the registry of live work areas, which close_all_work_areas walks.
std::mutex g_areas_mu;
std::set<WorkArea*>& areas() {
    // Allocated and never freed, so the set is still valid for handlers that run after static
    // destruction has begun.
    static auto* a = new std::set<WorkArea*>;  // never destroyed: used at exit
    return *a;
}
}  // namespace

// Makes WORK_DIR, a fresh "p" staging folder inside it, and that folder's lock, then registers the
// area. A failure before registration throws, leaving nothing registered.
WorkArea::WorkArea(const std::string& root) {
    std::string work = root + "/" + WORK_DIR;
    make_dirs(work);
    dir_ = make_staging(work, "p");
    open_locked();
    std::lock_guard lk(g_areas_mu);
    areas().insert(this);
}

// Does nothing while the lock is held. After close(), it creates the folder again (EEXIST
// accepted) and a new lock file, never through a symlink. If the lock cannot be opened or taken,
// the folder is removed and OSError is thrown.
void WorkArea::open_locked() {
    if (lock_fd_ >= 0) return;
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) throw OSError(errno, dir_);
    lock_fd_ = ::open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (int e = lock_fd_ < 0 ? errno : qh7::lock::try_lock_fd(lock_fd_); e != 0) {
        if (lock_fd_ >= 0) ::close(lock_fd_);
        lock_fd_ = -1;
        remove_tree(dir_);
        throw OSError(e, dir_);
    }
}

// Reopens a closed area, so a use() after close_all_work_areas gets the folder and its lock back.
const std::string& WorkArea::use() {
    std::lock_guard lk(mu_);
    open_locked();
    return dir_;
}

void WorkArea::close() noexcept {
    std::lock_guard lk(mu_);
    if (lock_fd_ < 0) return;
    remove_tree(dir_);  // the lock goes last: a sweep never takes a folder still being removed
    ::close(lock_fd_);
    lock_fd_ = -1;
}

// Unregisters under g_areas_mu before closing, so close_all_work_areas never reaches an area that
// is being destroyed.
WorkArea::~WorkArea() {
    {
        std::lock_guard lk(g_areas_mu);
        areas().erase(this);
    }
    close();
}

// Holds g_areas_mu throughout, so no area can be destroyed midway. Each area's own mutex is then
// taken by its close().
void close_all_work_areas() noexcept {
    std::lock_guard lk(g_areas_mu);
    for (WorkArea* a : areas()) a->close();
}

// The compare-exchange keeps the first reason given, so a later STOPPING does not overwrite
// SUPERSEDED. The pid is read under the job's mutex. Only that one process gets SIGKILL.
void EncodeJob::cancel(CancelWhy w) noexcept {
    int none = NOT_CANCELLED;
    why.compare_exchange_strong(none, int(w));
    std::lock_guard lk(mu);
    if (pid > 0) ::kill(pid, SIGKILL);
}

// Waits until the gate is closed, or until a slot is free and the cost fits what is left of the
// budget. A negative wait_s waits without limit. The first job always runs (running_ == 0), so a
// job larger than the whole budget still runs alone. For example, with a budget of 1 GiB and 800
// MiB used, a 300 MiB job waits until something is released.
bool EncodeGate::acquire(double wait_s, uint64_t cost) {
    std::unique_lock lk(mu_);
    // The min() keeps the subtraction from wrapping when used_ went past the budget through a lone
    // oversized job.
    auto free = [&] { return closed_ || (running_ < slots_ && (running_ == 0 || cost <= budget_ - std::min(used_, budget_))); };
    if (wait_s < 0) cv_.wait(lk, free);
    else if (!cv_.wait_for(lk, std::chrono::duration<double>(wait_s), free)) return false;
    if (closed_) return false;
    ++running_;
    used_ += cost;
    return true;
}

// Limits jobs queued or running to slots × QUEUED_PER_SLOT. A negative wait becomes zero, which
// makes a single check. Returns false on a timeout or a closed gate.
bool EncodeGate::admit(double wait_s) {
    std::unique_lock lk(mu_);
    auto free = [&] { return closed_ || admitted_ < slots_ * QUEUED_PER_SLOT; };
    if (!cv_.wait_for(lk, std::chrono::duration<double>(std::max(wait_s, 0.0)), free) || closed_) return false;
    ++admitted_;
    return true;
}

// Never goes below zero. All waiters are woken, since a freed place may let any of them through.
void EncodeGate::unadmit() {
    std::lock_guard lk(mu_);
    if (admitted_) --admitted_;
    cv_.notify_all();
}

// used_ never goes below zero. Every waiter is woken to check its own cost again.
void EncodeGate::release(uint64_t cost) {
    std::lock_guard lk(mu_);
    if (running_) --running_;
    used_ -= std::min(used_, cost);
    cv_.notify_all();
}

// Makes the new job the latest for its path. The job it replaces is cancelled as SUPERSEDED after
// the gate mutex is released, so cancel's job mutex is never taken under it. A closed gate marks
// the job STOPPING from the start. Expired weak entries are pruned on every call.
std::shared_ptr<EncodeJob> EncodeGate::enter(const std::string& path) {
    auto job = std::make_shared<EncodeJob>();
    job->path = path;
    std::shared_ptr<EncodeJob> earlier;
    {
        std::lock_guard lk(mu_);
        if (closed_) job->why = STOPPING;
        auto& slot = latest_[path];
        earlier = std::move(slot);
        slot = job;
        std::erase_if(jobs_, [](const std::weak_ptr<EncodeJob>& w) { return w.expired(); });
        jobs_.push_back(job);
    }
    if (earlier) earlier->cancel(SUPERSEDED);
    return job;
}

// The map entry goes only if it is still this job's, so a newer job for the same path keeps its
// place.
void EncodeGate::leave(const std::shared_ptr<EncodeJob>& job) {
    std::lock_guard lk(mu_);
    auto it = latest_.find(job->path);
    if (it != latest_.end() && it->second == job) latest_.erase(it);
}

// Live jobs are collected under the lock and cancelled outside it. Waiters in acquire and admit
// wake up, see closed_ and return false.
void EncodeGate::close() {
    std::vector<std::shared_ptr<EncodeJob>> all;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        for (auto& w : jobs_)
            if (auto j = w.lock()) all.push_back(std::move(j));
        cv_.notify_all();
    }
    for (auto& j : all) j->cancel(STOPPING);
}

// Only new jobs are affected. Jobs already cancelled keep their reason.
void EncodeGate::reopen() {
    std::lock_guard lk(mu_);
    closed_ = false;
}

bool EncodeGate::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

size_t EncodeGate::running() const {
    std::lock_guard lk(mu_);
    return running_;
}

// Reads MemAvailable from /proc/meminfo and converts kB to bytes, e.g. 2048 kB gives 2097152.
// Returns 0 when the file or the line is missing, and callers read 0 as "unknown".
uint64_t available_memory() {
    uint64_t avail = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) avail = uint64_t(kb) << 10;
        }
        std::fclose(f);
    }
    return avail;
}

// QH7_CLOUD_MAX_ENCODES wins when set, capped at 1024. Otherwise the count is half the hardware
// workers, clamped to 1..4, then limited by memory. For example, 8 workers give 4; a largest body
// of 100 MiB gives 1600 MiB per encode, so 2 GiB available allows 1 slot. The result is never
// below 1.
size_t default_encode_slots(int64_t largest_body) {
    if (auto v = qh7::env::count("QH7_CLOUD_MAX_ENCODES")) return size_t(std::min<long long>(*v, 1024));
    size_t n = std::clamp<size_t>(qh7::hardware_workers() / 2, 1, 4);
    // what one encode of the largest accepted body may take
    uint64_t per = uint64_t(std::clamp<int64_t>(largest_body, int64_t(64) << 20, int64_t(256) << 20)) * 16;
    if (uint64_t avail = available_memory()) n = std::clamp<size_t>(size_t(avail / per), 1, n);
    return n;
}

// QH7_CLOUD_ENCODE_MEMORY_MB is capped below 2^40 MiB so that the shift by 20 stays inside 64
// bits. Without it, the budget is half the available memory, or 1 GiB when that is unknown.
uint64_t default_encode_budget() {
    if (auto v = qh7::env::count("QH7_CLOUD_ENCODE_MEMORY_MB"))
        return uint64_t(std::min<long long>(*v, (1LL << 40) - 1)) << 20;
    uint64_t avail = available_memory();
    return avail ? avail / 2 : uint64_t(1) << 30;
}

namespace {
// The interpreter with the pipeline's modules, and what one xz -9 block encoder holds with its
// zstd -19 twin: the hash table (64 MiB), the match finders' trees and windows over a block.
constexpr uint64_t ENCODER_BASE = uint64_t(24) << 20;
constexpr uint64_t ENCODER_TABLES = uint64_t(96) << 20;
constexpr uint64_t XZ9_WINDOW = uint64_t(64) << 20;
// Sizes are capped at 2^50 so that the sums and products in encode_peak and encode_allowance
// cannot overflow 64 bits.
constexpr uint64_t SIZE_CAP = uint64_t(1) << 50;
}  // namespace

// For example, 100 MiB with 2 threads and whole_xz gives 24 + 2 × 96 + 200 + 9 × 64 = 992 MiB.
// Zero threads counts as one.
uint64_t encode_peak(uint64_t size, unsigned threads, bool whole_xz) {
    uint64_t s = std::min(size, SIZE_CAP);
    uint64_t peak = ENCODER_BASE + uint64_t(std::max(threads, 1u)) * ENCODER_TABLES + 2 * s;
    if (whole_xz) peak += 9 * std::min(s, XZ9_WINDOW);
    return peak;
}

// The per-byte estimate is capped at `share` and then raised to at least `least`, so `least` wins
// when it exceeds `share`.
uint64_t encode_allowance(uint64_t size, uint64_t share, uint64_t least) {
    return std::max(std::min(ENCODE_PEAK_PER_BYTE * std::min(size, SIZE_CAP), share), least);
}

// Returns the most threads, up to max_threads, whose whole_xz-free peak fits the allowance, and
// never fewer than 1. For example, 100 MiB against 500 MiB: 2 threads peak at 416 MiB, 3 threads
// at 512 MiB, so 2.
unsigned encode_threads(uint64_t size, uint64_t allowance, unsigned max_threads) {
    unsigned t = 1;
    while (t < max_threads && encode_peak(size, t + 1, false) <= allowance) ++t;
    return t;
}

// The child's stderr goes to err_path, truncated and mode 0600; stdin and stdout go to the null
// device. TMPDIR is added after the caller's variables. The parent's copy of the descriptor is
// closed when this returns. The pid comes back un-reaped, so the caller must collect it with
// child_status.
pid_t spawn_child(const std::vector<std::string>& argv, const std::string& tmpdir, const std::string& err_path,
                  const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::pair<std::string, std::string>> all = set;
    all.emplace_back("TMPDIR", tmpdir);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) throw OSError(errno, err_path);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_err{err_fd};
    qh7::proc::Spec spec;
    spec.argv = argv;
    spec.env = qh7::proc::environment_with(all);
    spec.in = qh7::proc::Stream::to_null();
    spec.out = qh7::proc::Stream::to_null();
    spec.err = qh7::proc::Stream::to_fd(err_fd);
    spec.own_group = true;  // a Ctrl-C at the terminal is the service's to handle
    // Tied to the process, not to the request's thread: an upload answered from its quick
    // archive leaves its encode running, and the pool's threads end when they idle.
    qh7::proc::Child child = qh7::proc::start_process_tied(std::move(spec));
    return child.release();  // waited for through child_status
}

// Returns -1 while the child still runs (no-wait mode) or for another state change, and 127 when
// waitpid fails. Otherwise it returns the exit code, or 128 + the signal number, e.g. SIGKILL
// gives 137. EINTR is retried.
int child_status(pid_t pid, bool wait) {
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid, &st, wait ? 0 : WNOHANG); while (r < 0 && errno == EINTR);
    if (r == 0) return -1;
    if (r < 0) return 127;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Only regular files succeed. Nanosecond mtime, size, inode and device together change when a file
// is rewritten in place or replaced by rename.
bool file_sig(const std::string& path, FileSig& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.size = uint64_t(st.st_size);
    out.ino = uint64_t(st.st_ino);
    out.dev = uint64_t(st.st_dev);
    return true;
}

DecodedCache::Copy::~Copy() {
    if (fd >= 0) ::close(fd);
}

// Every copy file is unlinked, including those whose decode is still under way.
DecodedCache::~DecodedCache() {
    for (auto& [k, e] : entries_) ::unlink(e.file.c_str());
}

// total_ counts ready copies only, so an entry still being decoded leaves it unchanged.
void DecodedCache::erase_locked(std::map<std::string, Entry>::iterator it) {
    if (it->second.ready) total_ -= it->second.size;
    ::unlink(it->second.file.c_str());
    entries_.erase(it);
}

uint64_t DecodedCache::bytes() const {
    std::lock_guard lk(mu_);
    return total_;
}

// Entries still being decoded are left, so their decoders find them when they finish.
void DecodedCache::clear() {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->second.ready) erase_locked(it);
        it = next;
    }
}

void DecodedCache::drop(const std::string& archive) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(archive);
    if (it != entries_.end() && it->second.ready) erase_locked(it);
    // a decode in flight checks the archive again when it ends
}

// Returns an open descriptor of the archive's decoded copy, or null when the archive is no longer
// a regular file. A ready copy whose signature still matches is reused. A copy being decoded by
// another reader is waited for. Otherwise this thread decodes into a fresh file with the lock
// dropped, then checks that the archive did not change meanwhile before keeping the copy.
std::shared_ptr<DecodedCache::Copy> DecodedCache::open(const std::string& archive,
                                                       const std::function<void(const std::string&)>& decode) {
    std::unique_lock lk(mu_);
    for (int round = 0;; ++round) {
        FileSig sig;
        if (!file_sig(archive, sig)) {
            auto it = entries_.find(archive);
            if (it != entries_.end() && it->second.ready) erase_locked(it);
            return nullptr;
        }
        auto it = entries_.find(archive);
        if (it != entries_.end()) {
            if (!it->second.ready) {  // another reader decodes it: share its copy
                // Waits without a predicate. The loop checks the whole state again after every
                // wake-up.
                cv_.wait(lk);
                continue;
            }
            if (it->second.sig == sig) {
                auto c = std::make_shared<Copy>();
                c->fd = ::open(it->second.file.c_str(), O_RDONLY | O_CLOEXEC);
                if (c->fd < 0) {  // removed from under us: decode again
                    erase_locked(it);
                    continue;
                }
                c->size = it->second.size;
                it->second.last = ++tick_;
                return c;
            }
            erase_locked(it);
        }
        // The serial makes every copy file's name unique, so a stale decode never writes into a
        // newer one's file.
        std::string file = dir_ + "/d" + std::to_string(++serial_);
        entries_[archive] = Entry{sig, file, 0, 0, false};
        // Unlocked during the decode, so reads of other archives and hits on ready copies go on
        // meanwhile.
        lk.unlock();
        std::shared_ptr<Copy> c;
        try {
            // The folder is made again each time, in case it was removed since the last decode.
            make_dirs(dir_);
            decode(file);
            c = std::make_shared<Copy>();
            c->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (c->fd < 0) throw OSError(errno, file);
            struct stat st;
            if (::fstat(c->fd, &st) != 0) throw OSError(errno, file);
            c->size = uint64_t(st.st_size);
        } catch (...) {
            lk.lock();
            auto e = entries_.find(archive);
            if (e != entries_.end() && e->second.file == file) entries_.erase(e);
            ::unlink(file.c_str());
            cv_.notify_all();
            throw;
        }
        lk.lock();
        auto e = entries_.find(archive);
        FileSig now;
        // The archive's signature is read again. A write that landed during the decode makes this
        // copy unfit to keep.
        bool same = file_sig(archive, now) && now == sig;
        if (e == entries_.end() || e->second.file != file || !same) {
            // the key was written meanwhile: this copy may be of either version, decode again
            if (e != entries_.end() && e->second.file == file) entries_.erase(e);
            ::unlink(file.c_str());
            cv_.notify_all();
            // At most four decodes, rounds 0 to 3, are tried. The last one is served from its open
            // descriptor even though its file is already unlinked.
            if (round < 3) continue;
            return c;  // a key rewritten without pause: serve this decode, keep nothing
        }
        e->second.ready = true;
        e->second.size = c->size;
        e->second.last = ++tick_;
        total_ += c->size;
        // least recently used copies go until the total fits (this one too when it alone is
        // larger than the bound: it is served from its open descriptor and not kept)
        while (total_ > max_bytes_ && !entries_.empty()) {
            // The victim is the ready entry with the smallest tick other than the new one. Entries
            // still being decoded are never evicted.
            auto victim = entries_.end();
            for (auto i = entries_.begin(); i != entries_.end(); ++i)
                if (i->second.ready && i != e && (victim == entries_.end() || i->second.last < victim->second.last))
                    victim = i;
            // Nothing else left to evict: the new copy itself goes. It is still served, through
            // `c`'s open descriptor.
            if (victim == entries_.end()) {
                erase_locked(e);
                break;
            }
            erase_locked(victim);
        }
        cv_.notify_all();
        return c;
    }
}




// Write to a temporary and rename (see qh7::io::write_atomic), so readers see the old file or the
// new one, never a half-written one.
void write_replace(const std::string& target, std::string_view data) { qh7::io::write_atomic(target, data); }

bool is_regular(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives the same float that the interpreter's os.stat().st_mtime gives for this file.
bool mtime_of(const std::string& path, double& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // As the interpreter forms st_mtime: seconds plus nanoseconds times 1e-9.
    out = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
    return true;
}

// Throws OSError for a path that cannot be stat'ed, unlike is_regular and mtime_of, which report
// false.
uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    return uint64_t(st.st_size);
}

bool remove_file(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0; }

namespace {
// The key whose archive or sidecar a file under root is ("" when it is neither's).
std::string owner_of(const std::string& root, const std::string& path, bool folder) {
    std::string rel = path.size() > root.size() ? path.substr(root.size() + 1) : "";
    if (folder) return rel + "/";
    for (std::string_view suf : {std::string_view(META_SUFFIX), std::string_view(QH7_SUFFIX)})
        if (ends_with(rel, suf)) return rel.substr(0, rel.size() - suf.size());
    return rel;
}
}  // namespace

// Checks each folder above the archive, from the root down. A non-folder in the way throws
// KeyConflict ENOTDIR naming the key that path belongs to. An archive or sidecar path that is a
// folder throws EISDIR. A missing folder stops the walk, since the write will create it.
void check_layout(const std::string& root, const std::string& archive, const std::string& sidecar) {
    struct stat st;
    size_t from = root.size() + 1;
    for (size_t sl = archive.find('/', from); sl != std::string::npos; sl = archive.find('/', sl + 1)) {
        std::string d = archive.substr(0, sl);
        if (::stat(d.c_str(), &st) != 0) {
            if (errno == ENOENT) break;  // nothing further down exists
            throw OSError(errno, d);
        }
        if (!S_ISDIR(st.st_mode)) throw KeyConflict(ENOTDIR, d, owner_of(root, d, false));
    }
    for (const std::string* p : {&archive, &sidecar})
        if (::stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw KeyConflict(EISDIR, *p, owner_of(root, *p, true));
}

// Writes a RAW container: the head, one zstd level-3 frame with its checksum, the SHA-256 of the
// input, then INTEG_TAG. The input is read in 1 MiB chunks and exactly st_size bytes are taken.
// keep_going is polled before each chunk, and a false throws "cancelled". The output is fsynced
// before return.
void write_fast_archive(const std::string& in, const std::string& out, const std::function<bool()>& keep_going) {
    // a RAW container: its head (the magic, the RAW id, back-end zstd), the body, the trailer
    namespace fmt = qh7::format;
    const std::string head = fmt::raw_head(fmt::B_ZSTD);
    int ifd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (ifd < 0) throw OSError(errno, in);
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    } ifd_guard{ifd};
    struct stat st;
    if (::fstat(ifd, &st) != 0) throw OSError(errno, in);
    int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ofd < 0) throw OSError(errno, out);
    Fd ofd_guard{ofd};
    auto put = [&](const char* d, size_t n) {
        while (n) {
            ssize_t k = ::write(ofd, d, n);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) throw OSError(errno, out);
            d += k;
            n -= size_t(k);
        }
    };
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    // The pledged size lets zstd record the content size in the frame header.
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), uint64_t(st.st_size));
    put(head.data(), head.size());
    qh7::Sha256 sha;
    std::string ibuf(size_t(1) << 20, '\0'), obuf(ZSTD_CStreamOutSize(), '\0');
    uint64_t left = uint64_t(st.st_size);
    for (;;) {
        if (keep_going && !keep_going()) throw RuntimeError("cancelled");
        size_t n = 0;
        while (n < ibuf.size() && left > 0) {
            ssize_t k = ::read(ifd, ibuf.data() + n, std::min<uint64_t>(ibuf.size() - n, left));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) throw OSError(errno, in);
            // A file that shrank while being read fails with EIO instead of yielding a short
            // archive.
            if (k == 0) throw OSError(EIO, in);  // the file is shorter than it was
            n += size_t(k);
            left -= uint64_t(k);
        }
        sha.update(std::string_view(ibuf.data(), n));
        ZSTD_inBuffer ib{ibuf.data(), n, 0};
        // The last chunk ends the frame. An empty input therefore writes one empty, complete
        // frame.
        ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
        for (;;) {
            ZSTD_outBuffer ob{obuf.data(), obuf.size(), 0};
            size_t r = ZSTD_compressStream2(cctx.get(), &ob, &ib, mode);
            if (ZSTD_isError(r)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(r));
            put(obuf.data(), ob.pos);
            // When ending, the loop repeats until zstd reports nothing left to flush. Otherwise it
            // stops once the chunk is fully consumed.
            if (mode == ZSTD_e_end ? r == 0 : ib.pos == ib.size) break;
        }
        if (left == 0) break;
    }
    std::string digest = sha.digest_bytes();
    put(digest.data(), digest.size());
    put(fmt::INTEG_TAG.data(), fmt::INTEG_TAG.size());
    qh7::io::fsync_fd(ofd, out);
}

// Returns false when the archive is not in write_fast_archive's form or its body does not check
// out. A false removes `out`. I/O errors throw instead. The head and trailer shape are checked
// before anything is written; the body is then decoded to `out`, hashing what comes out.
bool read_fast_archive(const std::string& archive, const std::string& out, const std::function<bool()>& keep_going) {
    namespace fmt = qh7::format;
    const std::string head = fmt::raw_head(fmt::B_ZSTD);
    int ifd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (ifd < 0) throw OSError(errno, archive);
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    } ig{ifd};
    struct stat st;
    if (::fstat(ifd, &st) != 0) throw OSError(errno, archive);
    uint64_t size = uint64_t(st.st_size);
    if (size < head.size() + fmt::INTEG_LEN) return false;
    // Reads all n bytes at an offset. Hitting the end of the file early counts as EIO.
    auto pread_all = [&](char* d, size_t n, uint64_t at) {
        while (n) {
            ssize_t k = ::pread(ifd, d, n, off_t(at));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) throw OSError(k < 0 ? errno : EIO, archive);
            d += k, n -= size_t(k), at += uint64_t(k);
        }
    };
    char h[6], trailer[fmt::INTEG_LEN];
    pread_all(h, sizeof h, 0);
    pread_all(trailer, sizeof trailer, size - sizeof trailer);
    if (std::string_view(h, sizeof h) != head || !fmt::is_trailer(std::string_view(trailer, sizeof trailer))) return false;
    int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ofd < 0) throw OSError(errno, out);
    Fd og{ofd};
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) throw std::bad_alloc();
    qh7::Sha256 sha;
    std::string ibuf(ZSTD_DStreamInSize(), '\0'), obuf(ZSTD_DStreamOutSize(), '\0');
    uint64_t at = head.size(), end = size - fmt::INTEG_LEN;
    // Starts non-zero, so a body with no bytes counts as an unfinished frame and fails.
    size_t last = 1;
    bool good = true;
    while (good && at < end) {
        if (keep_going && !keep_going()) throw RuntimeError("cancelled");
        size_t n = size_t(std::min<uint64_t>(ibuf.size(), end - at));
        pread_all(ibuf.data(), n, at);
        at += n;
        ZSTD_inBuffer ib{ibuf.data(), n, 0};
        while (ib.pos < ib.size) {
            ZSTD_outBuffer ob{obuf.data(), obuf.size(), 0};
            last = ZSTD_decompressStream(dctx.get(), &ob, &ib);
            if (ZSTD_isError(last)) {
                good = false;
                break;
            }
            sha.update(std::string_view(obuf.data(), ob.pos));
            for (size_t w = 0; w < ob.pos;) {
                ssize_t k = ::write(ofd, obuf.data() + w, ob.pos - w);
                if (k < 0 && errno == EINTR) continue;
                if (k < 0) throw OSError(errno, out);
                w += size_t(k);
            }
        }
    }
    // Valid only if zstd ended the frame (returned 0) and the output's SHA-256 equals the digest
    // at the start of the trailer.
    good = good && last == 0 && sha.digest_bytes() == std::string_view(trailer, fmt::DIGEST_LEN);
    if (!good) ::unlink(out.c_str());
    return good;
}

// Relies on sidecar_json's layout, where codec sits between other members, so a quick sidecar
// holds exactly this text.
bool sidecar_is_quick(std::string_view text) { return text.find(", \"codec\": \"raw\", ") != std::string_view::npos; }

// Rewrites compressed_bytes, ratio and codec in place in a quick sidecar. Each value runs up to
// the next ', "', which sidecar_json's member order guarantees for these three. "" means it is not
// a quick sidecar or a member was not found.
std::string sidecar_with_encode(std::string_view text, uint64_t compressed, double ratio, std::string_view codec) {
    std::string o(text);
    auto member = [&](std::string_view name, const std::string& value) {
        std::string lead = ", \"" + std::string(name) + "\": ";
        size_t at = o.find(lead);
        if (at == std::string::npos) return false;
        size_t from = at + lead.size(), to = o.find(", \"", from);
        if (to == std::string::npos) return false;
        o.replace(from, to - from, value);
        return true;
    };
    std::string r;
    qh7::json::put_float(r, ratio);
    std::string c;
    qh7::json::put_string_utf8(c, codec, true);
    if (!sidecar_is_quick(text) || !member("compressed_bytes", std::to_string(compressed)) || !member("ratio", r) ||
        !member("codec", c))
        return "";
    return o;
}



// Gives the path's mutex and counts one more holder. Each get must be paired with a release of the
// same path, and the entry is dropped when its count reaches zero.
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

namespace {

// Parser state shared by the expat callbacks through the user-data pointer. `path` holds the names
// of the open elements, and `text` collects the character data of the innermost one.
struct DeleteParse {
    XML_Parser parser = nullptr;
    DeleteRequest* out = nullptr;
    std::vector<std::string> path;  // open elements
    std::string text, key;
    std::optional<std::string> etag;
    bool has_key = false, bad = false;

    void fail() {
        bad = true;
        XML_StopParser(parser, XML_FALSE);
    }
    // True only when the open elements are exactly these names, starting from the root.
    bool at(std::initializer_list<const char*> names) const {
        if (path.size() != names.size()) return false;
        size_t i = 0;
        for (const char* n : names)
            if (path[i++] != n) return false;
        return true;
    }
};

// The root must be Delete. Other element names are accepted and ignored. Entering an Object clears
// the key and tag left by the previous Object.
void XMLCALL delete_start(void* u, const XML_Char* name, const XML_Char**) {
    auto& p = *static_cast<DeleteParse*>(u);
    if (p.path.empty() && std::strcmp(name, "Delete") != 0) return p.fail();
    p.path.emplace_back(name);
    p.text.clear();
    if (p.at({"Delete", "Object"})) {
        p.key.clear();
        p.has_key = false;
        p.etag.reset();
    }
}

void XMLCALL delete_end(void* u, const XML_Char*) {
    auto& p = *static_cast<DeleteParse*>(u);
    // An Object names one key (and at most one tag): a second one leaves open which is meant.
    if (p.at({"Delete", "Object", "Key"})) {
        if (p.has_key) return p.fail();
        p.key = p.text;
        p.has_key = true;
    } else if (p.at({"Delete", "Object", "ETag"})) {
        if (p.etag) return p.fail();
        p.etag = p.text;
    } else if (p.at({"Delete", "Quiet"})) {
        std::string t = p.text;
        while (!t.empty() && std::isspace((unsigned char)t.back())) t.pop_back();
        size_t a = 0;
        while (a < t.size() && std::isspace((unsigned char)t[a])) ++a;
        // Quiet is on only for "true" after trimming whitespace. Any other text leaves it off.
        p.out->quiet = t.substr(a) == "true";
    } else if (p.at({"Delete", "Object"})) {
        // An Object without a Key, or one more than MAX_DELETE_KEYS objects, fails the whole
        // request.
        if (!p.has_key || p.out->keys.size() >= MAX_DELETE_KEYS) return p.fail();
        p.out->keys.push_back(p.key);
        p.out->etags.push_back(p.etag);
    }
    p.path.pop_back();
    p.text.clear();
}

// expat may hand one element's text over in several calls, so the pieces are appended.
void XMLCALL delete_text(void* u, const XML_Char* s, int len) {
    auto& p = *static_cast<DeleteParse*>(u);
    p.text.append(s, size_t(len));
}

// Document type declarations (and with them every entity definition) are refused outright.
void XMLCALL delete_doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<DeleteParse*>(u)->fail();
}

}  // namespace

// Parses a multi-object delete body in one call. The size check is there because XML_Parse takes
// an int length. Returns false on malformed XML or on any fail() in the callbacks. `out` is reset
// first, so a false leaves no partial list to rely on.
bool parse_delete(std::string_view xml, DeleteRequest& out) {
    out = DeleteRequest{};
    if (xml.size() > size_t(INT32_MAX)) return false;
    DeleteParse st;
    st.out = &out;
    st.parser = XML_ParserCreate("UTF-8");
    if (!st.parser) throw std::bad_alloc();
    XML_SetUserData(st.parser, &st);
    XML_SetElementHandler(st.parser, delete_start, delete_end);
    XML_SetCharacterDataHandler(st.parser, delete_text);
    XML_SetStartDoctypeDeclHandler(st.parser, delete_doctype);
    XML_Status rc = XML_Parse(st.parser, xml.data(), int(xml.size()), XML_TRUE);
    XML_ParserFree(st.parser);
    return rc == XML_STATUS_OK && !st.bad;
}

namespace {

// EVP_EncodeBlock writes 4 characters per 3 bytes plus a NUL, hence the +1. The string is then cut
// to the length returned.
std::string base64(const unsigned char* d, size_t n) {
    std::string o(4 * ((n + 2) / 3) + 1, '\0');
    int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(o.data()), d, int(n));
    o.resize(size_t(k));
    return o;
}

std::string digest_b64(const EVP_MD* md, std::string_view body) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), out, &n, md, nullptr);
    return base64(out, n);
}

std::string trimmed(std::string_view v) {
    size_t a = 0, b = v.size();
    while (a < b && (v[a] == ' ' || v[a] == '\t')) ++a;
    while (b > a && (v[b - 1] == ' ' || v[b - 1] == '\t')) --b;
    return std::string(v.substr(a, b - a));
}

}  // namespace

// Takes lowercase or uppercase hex in pairs; a final lone digit is ignored. For example, "0aff"
// gives bytes 0x0A 0xFF, which encode as "Cv8=".
std::string hex_base64(std::string_view hex) {
    std::string raw;
    auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += char(val(hex[i]) * 16 + val(hex[i + 1]));
    return base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// Each of Content-MD5, x-amz-checksum-sha256 and x-amz-checksum-crc32 present must equal the
// base64 digest of the body, with repeats checked one by one. Other checksum headers are not
// checked. The CRC32 is encoded big-endian, e.g. an empty body has CRC 0, which gives "AAAAAA==".
bool body_digests_ok(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    for (auto& [k, v] : headers) {
        std::string name;
        for (char c : k) name += char(std::tolower((unsigned char)c));
        std::string want;
        if (name == "content-md5") want = digest_b64(EVP_md5(), body);
        else if (name == "x-amz-checksum-sha256") want = digest_b64(EVP_sha256(), body);
        else if (name == "x-amz-checksum-crc32") {
            uLong crc = crc32(0L, Z_NULL, 0);
            size_t i = 0;
            while (i < body.size()) {  // zlib takes at most 4 GiB a call
                uInt n = uInt(std::min<size_t>(body.size() - i, size_t(1) << 30));
                crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data() + i), n);
                i += n;
            }
            unsigned char be[4] = {(unsigned char)(crc >> 24), (unsigned char)(crc >> 16), (unsigned char)(crc >> 8),
                                   (unsigned char)crc};
            want = base64(be, 4);
        } else {
            continue;
        }
        if (trimmed(v) != want) return false;
    }
    return true;
}

// Returns the first query name this store does not serve, or "". A versionId is allowed only as
// "null", the one version kept.
std::string unserved_subresource(const std::vector<std::pair<std::string, std::string>>& query) {
    static const char* const names[] = {
        "acl", "tagging", "uploads", "uploadId", "partNumber", "versions", "versioning", "retention", "legal-hold",
        "restore", "attributes", "torrent", "policy", "policyStatus", "lifecycle", "cors", "encryption", "website",
        "logging", "notification", "replication", "object-lock", "ownershipControls", "publicAccessBlock",
        "accelerate", "requestPayment", "analytics", "metrics", "inventory", "intelligent-tiering", "renameObject"};
    for (auto& [n, v] : query) {
        if (n == "versionId" && v != "null") return n;
        for (const char* x : names)
            if (n == x) return n;
    }
    return "";
}

// Checks run in this order: chunked framing gives 411, bad framing 400, and a length over the cap
// 413 (PUT uses put_cap, other methods MAX_POST_BODY). A streaming signature or aws-chunked
// encoding gives 501. Only a body that passes every check gets its length back, with status 0.
BodyPlan plan_body(const qh7::httpd::Request& rq, int64_t put_cap) {
    using qh7::httpd::BodyFraming;
    BodyFraming f = qh7::httpd::body_framing(rq);
    if (f.kind == BodyFraming::CHUNKED)
        return {411, "MissingContentLength", "chunked uploads are not supported: send Content-Length", 0};
    if (f.kind == BodyFraming::BAD) return {400, "InvalidArgument", "content-length", 0};
    int64_t cap = rq.method == "PUT" ? put_cap : MAX_POST_BODY;
    if (f.length < 0 || f.length > cap) return {413, "EntityTooLarge", "body", 0};
    auto sha = rq.header("x-amz-content-sha256");
    std::string enc = rq.header("Content-Encoding").value_or("");
    for (auto& ch : enc) ch = char(std::tolower((unsigned char)ch));
    if ((sha && sha->rfind("STREAMING-", 0) == 0) || enc.find("aws-chunked") != std::string::npos)
        return {501, "NotImplemented", "aws-chunked uploads are not supported", 0};
    return {0, "", "", f.length};
}

namespace {
// The bytes that a URL text's escapes write, none replaced.
std::string percent_bytes(std::string_view s) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            o += char(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            o += s[i];
        }
    }
    return o;
}
}  // namespace

// Internal paths ("/_qh7/…", "/sql") are routed before any bucket check. The bucket is the first
// segment after any leading slashes, and the key is the rest. A wrong bucket, then an invalid key,
// then an unserved subresource are refused in that order, before the method is looked at.
Route route_of(const qh7::httpd::Request& rq, const std::string& bucket, const std::string& root) {
    Route r{Op::NOT_ALLOWED, {}, {}, {}, {}, {}};
    const std::string& method = rq.method;
    size_t qm = rq.target.find('?');
    r.raw_path = rq.target.substr(0, qm);
    r.raw_query = qm == std::string::npos ? "" : rq.target.substr(qm + 1);
    auto op = [&](Op o, std::string text = {}) {
        r.op = o;
        r.text = std::move(text);
        // The route is moved out, which is safe because each path through the function calls op
        // once as its return.
        return std::move(r);
    };
    if (r.raw_path.rfind("/_qh7/", 0) == 0) return op(Op::TICKER);
    if (r.raw_path == "/sql") return op(method == "POST" ? Op::SQL : Op::SQL_METHOD);
    std::string path = qh7::httpd::percent_decode(r.raw_path);
    // A path whose escapes write no UTF-8 text names no key as written: its decoded form holds
    // replacement characters that other spellings share.
    bool exact = qh7::utf8::valid(percent_bytes(r.raw_path));
    size_t a = 0;
    while (a < path.size() && path[a] == '/') ++a;
    size_t sl = path.find('/', a);
    std::string b = path.substr(a, sl == std::string::npos ? std::string::npos : sl - a);
    // "/bucket" and "/bucket/" both leave the key empty and are bucket-level requests.
    if (sl != std::string::npos) r.key = path.substr(sl + 1);
    if (b != bucket) return op(Op::NO_BUCKET, b);
    r.query = qh7::httpd::query_map(r.raw_query);
    auto has = [&](const char* n) {
        for (auto& kv : r.query)
            if (kv.first == n) return true;
        return false;
    };
    // A key the store would not keep as written is refused whatever the request asks of it.
    if (!r.key.empty()) {
        try {
            if (!exact) throw ValueError("invalid key");
            // Used only to check the key; the path it gives is thrown away.
            key_path(root, r.key, QH7_SUFFIX);
        } catch (const ValueError&) {
            return op(Op::BAD_KEY);
        }
    }
    std::string sub = unserved_subresource(r.query);
    if (!sub.empty()) return op(Op::NOT_IMPLEMENTED, sub);
    if (r.key.empty()) {
        if (method == "GET" || method == "HEAD") return op(Op::LIST);
        if (method == "POST" && has("delete")) return op(Op::DELETE_MANY);
        // CreateBucket of the one bucket, which exists and is the caller's
        if (method == "PUT") return op(Op::CREATE_BUCKET);
        return op(Op::NOT_ALLOWED, method);
    }
    // SELECT is tested before PUT, DELETE and GET, and only POST reaches it.
    if (has("select") && method == "POST") return op(Op::SELECT);
    if (method == "PUT") {
        if (auto src = rq.header("x-amz-copy-source")) return op(Op::COPY, *src);
        return op(Op::PUT);
    }
    if (method == "DELETE") return op(Op::DELETE);
    if (method == "GET" || method == "HEAD") return op(Op::GET);
    return op(Op::NOT_ALLOWED, method);
}

namespace {
const char* const XML_DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const char* const XMLNS_ATTR = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
}  // namespace

// Keys must be sorted. Listing starts after rq.after and skips keys without the prefix. With a
// delimiter, keys are rolled up into common prefixes, each of which counts once toward max. For
// example, keys a/1, a/2, b with "/" and max 1 give prefix "a/", truncated, next "a/". The next
// page skips a/1 and a/2 (their prefix is at or before "a/") and lists b.
ListPage list_page(const std::vector<std::string>& keys, const ListRequest& rq) {
    ListPage page;
    const std::string& pre = rq.prefix;
    const std::string& delim = rq.delimiter;
    // A negative max_keys is treated as 0.
    size_t max = size_t(std::max<int64_t>(rq.max_keys, 0));
    auto from = std::upper_bound(keys.begin(), keys.end(), rq.after);
    std::string last_cp;
    size_t n = 0;
    for (auto it = from; it != keys.end(); ++it) {
        const std::string& k = *it;
        if (k.compare(0, pre.size(), pre) != 0) continue;
        std::string cp;
        if (!delim.empty()) {
            size_t at = k.find(delim, pre.size());
            if (at != std::string::npos) cp = k.substr(0, at + delim.size());
        }
        // a common prefix up to the position is done: its keys were rolled up before
        if (!cp.empty() && (cp == last_cp || cp <= rq.after)) continue;
        if (n == max) {
            // more follows; a page of no entries has nothing to continue from and is not truncated
            page.truncated = max > 0;
            break;
        }
        ++n;
        if (cp.empty()) {
            page.keys.push_back(k);
            page.next = k;
        } else {
            page.prefixes.push_back(cp);
            last_cp = cp;
            page.next = cp;
        }
    }
    // next is only set when the page is truncated, so a complete page never hands out a
    // continuation.
    if (!page.truncated) page.next.clear();
    return page;
}

// The token is "1" followed by the base64 of the position. parse_list_token accepts only this
// exact spelling.
std::string list_token(std::string_view after) {
    std::string o(4 * ((after.size() + 2) / 3) + 1, '\0');
    int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(o.data()),
                            reinterpret_cast<const unsigned char*>(after.data()), int(after.size()));
    o.resize(size_t(k));
    return "1" + o;
}

// Decodes the base64 and then drops the zero bytes that EVP_DecodeBlock produces for "=" padding.
// Finally it re-encodes and compares, so only the spelling list_token gives back is accepted, and
// any other spelling is refused.
bool parse_list_token(std::string_view token, std::string& after) {
    if (token.empty() || token[0] != '1' || (token.size() - 1) % 4 != 0) return false;
    std::string_view b = token.substr(1);
    std::string o(b.size() / 4 * 3 + 1, '\0');
    int k = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(o.data()), reinterpret_cast<const unsigned char*>(b.data()),
                            int(b.size()));
    if (k < 0) return false;
    size_t n = size_t(k);
    if (!b.empty() && b.back() == '=') --n;
    if (b.size() >= 2 && b[b.size() - 2] == '=') --n;
    o.resize(n);
    if (list_token(o) != token) return false;  // the one spelling we hand out
    after = std::move(o);
    return true;
}

namespace {
// A key in the "url" encoding of listings: every byte but the unreserved ones and "/" as %XX.
std::string url_encoded(std::string_view s) {
    static const char hx[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            o += char(c);
        } else {
            o += '%';
            o += hx[c >> 4];
            o += hx[c & 15];
        }
    }
    return o;
}
}  // namespace

// Key-like fields use URL encoding when asked and XML escaping otherwise; the bucket name is
// always XML-escaped. KeyCount is rows plus common prefixes. v2 listings carry tokens and v1
// listings carry markers; NextMarker is written only for v1 and NextContinuationToken only for v2.
std::string list_xml(const std::string& bucket, const ListRequest& rq, const std::vector<ListEntry>& rows,
                     const ListPage& page) {
    using qh7::httpd::xml_escape;
    auto name = [&](std::string_view s) { return rq.url_encoded ? url_encoded(s) : xml_escape(s); };
    std::string o = std::string(XML_DECL) + "\n<ListBucketResult" + XMLNS_ATTR + ">\n<Name>" + xml_escape(bucket) +
                    "</Name>\n<Prefix>" + name(rq.prefix) + "</Prefix>\n";
    if (!rq.delimiter.empty()) o += "<Delimiter>" + name(rq.delimiter) + "</Delimiter>\n";
    if (rq.url_encoded) o += "<EncodingType>url</EncodingType>\n";
    if (rq.v2) {
        if (!rq.token.empty()) o += "<ContinuationToken>" + xml_escape(rq.token) + "</ContinuationToken>\n";
        if (!rq.start_after.empty()) o += "<StartAfter>" + name(rq.start_after) + "</StartAfter>\n";
    } else {
        o += "<Marker>" + name(rq.marker) + "</Marker>\n";
    }
    o += "<KeyCount>" + std::to_string(rows.size() + page.prefixes.size()) + "</KeyCount><MaxKeys>" +
         std::to_string(rq.max_keys) + "</MaxKeys>\n<IsTruncated>" + (page.truncated ? "true" : "false") +
         "</IsTruncated>\n";
    if (page.truncated) {
        if (rq.v2) o += "<NextContinuationToken>" + list_token(page.next) + "</NextContinuationToken>\n";
        else o += "<NextMarker>" + name(page.next) + "</NextMarker>\n";
    }
    for (auto& r : rows)
        o += "<Contents><Key>" + name(r.key) + "</Key><LastModified>" + qh7::httpd::iso_time(r.modified, true) +
             "</LastModified><ETag>&quot;" + r.etag + "&quot;</ETag><Size>" + r.size +
             "</Size><StorageClass>STANDARD</StorageClass></Contents>\n";
    for (auto& p : page.prefixes) o += "<CommonPrefixes><Prefix>" + name(p) + "</Prefix></CommonPrefixes>\n";
    return o + "</ListBucketResult>";
}

std::string location_xml(const std::string& region) {
    return std::string(XML_DECL) + "<LocationConstraint" + XMLNS_ATTR + ">" + region + "</LocationConstraint>";
}

std::string copy_result_xml(double modified, std::string_view md5_hex) {
    return std::string(XML_DECL) + "\n<CopyObjectResult" + XMLNS_ATTR + "><LastModified>" +
           qh7::httpd::iso_time(modified, true) + "</LastModified><ETag>&quot;" + std::string(md5_hex) +
           "&quot;</ETag></CopyObjectResult>";
}

// Failed deletes are always reported. Successful ones are listed only when the request did not ask
// for quiet mode.
std::string delete_result_xml(const std::vector<DeleteOutcome>& outcomes, bool quiet) {
    std::string o = std::string(XML_DECL) + "\n<DeleteResult" + XMLNS_ATTR + ">";
    for (auto& d : outcomes) {
        std::string k = qh7::httpd::xml_escape(d.key);
        if (!d.deleted)
            o += "<Error><Key>" + k + "</Key><Code>" + qh7::httpd::xml_escape(d.code) + "</Code><Message>" +
                 qh7::httpd::xml_escape(d.message) + "</Message></Error>";
        else if (!quiet) o += "<Deleted><Key>" + k + "</Key></Deleted>";
    }
    return o + "</DeleteResult>";
}

// Any x-amz-copy-source-* header (conditional or ranged copy) is refused with 501. The source is
// parsed like a request path and checked with the same key rules, and its bucket must be this one.
// The metadata directive defaults to COPY. A copy onto itself must use REPLACE.
CopySource copy_source_of(const qh7::httpd::Request& rq, const std::string& bucket, const std::string& root,
                          const std::string& dest_key) {
    CopySource cs;
    auto refuse = [&](int status, const char* code, std::string text) {
        cs.status = status;
        cs.code = code;
        cs.text = std::move(text);
        return cs;
    };
    for (auto& [k, v] : rq.headers) {
        std::string lk;
        for (char ch : k) lk += char(std::tolower((unsigned char)ch));
        if (lk.rfind("x-amz-copy-source-", 0) == 0) return refuse(501, "NotImplemented", k);  // conditional, ranged
    }
    std::string src = rq.header("x-amz-copy-source").value_or("");
    size_t qpos = src.find('?');
    if (qpos != std::string::npos) {
        for (auto& [n, v] : qh7::httpd::query_map(std::string_view(src).substr(qpos + 1)))
            if (n == "versionId" && v != "null") return refuse(501, "NotImplemented", "versionId");
        // The query is cut off before decoding, so an escaped "?" inside a key stays part of the
        // key.
        src.resize(qpos);
    }
    // Computed on the raw text before decoding, as route_of does, so that sources whose escapes
    // are not valid UTF-8 are refused.
    bool exact = qh7::utf8::valid(percent_bytes(src));
    src = qh7::httpd::percent_decode(src);
    size_t a = 0;
    while (a < src.size() && src[a] == '/') ++a;
    size_t sl = src.find('/', a);
    cs.bucket = src.substr(a, sl == std::string::npos ? std::string::npos : sl - a);
    cs.key = sl == std::string::npos ? "" : src.substr(sl + 1);
    if (cs.bucket != bucket) return refuse(404, "NoSuchBucket", cs.bucket);
    if (cs.key.empty()) return refuse(400, "InvalidArgument", "x-amz-copy-source");
    try {
        if (!exact) throw ValueError("invalid key");
        key_path(root, cs.key, QH7_SUFFIX);
    } catch (const ValueError&) {
        return refuse(400, "InvalidArgument", "invalid key");
    }
    std::string directive = rq.header("x-amz-metadata-directive").value_or("COPY");
    if (directive != "COPY" && directive != "REPLACE") return refuse(400, "InvalidArgument", "x-amz-metadata-directive");
    cs.replace_metadata = directive == "REPLACE";
    if (cs.key == dest_key && !cs.replace_metadata)
        return refuse(400, "InvalidRequest",
                      "This copy request is illegal because it is trying to copy an object to itself without changing "
                      "the object's metadata, storage class, website redirect location or encryption attributes.");
    return cs;
}

}  // namespace qh7::cloud
