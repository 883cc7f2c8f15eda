// The cold-tier job without the interpreter: a fake connection stands for the driver (rows in
// memory, statements recorded) and file copies stand for the archive and its decode, so the
// export, the record, the delete, the recovery of interrupted runs and the ledger can be checked
// where they are decided.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fileio.hpp"
#include "common/json_node.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "tiering/db_cold/db_cold.hpp"
#include "common/test_scratch.hpp"

namespace {

using qh7test::TempDir;
namespace dc = qh7::dbcold;
using dc::Scalar;


bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::string slurp(const std::string& p) { return qh7::io::read_file(p); }

Scalar int_value(int64_t v) { return Scalar::integer(v); }

struct FakeCursor : dc::RowCursor {
    std::vector<std::string> names;
    std::vector<std::vector<std::optional<std::string>>> rows;
    size_t at = 0, batch = 2;
    std::vector<std::string> columns() override { return names; }
    bool fetch(size_t wpos, dc::Batch& out) override {
        if (at >= rows.size()) return false;
        size_t end = std::min(rows.size(), at + batch);
        for (size_t r = at; r < end; ++r) {
            out.widths.push_back(uint32_t(rows[r].size()));
            for (const auto& c : rows[r]) {
                out.nulls.push_back(!c);
                if (c) out.arena += *c;
                out.ends.push_back(uint32_t(out.arena.size()));
            }
            Scalar wm = Scalar::integer(std::stoll(*rows[r][wpos]));
            if (r == at) out.first_wm = wm;
            if (r + 1 == end) out.last_wm = wm;
        }
        at = end;
        return true;
    }
};

// A table of integer-keyed rows; statements are recorded, counts and deletes answered from it.
struct FakeConnection : dc::Connection {
    std::string fam = "sqlite3", declared = "INTEGER";
    std::vector<std::string> names = {"id", "note"};
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::vector<std::string> log;
    int64_t rowcount_bias = 0, count_answer = -1;
    bool committed = false, rolled_back = false;

