/*
 * Serves the files of a root folder by HTTP byte ranges. materialize answers each key from an
 * in-memory LRU, then from a disk file named by the key's SHA-1, then by rebuilding `key +
 * QH7_SUFFIX` through the callback or by reading the plain file, with one build per key at a time.
 * Both caches share the one max_cache byte budget. A cache folder the Core made itself is
 * registered globally and removed by stop, by the destructor or by drop_all_disk_caches.
 */
#include "iceberg_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <set>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"

namespace qh7::coldtier {

namespace {

std::string digest_hex(const EVP_MD* md, std::string_view s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
    return qh7::hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

bool regular_file(const std::string& p) {
    // A path with an embedded NUL would be cut short by c_str() and name a different file, so it
    // is refused.
    if (p.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

void mkdirs(const std::string& p, mode_t mode) {
    if (p.empty()) return;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw OSError(EEXIST, p);
        return;
    }
    // The search starts before the last character, so a trailing slash is skipped ("/a/b/" gives
    // parent "/a"), and slash > 0 stops at the root. Parents get 0777 and only the leaf gets
    // `mode`; EEXIST from a concurrent mkdir is ignored.
    auto slash = p.find_last_of('/', p.size() > 1 ? p.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) mkdirs(p.substr(0, slash), 0777);
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) throw OSError(errno, p);
}

bool cache_name(const char* n) {
    size_t len = strlen(n);
    // Accepts exactly the names cache_path makes (40 lowercase hex digits and ".parquet"), so
    // eviction never deletes other files in the folder.
    if (len != 48 || strcmp(n + 40, ".parquet") != 0) return false;
    for (int i = 0; i < 40; ++i)
        if (!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return false;
    return true;
}

std::string read_fd(int fd, const std::string& path) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw OSError(errno, path);
    if (!S_ISREG(st.st_mode)) throw OSError(EISDIR, path);
    std::string out;
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        if (n == 0) break;
        got += size_t(n);
    }
    out.resize(got);
    // a file that grew while read: take the rest too
    char tmp[65536];
    for (;;) {
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        if (n == 0) break;
        out.append(tmp, size_t(n));
    }
    return out;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::pair<int64_t, int64_t>> parse_byte_range(const std::optional<std::string>& rng, int64_t total) {
    // Only a "bytes=" header is read; anything else, or no header, means the whole resource.
    if (!rng || rng->compare(0, 6, "bytes=") != 0) return std::nullopt;
    std::string_view spec = std::string_view(*rng).substr(6);
    // Worked with total 100: "bytes=10-" gives (10, 99), "bytes=-30" gives (70, 99),
    // "bytes=90-200" is clamped to (90, 99), and "bytes=150-" leaves start past end, so 416. With
    // total 0 every range is unsatisfiable.
    auto dash = spec.find('-');
    std::string_view first = dash == std::string_view::npos ? spec : spec.substr(0, dash);
    std::string_view second = dash == std::string_view::npos ? std::string_view{} : spec.substr(dash + 1);
    int64_t start, end;
    if (!first.empty()) {
        if (!qh7::httpd::parse_decimal(first, start, true)) throw ValueError("invalid literal for int() with base 10");
        if (!second.empty()) {
            if (!qh7::httpd::parse_decimal(second, end, true)) throw ValueError("invalid literal for int() with base 10");
        } else {
            end = total - 1;
        }
    } else {
        int64_t n;
        if (!qh7::httpd::parse_decimal(second, n, true)) throw ValueError("invalid literal for int() with base 10");
        if (n <= 0) throw ValueError("suffix length must be positive");
        start = std::max<int64_t>(0, total - n);
        end = total - 1;
    }
    end = std::min(end, total - 1);
    if (start > end) throw RangeNotSatisfiable();
    return std::make_pair(start, end);
}

std::string sha1_hex(std::string_view s) { return digest_hex(EVP_sha1(), s); }
std::string md5_hex(std::string_view s) { return digest_hex(EVP_md5(), s); }

CacheDir prepare_cache_dir(const std::string& given, const std::string& tmpdir, const std::string& root_abs) {
    CacheDir out;
    // Gives each root its own folder, named from 16 hex digits of the SHA-1 of the absolute root,
    // so gateways over different roots in one base don't share files.
    std::string tag = "root-" + sha1_hex(root_abs).substr(0, 16);
    if (given.empty()) {
        std::string base = join(tmpdir, "qh7_coldtier_cache-" + std::to_string(getuid()));
        if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) throw OSError(errno, base);
        struct stat st;
        // lstat refuses a symlink in the shared temp folder; the folder must belong to this user
        // and have no group or other permission bits.
        if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
            (st.st_mode & 077) != 0)
            throw RuntimeError("unsafe cache directory: " + base);
        // sweeps what killed runs left in the base first
        out.owned = qh7::io::WorkPath::create(base, "." + tag, true);
        out.path = out.owned.path();
        out.base = base;
        return out;
    }
    // A given folder stays the caller's: `owned` is left unset, so stopping the gateway leaves its
    // cache files in place.
    mkdirs(given, 0777);
    out.path = join(given, tag);
    if (::mkdir(out.path.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, out.path);
    out.base = given;
    return out;
}

namespace {
std::mutex g_live_mu;
// Lists the Cores with a cache folder of their own, so drop_all_disk_caches can remove each one;
// g_live_mu guards the set.
std::set<Core*>& live_cores() {
    static std::set<Core*> s;
    return s;
}
}  // namespace

Core::Core(std::string r, CacheDir cd, uint64_t mc, Rebuild rebuild)
    : root(std::move(r)), cache_dir(cd.path), max_cache(mc), rebuild_(std::move(rebuild)),
      owned_(std::move(cd.owned)), owned_base_(owned_ ? cd.base : std::string()) {
    if (owned_) {
        std::lock_guard lk(g_live_mu);
        live_cores().insert(this);
    }
}

// g_live_mu is released before drop_disk_cache takes `mu`; drop_all_disk_caches nests them as
// g_live_mu then `mu`, and nothing here nests them the other way round.
Core::~Core() {
    {
        std::lock_guard lk(g_live_mu);
        live_cores().erase(this);
    }
    drop_disk_cache();
}

void Core::drop_disk_cache() noexcept {
    std::lock_guard lk(mu);
    if (!owned_) return;
    // Set first, so materialize stops using disk files and ignores the OSError of a write caught
    // while the folder goes.
    disk_off_ = true;
    owned_.remove();
    ::rmdir(owned_base_.c_str());  // only when no other gateway's folder is left in it
}

void Core::drop_all_disk_caches() noexcept {
    std::lock_guard lk(g_live_mu);
    for (Core* c : live_cores()) c->drop_disk_cache();
}

std::string Core::cache_path(const std::string& key) const {
    return join(cache_dir, sha1_hex(key) + ".parquet");
}

Bytes Core::mem_get_locked(const std::string& key) {
    auto it = index.find(key);
    if (it == index.end()) return nullptr;
    lru.splice(lru.end(), lru, it->second);
    return it->second->second;
}

void Core::mem_put_locked(const std::string& key, Bytes data) {
    auto it = index.find(key);
    if (it != index.end()) {
        mem_bytes -= it->second->second->size();
        lru.erase(it->second);
        index.erase(it);
    }
    mem_bytes += data->size();
    lru.emplace_back(key, std::move(data));
    index[key] = std::prev(lru.end());
    // Evicts least recently used entries first but always keeps the newest one: with max_cache 0
    // one file stays in memory, and a file larger than the budget is still cached on its own.
    while (mem_bytes > max_cache && lru.size() > 1) {
        mem_bytes -= lru.front().second->size();
        index.erase(lru.front().first);
        lru.pop_front();
    }
}

Bytes Core::materialize(const std::string& key) {
    {
        std::lock_guard lk(mu);
        if (Bytes b = mem_get_locked(key)) {
            ++hits;
            return b;
        }
    }
    if (key.find('\0') != std::string::npos) return nullptr;
    // One rebuild per key at a time: later callers wait and are then answered from the caches.
    std::shared_ptr<std::mutex> km;
    {
        std::lock_guard lk(mu);
        // Callers of one key share one mutex; the map slot lives only while some caller holds a
        // copy.
        auto& slot = key_locks_[key];
        if (!slot) slot = std::make_shared<std::mutex>();
        km = slot;
    }
    struct Release {
        Core& c;
        const std::string& k;
        std::shared_ptr<std::mutex>& m;
        std::unique_lock<std::mutex> held;
        // Unlocks the key before taking `mu`, then drops this caller's reference; the slot is
        // erased only when the map holds the last reference, so a waiting caller keeps it.
        ~Release() {
            held.unlock();
            std::lock_guard lk(c.mu);
            auto it = c.key_locks_.find(k);
            m.reset();
            if (it != c.key_locks_.end() && it->second.use_count() == 1) c.key_locks_.erase(it);
        }
    } rel{*this, key, km, std::unique_lock<std::mutex>(*km)};
    {
        std::lock_guard lk(mu);
        // Checked again under the key lock: a caller that waited finds what the builder before it
        // stored.
        if (Bytes b = mem_get_locked(key)) {
            ++hits;
            return b;
        }
    }
    std::string path = cache_path(key);
    if (!disk_off_) {
        Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd >= 0) {
            struct stat st;
            // A cache entry that isn't a regular file is passed over and rebuilt; an open failing
            // with anything but ENOENT is an error.
            if (fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) {
                auto data = std::make_shared<const std::string>(read_fd(f.fd, path));
                // Setting the mtime to now marks the file as used, since evict_if_needed deletes
                // the oldest mtimes first.
                futimens(f.fd, nullptr);
                std::lock_guard lk(mu);
                ++hits;
                mem_put_locked(key, data);
                return data;
            }
        } else if (errno != ENOENT) {
            throw OSError(errno, path);
        }
    }
    std::string src = join(root, key + QH7_SUFFIX), plain = join(root, key);
    std::shared_ptr<const std::string> data;
    // The QH7_SUFFIX source wins over a plain file of the key's name; if neither exists the result
    // is nullptr, which the handler answers with 404.
    if (regular_file(src)) {
        data = std::make_shared<const std::string>(rebuild_(src));
    } else if (regular_file(plain)) {
        Fd f{::open(plain.c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd < 0) throw OSError(errno, plain);
        data = std::make_shared<const std::string>(read_fd(f.fd, plain));
    } else {
        return nullptr;
    }
    if (!disk_off_) {
        try {
            // A failed write is expected once drop_disk_cache has removed the folder, and is then
            // ignored.
            qh7::io::write_atomic(path, *data);
        } catch (const OSError&) {
            if (!disk_off_) throw;  // else the cache went as the gateway stopped
        }
    }
    {
        std::lock_guard lk(mu);
        ++misses;
        mem_put_locked(key, data);
    }
    if (!disk_off_) {
        try {
            evict_if_needed();
        } catch (const OSError&) {
            if (!disk_off_) throw;
        }
    }
    return data;
}

std::vector<std::pair<std::string, Bytes>> Core::memory() {
    std::lock_guard lk(mu);
    return {lru.begin(), lru.end()};
}

void Core::evict_if_needed() {
    struct Entry {
        int64_t mtime_ns;
        uint64_t size;
        std::string path;
    };
    std::vector<Entry> list;
    DIR* d = ::opendir(cache_dir.c_str());
    if (!d) throw OSError(errno, cache_dir);
    while (dirent* e = ::readdir(d)) {
        if (!cache_name(e->d_name)) continue;
        std::string p = join(cache_dir, e->d_name);
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // vanished meanwhile
        list.push_back({int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, uint64_t(st.st_size), p});
    }
    ::closedir(d);
    uint64_t total = 0;
    for (auto& e : list) total += e.size;
    // Deletes oldest mtime first until the total fits; a file already gone counts as removed.
    // Unlike memory, nothing is kept back: with max_cache 0 every cache file is deleted, including
    // the one just written.
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.mtime_ns < b.mtime_ns; });
    for (auto& e : list) {
        if (total <= max_cache) break;
        if (::unlink(e.path.c_str()) == 0 || errno == ENOENT) total -= e.size;
    }
}

