// The watched folder without the interpreter: paths as the interpreter reads them, the event
// ledger, the choice of settled files, one file's tiering and the settling of what a killed run
// left, with a pipeline of fakes (an archive is "QH7" and the original's bytes).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/ledger.hpp"
#include "common/sha256.hpp"
#include "tiering/qh7_watch/qh7_watch.hpp"

namespace wt = qh7::watch;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
// Writes data to path in binary mode, truncating any file already there; the unnamed stream
// flushes and closes at the end of the statement.
void spill(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
// True when anything exists at the path, whatever its kind.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// A scratch directory made fresh under /tmp for one test, removed with everything in it when the
// object goes out of scope.
struct Folder {
    std::string dir;
    Folder() {
        char tmpl[] = "/tmp/qh7watchtest.XXXXXX";
        // mkdtemp fills in the six X characters of tmpl in place, which is why tmpl is a writable
        // array and not a string literal.
        dir = mkdtemp(tmpl);
    }
    ~Folder() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // The ledger sits inside the watched folder under wt::LEDGER, which is why the scan settings
    // name it so the walk can leave it out.
    std::string ledger() const { return at(std::string(wt::LEDGER)); }
};

// relpath compares whole components, so "/a/bc" is not under "/a/b" and comes out as "../bc"; the
// same path gives "." and each level above the start gives one "..".
TEST(Paths, AsTheInterpreterReadsThem) {
    struct {
        const char *path, *start, *rel;
    } rels[] = {{"/a/b/c", "/a", "b/c"}, {"/a", "/a/b/c", "../.."}, {"/a/b", "/a/b", "."},
                {"/x/y", "/a/b", "../../x/y"}, {"/a/bc", "/a/b", "../bc"}};
    for (auto& c : rels) EXPECT_EQ(wt::relpath(c.path, c.start), c.rel) << c.path;
    EXPECT_EQ(wt::path_join("/r/", "x"), "/r/x");
    // An absolute second part replaces the base outright, and a base ending in "/" gets no second
    // slash.
    EXPECT_EQ(wt::path_join("/r", "/abs"), "/abs");
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    // A relative path is taken against the working directory and normalized, so "x/../y" becomes
    // "y".
    EXPECT_EQ(wt::relpath("x/../y", cwd), "y");
}

// An absent ledger verifies and reads as no events; the first event's prev is "genesis", each
// later prev is the previous chain, and chain is event_chain over prev, op, detail and time.
TEST(Ledger, EventsChainAndTamperingShows) {
    Folder f;
    EXPECT_TRUE(wt::verify_events(f.ledger()));
    EXPECT_TRUE(wt::read_events(f.ledger()).empty());
    wt::append_event(f.ledger(), "tier", "caf\xc3\xa9", 1700000000);
    wt::append_event(f.ledger(), "refused", "x:gate", 1700000001);
    auto ev = wt::read_events(f.ledger());
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].prev, "genesis");
    EXPECT_EQ(ev[0].detail, "caf\xc3\xa9");
    // The Unix time given to append_event is stored as a UTC timestamp ending in Z.
    EXPECT_EQ(ev[0].at, "2023-11-14T22:13:20Z");
    EXPECT_EQ(ev[1].prev, ev[0].chain);
    EXPECT_EQ(ev[1].chain, qh7::ledger::event_chain(ev[0].chain, "refused", "x:gate", ev[1].at));
    EXPECT_TRUE(wt::verify_events(f.ledger()));
    std::string text = slurp(f.ledger());
    std::string tampered = text;
    // Renaming the first event's op while leaving its chain alone must fail verification, since
    // the chain is recomputed from the fields.
    tampered.replace(tampered.find("\"tier\""), 6, "\"TIER\"");
    spill(f.ledger(), tampered);
    EXPECT_FALSE(wt::verify_events(f.ledger()));
}

