// The Delta tiering job without the interpreter: a fake side stands for the Parquet bridge, the
// Delta library and the module's functions (archives are copies, proofs are digests), so the
// tier run's decisions, its records and ledger, and the replay of a table's JSON commits can be
// checked where they are made.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>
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
    // The expected paths built from `path` are compared with the ones the tiering code compares,
    // prints and records, so the base folder is resolved to its real path once, before any file is
    // made under it.
    TempDir() { path = qp::realpath(path); }
};


void put(const std::string& p, const std::string& text) { qh7::io::write_atomic(p, text); }

// Searches the record's members in order and returns the first match's text as it is held, so
// string values keep their JSON quotes (hence `"\"tiered\""`) and flags read `true`. A missing key
// gives `"<missing>"`, which makes an `EXPECT_EQ` fail with a readable value instead of throwing.
std::string field(const qh7::json::Members& r, const std::string& k) {
    for (const auto& kv : r)
        if (kv.first == k) return kv.second;
    return "<missing>";
}

// `refuse` and `unproven` hold base names, so a test picks which files fail without knowing the
// folder. `lines` collects every logged line for the assertions, and `files` is what the job is
// told the table holds.
struct FakeSide : dq::TierSide {
    std::string table, ledger;
    std::vector<std::string> files, lines;
    std::set<std::string> refuse, unproven;
    dq::Protocol proto;
    // The ledger file lives inside the table folder, so `ledgered_archives(side.ledger)` reads
    // exactly what this run appended.
    explicit FakeSide(const std::string& t) : table(t), ledger(t + "/.qh7_delta_ledger.jsonl") {}
    std::vector<std::string> active_files() override { return files; }
    dq::Protocol protocol() override { return proto; }
    std::string ledger_path() override { return ledger; }
    // Appends one record through the same chaining helper the DeltaLedger test drives. The chain
    // is spliced in by dropping the body's last character, so the body must end in `}`.
    void append_ledger(const qh7::json::Members& rec) override {
        std::string body = qh7::json::members_json(rec);
        dq::append_records(ledger, 1, [&](size_t) { return body; },
                           [&](size_t, const std::string& chain) {
                               return body.substr(0, body.size() - 1) + ", \"chain\": \"" + chain + "\"}";
                           });
    }
    // Returning a message means the conversion was refused, and `nullopt` means it worked. The
    // fake archive is the original's bytes after the 11-byte prefix `"archive of "`, so it is
    // always 11 bytes larger than its original, and it gets a two-byte `"{}"` sidecar.
    std::optional<std::string> to_qh7(const std::string& f, const std::string& out) override {
        if (refuse.count(qp::basename(f))) return std::string("column x holds what no archive keeps");
        put(out, "archive of " + qh7::io::read_file(f));
        put(out + ".schema.json", "{}");
        return std::nullopt;
    }
    // Hashes whatever path it is given. A base name in `unproven` gives `nullopt`, which the job
    // takes as a proof that failed and reports as `verify_failed`.
    std::optional<std::string> proven_digest(const std::string& f, const std::string&, bool) override {
        if (unproven.count(qp::basename(f))) return std::nullopt;
        return qh7::sha256_file_hex(f);
    }
    std::string path_json(const std::string& p) override { return qh7::json::quoted(p); }
    void log(const std::string& line) override { lines.push_back(line); }
    void checkpoint() override {}
    // A fixed clock, so each record's `ts` field reads `1700000000`.
    int64_t now() override { return 1700000000; }
    int64_t size_of(const std::string& p) override { return qp::size_of(p); }
};

// Each file is 200 `'p'` bytes followed by its own name, so every file's digest differs. For
// example, `a.parquet` is 209 bytes and its fake archive is 220.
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

// Here the last flag asks for a dry run: each file still gets a `would_tier` record and a log
// line, but the summary counts zero.
TEST(DeltaTier, DryRunNamesTheFilesAndChangesNothing) {
    Table t{"a.parquet", "b.parquet"};
    auto recs = dq::tier_table(t.side, t.dir.path, false, true);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(field(recs[0], "action"), "\"would_tier\"");
    EXPECT_EQ(t.side.lines, (std::vector<std::string>{"  would tier: a.parquet", "  would tier: b.parquet",
                                                      "== tiered 0 data file(s); reclaimed 0 bytes =="}));
    // A dry run writes neither an archive nor the ledger file.
    EXPECT_FALSE(qp::is_file(t.f("a.parquet.qh7")));
    EXPECT_FALSE(qp::is_file(t.side.ledger));
}