std::shared_ptr<Core> open_core(const std::string& root, const std::string& given_cache, const std::string& tmpdir,
                                int64_t max_cache_mb, Rebuild rebuild) {
    std::string abs = qh7::paths::abspath(root);
    // Zero or a negative size gives a budget of 0; 64 MB gives 67108864 bytes.
    uint64_t max_cache = max_cache_mb <= 0 ? 0 : uint64_t(max_cache_mb) * 1024 * 1024;
    CacheDir cd = prepare_cache_dir(given_cache, tmpdir, abs);
    return std::make_shared<Core>(abs, std::move(cd), max_cache, std::move(rebuild));
}

bool is_loopback_name(std::string_view h) {
    return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

void RangeHandler::handle(qh7::httpd::Connection& c) {
    const auto& req = c.request();
    if (loopback_) {
        auto h = req.header("Host");
        // A request with no Host header passes; only a non-loopback Host is refused.
        if (h && !qh7::httpd::loopback_host(*h)) return c.send_error(403, "host not allowed");
    }
    std::string_view t = req.target;
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    // Leading slashes and the query string are dropped: "//a.csv?x=1" gives the key "a.csv".
    std::string key(t.substr(0, t.find('?')));
    // The key must name one entry directly in the root: separators, "..", backslashes and colons
    // get 403.
    if (key.find('/') != std::string::npos || key.find("..") != std::string::npos ||
        key.find('\\') != std::string::npos || key.find(':') != std::string::npos)
        return c.send_error(403);
    if (key.empty() || key[0] == '.' ||
        (key.size() >= 12 && key.compare(key.size() - 12, 12, ".schema.json") == 0))
        return c.send_error(404);
    Bytes data = core_->materialize(key);
    if (!data) return c.send_error(404);
    int64_t total = int64_t(data->size());
    std::optional<std::pair<int64_t, int64_t>> r;
    try {
        r = parse_byte_range(req.header("Range"), total);
    } catch (const RangeNotSatisfiable&) {
        c.send_response(416);
        c.send_header("Content-Range", "bytes */" + std::to_string(total));
        c.send_header("Content-Length", "0");
        return c.end_headers();
    } catch (const ValueError&) {
        return c.send_error(400, "malformed Range");
    }
    bool body = !c.head_request();
    if (!r) {
        c.send_response(200);
        c.send_header("Content-Length", std::to_string(total));
        c.send_header("Accept-Ranges", "bytes");
        return c.end_headers(body ? std::string_view(*data) : std::string_view{});
    }
    auto [s, e] = *r;
    c.send_response(206);
    // Worked: total 100 with "bytes=-30" gives "bytes 70-99/100", Content-Length 30, and bytes 70
    // to 99 of the data; a HEAD request gets the same headers with no body.
    c.send_header("Content-Range", "bytes " + std::to_string(s) + "-" + std::to_string(e) + "/" + std::to_string(total));
    c.send_header("Accept-Ranges", "bytes");
    c.send_header("Content-Length", std::to_string(e - s + 1));
    c.end_headers(body ? std::string_view(*data).substr(size_t(s), size_t(e - s + 1)) : std::string_view{});
}

std::shared_ptr<qh7::httpd::Server> listen(std::shared_ptr<Core> core, const std::string& host, int port,
                                           qh7::httpd::ErrorHook on_error) {
    qh7::httpd::Options opt;
    opt.host = host;
    opt.port = port;
    opt.http11 = false;
    const bool lb = is_loopback_name(host);
    // Each connection gets its own RangeHandler sharing the one Core, so caches and per-key locks
    // are common to all requests.
    return std::make_shared<qh7::httpd::Server>(
        opt, [core, lb] { return std::make_unique<RangeHandler>(core, lb); }, std::move(on_error));
}

void stop(qh7::httpd::Server& srv, Core& core) {
    // The server is shut down before the cache goes; only a folder the Core made itself is
    // removed.
    srv.shutdown();
    core.drop_disk_cache();  // a cache of this run's own goes with it
}

}  // namespace qh7::coldtier