TEST(Ledger, ALineThatIsNoEventIsDamageAtItsNumber) {
    // The cases: an empty line, truncated JSON, a JSON array, a non-string op, an object lacking
    // "at", and a byte that is not UTF-8.
    const char* bad[] = {"", "{\"op\": \"tier\"", "[1]", "{\"op\": 1, \"detail\": \"\", \"prev\": \"\", \"chain\": \"\", \"at\": \"\"}",
                         "{\"op\": \"a\", \"detail\": \"\", \"prev\": \"\", \"chain\": \"\"}", "\xff"};
    for (const char* line : bad) {
        // A fresh folder per case so one case's damage does not reach the next.
        Folder f;
        wt::append_event(f.ledger(), "tier", "a", 0);
        spill(f.ledger(), slurp(f.ledger()) + line + "\n");
        try {
            wt::read_events(f.ledger());
            ADD_FAILURE() << line;
        } catch (const wt::LedgerDamaged& e) {
            EXPECT_EQ(e.line, 2u);
            EXPECT_EQ(std::string(e.what()), "ledger damaged at line 2: " + f.ledger());
        }
        EXPECT_THROW(wt::append_event(f.ledger(), "tier", "b", 0), wt::LedgerDamaged);
    }
}

// A file is yielded only when settled reports its size unchanged since the previous scan; this
// settled keeps sizes in a map, so the first scan only records them.
TEST(Candidates, AFileIsTakenOnceItKeptItsSize) {
    Folder f;
    ::mkdir(f.at("sub").c_str(), 0700);
    spill(f.at("a.csv"), "1,2\n");
    spill(f.at("sub/b.log"), "line\n");
    spill(f.at("empty.csv"), "");
    spill(f.at("pic.PNG"), "png");
    spill(f.at("done.csv"), "x");
    spill(f.at("done.csv.qh7"), "QH7x");
    // A hidden temporary shaped like an archive being written, which the scan is expected to
    // remove.
    spill(f.at(".a.csv.qh7.Ab_9.tmp"), "left by a killed run");
    spill(f.ledger(), "");
    std::map<std::string, int64_t> sizes;
    std::vector<std::string> beside;
    auto scan = [&](std::vector<std::string> include) {
        wt::ScanSettings s;
        s.root = f.dir;
        // pic.PNG is never yielded although only ".png" is listed, so the suffix match ignores
        // case.
        s.skip = {".png", ".qh7"};
        s.ledger_name = std::string(wt::LEDGER);
        s.include = std::move(include);
        wt::ScanCalls c;
        c.check = [] {};
        // beside receives each original whose archive already sits next to it, here only done.csv.
        c.beside = [&](const std::string& p) { beside.push_back(p); };
        // Returns true when the size equals the one recorded for this path last time; otherwise
        // records the new size and returns false, so a file needs two equal readings.
        c.settled = [&](const std::string& p, int64_t n) {
            auto it = sizes.find(p);
            if (it != sizes.end() && it->second == n) return true;
            sizes[p] = n;
            return false;
        };
        wt::Candidates cand(s, c);
        std::vector<std::string> out;
        std::string p;
        while (cand.next(p)) out.push_back(p);
        return out;
    };
    EXPECT_TRUE(scan({}).empty());  // the first scan only weighs
    EXPECT_FALSE(exists(f.at(".a.csv.qh7.Ab_9.tmp")));
    EXPECT_EQ(beside, std::vector<std::string>{f.at("done.csv")});
    // a.csv and sub/b.log kept their sizes; empty.csv, pic.PNG, done.csv, its archive and the
    // ledger are never yielded.
    EXPECT_EQ(scan({}), (std::vector<std::string>{f.at("a.csv"), f.at("sub/b.log")}));
    // Include patterns narrow the candidates by name, and "*.log" still matches inside a
    // subfolder.
    EXPECT_EQ(scan({"*.log"}), std::vector<std::string>{f.at("sub/b.log")});
    spill(f.at("a.csv"), "1,2\n3,4\n");
    EXPECT_EQ(scan({}), std::vector<std::string>{f.at("sub/b.log")});  // grown: weighed again
}

