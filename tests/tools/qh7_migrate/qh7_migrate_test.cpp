// Migration without the interpreter: the files a walk takes and their order, the totals, the
// progress and summary lines, and the tidy-up of the empty folders a stopped run leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/qh7_migrate/qh7_migrate.hpp"
#include "tools/tools_walk.hpp"
#include "common/test_scratch.hpp"

namespace mg = qh7::migrate;

namespace {

mg::Outcome ok(long long orig, long long arc) {
    mg::Outcome o;
    o.ok = true;
    o.orig = orig;
    o.arc = arc;
    return o;
}
mg::Outcome failed(std::string src, std::optional<std::string> err) {
    mg::Outcome o;
    o.src = std::move(src);
    o.err = std::move(err);
    return o;
}

TEST(MigrateText, HumanSizesAndDurations) {
    struct Case {
        double n;
        const char* want;
    };
    for (const Case& c : {Case{0, "0.0 B"}, Case{1023, "1023.0 B"}, Case{1536, "1.5 KB"},
                          Case{1024.0 * 1024 * 1024 * 1024 * 1024, "1024.0 TB"}, Case{-2048, "-2.0 KB"}})
        EXPECT_EQ(mg::human(c.n), c.want) << c.n;
    for (const Case& c : {Case{89, "89s"}, Case{90, "1.5 min"}, Case{5400, "1.5 h"}, Case{172800, "2.0 days"}})
        EXPECT_EQ(mg::fmt_dur(c.n), c.want) << c.n;
}

TEST(MigrateText, ExtensionsAndTheRunsFirstLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(mg::extensions(""), (V{".csv", ".tsv", ".log", ".json", ".ndjson", ".jsonl", ".txt", ".vcf"}));
    EXPECT_EQ(mg::extensions("csv"), (V{".csv"}));
    EXPECT_EQ(mg::extensions(".csv,log"), (V{".csv", ".log"}));
    EXPECT_EQ(mg::extensions("a,,.b,"), (V{".a", ".", ".b", "."}));
    EXPECT_EQ(mg::extensions(" x"), (V{". x"}));
    EXPECT_EQ(mg::no_files_line("/d", {".csv", ".log"}), "no matching files under /d (extensions: .csv, .log)");
    EXPECT_EQ(mg::no_files_line("/d", {}), "no matching files under /d (extensions: )");
    EXPECT_EQ(mg::start_line({3, "a", "b", "thread", "4", "auto", "query"}),
              "migrating 3 files  src=a -> dst=b  mode=thread workers=4 codec=auto optimize=query");
}

TEST(MigrateText, ProgressLinePadsTheNameAndSaysTheRate) {
    EXPECT_EQ(mg::progress_line(3, 10, "a.csv", ok(3000000, 1), 3000000, 2.0),
              "  [3/10] a.csv" + std::string(35, ' ') + " ok  | 1.5 MB/s agg");
    // no time gone yet: no rate; a failure without an error says nothing after its colon
    EXPECT_EQ(mg::progress_line(1, 2, "b", failed("b", std::nullopt), 0, 0.0),
              "  [1/2] b" + std::string(39, ' ') + " FAIL:   | 0.0 MB/s agg");
    EXPECT_EQ(mg::progress_line(2, 2, "b", failed("b", "timeout >5s"), 0, 1.0),
              "  [2/2] b" + std::string(39, ' ') + " FAIL: timeout >5s  | 0.0 MB/s agg");
    // a name of 40 characters or more (counted as characters, not bytes) gets no padding
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(mg::progress_line(1, 1, wide, ok(0, 0), 0, 1.0), "  [1/1] " + wide + " ok  | 0.0 MB/s agg");
}

TEST(MigrateTotals, CountOnlyTheOkFilesBytes) {
    mg::Totals t = mg::totals_of({ok(4000000, 1000000), failed("x", "boom"), ok(2000000, 1000000)}, 2.0);
    EXPECT_EQ(t.ok, 2u);
    EXPECT_EQ(t.failed, 1u);
    EXPECT_EQ(t.src_bytes, 6000000);
    EXPECT_EQ(t.arc_bytes, 2000000);
    EXPECT_DOUBLE_EQ(t.agg, 3.0);
    EXPECT_DOUBLE_EQ(t.ratio, 3.0);
    // no time and no archive bytes: both rates are 0, never a division by zero
    mg::Totals z = mg::totals_of({failed("x", "boom")}, 0.0);
    EXPECT_EQ(z.agg, 0.0);
    EXPECT_EQ(z.ratio, 0.0);
}

mg::RunSettings settings(size_t nfiles) {
    mg::RunSettings s;
    s.nfiles = nfiles;
    s.workers = 2;
    s.workers_text = "2";
    s.mode = "thread";
    s.project_tb = 600;
    s.project_text = "600";
    return s;
}

TEST(MigrateSummary, ProjectsAndNamesTheFailures) {
    std::vector<mg::Outcome> rs = {ok(4000000, 1000000), failed("src/b.csv", "ValueError: bad"),
                                   failed("src/c.csv", std::nullopt)};
    mg::Totals t = mg::totals_of(rs, 2.0);
    std::vector<std::string> want = {
        "",
        "=== migration summary ===",
        "  files ok           : 1 / 3   FAILED: 2",
        "  original           : 3.8 MB",
        "  QH-7               : 976.6 KB   (4.0x smaller)",
        "  wall-clock         : 2s",
        "  aggregate encode   : 2.0 MB/s  (1.0 MB/s/core x 2, thread)",
        "  >> project 600 TB on THIS machine : 3472.2 days",
        "     ...across  5 machines like this   : 694.4 days",
        "     ...across 10 machines like this   : 347.2 days",
        "     ...across 20 machines like this   : 173.6 days",
        "  >> at 4.0x, 600 TB -> 150 TB stored (450 TB saved), and still searchable",
        "  !! FAILED src/b.csv: ValueError: bad",
        "  !! FAILED src/c.csv: None",
    };
    EXPECT_EQ(mg::summary_lines(t, settings(3), rs), want);
}

TEST(MigrateSummary, NoRateNoProjection) {
    std::vector<mg::Outcome> rs = {failed("a", "exit 1 (verify)")};
    mg::RunSettings s = settings(1);
    s.workers = 0;  // a share per core never divides by nothing
    std::vector<std::string> lines = mg::summary_lines(mg::totals_of(rs, 0.0), s, rs);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], "  aggregate encode   : 0.0 MB/s  (0.0 MB/s/core x 2, thread)");
    EXPECT_EQ(lines[7], "  !! FAILED a: exit 1 (verify)");
}