    std::string family() override { return fam; }
    std::string quote(const std::string& n) override { return "\"" + n + "\""; }
    std::string placeholder() override { return "?"; }
    std::optional<long> first_column_type(const std::string& sql) override {
        log.push_back(sql);
        return 20;
    }
    std::vector<Column> sqlite_columns(const std::string&, const std::string&) override {
        return {{"ID", "id", "TEXT"}, {"id", "id", declared}};
    }
    std::string fold(const std::string& t) override { return t; }
    static std::string params_text(const std::vector<Scalar>& ps) {
        std::string s;
        for (const Scalar& p : ps) s += " [" + p.text + "]";
        return s;
    }
    static int64_t num(const Scalar& s) { return s.kind == Scalar::Int ? std::stoll(s.text) : INT64_MIN; }
    int64_t in_range(const std::vector<Scalar>& ps, bool closed) const {
        int64_t lo = ps.size() == 2 ? num(ps[0]) : INT64_MIN, hi = num(ps.back());
        int64_t n = 0;
        for (const auto& r : rows) {
            int64_t v = std::stoll(*r[0]);
            if (closed ? (v >= lo && v <= hi) : (v > lo && v < hi)) ++n;
        }
        return n;
    }
    int64_t count(const std::string& sql, const std::vector<Scalar>& ps) override {
        log.push_back(sql + params_text(ps));
        if (count_answer >= 0) return count_answer;
        return in_range(ps, sql.find(">=") != std::string::npos);
    }
    Scalar change(const std::string& sql, const std::vector<Scalar>& ps) override {
        log.push_back(sql + params_text(ps));
        return int_value(in_range(ps, sql.find(">=") != std::string::npos) + rowcount_bias);
    }
    std::unique_ptr<dc::RowCursor> select(const std::string& sql, const std::vector<Scalar>& ps) override {
        log.push_back(sql + params_text(ps));
        auto c = std::make_unique<FakeCursor>();
        c->names = names;
        int64_t lo = ps.size() == 2 ? num(ps[0]) : INT64_MIN, hi = num(ps.back());
        for (const auto& r : rows) {
            int64_t v = std::stoll(*r[0]);
            if (v > lo && v < hi) c->rows.push_back(r);
        }
        return c;
    }
    void commit() override { committed = true; }
    void rollback() override { rolled_back = true; }
    Scalar number(dc::WmKind kind, const std::string& text) override {
        log.push_back(std::string("number ") + dc::kind_name(kind) + " " + text);
        if (kind == dc::WmKind::Integer) return int_value(std::stoll(text));
        Scalar s;
        s.kind = Scalar::Float;
        s.num = std::stod(text);
        s.text = s.json = text;
        return s;
    }
    bool reads_iso(dc::WmKind, const std::string& text) override { return text.size() == 10 && text[4] == '-'; }
};

// Hooks over a folder: the ledger through the chained appender, copies for the archive.
struct FakeHooks {
    std::string dir;
    std::vector<std::string> lines;
    dc::Hooks h;
    explicit FakeHooks(const std::string& d) : dir(d) {
        h.ledger_path = [this] { return dir + "/.db_cold_ledger.jsonl"; };
        h.last_watermark = [this] { return dc::last_watermark(h.ledger_path(), "events", "id"); };
        h.append_ledger = [this](const dc::Record& rec) {
            std::string body = "{";
            for (size_t i = 0; i < rec.size(); ++i) body += (i ? ", \"" : "\"") + rec[i].first + "\": " + rec[i].second;
            body += "}";
            dc::append_chained(h.ledger_path(), [&] { return body; },
                               [&](const std::string& chain) {
                                   return body.substr(0, body.size() - 1) + ", \"chain\": \"" + chain + "\"}";
                               });
        };
        auto copy = [](const std::string& a, const std::string& b) { qh7::io::write_atomic(b, qh7::io::read_file(a)); };
        h.compress = copy;
        h.decompress = copy;
        h.decode_quietly = [copy](const std::string& a, const std::string& b) {
            copy(a, b);
            return true;
        };
        h.log = [this](const std::string& l) { lines.push_back(l); };
        h.now = [] { return int64_t(1700000000); };
    }
};

dc::Job job_of(const std::string& dir, int64_t before, bool del) {
    dc::Job j;
    j.table = "events";
    j.watermark = "id";
    j.out_dir = dir;
    j.before = int_value(before);
    j.del = del;
    return j;
}

std::string field(const dc::Record& r, const std::string& k) {
    for (const auto& kv : r)
        if (kv.first == k) return kv.second;
    return "<missing>";
}

void fill(FakeConnection& c, int n) {
    for (int i = 1; i <= n; ++i)
        c.rows.push_back({std::to_string(i), i % 3 == 0 ? std::nullopt : std::optional<std::string>(i == 2 ? "a,\"b\"" : "")});
}

TEST(DbColdJob, ArchivesExportsRecordsAndDeletes) {
    TempDir d;
    FakeConnection c;
    fill(c, 5);
    FakeHooks fh(d.path);
    auto rec = dc::archive(c, fh.h, job_of(d.path, 5, true));
    ASSERT_TRUE(rec);
    std::string name = field(*rec, "qh7");
    name = name.substr(1, name.size() - 2);
    // The export: NULL as the empty field, the empty text as "", quoting where needed.
    EXPECT_EQ(slurp(d.path + "/" + name), "1,\"\"\n2,\"a,\"\"b\"\"\"\n3,\n4,\"\"\n");
    EXPECT_EQ(field(*rec, "rows"), "4");
    EXPECT_EQ(field(*rec, "wm_low"), "1");
    EXPECT_EQ(field(*rec, "wm_high"), "4");
    EXPECT_EQ(field(*rec, "deleted_from_source"), "4");
    EXPECT_EQ(field(*rec, "ts"), "1700000000");
    EXPECT_EQ(slurp(d.path + "/" + name + ".schema.json"),
              "{\"columns\": [{\"name\": \"id\"}, {\"name\": \"note\"}], \"rows\": 4, \"header\": false}");
    EXPECT_TRUE(c.committed);
    EXPECT_EQ(c.log.back(), "DELETE FROM \"events\" WHERE \"id\" < ? [5]");
    ASSERT_EQ(fh.lines.size(), 1u);
    EXPECT_EQ(fh.lines[0].substr(0, 43), "  archived 4 rows of events [1..4] -> " + name.substr(0, 5));
    EXPECT_NE(fh.lines[0].find("[deleted 4 from source]"), std::string::npos);
    // Only the archive, its sidecar and the ledger remain.
    for (const char* tail : {".csv", ".chk", ".qh7.tmp", ".qh7.pending"})
        EXPECT_FALSE(exists(d.path + "/" + name.substr(0, name.size() - 4) + tail)) << tail;
    // The next run starts above the cursor the ledger holds.
    c.rows.push_back({"9", "x"});
    auto again = dc::archive(c, fh.h, job_of(d.path, 10, false));
    ASSERT_TRUE(again);
    EXPECT_EQ(field(*again, "wm_low"), "5");
    EXPECT_EQ(c.log.back(), "SELECT * FROM \"events\" WHERE \"id\" > ? AND \"id\" < ? ORDER BY \"id\" [4] [10]");
    // Nothing cold: no record, one line.
    EXPECT_FALSE(dc::archive(c, fh.h, job_of(d.path, 10, false)));
    EXPECT_EQ(fh.lines.back(), "  nothing cold to archive for events (< 10)");
}

TEST(DbColdJob, ADeleteOfAnotherCountRollsBackAndLeavesNothing) {
    TempDir d;
    FakeConnection c;
    fill(c, 3);
    c.rowcount_bias = 1;
    FakeHooks fh(d.path);
    try {
        dc::archive(c, fh.h, job_of(d.path, 9, true));
        FAIL() << "accepted";
    } catch (const qh7::RuntimeError& e) {
        EXPECT_EQ(e.message(), "delete would remove 4 rows but 3 were archived; rolled back -- source left intact");
    }
    EXPECT_TRUE(c.rolled_back);
    EXPECT_FALSE(c.committed);
    EXPECT_FALSE(exists(fh.h.ledger_path()));
    std::string listing;
    for (const auto& p : dc::archives_of(d.path, "events")) listing += p;
    EXPECT_EQ(listing, "");
}

TEST(DbColdJob, TextBoundsReadAsTheColumnsKind) {
    struct Case { const char* fam; const char* declared; const char* before; const char* expect; };
    const Case cases[] = {
        {"sqlite3", "INTEGER", " 50 ", "number an integer 50"},
        {"sqlite3", "NUMERIC", "2.5", "number a number 2.5"},
        {"sqlite3", "NUMERIC", "7", "number an integer 7"},
        {"sqlite3", "INTEGER", "5O", "--before '5O' does not read as an integer, the type of watermark column 'id'"},
        {"sqlite3", "DATE", "2024-13", "--before '2024-13' does not read as a date (YYYY-MM-DD), the type of watermark column 'id'"},
        {"psycopg", "", "x", "--before 'x' does not read as an integer, the type of watermark column 'id'"},
        {"sqlite3", "TEXT", "anything", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.fam) + " " + k.declared + " " + k.before);
        TempDir d;
        FakeConnection c;
        c.fam = k.fam;
        c.declared = k.declared;
        FakeHooks fh(d.path);
        dc::Job j = job_of(d.path + "/out", 0, false);
        j.before = Scalar::text_value(k.before);
        std::string got;
        try {
            c.rows.clear();
            dc::archive(c, fh.h, j);
            for (const auto& l : c.log)
                if (l.rfind("number ", 0) == 0) got = l;
        } catch (const dc::UsageError& e) {
            got = e.message();
            EXPECT_FALSE(exists(d.path + "/out"));  // a refused bound creates nothing
        }
        EXPECT_EQ(got, k.expect);
    }
}