TEST(DeltaTier, TiersProvesRecordsAndSkipsWhatIsDone) {
    Table t{"a.parquet", "b.parquet", "c.parquet"};
    // `b`'s conversion is refused before any archive exists, while `c` gets an archive whose proof
    // then fails. Both must end with the original kept and no archive or sidecar left.
    t.side.refuse = {"b.parquet"};
    t.side.unproven = {"c.parquet"};
    auto recs = dq::tier_table(t.side, t.dir.path, true, false);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(field(recs[0], "action"), "\"tiered\"");
    EXPECT_EQ(field(recs[0], "original_deleted"), "true");
    // The recorded digest is that of the original's contents, quoted as JSON text.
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
    // Reclaimed is the original's size minus its archive's: 209 − 220 = −11. The sidecar's two
    // bytes are not counted.
    EXPECT_EQ(t.side.lines.back(), "== tiered 1 data file(s); reclaimed -11 bytes ==");  // the fake archive is larger
    // The ledger maps each archive path to its `original_deleted` flag, which is `true` here
    // because the first run deleted `a`'s original.
    EXPECT_EQ(dq::ledgered_archives(t.side.ledger).at(t.f("a.parquet.qh7")), true);
    // The next run: the tiered file is skipped, the others tried again.
    t.side.lines.clear();
    t.side.refuse.clear();
    t.side.unproven.clear();
    // The second run is neither a dry run nor asked to delete. `a` is skipped because the ledger
    // names its archive, while `b` and `c`, now neither refused nor unproven, are tried again.
    recs = dq::tier_table(t.side, t.dir.path, false, false);
    EXPECT_EQ(t.side.lines.at(0), "  skip (already tiered): a.parquet");
    // The skipped file yields a log line but no record.
    EXPECT_EQ(recs.size(), 2u);
}

TEST(DeltaTier, AKilledRunsArchiveIsFinishedOnceProven) {
    Table t{"a.parquet"};
    // An archive with no ledger line, as a killed run would leave it. The fake proof hashes the
    // original, so it passes, and the job adopts the archive instead of converting again.
    put(t.f("a.parquet.qh7"), "left by a killed run");
    auto recs = dq::tier_table(t.side, t.dir.path, false, false);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(t.side.lines.at(0), "  finished an interrupted run: a.parquet");
    EXPECT_EQ(qh7::io::read_file(t.f("a.parquet.qh7")), "left by a killed run");  // proven, not rewritten
    // Adopting the archive also writes its ledger line, so a later run skips the file.
    EXPECT_EQ(dq::ledgered_archives(t.side.ledger).count(t.f("a.parquet.qh7")), 1u);
}

TEST(DeltaTier, FilesOutsideTheTableAndUnmodelledTablesAreLeftAlone) {
    Table t{"a.parquet"};
    TempDir other;
    put(other.path + "/x.parquet", "x");
    // An active file outside the table folder, and below it one that does not exist. The job names
    // both in the log, after `a`'s own line, and goes on without touching them.
    t.side.files.push_back(other.path + "/x.parquet");
    t.side.files.push_back(t.f("gone.parquet"));
    dq::tier_table(t.side, t.dir.path, true, false);
    EXPECT_EQ(t.side.lines.at(1), "  !! outside the table, not touched: " + other.path + "/x.parquet");
    EXPECT_EQ(t.side.lines.at(2), "  !! active file missing entirely: " + t.f("gone.parquet"));
    EXPECT_TRUE(qp::is_file(other.path + "/x.parquet"));

    // The protocol names the reader feature `deletionVectors`. The job refuses the table by
    // throwing before it logs or touches anything, as the last two checks show.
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
    // Commit 0 holds a protocol, two additions (one under a percent-encoded partition folder) and
    // a trailing blank line that replay must pass over.
    put(t.path + "/_delta_log/00000000000000000000.json",
        "{\"protocol\": {\"minReaderVersion\": 1, \"minWriterVersion\": 2}}\n"
        "{\"add\": {\"path\": \"p%3D1/a.parquet\"}}\n{\"add\": {\"path\": \"b.parquet\"}}\n\n");
    // Commit 1 removes `a` on a line ending in CRLF, adds `c`, then adds `a` again. Its `metaData`
    // sets the column mapping mode to `name`.
    put(t.path + "/_delta_log/00000000000000000001.json",
        "{\"remove\": {\"path\": \"p%3D1/a.parquet\"}}\r\n{\"add\": {\"path\": \"c.parquet\"}}\n"
        "{\"add\": {\"path\": \"p%3D1/a.parquet\"}}\n{\"metaData\": {\"configuration\": "
        "{\"delta.columnMapping.mode\": \"name\"}}}");
    put(t.path + "/_delta_log/.00000000000000000002.json", "{broken");  // hidden: no commit
    std::vector<std::string> warned;
    auto warn = [&](std::string_view w) { warned.emplace_back(w); };
    // Replay drops `a`'s first addition at the remove, and its re-addition is the last of all, so
    // the order is b, c, p=1/a. The `%3D` in the stored path is decoded to `=`, and the paths are
    // made absolute under the table.
    EXPECT_EQ(dq::active_from_log(t.path, warn),
              (std::vector<std::string>{t.path + "/b.parquet", t.path + "/c.parquet", t.path + "/p=1/a.parquet"}));
    EXPECT_TRUE(warned.empty());
    // The column mapping mode comes from the `metaData` configuration of the last commit.
    EXPECT_EQ(dq::protocol_from_log(t.path).column_mapping, "name");
    // the library's reading first; the commits' where it has none
    dq::Protocol read;
    read.min_reader = 3;
    read.reader_features = {"deletionVectors"};
    // When the library's reading gives a protocol, it wins over what the commits say.
    EXPECT_EQ(dq::table_protocol(t.path, [&] { return std::optional(read); }).reader_features, read.reader_features);
    // When the library gives none, the protocol is read from the commits, which set the column
    // mapping to `name`.
    EXPECT_EQ(dq::table_protocol(t.path, [] { return std::optional<dq::Protocol>(); }).column_mapping, "name");
    // Only additions in commits after version 0 count: `c` and the re-added `p=1/a` from commit 1,
    // both decoded.
    EXPECT_EQ(dq::added_after(t.path, 0), (std::unordered_set<std::string>{"c.parquet", "p=1/a.parquet"}));
    // An empty checkpoint file beside the commits makes the replay warn once but still return,
    // since no exception escapes here.
    put(t.path + "/_delta_log/00000000000000000002.checkpoint.parquet", "");
    dq::active_from_log(t.path, warn);
    EXPECT_EQ(warned.size(), 1u);

    struct Bad { const char* line; const char* message; };
    // Each case's line becomes the whole of commit 3, and its expected message is matched as a
    // prefix only. For an `add` with no path, the message begins with the missing key's name.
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
    // A folder with no log throws `NoLog`, apart from the generic error types caught above.
    EXPECT_THROW(dq::active_from_log(t.path + "/none", warn), dq::NoLog);
}

