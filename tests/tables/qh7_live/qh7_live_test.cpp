// Live ingestion without the interpreter: how lines make batches, the batch files every line
// is in before anything else happens, and what a run says of the batches earlier runs left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "tables/qh7_live/qh7_live.hpp"
#include "common/test_scratch.hpp"

namespace lv = qh7::live;

namespace {

using qh7test::TempDir;


std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The batches that a run of lines makes, as their line counts.
std::vector<size_t> batches_of(std::optional<long long> limit, const std::vector<std::string>& lines) {
    lv::Batching b(limit, 3600);
    lv::Batch cur;
    std::deque<lv::Batch> ready;
    for (auto& l : lines) b.take(l, false, cur, ready);
    std::vector<size_t> out;
    for (auto& r : ready) out.push_back(r.lines);
    out.push_back(cur.lines);
    return out;
}

TEST(LiveBatching, FullAtItsLinesUnlessARecordIsOpen) {
    struct Case { std::optional<long long> limit; std::vector<std::string> lines; std::vector<size_t> batches; };
    const Case cases[] = {
        {2, {"a\n", "b\n", "c\n", "d\n", "e\n"}, {2, 2, 1}},
        {std::nullopt, {"a\n", "b\n", "c\n"}, {3}},
        // a quoted field over two lines keeps its record in one batch
        {2, {"a\n", "\"b\n", "c\"\n", "d\n"}, {3, 1}},
        // an odd quote that never closes holds the batch for one more batch of lines at most
        {2, {"\"a\n", "b\n", "c\n", "d\n", "e\n"}, {3, 2, 0}},
    };
    for (auto& c : cases) EXPECT_EQ(batches_of(c.limit, c.lines), c.batches);
}

TEST(LiveBatching, ATimedLineEndsTheBatchAfterItsSeconds) {
    lv::Batching b(std::nullopt, 0);
    lv::Batch cur;
    std::deque<lv::Batch> ready;
    EXPECT_FALSE(b.take("a\n", false, cur, ready));
    EXPECT_TRUE(b.take("b\n", true, cur, ready));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].buf, "a\nb\n");
    EXPECT_EQ(cur.lines, 0u);
}

TEST(LiveBatchFiles, EveryLineIsInAFileAndTheLeftoversJoinTheOldest) {
    TempDir d;
    lv::Batch a, b, cur;
    a.buf = "1\n2\n";
    a.lines = 2;
    lv::store(d.path, a);
    EXPECT_EQ(a.path.rfind(d.path + "/.live-", 0), 0u);
    EXPECT_TRUE(lv::is_batch_name(a.path.substr(d.path.size() + 1)));
    EXPECT_EQ(slurp(a.path), "1\n2\n");
    EXPECT_EQ(lv::unheld_batch_lines(a.path), -1);  // held by this run
    a.buf += "3";
    a.lines = 3;
    lv::store(d.path, a);
    EXPECT_EQ(slurp(a.path), "1\n2\n3");
    EXPECT_EQ(a.lines_in_file(), 3u);
    b.buf = "4\n";
    b.lines = 1;
    lv::store(d.path, b);
    cur.buf = "5";
    cur.lines = 1;
    lv::store(d.path, cur);
    std::string first = a.path, second = b.path, third = cur.path;
    std::deque<lv::Batch> ready;
    ready.push_back(std::move(a));
    ready.push_back(std::move(b));
    lv::join_left(d.path, ready, cur);
    EXPECT_TRUE(ready.empty());
    EXPECT_EQ(cur.path, first);
    EXPECT_EQ(cur.lines, 5u);
    EXPECT_EQ(slurp(first), "1\n2\n34\n5");
    EXPECT_NE(::access(second.c_str(), F_OK), 0);
    EXPECT_NE(::access(third.c_str(), F_OK), 0);
}