// A run that stopped after its pending record: finished, undone or refused by the next one.
TEST(DbColdJob, InterruptedRunsAreFinishedUndoneOrRefused) {
    struct Case { int64_t left; const char* outcome; };
    const Case cases[] = {{0, "finished"}, {2, "undone"}, {1, "refused"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.outcome);
        TempDir d;
        std::string base = d.path + "/events__0123456789ab";
        std::string rec = "{\"table\": \"events\", \"watermark\": \"id\", \"action\": \"archived\", \"rows\": 2, "
                          "\"wm_low\": 1, \"wm_high\": 2, \"qh7\": \"events__0123456789ab.qh7\", \"sha256\": \"x\", "
                          "\"ratio\": 1.5}";
        qh7::io::write_atomic(base + ".qh7.tmp", "archive");
        qh7::io::write_atomic(base + ".qh7.pending",
                              "{\"record\": " + rec + ", \"after\": null, \"before\": 3, \"delete\": true}");
        qh7::io::write_atomic(base + ".csv", "stale export");
        FakeConnection c;
        c.count_answer = k.left;
        FakeHooks fh(d.path);
        std::string error;
        try {
            dc::archive(c, fh.h, job_of(d.path, 3, false));
        } catch (const qh7::RuntimeError& e) {
            error = e.message();
        }
        // The exports of ended runs go once every pending run is settled.
        EXPECT_EQ(exists(base + ".csv"), std::string(k.outcome) == "refused");
        if (std::string(k.outcome) == "finished") {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(exists(base + ".qh7"));
            EXPECT_FALSE(exists(base + ".qh7.pending"));
            EXPECT_EQ(fh.lines.at(0), "  finished an interrupted run: archived 2 rows of events [1..2] -> "
                                      "events__0123456789ab.qh7 (1.5x)");
            EXPECT_EQ(dc::last_watermark(fh.h.ledger_path(), "events", "id").text, "2");
        } else if (std::string(k.outcome) == "undone") {
            EXPECT_EQ(error, "");
            EXPECT_FALSE(exists(base + ".qh7.tmp"));
            EXPECT_FALSE(exists(base + ".qh7.pending"));
            EXPECT_FALSE(exists(fh.h.ledger_path()));
        } else {
            EXPECT_EQ(error, "an interrupted run archived 2 rows of events but the source still holds 1 of them; "
                             "left as it is: " + base + ".qh7.pending");
            EXPECT_TRUE(exists(base + ".qh7.pending"));
        }
    }
}