TEST(DeltaLedger, LinesChainAndAnOpenLastLineIsEnded) {
    TempDir t;
    std::string p = t.path + "/l";
    // Each record's `chain` is spliced in before its closing brace, the same way the tiering
    // side's ledger does it.
    auto add = [&](std::vector<std::string> bodies) {
        dq::append_records(p, bodies.size(), [&](size_t i) { return bodies[i]; },
                           [&](size_t i, const std::string& chain) {
                               return bodies[i].substr(0, bodies[i].size() - 1) + ", \"chain\": \"" + chain + "\"}";
                           });
    };
    add({"{\"a\": 1}", "{\"b\": 2}"});
    std::string text = qh7::io::read_file(p);
    // The first chain is the SHA-256 of the first body alone, and each later one is the SHA-256 of
    // the previous chain followed by the body.
    std::string c1 = qh7::sha256_hex("{\"a\": 1}"), c2 = qh7::sha256_hex(c1 + "{\"b\": 2}");
    EXPECT_EQ(text, "{\"a\": 1, \"chain\": \"" + c1 + "\"}\n{\"b\": 2, \"chain\": \"" + c2 + "\"}\n");
    // A last line followed by lines of blanks and tabs.
    put(p, "{\"chain\": \"x\"}   \n \t\n");
    // Keeps the first 14 bytes, exactly `{"chain": "x"}`, so the file ends without a line break.
    put(p, qh7::io::read_file(p).substr(0, 14));  // no line end after the last line
    // The append first ends the open line with a newline, then chains from that line's chain text
    // `x`.
    add({"{\"c\": 3}"});
    EXPECT_EQ(qh7::io::read_file(p),
              "{\"chain\": \"x\"}\n{\"c\": 3, \"chain\": \"" + qh7::sha256_hex("x{\"c\": 3}") + "\"}\n");
    // A last line with no `chain` member: the append throws `KeyError` and writes nothing, as the
    // next check confirms.
    put(p, "{\"a\": 1}\n");
    EXPECT_THROW(add({"{}"}), qh7::KeyError);
    EXPECT_EQ(qh7::io::read_file(p), "{\"a\": 1}\n");
    // Lines that do not read are passed over by the reading of what is tiered.
    put(p, "{broken\n{\"action\": \"tiered\", \"qh7_path\": \"/t/a.qh7\", \"original_deleted\": true}\n"
           "{\"action\": \"tiered\"}\n{\"action\": \"tiered\", \"qh7_path\": \"/t/b.qh7\"}\n");
    // The `{broken` line and the `tiered` line with no `qh7_path` are passed over. A line without
    // `original_deleted` maps its archive to `false`.
    auto got = dq::ledgered_archives(p);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got.at("/t/a.qh7"));
    EXPECT_FALSE(got.at("/t/b.qh7"));
}

