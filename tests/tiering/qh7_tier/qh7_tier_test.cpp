// Object tiering without the interpreter: a bucket and a pipeline of fakes (the archive is a
// copy of the original) drive one object's tiering, the ledger's chain and a pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/ledger.hpp"
#include "common/sha256.hpp"
#include "tiering/qh7_tier/qh7_tier.hpp"

namespace tr = qh7::tier;

namespace {

// Reads the whole file as bytes, and `spill` below writes one the same way.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
void spill(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Keeps each object's text and a count of its writes. That count serves as its ETag, so any
// rewrite changes what `head` reports.
struct FakeStore {
    std::map<std::string, std::string> objects;
    std::map<std::string, int> versions;
    std::vector<std::string> calls;
    std::string truncate_upload_of;  // an upload that arrives short
    std::function<void()> after_download;  // another writer at work meanwhile
    bool get_fails = false;

    // Every write bumps the version, so an object written while it is tiered shows a new ETag.
    void set(const std::string& k, const std::string& v) {
        objects[k] = v;
        ++versions[k];
    }
    tr::Bucket bucket() {
        tr::Bucket b;
        // `has` also logs `"head"`, so a dry run shows exactly one `"head"` call.
        b.has = [this](const std::string& k) { return calls.push_back("head"), objects.count(k) > 0; };
        b.head = [this](const std::string& k) {
            calls.push_back("head");
            if (!objects.count(k)) throw qh7::RuntimeError("404 on " + k);
            tr::Head h;
            h.etag = std::to_string(versions[k]);
            h.length = int64_t(objects[k].size());
            h.length_text = std::to_string(objects[k].size());
            return h;
        };
        b.download = [this](const std::string& k, const std::string& path) {
            calls.push_back("download");
            spill(path, objects.at(k));
            if (after_download) after_download();
        };
        b.upload = [this](const std::string& path, const std::string& k) {
            calls.push_back("upload");
            std::string d = slurp(path);
            // A short upload keeps half the bytes: an 11-byte archive arrives as 5.
            if (k == truncate_upload_of) d.resize(d.size() / 2);
            set(k, d);
        };
        b.remove = [this](const std::string& k) {
            calls.push_back("delete");
            objects.erase(k);
        };
        b.get = [this](const std::string& k) {
            calls.push_back("get");
            tr::Got g;
            // Three outcomes: a failure with its text, a body, or, for an absent key, a `Got` left
            // at its defaults.
            if (get_fails) {
                g.kind = tr::Got::FAILED;
                g.text = "AccessDenied";
            } else if (objects.count(k)) {
                g.kind = tr::Got::BODY;
                g.text = objects[k];
            }
            return g;
        };
        b.put = [this](const std::string& k, const std::string& body) {
            calls.push_back("put");
            set(k, body);
        };
        return b;
    }
};

// The pipeline's work folder is made with `mkdtemp` and removed with the fake, so a test can check
// that the tiering code left it empty.
struct FakePipe {
    std::string dir;
    bool corrupt = false;  // the decode gives other bytes
    FakePipe() {
        char tmpl[] = "/tmp/qh7tiertest.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~FakePipe() { std::system(("rm -rf '" + dir + "'").c_str()); }
    tr::Pipeline pipeline() {
        tr::Pipeline p;
        p.sha256 = [](const std::string& path) { return tr::sha256_file(path); };
        p.choose = [](const std::string&) { return std::pair<std::string, std::string>("log", ""); };
        // The archive is the input behind a 3-byte `"QH7"` prefix, and the tiering code must pass
        // a comma as the delimiter.
        p.compress = [](const std::string&, const std::string& in, const std::string& out, const std::string& delim) {
            EXPECT_EQ(delim, ",");
            spill(out, "QH7" + slurp(in));
        };
        // Strips the prefix. When `corrupt` is set it appends `"!"`, so the restored bytes differ
        // from the original and the check fails.
        p.decompress = [this](const std::string& a, const std::string& out) {
            spill(out, slurp(a).substr(3) + (corrupt ? "!" : ""));
        };
        // Decoding fails for anything not starting with `"QH7"`. Otherwise it writes the rest, so
        // `"QH7y"` decodes to `"y"`.
        p.decodes = [](const std::string& a, const std::string& out) {
            std::string d = slurp(a);
            if (d.rfind("QH7", 0) != 0) return false;
            spill(out, d.substr(3));
            return true;
        };
        p.codec_name = [](const std::string&) { return std::string("log"); };
        p.temp_dir = [this] { return dir; };
        return p;
    }
};

struct Tiering {
    FakeStore store;
    FakePipe pipe;
    std::vector<std::string> lines;
    std::vector<tr::Record> recorded;
    tr::Log log = [this](const std::string& l) { lines.push_back(l); };
    // Each call builds a fresh bucket and pipeline over the same store and folder, and passes a
    // recorder that collects every record.
    std::optional<tr::Record> tier(const std::string& key, bool del, bool dry = false) {
        tr::Bucket b = store.bucket();
        tr::Pipeline p = pipe.pipeline();
        tr::Recorder rec = [this](const tr::Record& r) {
            recorded.push_back(r);
            // handed over before the original goes
            EXPECT_TRUE(!r.original_deleted || store.objects.count(r.key));
        };
        return tr::tier_object(b, p, key, del, dry, log, &rec);
    }
};

TEST(TierObject, ArchiveVerifiedUploadedAndRecorded) {
    for (bool del : {false, true}) {
        Tiering run;
        run.store.set("logs/a.log", std::string(5000, 'a'));
        auto r = run.tier("logs/a.log", del);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->action, "tiered");
        EXPECT_EQ(r->qh7_key, "logs/a.log.qh7");
        EXPECT_EQ(r->orig_bytes, 5000);
        // 5000 bytes plus the 3-byte prefix make 5003.
        EXPECT_EQ(r->compressed_bytes, 5003);
        // The ratio is 5000 / 5003 ≈ 0.9994, which rounds to `1.0`.
        EXPECT_EQ(r->ratio, 1.0);
        EXPECT_EQ(r->sha256, qh7::sha256_hex(std::string(5000, 'a')));
        EXPECT_EQ(r->original_deleted, del);
        EXPECT_EQ(run.store.objects.count("logs/a.log"), del ? 0u : 1u);
        EXPECT_EQ(run.store.objects.at("logs/a.log.qh7"), "QH7" + std::string(5000, 'a'));
        ASSERT_EQ(run.recorded.size(), 1u);
        // Sizes are printed with thousands separators and the ratio with one decimal.
        EXPECT_EQ(run.lines.back(), std::string("  tiered logs/a.log: 5,000 -> 5,003 (1.0x)") +
                                        (del ? "  [original deleted]" : ""));
    }
}

TEST(TierObject, ARecordsFieldsInTheLedgersOrder) {
    tr::Record r;
    r.key = "caf\xc3\xa9/a.csv";
    r.action = "tiered";
    r.qh7_key = r.key + ".qh7";
    r.orig_bytes = 5000;
    r.compressed_bytes = 2293;
    // 5000 / 2293 ≈ 2.1806, which is held as `2.18`.
    r.ratio = tr::ratio(5000, 2293);
    r.sha256 = "ab";
    r.codec = "qcolumnar";
    r.ts = 1700000000;
    std::string fields = "{\"key\": \"caf\\u00e9/a.csv\", \"qh7_key\": \"caf\\u00e9/a.csv.qh7\", \"action\": \"tiered\", "
                         "\"orig_bytes\": 5000, \"compressed_bytes\": 2293, \"ratio\": 2.18, \"sha256\": \"ab\", "
                         "\"codec\": \"qcolumnar\", \"ts\": 1700000000";
    EXPECT_EQ(qh7::json::members_json(tr::record_fields(r)), fields + "}");
    // `original_deleted` appears only when true, after `ts`.
    r.original_deleted = true;
    EXPECT_EQ(qh7::json::members_json(tr::record_fields(r)), fields + ", \"original_deleted\": true}");
    // For these actions the record holds only the key and the action, whatever else is set.
    for (const char* action : {"would_tier", "verify_failed"}) {
        r.action = action;  // the other fields are not the record's
        EXPECT_EQ(qh7::json::members_json(tr::record_fields(r)),
                  "{\"key\": \"caf\\u00e9/a.csv\", \"action\": \"" + std::string(action) + "\"}");
    }
}

TEST(TierObject, AFailedCheckUploadsNothing) {
    Tiering run;
    run.pipe.corrupt = true;
    run.store.set("a.csv", "a,b\n1,2\n");
    auto r = run.tier("a.csv", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->action, "verify_failed");
    // Only the original remains: no archive was uploaded and nothing was recorded.
    EXPECT_EQ(run.store.objects.size(), 1u);
    EXPECT_TRUE(run.recorded.empty());
    EXPECT_EQ(run.lines, std::vector<std::string>{"  !! VERIFY FAILED, not tiering: a.csv"});
}

TEST(TierObject, AShortUploadKeepsTheOriginal) {
    Tiering run;
    run.store.set("a.csv", "a,b\n1,2\n");
    run.store.truncate_upload_of = "a.csv.qh7";
    EXPECT_THROW(
        {
            try {
                run.tier("a.csv", true);
            } catch (const qh7::RuntimeError& e) {
                // The uploaded archive is checked against the local one's size, 5 bytes against
                // 11, before the original could be deleted.
                EXPECT_STREQ(e.what(), "uploaded archive size mismatch for a.csv.qh7: 5 != 11");
                throw;
            }
        },
        qh7::RuntimeError);
    EXPECT_TRUE(run.store.objects.count("a.csv"));
    EXPECT_TRUE(run.recorded.empty());
}

TEST(TierObject, AnOriginalWrittenToWhileItIsTieredIsKept) {
    Tiering run;
    run.store.set("a.csv", "a,b\n1,2\n");
    // Rewrites the original once, right after its download, so the ETag seen before deleting no
    // longer matches.
    run.store.after_download = [&] {
        run.store.after_download = nullptr;
        run.store.set("a.csv", "a,b\n1,2\n3,4\n");
    };
    auto r = run.tier("a.csv", true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->original_deleted);
    EXPECT_EQ(run.store.objects.at("a.csv"), "a,b\n1,2\n3,4\n");
    // The archive holds the contents that were downloaded, not the later rewrite.
    EXPECT_EQ(run.store.objects.at("a.csv.qh7"), "QH7a,b\n1,2\n");
    ASSERT_EQ(run.recorded.size(), 1u);
    EXPECT_FALSE(run.recorded[0].original_deleted);
    EXPECT_EQ(run.lines.back(), "  !! written to while it was tiered, original kept: a.csv");
}

TEST(TierObject, DryRunAndAlreadyTiered) {
    Tiering run;
    run.store.set("a.csv", "x");
    auto dry = run.tier("a.csv", true, true);
    ASSERT_TRUE(dry);
    EXPECT_EQ(dry->action, "would_tier");
    // A dry run makes only the existence check: no download, upload or ledger call.
    EXPECT_EQ(run.store.calls, std::vector<std::string>{"head"});
    run.store.set("a.csv.qh7", "QH7x");
    // With an archive already present and no deletion asked, the object is skipped and yields no
    // record.
    EXPECT_FALSE(run.tier("a.csv", false));
    EXPECT_EQ(run.lines.back(), "  skip (already tiered): a.csv");
}

TEST(TierObject, AnOriginalLeftBesideItsArchiveIsFinishedOnlyWhenItRestores) {
    struct Case {
        std::string archive;
        bool finished;
    } cases[] = {{"QH7x", true}, {"QH7y", false}, {"garbage", false}};
    for (const Case& c : cases) {
        Tiering run;
        run.store.set("a.csv", "x");
        run.store.set("a.csv.qh7", c.archive);
        auto r = run.tier("a.csv", true);
        // With deletion asked and an original beside its archive, the original is deleted only
        // when the archive decodes to its bytes. `"QH7y"` decodes to the wrong bytes and
        // `"garbage"` does not decode.
        EXPECT_EQ(bool(r), c.finished) << c.archive;
        EXPECT_EQ(run.store.objects.count("a.csv"), c.finished ? 0u : 1u);
        if (c.finished) {
            EXPECT_TRUE(r->original_deleted);
            EXPECT_EQ(run.lines.back(), "  finished (its archive restores it): a.csv  [original deleted]");
        } else {
            EXPECT_EQ(run.lines.back(), "  skip (already tiered): a.csv");
        }
    }
}

TEST(TierObject, NoWorkFolderIsLeft) {
    Tiering run;
    run.store.set("a.csv", "x");
    run.tier("a.csv", false);
    // The second tiering fails at the short upload. The work folder must be empty after both a
    // good and a failed tiering.
    run.store.truncate_upload_of = "b.csv.qh7";
    run.store.set("b.csv", "yy");
    EXPECT_THROW(run.tier("b.csv", true), qh7::RuntimeError);
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + run.pipe.dir + "')\"").c_str()), 0);
}