TEST(DbColdJob, ReadersSettleLedgeredRunsAndRefuseHalfDeletedOnes) {
    TempDir d;
    std::string base = d.path + "/events__0123456789ab";
    FakeHooks fh(d.path);
    std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";  // of ""
    std::string rec = "{\"table\": \"events\", \"qh7\": \"events__0123456789ab.qh7\", \"sha256\": \"" + digest + "\"}";
    qh7::io::write_atomic(base + ".qh7.tmp", "");
    qh7::io::write_atomic(base + ".qh7.pending", "{\"record\": " + rec + ", \"delete\": true}");
    std::string part = "events";
    try {
        dc::settle_for_readers(fh.h, d.path, &part);
        FAIL() << "accepted";
    } catch (const dc::InterruptedRun& e) {
        EXPECT_EQ(e.message(), "an archive run of events was interrupted once its delete from the source had begun, "
                               "before its ledger line (" + base + ".qh7.pending); run db-cold archive on events "
                               "again to finish it");
    }
    fh.h.append_ledger({{"action", "\"archived\""}, {"qh7", "\"events__0123456789ab.qh7\""},
                        {"sha256", "\"" + digest + "\""}});
    dc::settle_for_readers(fh.h, d.path, nullptr);
    EXPECT_TRUE(exists(base + ".qh7"));
    EXPECT_FALSE(exists(base + ".qh7.pending"));
    ASSERT_EQ(dc::archives_of(d.path, "events").size(), 1u);
    dc::settle_for_readers(fh.h, d.path + "/missing", nullptr);  // a folder that is not there: nothing to do
}

