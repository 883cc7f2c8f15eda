// The watched folder's paths, its event ledger, the choice of settled files, the tiering of one
// file and the settling of what a killed run left (qh7_watch.hpp).
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/ledger.hpp"
#include "common/paths.hpp"
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/utf8.hpp"
#include "common/workfile.hpp"
#include "qh7_watch.hpp"

namespace qh7::watch {

namespace lg = qh7::ledger;

// ---------------------------------------------------------------- paths
std::string path_join(std::string_view a, std::string_view b) {
    if (!b.empty() && b[0] == '/') return std::string(b);
    std::string p(a);
    if (!p.empty() && p.back() != '/') p += '/';
    p.append(b);
    return p;
}

namespace {
std::vector<std::string_view> components(const std::string& p) {
    std::vector<std::string_view> out;
    std::string_view s(p);
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}
}  // namespace

std::string relpath(std::string_view path, std::string_view start) {
    if (path.empty()) throw ValueError("no path specified");
    std::string a = io::absolute_path(std::string(start)), b = io::absolute_path(std::string(path));
    auto from = components(a), to = components(b);
    size_t i = 0;
    while (i < from.size() && i < to.size() && from[i] == to[i]) ++i;
    std::string out;
    for (size_t k = i; k < from.size(); ++k) out += out.empty() ? ".." : "/..";
    for (size_t k = i; k < to.size(); ++k) {
        if (!out.empty()) out += '/';
        out.append(to[k]);
    }
    return out.empty() ? "." : out;
}

// ---------------------------------------------------------------- the ledger
namespace {

constexpr size_t JSON_DEPTH = 1000;

// The text members of a top-level JSON object (the last of repeated keys wins); `object`
// whether the value is one.
struct Members {
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> texts;  // nullopt: absent or not a text
    std::vector<bool> present;
    bool object = false;
    size_t depth = 0;
    int current = -1;
    explicit Members(std::initializer_list<const char*> n) {
        for (const char* x : n) names.push_back(x);
        texts.resize(names.size());
        present.resize(names.size());
    }
    void set(std::optional<std::string> v) {
        if (depth == 1 && current >= 0) {
            texts[size_t(current)] = std::move(v);
            present[size_t(current)] = true;
        }
        if (depth == 1) current = -1;
    }
    void begin_object() {
        if (depth == 0) object = true;
        else set(std::nullopt);
        ++depth;
    }
    void begin_array() {
        set(std::nullopt);
        ++depth;
    }
    void end_object(size_t) { --depth; }
    void end_array(size_t) { --depth; }
    void key(std::string_view k) {
        if (depth != 1) return;
        current = -1;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == k) current = int(i);
    }
    void string(std::string_view s) { set(std::string(s)); }
    void integer(std::string_view d) { set(std::nullopt), (void)d; }
    void number(std::string_view t) { set(std::nullopt), (void)t; }
    void constant(std::string_view c) { set(std::nullopt), (void)c; }
};

}  // namespace

Event read_event(std::string_view line, size_t n, const std::string& path) {
    if (!utf8::valid(line)) throw LedgerDamaged(n, path);
    Members m{"op", "detail", "prev", "chain", "at"};
    try {
        json::parse(line, m, JSON_DEPTH);
    } catch (const json::ParseError&) {
        throw LedgerDamaged(n, path);
    }
    if (!m.object) throw LedgerDamaged(n, path);
    for (const auto& t : m.texts)
        if (!t) throw LedgerDamaged(n, path);
    return Event{*m.texts[0], *m.texts[1], *m.texts[2], *m.texts[3], *m.texts[4]};
}

std::vector<Event> read_events(const std::string& path) {
    std::vector<Event> out;
    auto text = lg::read_if_exists(path);
    if (!text) return out;
    size_t n = 0;
    for (std::string_view line : lg::split_lines(*text)) out.push_back(read_event(line, ++n, path));
    return out;
}

namespace {
// The texts of a line go out as UTF-8; a lone surrogate cannot.
const std::string& encodable(const std::string& s) {
    if (!utf8::valid(s)) throw ValueError("'utf-8' codec can't encode characters: surrogates not allowed");
    return s;
}
}  // namespace

void append_event(const std::string& path, std::string_view op, std::string_view detail, std::time_t now) {
    std::string prev(lg::GENESIS);
    if (auto text = lg::read_if_exists(path)) {
        auto lines = lg::split_lines(*text);
        if (!lines.empty()) prev = encodable(read_event(lines.back(), lines.size(), path).chain);
    }
    std::string at = lg::utc_stamp(now);
    std::string chain = lg::event_chain(prev, op, detail, at);
    std::string line = lg::event_line(op, detail, prev, chain, at) + "\n";
    lg::Appender out(path);
    out.write(line);
    out.close();
}