TEST(DeltaRehydrate, BringsBackWhatOnlyArchivesHold) {
    TempDir t;
    // The suffix a rebuilt file's name carries, with the fake token used further down.
    std::string tag = "-rehydrated-0123456789abcdef";
    put(t.path + "/a.parquet.qh7", "archive");                 // original gone: from its archive
    put(t.path + "/b.parquet", "data");                        // still there: nothing to do
    put(t.path + "/b.parquet.qh7", "archive");
    put(t.path + "/c.parquet.qh7", "archive");                 // a rebuilt file of c, gone: from c's archive
    put(t.path + "/.a.parquet.qh7.x.tmp", "stale");            // left by a killed run
    std::vector<std::string> files = {t.path + "/a.parquet", t.path + "/b.parquet", t.path + "/c" + tag + ".parquet",
                                      t.path + "/d.parquet"};  // d: neither file nor archive
    // A cutoff ten seconds ahead, so the temporary file just written counts as older than it and
    // is removed.
    timespec later{};
    ::clock_gettime(CLOCK_REALTIME, &later);
    later.tv_sec += 10;
    auto todo = dq::rehydrate_todo(files, t.path, later);
    // `b` still has its original and `d` has neither file nor archive, so only `a` and `c` need
    // work.
    ASSERT_EQ(todo.size(), 2u);
    EXPECT_EQ(todo[0].file, t.path + "/a.parquet");
    EXPECT_EQ(todo[0].archive, t.path + "/a.parquet.qh7");
    // `origin` is empty when the file's own archive serves. For a rebuilt name it is the stored
    // name with the tag removed, here `c.parquet`.
    EXPECT_EQ(todo[0].origin, "");
    EXPECT_EQ(todo[1].archive, t.path + "/c.parquet.qh7");
    EXPECT_EQ(todo[1].origin, "c.parquet");
    EXPECT_FALSE(qp::is_file(t.path + "/.a.parquet.qh7.x.tmp"));

    dq::write_pending(t.path + "/p", 4, {t.path + "/a-x.parquet"}, {"caf\xc3\xa9/a-x.parquet"}, {t.path + "/a.parquet.qh7"});
    EXPECT_EQ(qh7::io::read_file(t.path + "/p"), "{\"version\": 4, \"files\": [\"" + t.path +
                                                   "/a-x.parquet\"], \"stored\": [\"caf\\u00e9/a-x.parquet\"], "
                                                   "\"archives\": [\"" + t.path + "/a.parquet.qh7\"]}");
}

// The rehydration's side: the table's log is the fake's list of add rows, the rows of an
// archive its text, the commit a record of what it was asked to do.
struct FakeRehydrate : dq::RehydrateSide {
    std::string root;
    std::vector<std::string> files, lines;
    std::vector<dq::AddRow> rows;
    std::vector<dq::Rebuilt> committed;
    std::unordered_set<std::string> live;  // what the log holds once the commit is asked for
    bool library = true, fail_commit = false;
    std::string fail_write;  // the rebuilt file whose writing fails ("" none)
    // `read_rows` keeps the archive's text here and `write_rows` writes from it, so each write
    // must follow the read of the same archive.
    std::string held;
    // The table is at version 7, and `fresh_version` reports 8, one past it.
    int64_t version = 7;
    // Making `_delta_log` gives the folder the shape of a table before any call.
    explicit FakeRehydrate(const std::string& r) : root(r) { ::mkdir((r + "/_delta_log").c_str(), 0755); }
    std::vector<std::string> active_files() override { return files; }
    dq::Protocol protocol() override { return {}; }
    bool open_library() override { return library; }
    int64_t open_table() override { return version; }
    std::vector<dq::AddRow> add_actions() override { return rows; }
    std::unordered_set<std::string> active_stored() override { return live; }
    int64_t fresh_version() override { return version + 1; }
    // A fixed token, so every rebuilt name is `<stem>-rehydrated-0123456789abcdef.parquet`.
    std::string token() override { return "0123456789abcdef"; }
    std::unordered_set<std::string> damaged;  // archives whose sidecars cannot serve
    std::string fail_read;                     // the archive whose rows do not read ("" none)
    bool sidecar_serves(const std::string& archive) override { return !damaged.count(archive); }
    // Three columns, with `p` named as the partition column.
    dq::TableSchema table_schema() override {
        return {{{"id", "int64"}, {"caf\xc3\xa9", "string"}, {"p", "string"}}, {"p"}};
    }
    // Fails for `fail_read`. Otherwise the row count returned is the archive's byte count, the
    // figure a rebuilt sidecar then records.
    int64_t read_rows(const std::string& archive) override {
        if (archive == fail_read) throw qh7::RuntimeError("rows do not read");
        held = qh7::io::read_file(archive);
        return int64_t(held.size());
    }
    std::string rows_stats() override { return "{\"numRecords\": 1}"; }
    void write_rows(const std::string& target) override {
        // `fail_write` is matched as a name prefix, so `"b-"` hits only `b`'s rebuilt file. An
        // empty value never matches because of the emptiness check.
        if (qp::basename(target).starts_with(fail_write) && !fail_write.empty()) throw qh7::OSError(ENOSPC, target);
        put(target, "rows of " + held);
    }
    int64_t now_ms() override { return 1700000000000; }
    int64_t size_of(const std::string& p) override { return qp::size_of(p); }
    // Keeps what it was asked to commit before failing, so a test can see the request even when
    // the commit throws.
    void commit(const std::vector<dq::Rebuilt>& done, int64_t) override {
        committed = done;
        if (fail_commit) throw qh7::RuntimeError("commit failed");
    }
    void log(const std::string& line) override { lines.push_back(line); }
    void checkpoint() override {}
};

