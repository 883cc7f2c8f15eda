// The Delta tiering job without the interpreter: a fake side stands for the Parquet bridge, the
// Delta library and the module's functions (archives are copies, proofs are digests), so the
// tier run's decisions, its records and ledger, and the replay of a table's JSON commits can be
// checked where they are made.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/paths.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "tiering/delta_qh7/delta_qh7.hpp"
#include "common/test_scratch.hpp"

namespace {

namespace dq = qh7::delta;
namespace qp = qh7::paths;

// The folder by its real path, as the job names the files it finds.
struct TempDir : qh7test::TempDir {
    TempDir() { path = qp::realpath(path); }
};


void put(const std::string& p, const std::string& text) { qh7::io::write_atomic(p, text); }

std::string field(const qh7::json::Members& r, const std::string& k) {
    for (const auto& kv : r)
        if (kv.first == k) return kv.second;
    return "<missing>";
}

struct FakeSide : dq::TierSide {
    std::string table, ledger;
    std::vector<std::string> files, lines;
    std::set<std::string> refuse, unproven;
    dq::Protocol proto;
    explicit FakeSide(const std::string& t) : table(t), ledger(t + "/.qh7_delta_ledger.jsonl") {}
    std::vector<std::string> active_files() override { return files; }
    dq::Protocol protocol() override { return proto; }
    std::string ledger_path() override { return ledger; }
    void append_ledger(const qh7::json::Members& rec) override {
        std::string body = qh7::json::members_json(rec);
        dq::append_records(ledger, 1, [&](size_t) { return body; },
                           [&](size_t, const std::string& chain) {
                               return body.substr(0, body.size() - 1) + ", \"chain\": \"" + chain + "\"}";
                           });
    }
    std::optional<std::string> to_qh7(const std::string& f, const std::string& out) override {
        if (refuse.count(qp::basename(f))) return std::string("column x holds what no archive keeps");
        put(out, "archive of " + qh7::io::read_file(f));
        put(out + ".schema.json", "{}");
        return std::nullopt;
    }
    std::optional<std::string> proven_digest(const std::string& f, const std::string&, bool) override {
        if (unproven.count(qp::basename(f))) return std::nullopt;
        return qh7::sha256_file_hex(f);
    }
    std::string path_json(const std::string& p) override { return qh7::json::quoted(p); }
    void log(const std::string& line) override { lines.push_back(line); }
    void checkpoint() override {}
    int64_t now() override { return 1700000000; }
    int64_t size_of(const std::string& p) override { return qp::size_of(p); }
    void remove(const std::string& p) override {
        if (::unlink(p.c_str()) != 0) throw qh7::OSError(errno, p);
    }
};

struct Table {
    TempDir dir;
    FakeSide side{dir.path};
    Table(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            put(dir.path + "/" + n, std::string(200, 'p') + n);
            side.files.push_back(dir.path + "/" + n);
        }
    }
    std::string f(const char* n) const { return dir.path + "/" + n; }
};

TEST(DeltaTier, DryRunNamesTheFilesAndChangesNothing) {
    Table t{"a.parquet", "b.parquet"};
    auto recs = dq::tier_table(t.side, t.dir.path, false, true);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(field(recs[0], "action"), "\"would_tier\"");
    EXPECT_EQ(t.side.lines, (std::vector<std::string>{"  would tier: a.parquet", "  would tier: b.parquet",
                                                      "== tiered 0 data file(s); reclaimed 0 bytes =="}));
    EXPECT_FALSE(qp::is_file(t.f("a.parquet.qh7")));
    EXPECT_FALSE(qp::is_file(t.side.ledger));
}

TEST(DeltaTier, TiersProvesRecordsAndSkipsWhatIsDone) {
    Table t{"a.parquet", "b.parquet", "c.parquet"};
    t.side.refuse = {"b.parquet"};
    t.side.unproven = {"c.parquet"};
    auto recs = dq::tier_table(t.side, t.dir.path, true, false);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(field(recs[0], "action"), "\"tiered\"");
    EXPECT_EQ(field(recs[0], "original_deleted"), "true");
    EXPECT_EQ(field(recs[0], "sha256_parquet"), "\"" + qh7::sha256_hex(std::string(200, 'p') + "a.parquet") + "\"");
    EXPECT_EQ(field(recs[0], "ts"), "1700000000");
    EXPECT_FALSE(qp::is_file(t.f("a.parquet")));  // removed once its archive is proven and ledgered
    EXPECT_TRUE(qp::is_file(t.f("a.parquet.qh7")));
    // A refused column and an archive that does not prove: originals kept, no archive left.
    EXPECT_EQ(field(recs[1], "action"), "\"verify_failed\"");
    EXPECT_EQ(field(recs[2], "action"), "\"verify_failed\"");
    for (const char* n : {"b.parquet", "c.parquet"}) {
        EXPECT_TRUE(qp::is_file(t.f(n)));
        EXPECT_FALSE(qp::is_file(t.f(n) + ".qh7"));
        EXPECT_FALSE(qp::is_file(t.f(n) + ".qh7.schema.json"));
    }
    EXPECT_EQ(t.side.lines.at(1),
              "  !! original kept, the archive cannot hold its values (column x holds what no archive keeps): b.parquet");
    EXPECT_EQ(t.side.lines.at(2), "  !! VERIFY FAILED, not tiering: c.parquet");
    EXPECT_EQ(t.side.lines.back(), "== tiered 1 data file(s); reclaimed -11 bytes ==");  // the fake archive is larger
    EXPECT_EQ(dq::ledgered_archives(t.side.ledger).at(t.f("a.parquet.qh7")), true);
    // The next run: the tiered file is skipped, the others tried again.
    t.side.lines.clear();
    t.side.refuse.clear();
    t.side.unproven.clear();
    recs = dq::tier_table(t.side, t.dir.path, false, false);
    EXPECT_EQ(t.side.lines.at(0), "  skip (already tiered): a.parquet");
    EXPECT_EQ(recs.size(), 2u);
}