TEST(MigrateTidy, RemovesOnlyEmptyFoldersAndNeverFollowsLinks) {
    qh7test::TempDir t;
    t.dir("dst");
    t.dir("dst/a");
    t.dir("dst/a/b");
    t.dir("dst/kept");
    t.put("dst/kept/x.qh7", "x");
    t.dir("outside");
    ASSERT_EQ(::symlink(t.at("outside").c_str(), t.at("dst/link").c_str()), 0);
    mg::remove_empty_dirs(t.at("dst"));
    EXPECT_FALSE(t.has("dst/a"));
    EXPECT_TRUE(t.has("dst/kept/x.qh7"));
    EXPECT_TRUE(t.has("outside"));  // the link's target is no folder of the run's
    ::unlink(t.at("dst/link").c_str());
    ::unlink(t.at("dst/kept/x.qh7").c_str());
    mg::remove_empty_dirs(t.at("dst"));
    EXPECT_FALSE(t.has("dst"));
    mg::remove_empty_dirs(t.at("gone"));  // nothing there: no failure
}

TEST(MigrateWalk, TextsSortByCodePointAsTheInterpreterDecodesThem) {
    struct Case {
        std::string a, b;
        bool less;
    };
    const Case cases[] = {
        {"a", "b", true},
        {"a", "ab", true},
        {"ab", "a", false},
        {"a", "a", false},
        {"\xc3\xa9", "\x80", true},                  // U+00E9 before an undecodable byte (U+DC80)
        {"\xed\xa0\x80", "\xee\x80\x80", true},       // an encoded surrogate is three undecodable bytes
        {"\xef\xbf\xbf", "\xf0\x90\x80\x80", true},   // U+FFFF before U+10000
        {"\xe0\x80\x80", "\xc2\x80", false},         // an overlong form is undecodable bytes
        {"\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf", true},  // beyond U+10FFFF: undecodable bytes
        {"\xe0\xa0", "\xe0\xa0\x80", false},               // a cut sequence too
    };
    for (const Case& c : cases) EXPECT_EQ(qh7::tools::text_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(MigrateWalk, EveryFileButArchivesSortedAndNoLinkedFolderEntered) {
    qh7test::TempDir t, outside;
    t.dir("a");
    t.put("a/x.CSV", "1");
    t.put("a/old.qh7", "2");
    t.put("b.csv", "3");
    t.put("z.log", "4");
    outside.put("o.csv", "5");
    ASSERT_EQ(::symlink(outside.path.c_str(), t.at("linked").c_str()), 0);
    ASSERT_EQ(::symlink(t.at("nowhere").c_str(), t.at("broken").c_str()), 0);
    std::vector<std::string> want = {t.at("a/x.CSV"), t.at("b.csv"), t.at("broken"), t.at("z.log")};
    EXPECT_EQ(mg::files_under(t.path, nullptr), want);

    std::vector<std::string> asked;
    auto csv = [&](const std::string& name) {
        asked.push_back(name);
        return name.size() > 4 && (name.ends_with(".csv") || name.ends_with(".CSV"));
    };
    want = {t.at("a/x.CSV"), t.at("b.csv")};
    EXPECT_EQ(mg::files_under(t.path, csv), want);
    EXPECT_EQ(asked.size(), 5u);  // every file's name, archives too
    EXPECT_TRUE(mg::files_under(t.at("missing"), nullptr).empty());
}

TEST(MigrateWalk, NoPipeSocketOrDeviceIsTaken) {
    qh7test::TempDir t;
    t.put("a.csv", "1");
    ASSERT_EQ(::mkfifo(t.at("pipe.csv").c_str(), 0600), 0);  // opening it would wait for a writer
    ASSERT_EQ(::symlink(t.at("pipe.csv").c_str(), t.at("to_pipe.csv").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", t.at("zero.csv").c_str()), 0);
    ASSERT_EQ(::symlink(t.at("nowhere").c_str(), t.at("broken.csv").c_str()), 0);
    std::vector<std::string> want = {t.at("a.csv"), t.at("broken.csv")};
    EXPECT_EQ(mg::files_under(t.path, nullptr), want);
}

// A pool on a clock of its own: every wait takes its full second, delivers the next ended job
// of the script (none after it), and the jobs run from the wait that starts them until they end.
struct FakePool {
    std::vector<std::optional<size_t>> ends;
    std::vector<int> starts;  // the wait after which each job runs
    int waits = 0;
    double clock = 0;
    int fail_at = -1;  // the wait that raises (a stop)
    std::vector<bool> over;
    std::vector<std::string> lines;
    std::vector<size_t> gathered;
    mg::Pool pool() {
        over.assign(starts.size(), false);
        mg::Pool p;
        p.next_ended = [this](double wait) -> std::optional<size_t> {
            clock += wait;
            if (++waits == fail_at) throw std::runtime_error("stopped");
            std::optional<size_t> e = size_t(waits - 1) < ends.size() ? ends[waits - 1] : std::nullopt;
            if (e) over[*e] = true;
            return e;
        };
        p.running = [this](size_t k) { return !over[k] && waits >= starts[k]; };
        p.ended = [this](size_t k) {
            gathered.push_back(k);
            mg::Reported r;
            r.outcome.ok = true;
            r.outcome.orig = 2000000;
            r.name = "f" + std::to_string(k);
            return r;
        };
        p.failed = [](size_t k, const std::string& err) {
            mg::Reported r;
            r.outcome.err = err;
            r.name = "f" + std::to_string(k);
            return r;
        };
        p.now = [this] { return clock; };
        p.say = [this](const std::string& l) { lines.push_back(l); };
        return p;
    }
};

std::string pad(const std::string& name) { return name + std::string(40 - name.size(), ' '); }

TEST(MigrateGather, ResultsInTheOrderTheyEndAndAJobRunningTooLongFailsAtOnce) {
    FakePool f;
    f.starts = {0, 0, 3};
    f.ends = {0, std::nullopt, std::nullopt, std::nullopt, 1, 2};  // job 1 ends after its time ran out
    mg::TimedOut timed;
    mg::gather(3, 2.5, "timeout >2.5s", 0, f.pool(), timed);
    std::vector<std::string> want = {"  [1/3] " + pad("f0") + " ok  | 2.0 MB/s agg",
                                     "  [2/3] " + pad("f1") + " FAIL: timeout >2.5s  | 0.5 MB/s agg",
                                     "  [3/3] " + pad("f2") + " ok  | 0.7 MB/s agg"};
    EXPECT_EQ(f.lines, want);
    EXPECT_EQ(f.gathered, (std::vector<size_t>{0, 2}));  // the late result is not taken
    EXPECT_EQ(timed.order, std::vector<size_t>{1});
    EXPECT_TRUE(timed.contains(1));
    EXPECT_FALSE(timed.contains(2));
    EXPECT_FALSE(timed.contains(7));
}

TEST(MigrateGather, WhatTimedOutIsKnownAfterAStop) {
    FakePool f;
    f.starts = {0, 3};
    f.ends = {};
    f.fail_at = 4;
    mg::TimedOut timed;
    EXPECT_THROW(mg::gather(2, 1.5, "timeout >1.5s", 0, f.pool(), timed), std::runtime_error);
    EXPECT_EQ(timed.order, std::vector<size_t>{0});
    EXPECT_TRUE(timed.contains(0));
    EXPECT_EQ(f.lines.size(), 1u);
    // nothing to gather: no wait at all
    FakePool none;
    mg::TimedOut t0;
    mg::gather(0, 1, "", 0, none.pool(), t0);
    EXPECT_EQ(none.waits, 0);
}

}  // namespace