// `a` and `b` exist only as an archive plus a `"{}"` sidecar, while `c` keeps its data. The add
// rows give `a` partition `p=1`, `b` a null `p`, and none of them a deletion vector.
struct Tiered {
    TempDir dir;
    FakeRehydrate side{dir.path};
    // data files tiered away (only their archives and sidecars are there) and one kept
    Tiered() {
        for (const char* n : {"a.parquet", "b.parquet"}) {
            put(f(n) + ".qh7", std::string("archive of ") + n);
            put(f(n) + ".qh7.schema.json", "{}");
            side.files.push_back(f(n));
        }
        put(f("c.parquet"), "data");
        side.files.push_back(f("c.parquet"));
        side.rows = {{"a.parquet", {{"p", "1"}}, false}, {"b.parquet", {{"p", std::nullopt}}, false},
                     {"c.parquet", {}, false}};
    }
    std::string f(const std::string& n) const { return dir.path + "/" + n; }
};

TEST(DeltaRehydrate, RebuildsCommitsOnceAndDropsTheArchives) {
    Tiered t;
    // The count returned is the number of files rebuilt, here `a` and `b`.
    EXPECT_EQ(dq::rehydrate(t.side, t.dir.path), 2);
    ASSERT_EQ(t.side.committed.size(), 2u);
    const dq::Rebuilt& a = t.side.committed[0];
    EXPECT_EQ(a.stored, "a.parquet");
    // The rebuilt stored name is the stem, then the tag, then `.parquet`.
    EXPECT_EQ(a.new_stored, "a-rehydrated-0123456789abcdef.parquet");
    EXPECT_EQ(a.partition, (dq::Partition{{"p", "1"}}));
    // The size is the rebuilt file's size: `"rows of archive of a.parquet"` is 8 + 11 + 9 = 28
    // bytes.
    EXPECT_EQ(a.size, int64_t(std::string("rows of archive of a.parquet").size()));
    EXPECT_EQ(qh7::io::read_file(t.f(a.new_stored)), "rows of archive of a.parquet");
    // After the commit, each archive, the checked sidecar and the pending record are gone.
    for (const char* gone : {"a.parquet.qh7", "a.parquet.qh7.schema.json", "b.parquet.qh7", ".qh7_rehydrate.pending"})
        EXPECT_FALSE(qp::is_file(t.f(gone))) << gone;
    EXPECT_EQ(t.side.lines, (std::vector<std::string>{"  rehydrated a.parquet", "  rehydrated b.parquet",
                                                      "== rehydrated 2 data file(s) =="}));
}

TEST(DeltaRehydrate, ASidecarThatCannotServeIsMadeAgainFromTheSchema) {
    // made again before the rows are read (whole even when they then fail), then with their count
    const std::string columns =
        "{\"columns\": [{\"name\": \"id\", \"type\": \"int64\"}, {\"name\": \"caf\\u00e9\", \"type\": \"string\"}], ";
    // Runs once with the rows reading and once with them failing on the damaged archive.
    for (bool fails : {false, true}) {
        Tiered t;
        std::string arc = t.f("b.parquet.qh7"), side = arc + ".schema.json";
        t.side.damaged = {arc};
        if (fails) t.side.fail_read = arc;
        if (fails) {
            // The sidecar is rebuilt before the rows are read, so it is already there with
            // `"rows": 0` when the read throws. It lists `id` and `café` but not the partition
            // column `p`.
            EXPECT_ANY_THROW(dq::rehydrate(t.side, t.dir.path));
            EXPECT_EQ(qh7::io::read_file(side), columns + "\"rows\": 0, \"header\": false, \"cluster_by\": null}");
        } else {
            EXPECT_EQ(dq::rehydrate(t.side, t.dir.path), 2);
            ASSERT_EQ(t.side.committed.size(), 2u);
            EXPECT_EQ(qh7::io::read_file(t.f(t.side.committed[1].new_stored)), "rows of archive of b.parquet");
        }
        ASSERT_FALSE(t.side.lines.empty());
        EXPECT_EQ(t.side.lines[0], "  !! sidecar missing or damaged, rebuilt from the table's schema: " + side);
        // A failed run logs only the sidecar line. A good one adds two `rehydrated` lines and the
        // summary, for four.
        EXPECT_EQ(t.side.lines.size(), fails ? 1u : 4u);
    }
    {
        // what the sidecar file holds once the rows are read, seen before the archive goes
        Tiered t;
        std::string arc = t.f("a.parquet.qh7");
        t.side.damaged = {arc};
        // With the commit failing, the archives stay, so the rewritten sidecar can be read
        // afterwards.
        t.side.fail_commit = true;
        EXPECT_ANY_THROW(dq::rehydrate(t.side, t.dir.path));
        // The row count is the byte count of `"archive of a.parquet"`, 11 + 9 = 20.
        EXPECT_EQ(qh7::io::read_file(arc + ".schema.json"),
                  columns + "\"rows\": " + std::to_string(std::string("archive of a.parquet").size()) +
                      ", \"header\": false, \"cluster_by\": null}");
        EXPECT_EQ(qh7::io::read_file(t.f("b.parquet.qh7.schema.json")), "{}");  // it served: untouched
    }
}