TEST(DbColdLedger, LastWatermarkComparesAsTheInterpreterDoes) {
    struct Case { std::vector<const char*> highs; const char* expect; };
    const Case cases[] = {
        {{}, "None"},
        {{"99", "150"}, "150"},
        {{"150", "99"}, "150"},
        {{"5", "\"5\""}, "5"},
        {{"\"5\"", "5"}, "5"},  // a text and a number compare by text forms: the earlier stays
        {{"2.5", "3"}, "3"},
        {{"3", "2.5"}, "3"},
        {{"12345678901234567890", "1.2345678901234567e19"}, "12345678901234567890"},
        {{"\"2024-01-02\"", "\"2024-01-10\""}, "2024-01-10"},
        {{"null", "4"}, "4"},
        {{"[1, \"a\"]", "\"Z\""}, "[1, 'a']"},
    };
    for (const Case& k : cases) {
        TempDir d;
        std::string text;
        for (const char* h : k.highs)
            text += std::string("{\"table\": \"events\", \"watermark\": \"id\", \"action\": \"archived\", \"wm_high\": ") +
                    h + "}\n";
        text += "{\"table\": \"other\", \"watermark\": \"id\", \"action\": \"archived\", \"wm_high\": 1000}\n\n";
        qh7::io::write_atomic(d.path + "/l", text);
        EXPECT_EQ(dc::last_watermark(d.path + "/l", "events", "id").text, k.expect) << text;
    }
    TempDir d;
    EXPECT_EQ(dc::last_watermark(d.path + "/none", "events", "id").kind, Scalar::Null);
    qh7::io::write_atomic(d.path + "/l", "{\"table\": \"events\", \"watermark\": \"id\", \"action\": \"archived\"}\n");
    EXPECT_THROW(dc::last_watermark(d.path + "/l", "events", "id"), qh7::KeyError);
    qh7::io::write_atomic(d.path + "/l", "{broken\n");
    EXPECT_THROW(dc::last_watermark(d.path + "/l", "events", "id"), qh7::json::DocError);
}

TEST(DbColdLedger, ChainedAppendsFollowTheLastLine) {
    TempDir d;
    std::string p = d.path + "/l";
    auto add = [&](const std::string& body) {
        dc::append_chained(p, [&] { return body; }, [&](const std::string& chain) { return chain; });
    };
    add("{\"a\": 1}");
    EXPECT_EQ(slurp(p), qh7::sha256_hex("{\"a\": 1}") + "\n");  // a new ledger chains from ""
    qh7::io::write_atomic(p, "{\"chain\": \"abc\"}\n\n");
    add("{\"b\": 2}");
    EXPECT_EQ(slurp(p), "{\"chain\": \"abc\"}\n\n" + qh7::sha256_hex("abc{\"b\": 2}") + "\n");
    // A last line without a chain, or one that does not read, appends nothing.
    for (const char* bad : {"{\"a\": 1}\n", "{\"chain\": 5}\n", "{\"a\": 1, \"chain\": \"x\"}\n{\"a\": 2"}) {
        qh7::io::write_atomic(p, bad);
        EXPECT_ANY_THROW(add("{}"));
        EXPECT_EQ(slurp(p), bad);
    }
}

// A query over archives that each name their columns their own way: the fake archive's rows
// are counts, its scans are recorded.
struct FakeArchive : dc::QueryArchive {
    std::vector<std::string> cols;
    size_t rows;
    std::vector<std::string>* log;
    FakeArchive(std::vector<std::string> c, size_t n, std::vector<std::string>* l) : cols(std::move(c)), rows(n), log(l) {}
    std::vector<std::string> names() override { return cols; }
    size_t scan(const std::vector<std::pair<size_t, size_t>>& where,
                const std::optional<std::vector<size_t>>& select) override {
        std::string s = "scan";
        for (auto [k, at] : where) s += " w" + std::to_string(k) + "/" + std::to_string(at);
        if (select)
            for (size_t k : *select) s += " s" + std::to_string(k);
        log->push_back(s);
        return rows;
    }
};

