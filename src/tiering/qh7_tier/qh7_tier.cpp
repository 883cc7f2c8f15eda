/*
 * Decides which object-store keys are candidates, makes one object into a verified archive
 * uploaded beside it, keeps a hash-chained ledger object and runs a pass over a bucket listing.
 * tier_object downloads into a Workdir, compresses, decodes the result back and compares SHA-256
 * before uploading; only after that may it delete the original, and it hands the record to the
 * Recorder first so the ledger names a deletion before it happens. run_pass drives the PassCalls
 * one object at a time, filters by candidate rule and age, and appends each tiered record to the
 * ledger as it completes. append_ledger continues the chain from the "chain" member of the last
 * stored line, which the TopMembers parser handler reads. A process-wide Progress holds the count
 * and the object under way for the interrupt line.
 */
#include "qh7_tier.hpp"
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unordered_set>
#include "../qh7_watch/qh7_watch.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/ledger.hpp"
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/utf8.hpp"
#include "common/workfile.hpp"

namespace qh7::tier {

namespace {

// str.strip() of the ASCII whitespace (the separators included) a pattern list can hold.
std::string strip(std::string_view s) {
    // The set is the space, the tab through carriage return (9 to 13) and the four separators 0x1c
    // to 0x1f, so " *.csv\t" strips to "*.csv".
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
    size_t a = 0, z = s.size();
    while (a < z && space(s[a])) ++a;
    while (z > a && space(s[z - 1])) --z;
    return std::string(s.substr(a, z - a));
}

// time.time()
double wall_clock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds since the epoch as a fraction; tiered_record truncates it to whole seconds for "ts".
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

std::string_view base_name(std::string_view key) {
    size_t slash = key.rfind('/');
    // "logs/2024/a.csv" gives "a.csv", and "dir/" gives the empty text, which only a pattern that
    // matches empty text can match.
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool excluded(std::string_view key) {
    if (key == LEDGER_KEY) return true;
    for (std::string_view suf : ALREADY)
        if (key.size() >= suf.size() && key.compare(key.size() - suf.size(), suf.size(), suf) == 0) return true;
    return false;
}

bool should_tier(std::string_view key, const std::vector<std::string>& patterns) {
    if (excluded(key)) return false;
    // With no patterns, every key that is not excluded is a candidate.
    if (patterns.empty()) return true;
    std::string_view base = base_name(key);
    for (const std::string& p : patterns)
        if (qh7::watch::glob_match(base, p)) return true;
    return false;
}

std::string sha256_file(const std::string& path) { return sha256_file_hex(path); }

int64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    return int64_t(st.st_size);
}

double round2(double v) {
    if (!std::isfinite(v)) return v;
    // "%.2f" rounds the exact binary value (ties to even in the default rounding mode), and
    // reading its text back gives the nearest double, as round() does.
    std::string t = qh7::fmt::fixed(v, 2);
    // Example: 2.675 is stored slightly below itself, prints as "2.67" and reads back as 2.67. NaN
    // and infinities return unchanged before formatting.
    return std::strtod(t.c_str(), nullptr);
}

double ratio(int64_t orig, int64_t compressed) {
    // The divisor is at least 1, so a zero-byte archive gives orig itself; 1234 over 567 is
    // 2.1763..., rounded to 2.18.
    return round2(double(orig) / double(compressed > 1 ? compressed : 1));
}

std::string tiered_line(std::string_view key, int64_t orig, int64_t compressed, double r, bool deleted) {
    std::string out = "  tiered ";
    out.append(key);
    out += ": " + qh7::fmt::grouped(orig) + " -> " + qh7::fmt::grouped(compressed) + " (" + qh7::json::repr_double(r) +
           "x)";
    if (deleted) out += "  [original deleted]";
    return out;
}

std::vector<std::string> include_patterns(std::string_view include) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = include.find(',', start);
        // When no comma is left, the part runs to the end; "*.csv,,*.log," yields the parts
        // "*.csv", "", "*.log", "" and the empty ones are dropped.
        std::string_view part = include.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::string t = strip(part);
        // An empty or all-whitespace include text therefore yields no patterns, which should_tier
        // treats as every non-excluded key.
        if (!t.empty()) out.push_back(std::move(t));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// ---------------------------------------------------------------- one object
namespace {

// The working folder of one object: a work folder (common/workfile.hpp) in the temporary
// folder, locked while its run lives (the next run there removes those of killed runs) and
// removed however the tiering ends.
struct Workdir {
    qh7::io::WorkPath path;
    // The folder is created as the Workdir is built, so a failure to make it throws before
    // anything is downloaded.
    explicit Workdir(Pipeline& pipe) : path(qh7::io::WorkPath::create(pipe.temp_dir(), ".qh7tier", true)) {}
    // The three files of one tiering ("in", "out.qh7", "chk") live side by side in this folder and
    // go with it.
    std::string file(const char* name) const { return path.path() + "/" + name; }
};

Record tiered_record(const std::string& key, const std::string& qkey, int64_t orig_bytes,
                     int64_t compressed_bytes, const std::string& orig_sha, const std::string& codec) {
    Record rec;
    rec.key = key;
    rec.qh7_key = qkey;
    rec.action = "tiered";
    rec.orig_bytes = orig_bytes;
    rec.compressed_bytes = compressed_bytes;
    rec.ratio = ratio(orig_bytes, compressed_bytes);
    rec.sha256 = orig_sha;
    rec.codec = codec;
    // Whole seconds, truncated toward zero.
    rec.ts = int64_t(wall_clock());
    return rec;
}

}  // namespace

json::Members record_fields(const Record& r) {
    json::Members m;
    m.emplace_back("key", json::quoted(r.key));
    // A "would_tier" or "verify_failed" record gives only the key and the action, in that order.
    if (r.action != "tiered") {
        m.emplace_back("action", json::quoted(r.action));
        return m;
    }
    auto integer = [](int64_t v) {
        std::string t;
        json::put_int(t, v);
        return t;
    };
    std::string ratio;
    // The ratio goes through put_float rather than quoted text, so the ledger holds it as a JSON
    // number.
    json::put_float(ratio, r.ratio);
    m.emplace_back("qh7_key", json::quoted(r.qh7_key));
    m.emplace_back("action", json::quoted(r.action));
    m.emplace_back("orig_bytes", integer(r.orig_bytes));
    m.emplace_back("compressed_bytes", integer(r.compressed_bytes));
    m.emplace_back("ratio", ratio);
    m.emplace_back("sha256", json::quoted(r.sha256));
    m.emplace_back("codec", json::quoted(r.codec));
    m.emplace_back("ts", integer(r.ts));
    // The member is written only when true; a kept original has no "original_deleted" at all.
    if (r.original_deleted) m.emplace_back("original_deleted", "true");
    return m;
}

namespace {

// With delete-original, an original found beside its archive: a run killed between the upload
// and the deletion left both. When the archive restores the original exactly (and the original
// has not changed meanwhile), the original goes and its ledger record is made; otherwise both
// stay.
std::optional<Record> finish_delete(Bucket& b, Pipeline& pipe, const std::string& key, const std::string& qkey,
                                    const Log& log, const Recorder* record) {
    // The ETag is taken before the downloads, so a write to the original during the verification
    // is caught at the second head.
    Head head = b.head(key);
    Workdir w(pipe);
    std::string in = w.file("in"), arc = w.file("out.qh7"), chk = w.file("chk");
    b.download(key, in);
    b.download(qkey, arc);
    std::string orig_sha = pipe.sha256(in);
    // A failed quiet decode or a hash mismatch returns nothing; tier_object then logs the object
    // as already tiered and both objects stay.
    if (!pipe.decodes(arc, chk) || pipe.sha256(chk) != orig_sha) return std::nullopt;
    if (b.head(key).etag != head.etag) return std::nullopt;  // written to meanwhile
    int64_t orig_bytes = file_size(in), compressed_bytes = file_size(arc);
    // The codec is read from the existing archive, since this run did not choose one.
    Record rec = tiered_record(key, qkey, orig_bytes, compressed_bytes, orig_sha, pipe.codec_name(arc));
    rec.original_deleted = true;
    if (record) (*record)(rec);  // the ledger names the deletion before it is made
    b.remove(key);
    log("  finished (its archive restores it): " + key + "  [original deleted]");
    return rec;
}

Record key_only(const std::string& key, const char* action) {
    Record r;
    r.key = key;
    r.action = action;
    return r;
}

}  // namespace

// The archive key is always the original key plus ".qh7".
std::optional<Record> tier_object(Bucket& b, Pipeline& pipe, const std::string& key, bool delete_original,
                                  bool dry_run, const Log& log, const Recorder* record) {
    std::string qkey = key + ".qh7";
    // has() is false on any failed probe, so a probe that fails for another reason is treated as
    // no archive and the object is tiered again.
    if (b.has(qkey)) {
        if (delete_original && !dry_run) {
            if (auto done = finish_delete(b, pipe, key, qkey, log, record)) return done;
        }
        log("  skip (already tiered): " + key);
        return std::nullopt;
    }
    // A dry run downloads nothing and makes no work folder; it only reports what would happen.
    if (dry_run) {
        log("  would tier: " + key);
        return key_only(key, "would_tier");
    }

    // The original's version as the archive is made of it: one written to meanwhile is not the
    // object the archive holds, and is never deleted.
    Head before;
    // Only a deleting run needs the original's ETag; otherwise `before` stays empty and is never
    // compared.
    if (delete_original) before = b.head(key);
    Workdir w(pipe);
    std::string in = w.file("in"), out = w.file("out.qh7"), chk = w.file("chk");
    b.download(key, in);
    int64_t orig_bytes = file_size(in);
    std::string orig_sha = pipe.sha256(in);
    auto [codec, delim] = pipe.choose(in);
    // When the pipeline chose no delimiter, a comma is passed.
    pipe.compress(codec, in, out, delim.empty() ? std::string(",") : delim);
    int64_t compressed_bytes = file_size(out);
    pipe.decompress(out, chk);
    // The round trip is checked before anything is uploaded: on a mismatch nothing reaches the
    // store and the work folder goes as the function returns.
    if (pipe.sha256(chk) != orig_sha) {
        log("  !! VERIFY FAILED, not tiering: " + key);
        return key_only(key, "verify_failed");
    }

    b.upload(out, qkey);
    Record rec = tiered_record(key, qkey, orig_bytes, compressed_bytes, orig_sha, codec);
    bool removed = false;
    if (delete_original) {
        // The archive object is the record of this object from here on: the original goes
        // only once the store holds the whole archive, and only while it is the object read.
        Head head = b.head(qkey);
        // An absent or non-integer ContentLength leaves head.length empty, which also differs from
        // the size and throws. The throw leaves both objects in place with nothing recorded; a
        // later deleting run then finds the archive and goes through finish_delete.
        if (head.length != compressed_bytes)
            throw RuntimeError("uploaded archive size mismatch for " + qkey + ": " + head.length_text +
                               " != " + std::to_string(compressed_bytes));
        removed = b.head(key).etag == before.etag;
    }
    // The record is handed over before remove(), so a run killed between the two leaves a ledger
    // line that names a deletion still to be made; run_pass then skips the second line for it.
    if (removed) {
        rec.original_deleted = true;
        if (record) (*record)(rec);
        b.remove(key);
    } else if (record) {
        (*record)(rec);
    }
    log(tiered_line(key, orig_bytes, compressed_bytes, rec.ratio, removed));
    if (delete_original && !removed) log("  !! written to while it was tiered, original kept: " + key);
    return rec;
}

// ---------------------------------------------------------------- the ledger
namespace {

// append_ledger raises this before any put, so a stored ledger it cannot read is never
// overwritten.
[[noreturn]] void unreadable(const std::string& why) { throw RuntimeError("ledger unreadable, not rewritten: " + why); }

// The message bytes.decode() gives for malformed UTF-8.
std::string decode_message(const UnicodeDecodeError& e) { return e.text(); }

// The members of a top-level JSON object that the ledger reads: each kept as the kind of
// its value and, for texts, the text (the last of repeated keys wins).
struct Member {
    // EMPTY and FILLED mark an array or object value with and without entries; truthy() follows
    // Python truth: non-empty text, true, a non-zero number, a non-empty container.
    enum Kind { ABSENT, TEXT, TRUE_, FALSE_, NUL, ZERO, NONZERO, EMPTY, FILLED } kind = ABSENT;
    std::string text;
    bool truthy() const { return kind == TEXT ? !text.empty() : kind == TRUE_ || kind == NONZERO || kind == FILLED; }
};

// A parse handler for json::parse: depth counts open containers, and only keys at depth 1, inside
// the top-level object, select a wanted member through `current`.
struct TopMembers {
    std::vector<std::pair<std::string, Member>> wanted;
    bool object = false;
    size_t depth = 0;
    Member* current = nullptr;
    Member* find(std::string_view k) {
        for (auto& [name, m] : wanted)
            if (name == k) return &m;
        return nullptr;
    }
    void begin_object() {
        if (depth == 0) {
            ++depth;
            // Only a top-level object sets `object`; a top-level array or scalar leaves it false,
            // and callers reject the line.
            object = true;
            return;
        }
        // A container as the value of a wanted key is first EMPTY; close() raises it to FILLED
        // when it had entries.
        if (depth == 1 && current) *current = Member{Member::EMPTY, {}};
        ++depth;
    }
    void begin_array() {
        if (depth == 1 && current) *current = Member{Member::EMPTY, {}};
        ++depth;
    }
    void close(size_t n) {
        --depth;
        // Depth back at 1 means the container just closed was the value of a top-level key.
        if (depth == 1 && current) {
            if (n) current->kind = Member::FILLED;
            current = nullptr;
        }
    }
    void end_object(size_t n) { close(n); }
    void end_array(size_t n) { close(n); }
    void key(std::string_view k) {
        // An unwanted key sets current to null, so its value is parsed and dropped.
        if (depth == 1) current = find(k);
    }
    void leaf(Member m) {
        if (depth == 1 && current) {
            *current = std::move(m);
            current = nullptr;
        }
    }
    void string(std::string_view s) { leaf({Member::TEXT, std::string(s)}); }
    void integer(std::string_view d) {
        // The integer text "0" or "-0" is zero; any other digit makes it non-zero.
        bool zero = d.find_first_not_of("-0") == std::string_view::npos;
        leaf({zero ? Member::ZERO : Member::NONZERO, std::string(d)});
    }
    // Floats are judged by value, so "0.0", "-0.0" and "0e5" are all ZERO.
    void number(std::string_view t) { leaf({json::parse_double(t) == 0 ? Member::ZERO : Member::NONZERO, std::string(t)}); }
    void constant(std::string_view c) {
        // Constants keep the text Python's str() gives them; NaN and the infinities count as
        // non-zero, as in Python.
        if (c == "true") leaf({Member::TRUE_, "True"});
        else if (c == "false") leaf({Member::FALSE_, "False"});
        else if (c == "null") leaf({Member::NUL, "None"});
        else leaf({Member::NONZERO, c == "NaN" ? "nan" : c[0] == '-' ? "-inf" : "inf"});
    }
};

// Containers nested deeper than this make json::parse raise DepthError, which the callers catch.
constexpr size_t JSON_DEPTH = 1000;

TopMembers read_members(std::string_view line, std::initializer_list<const char*> names) {
    TopMembers h;
    // The wanted members keep the order of `names`, so callers read them as wanted[0], wanted[1]
    // and so on.
    for (const char* n : names) h.wanted.push_back({n, Member{}});
    json::parse(line, h, JSON_DEPTH);
    return h;
}

// str() of a member's value as the ledger's reader names it.
std::string text_of(const Member& m) { return m.kind == Member::ABSENT ? "None" : m.text; }

}  // namespace

void append_ledger(Bucket& b, const LedgerItems& items) {
    // With no items, the ledger is neither read nor written.
    if (items.count == 0) return;
    std::string lkey(LEDGER_KEY);
    Got got = b.get(lkey);
    // A read that fails for a reason other than absence raises before any write; an absent ledger
    // continues from an empty previous chain.
    if (got.kind == Got::FAILED) unreadable(got.text);
    std::vector<std::string_view> kept;
    std::string prev;
    if (got.kind == Got::BODY) {
        const std::string& stored = got.text;
        try {
            // The whole stored text must be strict UTF-8 before any line is parsed; otherwise the
            // decoder's message is raised and nothing is written.
            utf8::check_strict(stored);
        } catch (const UnicodeDecodeError& e) {
            unreadable(decode_message(e));
        }
        kept = ledger::record_lines(stored);
        if (!kept.empty()) {
            std::string_view last = kept.back();
            TopMembers top;
            try {
                top = read_members(last, {"chain"});
            } catch (const json::ParseError& e) {
                unreadable("last line is not JSON: " + json::decode_message(last, e));
            } catch (const json::DepthError& e) {
                unreadable(std::string("last line is not JSON: ") + e.what());
            }
            const Member& chain = top.wanted[0].second;
            if (!top.object || chain.kind != Member::TEXT) unreadable("last line is not an object with a text chain");
            // The chain is checked after decoding, as JSON escapes in the line can produce text
            // that valid() rejects.
            if (!utf8::valid(chain.text))
                unreadable("'utf-8' codec can't encode character in the chain: surrogates not allowed");
            prev = chain.text;
        }
    }
    std::vector<std::string> added;
    for (size_t i = 0; i < items.count; ++i) {
        // Each item's chain hashes in the one before it, so several items form one continuous
        // chain starting from the stored last line.
        std::string chain = ledger::record_chain(prev, items.canonical(i));
        added.push_back(items.line(i, chain));
        prev = std::move(chain);
    }
    // The stored lines and the new ones are written back whole with a single put.
    b.put(lkey, ledger::record_text(kept, added));
}

std::vector<std::string> deletions_named(Bucket& b) {
    std::vector<std::string> out;
    Got got = b.get(std::string(LEDGER_KEY));
    // An absent, unreadable or non-UTF-8 ledger names no deletions.
    if (got.kind != Got::BODY || !utf8::valid(got.text)) return out;
    try {
        for (std::string_view line : ledger::record_lines(got.text)) {
            TopMembers top = read_members(line, {"original_deleted", "qh7_key", "sha256"});
            // Lines that are not objects or lack a truthy "original_deleted" are skipped; an
            // absent "qh7_key" or "sha256" is named as "None".
            if (!top.object || !top.wanted[0].second.truthy()) continue;
            out.push_back(text_of(top.wanted[1].second) + "\n" + text_of(top.wanted[2].second));
        }
    } catch (const json::ParseError&) {
    } catch (const json::DepthError&) {
    }
    return out;
}

// ---------------------------------------------------------------- passes
Progress& progress() {
    // One Progress per process; main_py resets it at the start of each command.
    static Progress p;
    return p;
}

std::vector<size_t> run_pass(Bucket& b, PassCalls& calls, const PassOptions& opts, const Log& log) {
    // The sweep comes before the clock is read, so a default `now` is taken after it.
    if (!opts.dry_run) calls.sweep();
    double now = opts.now ? *opts.now : wall_clock();
    std::vector<size_t> results;
    std::vector<Outcome> outcomes;
    // Each object's line is written as the object completes. A deletion that the ledger already
    // names (a pass killed between the line and the deletion, finished now) gets no second line.
    std::vector<size_t> recorded;
    // The ledger is read at most once per pass, at the first deletion recorded, and never in
    // passes without deletions.
    std::optional<std::unordered_set<std::string>> named;
    std::function<void(const Recorded&)> record = [&](const Recorded& rec) {
        if (rec.original_deleted) {
            if (!named) {
                auto names = deletions_named(b);
                named.emplace(names.begin(), names.end());
            }
            // Each recorded deletion is inserted here as well, so a second record of the same
            // archive and hash in the same pass is also not appended; its slot still counts as
            // written.
            if (!named->insert(rec.qh7_key + "\n" + rec.sha256).second) {
                recorded.push_back(rec.slot);
                return;
            }
        }
        calls.append(rec.slot);
        recorded.push_back(rec.slot);
    };
    auto written = [&](size_t slot) {
        for (size_t s : recorded)
            if (s == slot) return true;
        return false;
    };
    Progress& prog = progress();
    std::string key;
    while (calls.next(key)) {
        if (!calls.should_tier(key, opts.patterns)) continue;
        // Age is now minus LastModified; with a 7-day threshold (604800 s), an object modified
        // three days ago is skipped this pass.
        if (now - calls.modified() < opts.threshold) continue;
        // The key is kept while the object is under way so an interrupt line can name it.
        prog.under_way = key;
        // A dry run passes no recorder, so nothing reaches the ledger.
        std::optional<Outcome> r = calls.tier(key, opts.dry_run ? nullptr : &record);
        prog.under_way.clear();
        // Nothing back means already tiered (and nothing finished); the object is neither a result
        // nor counted.
        if (!r) continue;
        results.push_back(r->slot);
        outcomes.push_back(*r);
        bool tiered = r->action == "tiered";
        // A result that was not handed to the ledger on its way (a tiering that takes no
        // recorder) is written now, before the next object.
        if (!opts.dry_run && tiered && !written(r->slot)) calls.append(r->slot);
        if (!opts.dry_run && tiered) ++prog.tiered;
    }
    int64_t done = 0, reclaimed = 0;
    for (const Outcome& o : outcomes)
        if (o.action == "tiered") {
            ++done;
            // Totals count only "tiered" outcomes, so a dry run reports zero; an archive larger
            // than its original makes `reclaimed` smaller.
            reclaimed += o.orig_bytes - o.compressed_bytes;
        }
    log("== tiered " + std::to_string(done) + " object(s); reclaimed " + fmt::grouped(reclaimed) + " bytes ==");
    return results;
}

std::string interrupted_line(const Progress& p) {
    // p.tiered counts only objects tiered outside a dry run, each of which reached the ledger
    // before being counted.
    std::string said = p.tiered ? std::to_string(p.tiered) + " object(s) tiered, each in the ledger"
                                : std::string("nothing tiered");
    if (!p.under_way.empty()) said += "; " + p.under_way + " left as it was";
    return "qh7-tier: interrupted; " + said;
}

std::string PassErrors::failed(const std::string& message) {
    // Example: failures "A", "A", then a pass that went through, then "A" print the first line,
    // nothing, and the line again.
    std::string line = message != said_ ? "scan error: " + message : std::string();
    said_ = message;
    return line;
}

bool Listing::next(const Fetch& fetch, size_t& at) {
    for (;;) {
        // The current page is used up before the next one is asked for.
        if (next_ < size_) {
            at = next_++;
            return true;
        }
        if (last_) return false;
        // The first fetch gets no token; each later one gets the token of the page before it.
        ListPage page = fetch(token_);
        if (!page.truncated) {
            last_ = true;
        } else {
            if (!page.token || page.token->empty()) {
                last_ = true;
                // Marking the listing over and the page empty makes later calls return false
                // instead of fetching the first page again.
                size_ = 0;
                throw RuntimeError("listing truncated without a continuation token");
            }
            token_ = page.token;
        }
        next_ = 0;
        // A page with no entries loops to fetch the next page when truncated, or ends the listing.
        size_ = page.entries;
    }
}

}  // namespace qh7::tier