bool verify_events(const std::string& path) {
    auto text = lg::read_if_exists(path);
    if (!text) return true;
    std::string prev(lg::GENESIS);
    size_t n = 0;
    for (std::string_view line : lg::split_lines(*text)) {
        Event ev = read_event(line, ++n, path);
        if (ev.prev != prev) return false;
        if (ev.chain != lg::event_chain(prev, encodable(ev.op), encodable(ev.detail), encodable(ev.at))) return false;
        prev = ev.chain;
    }
    return true;
}

// ---------------------------------------------------------------- candidates
namespace {
double clock_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
}  // namespace

bool Candidates::next(std::string& path) {
    if (done_) return false;
    if (!walk_) {
        now_ = clock_now();
        walk_ = std::make_unique<Walk>(s_.root);
    }
    std::string dir, name;
    while (walk_->next(dir, name)) {
        calls_.check();
        if (name == s_.ledger_name) continue;
        if (name.rfind(".qh7work.", 0) == 0) {
            // A run's work (a trial slice, a decoded copy): never a user file; a dead run's goes.
            if (!s_.dry) io::sweep_work(dir);
            continue;
        }
        if (work_file(name)) {
            // What a killed run of the watcher left: never a user file, and removed (the
            // watcher of a folder is alone in it).
            if (!s_.dry) ::unlink(join(dir, name).c_str());
            continue;
        }
        std::string suf = lower_suffix(name);
        if (!suf.empty() && s_.skip.count(suf)) continue;
        struct stat st;
        if (!walk_->stat_here(name, st) || !S_ISREG(st.st_mode)) continue;  // also a file gone since the listing
        bool beside = walk_->exists_here(name + ".qh7");
        if (st.st_size == 0) continue;
        if (!s_.include.empty()) {
            bool any = false;
            for (const std::string& pat : s_.include)
                if (glob_match(name, pat)) {
                    any = true;
                    break;
                }
            if (!any) continue;
        }
        if (beside) {
            // Already tiered, or left by a run killed after its archive: for the scan to settle.
            calls_.beside(join(dir, name));
            continue;
        }
        double mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
        if (now_ - mtime < s_.older) continue;
        std::string p = join(dir, name);
        if (calls_.settled(p, int64_t(st.st_size))) {
            path = std::move(p);
            return true;
        }
    }
    done_ = true;
    walk_.reset();
    return false;
}

// ---------------------------------------------------------------- tiering one file
namespace {
// A file as the ledger's texts name it: a name that is not UTF-8 has each stray byte as the
// character of its value, so that its lines can be written and read back as the same text.
std::string ledger_name(std::string_view file) { return utf8::strays_as_latin1(file); }
}  // namespace

std::string tier_detail(const TierRecord& r) {
    std::string out;
    json::Writer w(out, json::Format());
    w.begin_object();
    w.key("codec");
    w.string(r.codec);
    w.key("file");
    w.string(ledger_name(r.file));
    w.key("in_bytes");
    w.integer(r.in_bytes);
    w.key("out_bytes");
    w.integer(r.out_bytes);
    w.key("sha256");
    w.string(r.sha256);
    w.end_object();
    return out;
}

std::string scan_line(size_t files, int64_t in, int64_t out) {
    return "  scan: tiered " + std::to_string(files) + " file(s), " + fmt::grouped(in) + " -> " + fmt::grouped(out) +
           " B";
}

const char* run_mode(bool dry, bool delete_original) {
    return dry ? "DRY RUN" : delete_original ? "delete-original" : "keep originals";
}

std::string banner_line(std::string_view root, std::string_view older, std::string_view interval,
                        std::string_view mode) {
    std::string line = "qh7_watch: ";
    for (std::string_view part : {root, std::string_view(" (older than "), older, std::string_view("s, every "),
                                  interval, std::string_view("s, "), mode, std::string_view(")")})
        line += part;
    return line;
}

void run(RunCalls& calls, const std::string& banner) {
    calls.print(banner);
    for (;;) {
        calls.check();
        std::vector<std::pair<int64_t, int64_t>> tiered = calls.scan();
        if (!tiered.empty()) {
            int64_t in = 0, out = 0;
            for (const auto& [i, o] : tiered) {
                in += i;
                out += o;
            }
            calls.print(scan_line(tiered.size(), in, out));
        }
        calls.rest();
        calls.check();
    }
}