// A stream read through fake hooks: its reads (a byte string each; "" the end, "!" a failed read,
// "~" an interrupted one), the batches sealed and the stores made before each seal.
struct FakeStream {
    std::vector<std::string> reads;
    size_t at = 0;
    int interrupt_after_seals = -1;
    std::vector<std::string> sealed, events;
    lv::ReadHooks hooks() {
        lv::ReadHooks h;
        h.read = [this](char* buf, size_t n, int& err) -> long {
            std::string r = at < reads.size() ? reads[at++] : "";
            if (r == "!") return err = EIO, -1;
            if (r == "~") return err = EINTR, -1;
            EXPECT_LE(r.size(), n);
            std::copy(r.begin(), r.end(), buf);
            return long(r.size());
        };
        h.interrupted = [this] { return interrupt_after_seals >= 0 && int(sealed.size()) >= interrupt_after_seals; };
        h.store = [this](lv::Batch& b) { events.push_back("store " + std::to_string(b.lines)); };
        h.seal = [this](lv::Batch& b) {
            events.push_back("seal " + std::to_string(b.lines));
            sealed.push_back(b.buf);
        };
        return h;
    }
};

TEST(LiveReading, FullBatchesAreSealedAfterTheirReadOnceEveryLineIsStored) {
    struct Case {
        std::vector<std::string> reads;
        int interrupt_after;
        std::vector<std::string> sealed;
        std::string cur, left;  // the batch being filled, and the tail the splitter holds
        size_t ready;
    };
    const Case cases[] = {
        // lines split across reads; a read that fills two batches seals both after it
        {{"a\nb", "\nc\nd\ne\n", "f"}, -1, {"a\nb\n", "c\nd\n"}, "e\n", "f", 0},
        {{"~", "a\nb\n", "~", "c\n"}, -1, {"a\nb\n"}, "c\n", "", 0},
        // interrupted after the first seal: the second full batch waits for the final seal
        {{"a\nb\nc\nd\n"}, 1, {"a\nb\n"}, "", "", 1},
        {{}, -1, {}, "", "", 0},
    };
    for (const Case& c : cases) {
        FakeStream f;
        f.reads = c.reads;
        f.interrupt_after_seals = c.interrupt_after;
        lv::Batching batching(2, 3600);
        lv::LineSplitter split;
        lv::Batch cur;
        std::deque<lv::Batch> ready;
        lv::read_batches(batching, split, cur, ready, f.hooks());
        EXPECT_EQ(f.sealed, c.sealed);
        EXPECT_EQ(cur.buf, c.cur);
        EXPECT_EQ(ready.size(), c.ready);
        std::string tail;
        EXPECT_EQ(split.tail(tail) ? tail : "", c.left);
    }
    // every store of a read comes before its seals
    FakeStream f;
    f.reads = {"a\nb\nc\n"};
    lv::Batching batching(2, 3600);
    lv::LineSplitter split;
    lv::Batch cur;
    std::deque<lv::Batch> ready;
    lv::read_batches(batching, split, cur, ready, f.hooks());
    EXPECT_EQ(f.events, (std::vector<std::string>{"store 2", "store 1", "seal 2"}));
    // a read that fails is the stream's error
    FakeStream bad;
    bad.reads = {"a\n", "!"};
    lv::Batch c2;
    try {
        lv::read_batches(batching, split, c2, ready, bad.hooks());
        ADD_FAILURE() << "no error";
    } catch (const qh7::OSError& e) {
        EXPECT_EQ(e.err, EIO);
        EXPECT_EQ(e.filename, "<stdin>");
    }
}

TEST(LiveReading, WhatIsLeftJoinsOneBatchWithItsLastLine) {
    TempDir d;
    lv::LineSplitter split;
    split.feed("x\ntail");
    std::string line;
    ASSERT_TRUE(split.next(line));
    lv::Batch cur, full;
    full.buf = "1\n2\n";
    full.lines = 2;
    lv::store(d.path, full);
    std::deque<lv::Batch> ready;
    ready.push_back(std::move(full));
    cur.buf = "3\n";
    cur.lines = 1;
    lv::gather_left(d.path, split, cur, ready, [&](lv::Batch& b) { lv::store(d.path, b); });
    EXPECT_TRUE(ready.empty());
    EXPECT_EQ(cur.lines, 4u);
    EXPECT_EQ(slurp(cur.path), "1\n2\n3\ntail");
}