TEST(DeltaTier, AKilledRunsArchiveIsFinishedOnceProven) {
    Table t{"a.parquet"};
    put(t.f("a.parquet.qh7"), "left by a killed run");
    auto recs = dq::tier_table(t.side, t.dir.path, false, false);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(t.side.lines.at(0), "  finished an interrupted run: a.parquet");
    EXPECT_EQ(qh7::io::read_file(t.f("a.parquet.qh7")), "left by a killed run");  // proven, not rewritten
    EXPECT_EQ(dq::ledgered_archives(t.side.ledger).count(t.f("a.parquet.qh7")), 1u);
}

TEST(DeltaTier, FilesOutsideTheTableAndUnmodelledTablesAreLeftAlone) {
    Table t{"a.parquet"};
    TempDir other;
    put(other.path + "/x.parquet", "x");
    t.side.files.push_back(other.path + "/x.parquet");
    t.side.files.push_back(t.f("gone.parquet"));
    dq::tier_table(t.side, t.dir.path, true, false);
    EXPECT_EQ(t.side.lines.at(1), "  !! outside the table, not touched: " + other.path + "/x.parquet");
    EXPECT_EQ(t.side.lines.at(2), "  !! active file missing entirely: " + t.f("gone.parquet"));
    EXPECT_TRUE(qp::is_file(other.path + "/x.parquet"));

    Table u{"a.parquet"};
    u.side.proto.reader_features = {"deletionVectors"};
    u.side.proto.min_reader = 3;
    u.side.proto.min_writer = 7;
    try {
        dq::tier_table(u.side, u.dir.path, true, false);
        FAIL() << "accepted";
    } catch (const qh7::RuntimeError& e) {
        EXPECT_EQ(e.message(), dq::feature_refusal("deletionVectors", "tiered"));
    }
    EXPECT_TRUE(u.side.lines.empty());
    EXPECT_TRUE(qp::is_file(u.f("a.parquet")));
}

TEST(DeltaLog, ReplayKeepsTheActiveFilesInOrderOfLastAddition) {
    TempDir t;
    ::mkdir((t.path + "/_delta_log").c_str(), 0777);
    put(t.path + "/_delta_log/00000000000000000000.json",
        "{\"protocol\": {\"minReaderVersion\": 1, \"minWriterVersion\": 2}}\n"
        "{\"add\": {\"path\": \"p%3D1/a.parquet\"}}\n{\"add\": {\"path\": \"b.parquet\"}}\n\n");
    put(t.path + "/_delta_log/00000000000000000001.json",
        "{\"remove\": {\"path\": \"p%3D1/a.parquet\"}}\r\n{\"add\": {\"path\": \"c.parquet\"}}\n"
        "{\"add\": {\"path\": \"p%3D1/a.parquet\"}}\n{\"metaData\": {\"configuration\": "
        "{\"delta.columnMapping.mode\": \"name\"}}}");
    put(t.path + "/_delta_log/.00000000000000000002.json", "{broken");  // hidden: no commit
    std::vector<std::string> warned;
    auto warn = [&](std::string_view w) { warned.emplace_back(w); };
    EXPECT_EQ(dq::active_from_log(t.path, warn),
              (std::vector<std::string>{t.path + "/b.parquet", t.path + "/c.parquet", t.path + "/p=1/a.parquet"}));
    EXPECT_TRUE(warned.empty());
    EXPECT_EQ(dq::protocol_from_log(t.path).column_mapping, "name");
    EXPECT_EQ(dq::added_after(t.path, 0), (std::unordered_set<std::string>{"c.parquet", "p=1/a.parquet"}));
    put(t.path + "/_delta_log/00000000000000000002.checkpoint.parquet", "");
    dq::active_from_log(t.path, warn);
    EXPECT_EQ(warned.size(), 1u);

    struct Bad { const char* line; const char* message; };
    const Bad bad[] = {
        {"[1]", "commit line is not a JSON object: "},
        {"{\"add\": {\"path\": \"s3://bucket/x.parquet\"}}", "not a local path: s3://bucket/x.parquet"},
        {"{\"add\": {\"path\": 7}}", "data file path is not text: 7"},
        {"{\"add\": {\"size\": 7}}", "path"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.line);
        put(t.path + "/_delta_log/00000000000000000003.json", b.line);
        try {
            dq::active_from_log(t.path, warn);
            ADD_FAILURE() << "accepted";
        } catch (const qh7::Error& e) {
            EXPECT_EQ(e.message().substr(0, std::string(b.message).size()), b.message);
        }
    }
    EXPECT_THROW(dq::active_from_log(t.path + "/none", warn), dq::NoLog);
}