// ---------------------------------------------------------------- one file
struct Tiering {
    Folder f;
    std::vector<std::pair<std::string, std::string>> logged;
    std::vector<std::string> printed;
    // refuse makes compress decline; corrupt makes decompress add a byte so the re-verify after
    // tiering fails.
    bool refuse = false, corrupt = false;
    // Counts calls to both decompress and decodes, so a later test can show a settled file is not
    // decoded again.
    int decodes = 0;
    wt::TierCalls calls() {
        wt::TierCalls t;
        // Always picks qcolumnar with an empty second value.
        t.choose = [](const std::string&) {
            return std::optional<std::pair<std::string, std::string>>(std::pair<std::string, std::string>("qcolumnar", ""));
        };
        // The archive is "QH7" followed by the input's bytes; it also asserts tier_file passes the
        // chosen domain, a comma delimiter and keep set.
        t.compress = [this](const std::string& domain, const std::string& in, const std::string& out,
                            const std::string& delim, bool keep) {
            EXPECT_EQ(domain, "qcolumnar");
            EXPECT_EQ(delim, ",");
            EXPECT_TRUE(keep);
            if (refuse) return false;
            spill(out, "QH7" + slurp(in));
            return true;
        };
        // Restores by dropping the three-byte "QH7" head.
        t.decompress = [this](const std::string& a, const std::string& out) {
            ++decodes;
            spill(out, slurp(a).substr(3) + (corrupt ? "!" : ""));
        };
        // Returns false for an archive that does not start with "QH7", so an archive made by
        // anything else is not taken as ours.
        t.decodes = [this](const std::string& a, const std::string& out) {
            ++decodes;
            std::string d = slurp(a);
            if (d.rfind("QH7", 0) != 0) return false;
            spill(out, d.substr(3));
            return true;
        };
        t.codec_name = [](const std::string&) { return std::string("qcolumnar"); };
        // Besides recording the pair, writes a real ledger line at a fixed time, so verify_events
        // can check what tier_file logged.
        t.log = [this](const std::string& op, const std::string& d) {
            logged.emplace_back(op, d);
            wt::append_event(f.ledger(), op, d, 1700000000);
        };
        t.print = [this](const std::string& l) { printed.push_back(l); };
        t.check = [] {};
        t.ledger_path = [this] { return f.ledger(); };
        return t;
    }
};

// In both modes the file is named relative to the root, 9 bytes become 12 (the 3-byte head added),
// and the tier detail is JSON with keys in sorted order; the original goes only when deletion is
// asked, logged as delete-original with relative name and digest.
TEST(TierFile, ArchiveBesideItsOriginalWithItsLine) {
    for (bool del : {false, true}) {
        Tiering t;
        ::mkdir(t.f.at("sub").c_str(), 0700);
        std::string p = t.f.at("sub/a.csv");
        spill(p, "id,n\n1,2\n");
        wt::TierCalls c = t.calls();
        // The settings are the root, whether to delete the original, and whether this is a dry
        // run.
        auto r = wt::tier_file({t.f.dir, del, false}, c, p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->file, "sub/a.csv");
        EXPECT_EQ(r->in_bytes, 9);
        EXPECT_EQ(r->out_bytes, 12);
        EXPECT_EQ(slurp(p + ".qh7"), "QH7id,n\n1,2\n");
        std::string digest = qh7::sha256_hex("id,n\n1,2\n");
        ASSERT_GE(t.logged.size(), 1u);
        EXPECT_EQ(t.logged[0].second, "{\"codec\": \"qcolumnar\", \"file\": \"sub/a.csv\", \"in_bytes\": 9, \"out_bytes\": 12, "
                                      "\"sha256\": \"" + digest + "\"}");
        EXPECT_EQ(exists(p), !del);
        if (del) {
            EXPECT_EQ(t.logged[1], (std::pair<std::string, std::string>("delete-original", "sub/a.csv:" + digest)));
        }
        // The ratio 9 / 12 is printed to one decimal as 0.8x.
        EXPECT_EQ(t.printed.back(), std::string("  tiered sub/a.csv: 9 -> 12 B (0.8x, qcolumnar") +
                                        (del ? ", original deleted)" : ")"));
        EXPECT_TRUE(wt::verify_events(t.f.ledger()));
    }
}

// A dry run only prints and returns false; a refused compress logs "refused" with the full path
// and leaves no archive; a re-verify mismatch still returns true but keeps the original and logs
// delete-refused with the relative name.
TEST(TierFile, RefusalsAndMismatchesKeepTheOriginal) {
    Tiering t;
    std::string p = t.f.at("a.csv");
    spill(p, "a,b\n");
    wt::TierCalls c = t.calls();
    EXPECT_FALSE(wt::tier_file({t.f.dir, true, true}, c, p));
    EXPECT_EQ(t.printed.back(), "  would tier " + p + " (4 B)");
    t.refuse = true;
    EXPECT_FALSE(wt::tier_file({t.f.dir, true, false}, c, p));
    EXPECT_EQ(t.logged.back(), (std::pair<std::string, std::string>("refused", p + ":gate")));
    EXPECT_FALSE(exists(p + ".qh7"));
    t.refuse = false;
    t.corrupt = true;
    EXPECT_TRUE(wt::tier_file({t.f.dir, true, false}, c, p));
    EXPECT_TRUE(exists(p));
    EXPECT_EQ(t.logged.back(), (std::pair<std::string, std::string>("delete-refused", "a.csv:verify-mismatch")));
    // The mismatch warning is the line just before the last one printed.
    EXPECT_EQ(t.printed[t.printed.size() - 2], "  !! re-verify failed for " + p + "; original KEPT");
}