TEST(LiveReading, TheLinesOfARunTellItsTotals) {
    lv::Totals t;
    t.add(1234567, 9876543, 123456);
    EXPECT_EQ(t.sealed_line("7", 2.0), "\r  sealed seg 7: 1,234,567 rows total, 9,876,543 -> 123,456 B (80.0x), "
                                       "617,284 rows/s, queryable NOW");
    EXPECT_EQ(t.ended_line(3, true), "\nstream ended: 1,234,567 rows in 3 segment(s); chain verified: True");
    lv::Totals none;
    EXPECT_EQ(none.sealed_line("0", 0), "\r  sealed seg 0: 0 rows total, 0 -> 0 B (0.0x), 0 rows/s, queryable NOW");
    EXPECT_EQ(none.ended_line(0, false), "\nstream ended: 0 rows in 0 segment(s); chain verified: False");
    lv::Totals half;
    half.add(5, 3, 2);  // 1.5x; 2.5 rows/s rounds to the even 2, as "{:,.0f}" does
    EXPECT_EQ(half.sealed_line("1", 2.0), "\r  sealed seg 1: 5 rows total, 3 -> 2 B (1.5x), 2 rows/s, queryable NOW");
}

TEST(LiveManifest, SegmentMadeFromABatch) {
    std::string m = R"({"segments": [{"file": "seg_000000.qh7", "sha256": "s0", "source": {"name": ".live-a.batch", "sha256": "d"}},
                                      {"file": "seg_000001.qh7", "sha256": "s1"}, 7]})";
    EXPECT_EQ(lv::segment_made_from(m, ".live-a.batch", "d"), "seg_000000.qh7");
    EXPECT_EQ(lv::segment_made_from(m, ".live-a.batch", "e"), "");
    EXPECT_EQ(lv::segment_made_from(m, "s1", "", "seg_000001.qh7"), "seg_000001.qh7");
    EXPECT_EQ(lv::segment_made_from(m, "s0", "", "seg_000001.qh7"), "");
    for (const char* bad : {"{not json", "[1]", "{\"segments\": 3}"})
        EXPECT_EQ(lv::segment_made_from(std::string(bad), ".live-a.batch", "d"), "") << bad;
    EXPECT_EQ(lv::segment_made_from(std::nullopt, ".live-a.batch", "d"), "");
}

TEST(LiveManifest, EarlierBatchesAreNamedOrRemovedWhenTheTableHasThem) {
    TempDir d;
    std::string in = d.put(".live-in.batch", "x\ny\n"), kept = d.put(".live-kept.batch", "p\nq\nr");
    d.put(".live-held.batch", "z\n");
    d.put("other.batch", "o\n");
    int fd = ::open((d.path + "/.live-held.batch").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another run's, still in hand
    std::string mp = d.put("_manifest.json", R"({"segments": [{"file": "seg_000003.qh7", "source": {"name": ".live-in.batch", "sha256": ")" +
                                                 qh7::sha256_hex("x\ny\n") + R"("}}]})");
    auto said = lv::earlier_batches(d.path, "T", mp);
    ::close(fd);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0], "qh7_live: batch of an earlier run already in the table as seg_000003.qh7 (2 lines); removed " + in);
    EXPECT_EQ(said[1], "qh7_live: unsealed batch of an earlier run kept: " + kept +
                           " (3 lines, never appended); append it with: qh7_table T append " + kept + " -- then remove it");
    EXPECT_NE(::access(in.c_str(), F_OK), 0);
    EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
}

}  // namespace