TEST(DeltaRehydrate, AFailureLeavesTheTableAsItWasOrAsCommitted) {
    struct Case {
        const char* fail_write;
        bool fail_commit, published;
        bool rebuilt_kept, archives_kept;
    } cases[] = {
        {"b-", false, false, false, true},  // a write fails: nothing was asked, all undone
        {"", true, false, false, true},     // the commit fails and the log does not name it
        {"", true, true, true, false},      // the commit failed as it was made: published, settled
    };
    // Each case starts from a fresh table, so nothing carries over between cases.
    for (const Case& c : cases) {
        Tiered t;
        t.side.fail_write = c.fail_write;
        t.side.fail_commit = c.fail_commit;
        // `live` stands for a log that already names both rebuilt files, so the failed commit is
        // taken as having been published.
        if (c.published)
            t.side.live = {"a-rehydrated-0123456789abcdef.parquet", "b-rehydrated-0123456789abcdef.parquet"};
        EXPECT_ANY_THROW(dq::rehydrate(t.side, t.dir.path));
        // Rebuilt files are kept only when the log names them. Otherwise they are removed and the
        // archives kept.
        EXPECT_EQ(qp::is_file(t.f("a-rehydrated-0123456789abcdef.parquet")), c.rebuilt_kept) << c.fail_write;
        EXPECT_EQ(qp::is_file(t.f("a.parquet.qh7")), c.archives_kept);
        // The pending record is gone whether the run undid its work or settled it.
        EXPECT_FALSE(qp::is_file(t.f(".qh7_rehydrate.pending")));
        // `progress()` is shared state, and its commit field reports `Made` only when the log
        // names the rebuilt files.
        EXPECT_EQ(dq::progress().commit, c.published ? dq::Progress::Made : dq::Progress::NotAsked);
    }
}

TEST(DeltaRehydrate, RefusalsInOneLineBeforeAnythingIsWritten) {
    struct Case {
        std::function<void(Tiered&)> set;
        // An expected message holding `": /"` gets the table folder inserted after the `": "`, so
        // `/a.parquet` becomes the file's full path.
        std::string want;  // "" : the table's own path follows
    } cases[] = {
        {[](Tiered& t) { t.side.library = false; },
         "rehydrate needs the deltalake library: the table's log must record the rebuilt data files, and only that "
         "library writes it"},
        {[](Tiered& t) { t.side.rows[0].deletion_vector = true; },
         "data file has a deletion vector, not rehydrated: /a.parquet"},
        {[](Tiered& t) { t.side.rows.erase(t.side.rows.begin()); }, "data file is not in the table's log: /a.parquet"},
        {[](Tiered& t) { t.side.rows[0].path = "s3://bucket/a.parquet"; }, "not a local path: s3://bucket/a.parquet"},
    };
    for (const Case& c : cases) {
        Tiered t;
        c.set(t);
        std::string want = c.want;
        size_t slash = want.find(": /");
        if (slash != std::string::npos) want.insert(slash + 2, t.dir.path);
        try {
            dq::rehydrate(t.side, t.dir.path);
            ADD_FAILURE() << want;
        } catch (const qh7::Error& e) {
            EXPECT_EQ(e.message(), want);
        }
        // Each refusal comes before any commit, rebuilt file or archive removal.
        EXPECT_TRUE(t.side.committed.empty());
        EXPECT_TRUE(qp::is_file(t.f("a.parquet.qh7")));
        EXPECT_FALSE(qp::is_file(t.f("a-rehydrated-0123456789abcdef.parquet")));
    }
}