// A missing file returns false without a word; a 255-byte name (251 n plus ".csv") would make its
// archive's name 259 bytes, so it is passed over with a warning, nothing logged and its bytes
// unchanged.
TEST(TierFile, AFileGoneOrNamedTooLongForItsArchiveIsPassedOver) {
    Tiering t;
    std::string gone = t.f.at("gone.csv"), longest = t.f.at(std::string(251, 'n') + ".csv");
    spill(longest, "a,b\n");
    wt::TierCalls c = t.calls();
    EXPECT_FALSE(wt::tier_file({t.f.dir, true, false}, c, gone));  // removed since the walk
    EXPECT_TRUE(t.printed.empty());
    EXPECT_FALSE(wt::tier_file({t.f.dir, true, false}, c, longest));
    EXPECT_EQ(t.printed, std::vector<std::string>{"  !! " + longest + ": its archive's name would be too long (left untouched)"});
    EXPECT_TRUE(t.logged.empty());
    EXPECT_EQ(slurp(longest), "a,b\n");
}

// A name whose bytes are not UTF-8 appears in the tier detail with each such byte escaped as the
// code point of the same value, and delete-original names the file by the UTF-8 text that escape
// reads back as, so finish_interrupted can match the two lines.
TEST(TierFile, ANameThatIsNotUtf8IsNamedInTheLedgerAsItReadsBack) {
    Tiering t;
    std::string p = t.f.at("caf\xe9.csv");  // a Latin-1 name
    spill(p, "a,b\n");
    std::string digest = qh7::sha256_hex("a,b\n");
    wt::TierCalls c = t.calls();
    ASSERT_TRUE(wt::tier_file({t.f.dir, false, false}, c, p));
    EXPECT_EQ(t.logged.back().second, "{\"codec\": \"qcolumnar\", \"file\": \"caf\\u00e9.csv\", \"in_bytes\": 4, "
                                      "\"out_bytes\": 7, \"sha256\": \"" + digest + "\"}");
    wt::Refuted memo;
    wt::finish_interrupted({t.f.dir, false, false}, c, {p}, memo);  // its line is there: nothing to do
    EXPECT_EQ(t.logged.size(), 1u);
    // With deletion asked, the tier line already present is enough to delete the original and log
    // it.
    wt::finish_interrupted({t.f.dir, true, false}, c, {p}, memo);
    EXPECT_FALSE(exists(p));
    EXPECT_EQ(t.logged.back(), (std::pair<std::string, std::string>("delete-original", "caf\xc3\xa9.csv:" + digest)));
    EXPECT_TRUE(wt::verify_events(t.f.ledger()));
}

// a.csv's archive decodes to it but has no tier line, so one is written; b.csv's archive fails
// decodes, so it is left alone and recorded in memo, which spares it from being decoded on later
// calls.
TEST(Finish, WhatAKilledRunLeftIsSettledOnce) {
    Tiering t;
    std::string p = t.f.at("a.csv"), q = t.f.at("b.csv");
    spill(p, "a,b\n");
    spill(p + ".qh7", "QH7a,b\n");  // killed before its "tier" line
    spill(q, "c,d\n");
    spill(q + ".qh7", "not ours");  // the user's own archive
    wt::Refuted memo;
    wt::TierCalls c = t.calls();
    wt::finish_interrupted({t.f.dir, false, false}, c, {p, q}, memo);
    ASSERT_EQ(t.logged.size(), 1u);
    EXPECT_EQ(t.logged[0].first, "tier");
    EXPECT_EQ(t.printed, std::vector<std::string>{"  finished a.csv: its archive restores it"});
    EXPECT_TRUE(exists(p) && exists(q));
    EXPECT_EQ(memo.count(q), 1u);
    int decoded = t.decodes;
    wt::finish_interrupted({t.f.dir, false, false}, c, {p, q}, memo);  // nothing again
    EXPECT_EQ(t.decodes, decoded);
    EXPECT_EQ(t.logged.size(), 1u);
    wt::finish_interrupted({t.f.dir, true, false}, c, {p, q}, memo);  // now with delete-original
    EXPECT_FALSE(exists(p));
    EXPECT_TRUE(exists(q));
    EXPECT_EQ(t.logged.back().first, "delete-original");
    EXPECT_EQ(t.printed.back(), "  finished a.csv: original deleted (its archive restores it)");
}