const char* verify_line(bool ok) { return ok ? "ledger: VERIFIED (chain intact)" : "ledger: TAMPERED (chain broken)"; }

std::string damaged_line(std::string_view why) {
    return "qh7_watch: " + std::string(why) + "; no scan runs until it is repaired";
}

std::string interrupted_line(std::string_view under_way) {
    return under_way.empty() ? std::string("qh7_watch: interrupted")
                             : "qh7_watch: interrupted; " + std::string(under_way) + " left as it was";
}

namespace {

int64_t size_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    return int64_t(st.st_size);
}

// Whether the archive at `archive` decodes to bytes of digest `digest`. The decoded copy is a
// work file beside the archive, removed however the check ends (and, when the run is killed,
// by the next run that works in that folder). `quiet_fail`: a decode that fails is a mismatch.
bool restores(TierCalls& calls, const std::string& archive, const std::string& digest, bool quiet_fail) {
    io::WorkPath copy = io::WorkPath::create(io::folder_of(archive), ".tmp");
    if (quiet_fail) {
        if (!calls.decodes(archive, copy.path())) return false;
    } else {
        calls.decompress(archive, copy.path());
    }
    return sha256_file_hex(copy.path()) == digest;
}

// The original goes, intent before act: the archive and its folder are on disk first, then the
// "delete-original" line (flushed), then the deletion. A run killed between the line and the
// deletion leaves an original that the next run finds beside its archive and removes, its
// line already written.
void delete_original(TierCalls& calls, const std::string& pb, const std::string& outb, const std::string& file,
                     const std::string& digest, bool noted) {
    io::make_durable(outb);
    if (!noted) {
        calls.log("delete-original", ledger_name(file) + ":" + digest);
        try {
            io::fsync_file(calls.ledger_path());
        } catch (const OSError& e) {
            if (e.err != ENOENT) throw;  // a logger of a caller's own that keeps no ledger file
        }
    }
    if (::unlink(pb.c_str()) != 0) throw OSError(errno, pb);
    io::fsync_dir_of(pb);
}

}  // namespace

namespace {
// Whether the folder of `path` can hold a file of that name (its last part within the longest
// name the file system takes).
bool name_fits(const std::string& path) {
    size_t slash = path.rfind('/');
    return path.size() - (slash == std::string::npos ? 0 : slash + 1) <= paths::longest_name(io::folder_of(path));
}
}  // namespace

std::optional<TierRecord> tier_file(const WatchOptions& o, TierCalls& calls, const std::string& pb) {
    std::string outb = pb + ".qh7";
    if (!name_fits(outb)) {
        // A name near the longest one leaves no room for the archive's: the scan goes on.
        calls.print("  !! " + pb + ": its archive's name would be too long (left untouched)");
        return std::nullopt;
    }
    if (o.dry) {
        calls.print("  would tier " + pb + " (" + fmt::grouped(size_of(pb)) + " B)");
        return std::nullopt;
    }
    std::string digest;
    try {
        digest = sha256_file_hex(pb);
    } catch (const OSError& e) {
        if (e.err != ENOENT) throw;
        return std::nullopt;  // gone since the walk saw it: nothing to tier
    }
    std::string domain = "log", delim = ",";
    if (auto sel = calls.choose(pb)) {
        domain = sel->first;
        delim = sel->second.empty() ? std::string(",") : sel->second;
    }
    static const char* queryable[] = {"qcolumnar", "qjson", "qjson2", "qlog"};
    bool keep = false;
    for (const char* q : queryable) keep = keep || domain == q;
    if (!calls.compress(domain, pb, outb, delim, keep)) {
        calls.log("refused", ledger_name(pb) + ":gate");
        calls.print("  !! gate refused " + pb + " (left untouched)");
        return std::nullopt;
    }
    TierRecord rec;
    rec.file = relpath(pb, o.root);
    rec.codec = domain;
    rec.in_bytes = size_of(pb);
    rec.out_bytes = size_of(outb);
    rec.sha256 = digest;
    calls.log("tier", tier_detail(rec));
    bool removed = false;
    if (o.delete_original) {
        bool ok = restores(calls, outb, digest, false);
        // The source is hashed once more just before its removal: a write after its encoding
        // keeps it.
        if (ok) ok = sha256_file_hex(pb) == digest;
        if (ok) {
            delete_original(calls, pb, outb, rec.file, digest, false);
            removed = true;
        } else {
            calls.log("delete-refused", ledger_name(rec.file) + ":verify-mismatch");
            calls.print("  !! re-verify failed for " + pb + "; original KEPT");
        }
    }
    calls.print("  tiered " + rec.file + ": " + fmt::grouped(rec.in_bytes) + " -> " + fmt::grouped(rec.out_bytes) +
                " B (" + fmt::fixed(double(rec.in_bytes) / double(rec.out_bytes), 1) + "x, " + domain +
                (removed ? ", original deleted" : "") + ")");
    return rec;
}