TEST(DeltaRehydrate, AKilledRunsRecordIsSettledOrNamed) {
    {
        // published by the killed run: its rebuilt file stays, its archive goes, the record too
        Tiered t;
        // A killed run's record for version 7 names `a`'s rebuilt file, and `live` says the log
        // already holds it, so the record is settled rather than undone.
        std::string rebuilt = t.f("a-rehydrated-0123456789abcdef.parquet");
        put(rebuilt, "rows");
        t.side.files = {rebuilt, t.f("b.parquet")};
        t.side.live = {"a-rehydrated-0123456789abcdef.parquet"};
        dq::write_pending(dq::pending_path(t.dir.path), 7, {rebuilt}, {"a-rehydrated-0123456789abcdef.parquet"},
                          {t.f("a.parquet.qh7")});
        t.side.rows = {{"a-rehydrated-0123456789abcdef.parquet", {}, false}, {"b.parquet", {}, false}};
        // Only `b` is rebuilt. `a`'s rebuilt file stays while its archive and the record are
        // removed.
        EXPECT_EQ(dq::rehydrate(t.side, t.dir.path), 1);  // b still to do
        EXPECT_TRUE(qp::is_file(rebuilt));
        EXPECT_FALSE(qp::is_file(t.f("a.parquet.qh7")));
        EXPECT_FALSE(qp::is_file(dq::pending_path(t.dir.path)));
    }
    struct Case {
        const char* record;
        const char* why;
    } cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"{\"version\": 1,\n \"stored\": []}", "'files'"},
        {"{\"version\": 1, \"files\": [\"x\"], \"stored\": []}", "list index out of range"},
        {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
    };
    // Each record that cannot be read or does not hold together is named in one error with its
    // reason, and the run stops before any commit.
    for (const Case& c : cases) {
        Tiered t;
        std::string pp = dq::pending_path(t.dir.path);
        put(pp, c.record);
        try {
            dq::rehydrate(t.side, t.dir.path);
            ADD_FAILURE() << c.why;
        } catch (const qh7::RuntimeError& e) {
            EXPECT_EQ(e.message(),
                      "the record of an interrupted rehydration cannot be settled, left as it is: " + pp + " (" + c.why + ")");
        }
        // The unreadable record is left byte for byte as it was.
        EXPECT_EQ(qh7::io::read_file(pp), c.record);
        EXPECT_TRUE(t.side.committed.empty());
    }
}

TEST(DeltaStats, BoundsOnlyWhereTheirTextIsExact) {
    using C = dq::ColumnStats;
    // One column of each kind, plus a floating column with a NaN bound and one that is all null.
    std::vector<C> cols(7);
    cols[0].kind = C::Integer, cols[0].name = "id", cols[0].lo = "-3", cols[0].hi = "12";
    // A bound of `1e20` is written as `1e+20`.
    cols[1].kind = C::Floating, cols[1].name = "x", cols[1].flo = 0.5, cols[1].fhi = 1e20;
    // A NaN maximum leaves this column with no bounds at all, only its `nullCount`.
    cols[2].kind = C::Floating, cols[2].name = "nan", cols[2].flo = 0, cols[2].fhi = std::nan("");
    cols[3].kind = C::Text, cols[3].name = "caf\xc3\xa9", cols[3].lo = "a\"", cols[3].hi = "\xc3\xa9";
    // Microsecond bounds are written at millisecond precision and widened outward. −1500 µs floors
    // to −2 ms, giving `23:59:59.998Z`, and 1500 µs rounds up to 2 ms, giving `00:00:00.002Z`.
    cols[4].kind = C::ZonedTime, cols[4].name = "at", cols[4].unit = "us", cols[4].ilo = -1500, cols[4].ihi = 1500;
    // A nested column gets no entry anywhere, not even a `nullCount`.
    cols[5].kind = C::Nested, cols[5].name = "list";
    // An all-null column has no bounds, and its `nullCount` is its 3 nulls.
    cols[6].kind = C::Date, cols[6].name = "all_null", cols[6].nulls = 3;
    EXPECT_EQ(dq::stats_json(3, cols),
              "{\"numRecords\": 3, \"minValues\": {\"id\": -3, \"x\": 0.5, \"caf\\u00e9\": \"a\\\"\", \"at\": "
              "\"1969-12-31T23:59:59.998Z\"}, \"maxValues\": {\"id\": 12, \"x\": 1e+20, \"caf\\u00e9\": \"\\u00e9\", "
              "\"at\": \"1970-01-01T00:00:00.002Z\"}, \"nullCount\": {\"id\": 0, \"x\": 0, \"nan\": 0, \"caf\\u00e9\": 0, "
              "\"at\": 0, \"all_null\": 3}}");
}