TEST(DbColdQuery, NamesResolvePerArchiveAndTheLimitCountsRows) {
    std::vector<std::string> log;
    std::map<std::string, FakeArchive> archives;
    archives.emplace("a", FakeArchive({"id", "ts", "v"}, 2, &log));
    archives.emplace("b", FakeArchive({"v", "id", "ts"}, 3, &log));
    archives.emplace("c", FakeArchive({"id"}, 0, &log));
    auto open = [&](const std::string& p) { return std::make_unique<FakeArchive>(archives.at(p)); };
    using Sel = std::optional<std::vector<std::string>>;
    struct Case {
        std::vector<std::string> order, where;
        Sel select;
        int64_t limit;
        std::vector<size_t> taken;
        std::vector<std::string> columns, scans;
        bool selection;
    } cases[] = {
        {{"a", "b"}, {"ts"}, Sel{{"v", "id"}}, 50, {2, 3}, {"v", "id"}, {"scan w1/0 s2 s0", "scan w2/0 s0 s1"}, true},
        {{"a", "b"}, {}, std::nullopt, 3, {2, 1}, {"id", "ts", "v"}, {"scan", "scan"}, false},
        {{"a", "b"}, {}, Sel{{"v"}}, 4, {2, 2}, {"v"}, {"scan s2", "scan s0"}, false},  // named as b has it
        {{"c", "a"}, {}, std::nullopt, 0, {0, 1}, {"id"}, {"scan", "scan"}, false},      // a limit of 0 takes one
        {{}, {}, Sel{{"x"}}, 5, {}, {"x"}, {}, true},
    };
    for (const Case& c : cases) {
        log.clear();
        dc::QueryAnswer a = dc::query(c.order, open, c.where, c.select, c.limit);
        EXPECT_EQ(a.taken, c.taken);
        EXPECT_EQ(a.columns, c.columns);
        EXPECT_EQ(log, c.scans);
        EXPECT_EQ(a.selection, c.selection);
    }
    try {
        dc::query({"a", "c"}, open, {"ts"}, std::nullopt, 50);
        ADD_FAILURE();
    } catch (const qh7::KeyError& e) {
        EXPECT_EQ(e.message(), "ts");  // c has no such column: after a's scan
        EXPECT_EQ(log.back(), "scan w1/0");
    }
}

TEST(DbColdText, DatesAndTimesAsTheInterpreterPrintsThem) {
    struct Case {
        dc::DateTime t;
        const char* want;
    } cases[] = {
        {{2024, 1, 31, 9, 5, 0, 0, std::nullopt}, "2024-01-31 09:05:00"},
        {{5, 12, 1, 23, 59, 59, 120, std::nullopt}, "0005-12-01 23:59:59.000120"},
        {{2024, 1, 31, 0, 0, 0, 0, 19800LL * 1000000}, "2024-01-31 00:00:00+05:30"},
        {{2024, 1, 31, 0, 0, 0, 0, 0}, "2024-01-31 00:00:00+00:00"},
        {{2024, 1, 31, 0, 0, 0, 0, -30000001LL}, "2024-01-31 00:00:00-00:00:30.000001"},
    };
    for (const Case& c : cases) {
        std::string out;
        dc::put_datetime(out, c.t);
        EXPECT_EQ(out, c.want);
    }
    std::string day;
    dc::put_date(day, 999, 7, 4);
    EXPECT_EQ(day, "0999-07-04");
}

TEST(DbColdQuery, WhereItemsAndTheAnswersLines) {
    struct Case {
        const char* item;
        const char *name, *value, *lo, *hi;
        bool range;
        std::optional<std::string> refusal;
    } cases[] = {
        {"id=5", "id", "5", "", "", false, std::nullopt},
        {"id=1..9", "id", "1..9", "1", "9", true, std::nullopt},
        {"ts=..20", "ts", "..20", "", "20", true, std::nullopt},
        {"a=b=c", "a", "b=c", "", "", false, std::nullopt},
        {"noeq", "noeq", "", "", "", false, std::nullopt},
        {"id=x..3", "id", "x..3", "x", "3", true, std::string("'x' in id=x..3 is not a whole number")},
        {"id=1..2..3", "id", "1..2..3", "1", "2..3", true, std::string("'2..3' in id=1..2..3 is not a whole number")},
    };
    auto whole = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; };
    for (const Case& c : cases) {
        dc::WhereItem w = dc::parse_where(c.item);
        EXPECT_EQ(w.name, c.name);
        EXPECT_EQ(w.value, c.value);
        EXPECT_EQ(w.lo, c.lo);
        EXPECT_EQ(w.hi, c.hi);
        EXPECT_EQ(w.range, c.range);
        EXPECT_EQ(dc::where_refusal(c.item, whole), c.refusal) << c.item;
    }
    EXPECT_EQ(dc::csv_line({std::string("a,b"), std::nullopt, std::string("say \"hi\""), std::string("x")}),
              "\"a,b\",,\"say \"\"hi\"\"\",x");
    EXPECT_EQ(dc::query_summary(1, 2), "-- 1 rows from 2 archive(s)");
}