// A delete-original line already in the ledger makes finish_interrupted remove the original even
// though deletion was not asked, and it writes no new line.
TEST(Finish, ADeletionTheLedgerNamesIsFinishedWhateverWasAsked) {
    Tiering t;
    std::string p = t.f.at("a.csv");
    spill(p, "a,b\n");
    spill(p + ".qh7", "QH7a,b\n");
    std::string digest = qh7::sha256_hex("a,b\n");
    wt::append_event(t.f.ledger(), "tier", "{\"file\": \"a.csv\", \"sha256\": \"" + digest + "\"}", 1700000000);
    wt::append_event(t.f.ledger(), "delete-original", "a.csv:" + digest, std::time(nullptr) + 10);
    wt::Refuted memo;
    wt::TierCalls c = t.calls();
    wt::finish_interrupted({t.f.dir, false, false}, c, {p}, memo);
    EXPECT_FALSE(exists(p));
    EXPECT_TRUE(t.logged.empty());  // its lines were written before the kill
}

TEST(Lines, TheCommandsOwnLines) {
    EXPECT_STREQ(wt::run_mode(true, true), "DRY RUN");
    EXPECT_STREQ(wt::run_mode(false, true), "delete-original");
    EXPECT_STREQ(wt::run_mode(false, false), "keep originals");
    EXPECT_STREQ(wt::verify_line(false), "ledger: TAMPERED (chain broken)");
    EXPECT_EQ(wt::damaged_line("ledger damaged at line 3"),
              "qh7_watch: ledger damaged at line 3; no scan runs until it is repaired");
    EXPECT_EQ(wt::interrupted_line(""), "qh7_watch: interrupted");
    EXPECT_EQ(wt::interrupted_line("/d/a.csv"), "qh7_watch: interrupted; /d/a.csv left as it was");
    // Byte counts are grouped in thousands with commas.
    EXPECT_EQ(wt::scan_line(2, 1234567, 890), "  scan: tiered 2 file(s), 1,234,567 -> 890 B");
    EXPECT_EQ(wt::banner_line("/d", "90", "7", "DRY RUN"), "qh7_watch: /d (older than 90s, every 7s, DRY RUN)");
}

// The daemon's loop: the banner once, a totals line only after a scan that tiered anything,
// a check before each scan and after each pause; what a call throws ends it.
TEST(Daemon, LoopPrintsTotalsOfNonEmptyScansAndEndsByAThrow) {
    struct Stop {};
    // Three scans: the first sums to 1,234,567 -> 4,321, the second tiered nothing and prints no
    // totals, the third is 5 -> 1.
    std::vector<std::vector<std::pair<int64_t, int64_t>>> scans = {{{1000000, 4000}, {234000, 300}, {567, 21}}, {}, {{5, 1}}};
    std::vector<std::string> said;
    size_t scanned = 0, rests = 0, checks = 0;
    wt::RunCalls c;
    c.print = [&](const std::string& line) { said.push_back(line); };
    c.scan = [&] { return scans.at(scanned++); };
    c.rest = [&] {
        // rest throws on its third call, after the last scan, which is what ends run.
        if (++rests == scans.size()) throw Stop{};
    };
    c.check = [&] { ++checks; };
    EXPECT_THROW(wt::run(c, "banner"), Stop);
    EXPECT_EQ(said, (std::vector<std::string>{"banner", "  scan: tiered 3 file(s), 1,234,567 -> 4,321 B",
                                              "  scan: tiered 1 file(s), 5 -> 1 B"}));
    EXPECT_EQ(scanned, 3u);
    EXPECT_EQ(checks, 5u);  // before each of three scans, after each of the two pauses that ended
}

}  // namespace