TEST(DeltaLedger, LinesChainAndAnOpenLastLineIsEnded) {
    TempDir t;
    std::string p = t.path + "/l";
    auto add = [&](std::vector<std::string> bodies) {
        dq::append_records(p, bodies.size(), [&](size_t i) { return bodies[i]; },
                           [&](size_t i, const std::string& chain) {
                               return bodies[i].substr(0, bodies[i].size() - 1) + ", \"chain\": \"" + chain + "\"}";
                           });
    };
    add({"{\"a\": 1}", "{\"b\": 2}"});
    std::string text = qh7::io::read_file(p);
    std::string c1 = qh7::sha256_hex("{\"a\": 1}"), c2 = qh7::sha256_hex(c1 + "{\"b\": 2}");
    EXPECT_EQ(text, "{\"a\": 1, \"chain\": \"" + c1 + "\"}\n{\"b\": 2, \"chain\": \"" + c2 + "\"}\n");
    put(p, "{\"chain\": \"x\"}   \n \t\n");
    put(p, qh7::io::read_file(p).substr(0, 14));  // no line end after the last line
    add({"{\"c\": 3}"});
    EXPECT_EQ(qh7::io::read_file(p),
              "{\"chain\": \"x\"}\n{\"c\": 3, \"chain\": \"" + qh7::sha256_hex("x{\"c\": 3}") + "\"}\n");
    put(p, "{\"a\": 1}\n");
    EXPECT_THROW(add({"{}"}), qh7::KeyError);
    EXPECT_EQ(qh7::io::read_file(p), "{\"a\": 1}\n");
    // Lines that do not read are passed over by the reading of what is tiered.
    put(p, "{broken\n{\"action\": \"tiered\", \"qh7_path\": \"/t/a.qh7\", \"original_deleted\": true}\n"
           "{\"action\": \"tiered\"}\n{\"action\": \"tiered\", \"qh7_path\": \"/t/b.qh7\"}\n");
    auto got = dq::ledgered_archives(p);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got.at("/t/a.qh7"));
    EXPECT_FALSE(got.at("/t/b.qh7"));
}

TEST(DeltaRehydrate, BringsBackWhatOnlyArchivesHold) {
    TempDir t;
    std::string tag = "-rehydrated-0123456789abcdef";
    put(t.path + "/a.parquet.qh7", "archive");                 // original gone: from its archive
    put(t.path + "/b.parquet", "data");                        // still there: nothing to do
    put(t.path + "/b.parquet.qh7", "archive");
    put(t.path + "/c.parquet.qh7", "archive");                 // a rebuilt file of c, gone: from c's archive
    put(t.path + "/.a.parquet.qh7.x.tmp", "stale");            // left by a killed run
    std::vector<std::string> files = {t.path + "/a.parquet", t.path + "/b.parquet", t.path + "/c" + tag + ".parquet",
                                      t.path + "/d.parquet"};  // d: neither file nor archive
    timespec later{};
    ::clock_gettime(CLOCK_REALTIME, &later);
    later.tv_sec += 10;
    auto todo = dq::rehydrate_todo(files, t.path, later);
    ASSERT_EQ(todo.size(), 2u);
    EXPECT_EQ(todo[0].file, t.path + "/a.parquet");
    EXPECT_EQ(todo[0].archive, t.path + "/a.parquet.qh7");
    EXPECT_EQ(todo[0].origin, "");
    EXPECT_EQ(todo[1].archive, t.path + "/c.parquet.qh7");
    EXPECT_EQ(todo[1].origin, "c.parquet");
    EXPECT_FALSE(qp::is_file(t.path + "/.a.parquet.qh7.x.tmp"));

    dq::write_pending(t.path + "/p", 4, {t.path + "/a-x.parquet"}, {"caf\xc3\xa9/a-x.parquet"}, {t.path + "/a.parquet.qh7"});
    EXPECT_EQ(qh7::io::read_file(t.path + "/p"), "{\"version\": 4, \"files\": [\"" + t.path +
                                                   "/a-x.parquet\"], \"stored\": [\"caf\\u00e9/a-x.parquet\"], "
                                                   "\"archives\": [\"" + t.path + "/a.parquet.qh7\"]}");
}

}  // namespace