// ---------------------------------------------------------------- what a killed run left
// The originals that a killed run left beside their archives: one killed before the archive's
// "tier" line, or (with delete-original) before the deletion. When the archive restores its
// original exactly, the missing "tier" line is written, and with delete-original the original
// goes (its digest checked again just before) with its "delete-original" line. An archive that
// does not restore its original (the user's own, say) leaves both as they are, and is not
// decoded again until one of the two changes.
void finish_interrupted(const WatchOptions& o, TierCalls& calls, const std::vector<std::string>& found,
                        Refuted& refuted) {
    if (found.empty()) return;
    // The files and digests that have their "tier" line, and those whose deletion the ledger
    // names already (a run killed between that line and the deletion).
    std::unordered_set<std::string> tiered, tiered_files;
    std::unordered_map<std::string, time_t> deleted;  // file + "\n" + digest -> the line's time
    for (const Event& ev : read_events(calls.ledger_path())) {
        if (ev.op == "delete-original") {
            size_t colon = ev.detail.rfind(':');
            struct tm tm{};
            time_t when = ::strptime(ev.at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) ? ::timegm(&tm) : time_t(0);
            if (colon != std::string::npos)
                deleted[ev.detail.substr(0, colon) + "\n" + ev.detail.substr(colon + 1)] = when;
            continue;
        }
        if (ev.op != "tier") continue;
        Members d{"file", "sha256"};
        try {
            json::parse(ev.detail, d, JSON_DEPTH);
        } catch (const json::ParseError&) {
            continue;
        } catch (const json::DepthError&) {
            continue;
        }
        if (!d.object || !d.texts[0] || !d.texts[1]) continue;
        tiered.insert(*d.texts[0] + "\n" + *d.texts[1]);
        tiered_files.insert(*d.texts[0]);
    }
    for (const std::string& pb : found) {
        calls.check();
        std::string outb = pb + ".qh7";
        struct stat so, sa;
        if (!stat_follow(pb, so) || !stat_follow(outb, sa)) continue;
        std::array<int64_t, 6> state = {int64_t(so.st_size), int64_t(so.st_mtim.tv_sec), int64_t(so.st_mtim.tv_nsec),
                                        int64_t(sa.st_size), int64_t(sa.st_mtim.tv_sec), int64_t(sa.st_mtim.tv_nsec)};
        auto seen = refuted.find(pb);
        if (seen != refuted.end() && seen->second == state) continue;
        std::string file = relpath(pb, o.root), named_as = ledger_name(file);
        std::string digest = sha256_file_hex(pb);
        // A deletion the ledger names is finished whatever this run was asked, for the file that
        // was there when the line was written (not one made again since).
        auto named = deleted.find(named_as + "\n" + digest);
        bool noted = named != deleted.end() && so.st_mtim.tv_sec <= named->second;
        bool go = o.delete_original || noted;
        if (!go && tiered_files.count(named_as)) continue;  // tiered, the original kept as asked
        bool has_line = tiered.count(named_as + "\n" + digest) > 0;
        if (has_line && !go) continue;
        if (!restores(calls, outb, digest, true)) {
            refuted[pb] = state;
            continue;
        }
        if (!has_line) {
            TierRecord rec;
            rec.file = file;
            rec.codec = calls.codec_name(outb);
            rec.in_bytes = int64_t(so.st_size);
            rec.out_bytes = int64_t(sa.st_size);
            rec.sha256 = digest;
            calls.log("tier", tier_detail(rec));
            if (!go) calls.print("  finished " + file + ": its archive restores it");
        }
        if (!go || sha256_file_hex(pb) != digest) continue;  // kept as asked, or written to meanwhile
        delete_original(calls, pb, outb, file, digest, noted);
        calls.print("  finished " + file + ": original deleted (its archive restores it)");
    }
}

}  // namespace qh7::watch
