// The rules of the desktop app's operations that need no pipeline: the key gate, the output folder, the road an encode takes and the words of a failure.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "qh7_desktop.hpp"

namespace qh7::desktop {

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

}  // namespace

std::string out_dir(const std::string& configured) {
    std::string od = configured;
    if (od.empty()) {
        std::string h = home();
        od = h == "~" ? std::string("~/QH7") : h + "/QH7";
    }
    io::make_dirs(od);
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
