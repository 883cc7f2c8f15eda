// The rules of the desktop app's operations that need no pipeline: the key gate, the output folder, an upload's
// work file, the headers an operation sees, the listener's settings, the road an encode takes and the words of a failure.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "qh7_desktop.hpp"

namespace qh7::desktop {

// The gate is open only when dev mode is on and no key is set, so a configured key closes it even
// if dev is still true.
bool Gate::open() const { return dev && key.empty(); }

bool Gate::admits(const std::optional<std::string>& presented) const {
    // An open gate lets every request through, whatever header it carries.
    if (open()) return true;
    // With dev mode off and no key configured, nothing is admitted, not even a request that
    // presents an empty header.
    if (key.empty()) return false;
    // An absent header is compared as an empty string, which cannot equal the non-empty key;
    // same_secret keeps the comparison's time independent of where the two values differ.
    return same_secret(presented.value_or(std::string()), key);
}

std::string Gate::mode_word() const { return open() ? "dev (no auth, loopback only)" : "key"; }

namespace {
// os.path.expanduser of "~/..." (HOME, else the password database).
std::string home() {
    // HOME wins over the password database; when neither gives a folder, "~" comes back and
    // out_dir turns it into the literal relative path "~/QH7".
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
    // Trailing slashes are stripped so the caller's "/QH7" joins cleanly: "/home/u/" gives
    // "/home/u/QH7", and a HOME of "/" gives "/QH7".
    return home;
}

}  // namespace

std::string out_dir(const std::string& configured) {
    std::string od = configured;
    if (od.empty()) {
        std::string h = home();
        od = h == "~" ? std::string("~/QH7") : h + "/QH7";
    }
    // Parents are made too and a failure raises; a configured folder is used exactly as given,
    // with no "~" expansion.
    io::make_dirs(od);
    return od;
}

std::string join_path(const std::string& dir, const std::string& name) {
    // As in os.path.join, an absolute name discards the folder: ("/out", "/tmp/x") gives "/tmp/x",
    // ("/out/", "a") gives "/out/a", and ("", "a") gives "a".
    if (!name.empty() && name[0] == '/') return name;
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Members initialise in declaration order, so folder_ exists before path_ is built from it and
// before tf_ opens that path.
UploadFile::UploadFile(const std::string& dir, const std::string& name)
    : folder_(io::WorkPath::create(dir, "", true)), path_(folder_.path() + "/" + name), tf_(path_) {}

void UploadFile::write(std::string_view piece) { tf_.write(piece); }

const std::string& UploadFile::finish() {
    // Committing only once lets finish be called repeatedly, always returning the same path.
    if (!tf_.committed()) tf_.commit();
    return path_;
}

std::unique_ptr<UploadFile> upload_of(const std::string& dir, const std::string& name, std::string_view data) {
    auto up = std::make_unique<UploadFile>(dir, name);
    up->write(data);
    up->finish();
    return up;
}

std::vector<std::pair<std::string, std::string>> first_headers(const httpd::Request& rq) {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> seen;
    for (auto& [k, v] : rq.headers) {
        std::string low = k;
        // The lowercased name only detects repeats; the kept pair keeps the name's original case,
        // so "X-Key: a" then "x-key: b" yields just ("X-Key", "a").
        for (auto& ch : low) ch = char(std::tolower((unsigned char)ch));
        if (seen.insert(low).second) out.emplace_back(k, v);
    }
    return out;
}

httpd::Options server_options(int port) {
    httpd::Options opt;
    opt.host = "127.0.0.1";
    opt.port = port;
    opt.server_name = "qh7-desktop";
    opt.continue_on_read = true;  // a refused upload is answered before its body is sent
    return opt;
}

std::string banner(int port, bool dev) {
    return "QH-7 Desktop at http://127.0.0.1:" + std::to_string(port) + "  (auth=" + (dev ? "dev/none" : "key") + ")";
}

Road road_of(std::string_view domain) {
    Road r;
    // Four domains keep a queryable archive, and only two of them also take the bounded road; any
    // other domain gets both flags false.
    for (const char* q : {"qcolumnar", "qjson", "qjson2", "qlog"}) r.queryable = r.queryable || domain == q;
    for (const char* q : {"qcolumnar", "qjson"}) r.bounded = r.bounded || domain == q;
    return r;
}

long bounded_workers(int64_t n) {
    constexpr int64_t MB = 1000000, ENCODER = int64_t(96) << 20, HELD = 32 * MB;
    // Worked example: for n = 100 MB, room = 300 MB + 128 MB − 32 MB = 396,000,000. Dividing by
    // ENCODER (96 MiB = 100,663,296) gives 3 workers.
    int64_t room = 3 * n + 128 * MB - HELD;
    // For a tiny upload, room falls below one ENCODER and the quotient is 0, so the floor of 1
    // applies.
    long t = long(std::max<int64_t>(1, room / ENCODER));
    // hardware_concurrency may report 0, so at least one core is assumed.
    long cores = long(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(t, cores);
}

std::string query_text(std::string_view body) {
    if (body.empty()) return "{}";
    // The empty check comes before the BOM is stripped, so a body that is only a BOM yields empty
    // text rather than "{}".
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    return std::string(body);
}

int64_t row_limit(int64_t given, bool above_cap) {
    // A value of 250,000, or one too large for int64 (above_cap), gives 100,000, while 50 stays
    // 50; negative values are refused by the caller before this point.
    if (above_cap || given > 100000) return 100000;
    return given;
}

Reply failure_reply(Failure kind, std::string msg) {
    Reply r;
    // Only NOT_FOUND is 404; DAMAGED, NOT_JSON and OTHER are all 400.
    r.status = kind == Failure::NOT_FOUND ? 404 : 400;
    switch (kind) {
        case Failure::NOT_FOUND:
        case Failure::DAMAGED: break;
        case Failure::NOT_JSON: msg = "the request is not JSON (" + msg + ")"; break;
        case Failure::OTHER: break;
    }
    // After wrapping, a NOT_JSON message is never empty, so in practice this default fills only an
    // empty OTHER message; NOT_FOUND and DAMAGED keep even an empty text.
    if (kind != Failure::NOT_FOUND && kind != Failure::DAMAGED && msg.empty()) msg = "the request could not be answered";
    std::string body;
    // The writer escapes the message, so any text from an exception stays a valid JSON string.
    json::Writer w(body, json::Format());
    w.begin_object();
    w.key("error");
    w.string(msg);
    w.end_object();
    r.body = std::move(body);
    return r;
}

}  // namespace qh7::desktop