// ---------------------------------------------------------------- the ledger
tr::LedgerItems items(const std::vector<std::string>& keys) {
    // `canonical` is a line without its chain, from which the chain is hashed, and `line` is the
    // same text with the chain added.
    tr::LedgerItems li;
    li.count = keys.size();
    li.canonical = [keys](size_t i) { return "{\"key\": \"" + keys[i] + "\"}"; };
    li.line = [keys](size_t i, const std::string& chain) {
        return "{\"key\": \"" + keys[i] + "\", \"chain\": \"" + chain + "\"}";
    };
    return li;
}

TEST(Ledger, AppendsContinueTheChain) {
    FakeStore s;
    tr::Bucket b = s.bucket();
    // Appending nothing makes no bucket call, not even a read of the ledger.
    tr::append_ledger(b, items({}));
    EXPECT_TRUE(s.calls.empty());
    tr::append_ledger(b, items({"a", "b"}));
    // The first chain starts from an empty previous chain, and each next one starts from the
    // previous.
    std::string c1 = qh7::ledger::record_chain("", "{\"key\": \"a\"}");
    std::string c2 = qh7::ledger::record_chain(c1, "{\"key\": \"b\"}");
    std::string body = "{\"key\": \"a\", \"chain\": \"" + c1 + "\"}\n{\"key\": \"b\", \"chain\": \"" + c2 + "\"}\n";
    EXPECT_EQ(s.objects.at(std::string(tr::LEDGER_KEY)), body);
    // A later append continues from the chain on the stored last line, `c2`.
    tr::append_ledger(b, items({"c"}));
    std::string c3 = qh7::ledger::record_chain(c2, "{\"key\": \"c\"}");
    EXPECT_EQ(s.objects.at(std::string(tr::LEDGER_KEY)), body + "{\"key\": \"c\", \"chain\": \"" + c3 + "\"}\n");
}