// The reads of a file and its archive as a table of columns; what was asked, in order.
struct FakeInt96 : dq::Int96Reads {
    // Per column: whether both the file and the archive hold it, its range in milliseconds, the
    // archive's unit, and whether its values are whole at that unit.
    struct Col {
        bool both = true;
        std::optional<std::pair<int64_t, int64_t>> range;
        std::string unit;
        bool whole = true;
    };
    std::vector<Column> leaves;
    std::map<std::string, Col> cols;
    std::set<std::string> nested_ok;
    // Records the calls that are logged, in order, so a test can check what was asked and what was
    // not.
    std::vector<std::string> asked;
    std::vector<Column> columns() override { return leaves; }
    bool nested_holds(const std::string& root) override {
        asked.push_back("nested " + root);
        return nested_ok.count(root) > 0;
    }
    bool in_both(const std::string& n) override { return cols.at(n).both; }
    std::optional<std::pair<int64_t, int64_t>> ms_range(const std::string& n) override { return cols.at(n).range; }
    std::string archive_unit(const std::string& n) override { return cols.at(n).unit; }
    bool whole_at(const std::string& n, int64_t per) override {
        asked.push_back("whole " + n + " " + std::to_string(per));
        return cols.at(n).whole;
    }
    void take_at(const std::string& n, const std::string& unit) override { asked.push_back("take " + n + " " + unit); }
};

TEST(DeltaInt96, InstantsAreProvenAtAUnitThatHoldsThem) {
    // Both ranges are in milliseconds. `far` lies past what int64 nanoseconds can hold, which ends
    // in 2262.
    const std::pair<int64_t, int64_t> near{0, 1700000000000}, far{0, 253402214400000};  // 9999-12-31
    struct Case {
        const char* what;
        bool both;
        std::optional<std::pair<int64_t, int64_t>> range;
        const char* unit;
        bool whole, fit;
        std::vector<std::string> asked;
    } cases[] = {
        {"nanoseconds, in range", true, near, "ns", true, true, {}},
        {"nanoseconds, past 2262", true, far, "ns", true, false, {}},
        {"no timestamp in the archive", true, far, "", true, false, {}},
        {"no instants at all", true, std::nullopt, "ns", true, true, {}},
        {"microseconds, whole", true, near, "us", true, true, {"whole t 1000", "take t us"}},
        {"microseconds, finer digits", true, near, "us", false, false, {"whole t 1000"}},
        {"milliseconds, past 2262: read at that unit", true, far, "ms", false, true, {"take t ms"}},
        {"seconds", true, near, "s", true, true, {"whole t 1000000000", "take t s"}},
        {"missing from a table", false, near, "ns", true, false, {}},
    };
    // Each case is one column `t`. The expected `asked` list shows that whole-value checks and
    // takes happen only for units coarser than nanoseconds.
    for (const Case& c : cases) {
        FakeInt96 r;
        r.leaves = {{"t", "t", 0}};
        r.cols["t"] = FakeInt96::Col{c.both, c.range, c.unit, c.whole};
        EXPECT_EQ(dq::int96_fit(r), c.fit) << c.what;
        EXPECT_EQ(r.asked, c.asked) << c.what;
    }

    // instants inside lists and structs: the plain read must hold them, checked per top-level root
    FakeInt96 none;
    // A reader with no columns fits.
    EXPECT_TRUE(dq::int96_fit(none));
    FakeInt96 deep;
    // Leaves under `l`, `s` and `r`: the nested check is asked once per top-level root, in leaf
    // order.
    deep.leaves = {{"element", "l.list.element", 1}, {"x", "s.x", 0}, {"r", "r", 1}};
    deep.nested_ok = {"l", "s", "r"};
    EXPECT_TRUE(dq::int96_fit(deep));
    EXPECT_EQ(deep.asked, (std::vector<std::string>{"nested l", "nested s", "nested r"}));
    deep.nested_ok.erase("s");
    deep.asked.clear();
    // Once root `s` fails, the check stops there and `r` is never asked.
    EXPECT_FALSE(dq::int96_fit(deep));
    EXPECT_EQ(deep.asked, (std::vector<std::string>{"nested l", "nested s"}));
}

TEST(DeltaStats, ASidecarThatDoesNotFitIsNamedWithItsArchive) {
    std::string head = "the sidecar /t/a.qh7.schema.json does not fit the rows of its archive /t/a.qh7: ";
    // A CSV parse error is restated as the two column counts. The offending data that followed in
    // the message does not reach the result.
    EXPECT_EQ(dq::sidecar_misfit("/t/a.qh7", "CSV parse error: Expected 3 columns, got 2: 1,secret\nmore"),
              head + "it names 3 columns where the archive's rows hold 2; nothing was rehydrated");
    // Any other message is cut to its first 300 characters, followed by `...`.
    EXPECT_EQ(dq::sidecar_misfit("/t/a.qh7", std::string(400, 'x')),
              head + std::string(300, 'x') + "...; nothing was rehydrated");
}

}  // namespace