TEST(DbColdConnect, DsnsNameTheirServerAndItsArguments) {
    struct Case {
        const char* dsn;
        dc::Server server;
    } servers[] = {
        {"postgresql://u@h/db", dc::Server::Postgres}, {"postgres://h", dc::Server::Postgres},
        {"mysql://h/db", dc::Server::MySQL},           {"MySQL://h/db", dc::Server::SQLite},
        {"sqlite:///tmp/a.db", dc::Server::SQLite},    {"/tmp/a.db", dc::Server::SQLite},
        {"", dc::Server::SQLite},
    };
    for (const Case& c : servers) EXPECT_EQ(dc::server_of(c.dsn), c.server) << c.dsn;

    // the first "sqlite://" goes wherever it stands, as str.replace(..., 1) takes it
    EXPECT_EQ(dc::sqlite_path("sqlite:///tmp/a.db"), "/tmp/a.db");
    EXPECT_EQ(dc::sqlite_path("a/sqlite://b/sqlite://c"), "a/b/sqlite://c");
    EXPECT_EQ(dc::sqlite_path("caf\xc3\xa9.db"), "caf\xc3\xa9.db");
    EXPECT_TRUE(dc::sqlite_must_exist("a.db"));
    EXPECT_FALSE(dc::sqlite_must_exist(""));
    EXPECT_FALSE(dc::sqlite_must_exist(":memory:"));

    dc::MysqlArgs full = dc::mysql_args("mysql://ann:s%3Ac@DB.example:3307//sales");
    EXPECT_EQ(full.host, "db.example");
    EXPECT_EQ(full.port, 3307);
    EXPECT_EQ(full.user, "ann");
    EXPECT_EQ(full.password, "s%3Ac");  // as written: the driver is given it unquoted
    EXPECT_EQ(full.database, "sales");
    for (const char* bare : {"mysql://h", "mysql://h:0/", "mysql://h:/"}) {
        dc::MysqlArgs a = dc::mysql_args(bare);
        EXPECT_EQ(a.port, 3306) << bare;
        EXPECT_EQ(a.user, std::nullopt);
        EXPECT_EQ(a.password, std::nullopt);  // taken from DB_COLD_PASSWORD by the caller
        EXPECT_EQ(a.database, "");
    }
    EXPECT_EQ(dc::mysql_args("mysql://ann@h/db").password, std::nullopt);
    EXPECT_EQ(dc::mysql_args("mysql://ann:@h/db").password, "");
    EXPECT_THROW(dc::mysql_args("mysql://h:99999/db"), qh7::ValueError);
    EXPECT_THROW(dc::mysql_args("mysql://h:x/db"), qh7::ValueError);
}

TEST(DbColdConnect, TheDialectFollowsTheDriver) {
    EXPECT_EQ(dc::placeholder_for("format"), "%s");
    EXPECT_EQ(dc::placeholder_for("pyformat"), "%s");
    for (const char* other : {"qmark", "numeric", "named", "", "Format"}) EXPECT_EQ(dc::placeholder_for(other), "?");
    for (const char* mysql : {"mysql", "pymysql", "MySQLdb"}) EXPECT_EQ(dc::quote_for(mysql), "`");
    for (const char* other : {"sqlite3", "psycopg", "mysqlx", ""}) EXPECT_EQ(dc::quote_for(other), "\"");
    EXPECT_EQ(dc::module_and_parents("mysql.connector.connection_cext"),
              (std::vector<std::string>{"mysql.connector.connection_cext", "mysql.connector", "mysql"}));
    EXPECT_EQ(dc::module_and_parents("sqlite3"), (std::vector<std::string>{"sqlite3"}));
    EXPECT_TRUE(dc::module_and_parents("").empty());
}

}  // namespace