TEST(Ledger, AnUnreadableLedgerIsNeverReplaced) {
    struct Case {
        std::string stored;
        bool get_fails;
        std::string message;
    } cases[] = {
        {"\xff\xfe\n", false, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
        {"{\"chain\": \"c\"}\n{not json\n", false,
         "last line is not JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"[1, 2]\n", false, "last line is not an object with a text chain"},
        {"{\"chain\": 5}\n", false, "last line is not an object with a text chain"},
        {"{\"x\": {\"chain\": \"c\"}}\n", false, "last line is not an object with a text chain"},
        {"{}\n", true, "AccessDenied"},
    };
    for (const Case& c : cases) {
        FakeStore s;
        s.set(std::string(tr::LEDGER_KEY), c.stored);
        s.get_fails = c.get_fails;
        tr::Bucket b = s.bucket();
        try {
            tr::append_ledger(b, items({"a"}));
            ADD_FAILURE() << c.stored;
        } catch (const qh7::RuntimeError& e) {
            // Each message is a common prefix followed by the reason. A failed read is reported
            // with its own text.
            EXPECT_EQ(e.what(), "ledger unreadable, not rewritten: " + c.message);
        }
        // Whatever went wrong, the stored ledger is left exactly as it was.
        EXPECT_EQ(s.objects.at(std::string(tr::LEDGER_KEY)), c.stored);
    }
}

TEST(Ledger, DeletionsNamedReadAsFarAsTheLedgerReads) {
    FakeStore s;
    // `c` counts because its `original_deleted` is 1, and its own `qh7_key` is used, not the one
    // inside its `chain`. Reading stops at `not json`, so `d` is never named.
    s.set(std::string(tr::LEDGER_KEY),
          "{\"qh7_key\": \"a.qh7\", \"sha256\": \"1\", \"original_deleted\": true}\n"
          "{\"qh7_key\": \"b.qh7\", \"sha256\": \"2\"}\n"
          "{\"qh7_key\": \"c.qh7\", \"sha256\": \"3\", \"original_deleted\": 1, \"chain\": {\"qh7_key\": \"x\"}}\n"
          "not json\n"
          "{\"qh7_key\": \"d.qh7\", \"sha256\": \"4\", \"original_deleted\": true}\n");
    tr::Bucket b = s.bucket();
    EXPECT_EQ(tr::deletions_named(b), (std::vector<std::string>{"a.qh7\n1", "c.qh7\n3"}));
}

// ---------------------------------------------------------------- passes
TEST(Pass, CandidatesOldEnoughAreTieredAndEachRecordedOnce) {
    FakeStore s;
    s.set(std::string(tr::LEDGER_KEY), "{\"qh7_key\": \"old.csv.qh7\", \"sha256\": \"s\", \"original_deleted\": true}\n");
    tr::Bucket b = s.bucket();
    struct Obj {
        std::string key;
        double modified;
    };
    // `young.csv` is modified at 95 against `now` 100, an age of 5, under the threshold of 10.
    std::vector<Obj> listed = {{"a.csv", 0}, {"young.csv", 95}, {"b.gz", 0}, {"old.csv", 0}, {"c.csv", 0}};
    size_t at = 0;
    std::vector<size_t> appended;
    tr::PassCalls calls;
    bool swept = false;
    calls.sweep = [&] { swept = true; };
    calls.next = [&](std::string& key) {
        if (at == listed.size()) return false;
        key = listed[at++].key;
        return true;
    };
    calls.modified = [&] { return listed[at - 1].modified; };
    calls.should_tier = [](const std::string& key, const std::vector<std::string>& pats) {
        return tr::should_tier(key, pats);
    };
    size_t slot = 0;
    // Each tiering call takes the next slot. `old.csv` reports a deletion the ledger already
    // names, `a.csv` reports one that keeps the original, and `c.csv` reports through no recorder.
    calls.tier = [&](const std::string& key, const std::function<void(const tr::Recorded&)>* rec)
        -> std::optional<tr::Outcome> {
        // While an object is tiered, the shared progress names it. The pass clears the name when
        // it ends.
        EXPECT_EQ(tr::progress().under_way, key);
        tr::Outcome o{slot++, "tiered", 100, 40};
        if (key == "old.csv") (*rec)(tr::Recorded{o.slot, true, "old.csv.qh7", "s"});
        else if (key == "a.csv") (*rec)(tr::Recorded{o.slot, false, "", ""});
        // c.csv: a tiering that takes no recorder
        return o;
    };
    calls.append = [&](size_t sl) { appended.push_back(sl); };
    std::vector<std::string> lines;
    tr::PassOptions po;
    po.threshold = 10;
    po.now = 100;
    po.patterns = tr::include_patterns(" *.csv, ,*.gz ");
    // `progress()` is shared across tests, so it is reset before the pass.
    tr::progress() = tr::Progress();
    auto results = tr::run_pass(b, calls, po, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(swept);
    EXPECT_EQ(results, (std::vector<size_t>{0, 1, 2}));
    // Slot 1 is `old.csv`'s. Its deletion is already in the ledger, so it is not appended again.
    EXPECT_EQ(appended, (std::vector<size_t>{0, 2}));  // old.csv's deletion was named already
    EXPECT_EQ(tr::progress().tiered, 3);
    EXPECT_EQ(tr::progress().under_way, "");
    // Each tiering reclaims 100 − 40 = 60 bytes, and three make 180.
    EXPECT_EQ(lines, std::vector<std::string>{"== tiered 3 object(s); reclaimed 180 bytes =="});
}

TEST(Rules, IncludePatternsAndCandidates) {
    // Blank entries are dropped, so a list of only commas and spaces gives no patterns.
    EXPECT_EQ(tr::include_patterns(" , ,"), std::vector<std::string>{});
    EXPECT_EQ(tr::include_patterns("*.csv,\t*.log "), (std::vector<std::string>{"*.csv", "*.log"}));
    EXPECT_TRUE(tr::should_tier("x/y.csv", {"*.csv"}));
    // Matching is case-sensitive.
    EXPECT_FALSE(tr::should_tier("x/y.CSV", {"*.csv"}));
    // Archives and the ledger itself are not candidates.
    EXPECT_FALSE(tr::should_tier("y.csv.qh7", {}));
    EXPECT_FALSE(tr::should_tier(std::string(tr::LEDGER_KEY), {}));
}

TEST(Listing, PagesOneAtATimeAndATruncatedPageNeedsItsToken) {
    struct Case {
        std::vector<tr::ListPage> pages;
        // Each page gives how many entries it holds, whether it is truncated, and its continuation
        // token.
        size_t entries;  // handed out before the end (or the error)
        bool error;
    } cases[] = {
        {{{2, false, std::nullopt}}, 2, false},
        {{{2, true, "t1"}, {0, true, "t2"}, {1, false, std::nullopt}}, 3, false},
        {{{1, true, "t1"}, {4, true, ""}}, 1, true},  // an empty token: asking again would start over
        {{{0, false, std::nullopt}}, 0, false},
    };
    for (const Case& c : cases) {
        tr::Listing l;
        std::vector<std::optional<std::string>> asked;
        size_t fetched = 0, handed = 0, at = 0;
        // Records the token each request carries and hands out the case's pages in order.
        auto fetch = [&](const std::optional<std::string>& token) {
            asked.push_back(token);
            return c.pages.at(fetched++);
        };
        bool failed = false;
        try {
            while (l.next(fetch, at)) ++handed;
        } catch (const qh7::RuntimeError& e) {
            failed = true;
            EXPECT_EQ(e.message(), "listing truncated without a continuation token");
            // After the error the listing is over: `next` returns false without asking for another
            // page.
            EXPECT_FALSE(l.next(fetch, at));  // over: no page is asked for again
        }
        EXPECT_EQ(handed, c.entries);
        EXPECT_EQ(failed, c.error);
        EXPECT_EQ(fetched, c.pages.size());
        ASSERT_FALSE(asked.empty());
        // The first request carries no token, and each later one carries the token of the page
        // before it.
        EXPECT_FALSE(asked[0].has_value());
        for (size_t k = 1; k < asked.size(); ++k) EXPECT_EQ(asked[k], c.pages[k - 1].token);
    }
}

TEST(Pass, TheLoopsLines) {
    tr::PassErrors errors;
    // An error is reported once. Repeating it gives an empty line until a different error appears.
    EXPECT_EQ(errors.failed("boom"), "scan error: boom");
    EXPECT_EQ(errors.failed("boom"), "");
    EXPECT_EQ(errors.failed("other"), "scan error: other");
    // A pass that succeeds clears the memory, so the same error is reported again.
    errors.passed();
    EXPECT_EQ(errors.failed("other"), "scan error: other");
    // With nothing tiered the line says so. Otherwise it gives the count and the object that was
    // in progress.
    EXPECT_EQ(tr::interrupted_line({}), "qh7-tier: interrupted; nothing tiered");
    EXPECT_EQ(tr::interrupted_line({2, "logs/a.csv"}),
              "qh7-tier: interrupted; 2 object(s) tiered, each in the ledger; logs/a.csv left as it was");
}

}  // namespace
