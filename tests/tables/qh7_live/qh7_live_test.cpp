// Live ingestion without the interpreter: how lines make batches, the batch files every line
// is in before anything else happens, and what a run says of the batches earlier runs left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/sha256.hpp"
#include "tables/qh7_live/qh7_live.hpp"
#include "common/test_scratch.hpp"

namespace lv = qh7::live;

namespace {

using qh7test::TempDir;


// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The batches that a run of lines makes, as their line counts.
std::vector<size_t> batches_of(std::optional<long long> limit, const std::vector<std::string>& lines) {
    // An hour-long timer never fires in these runs, and every line below is passed as untimed, so
    // only line counts and quotes end batches.
    lv::Batching b(limit, 3600);
    lv::Batch cur;
    std::deque<lv::Batch> ready;
    for (auto& l : lines) b.take(l, false, cur, ready);
    std::vector<size_t> out;
    for (auto& r : ready) out.push_back(r.lines);
    // The batch still being filled is always the last entry, even with 0 lines.
    out.push_back(cur.lines);
    return out;
}

TEST(LiveBatching, FullAtItsLinesUnlessARecordIsOpen) {
    struct Case { std::optional<long long> limit; std::vector<std::string> lines; std::vector<size_t> batches; };
    // With a limit of 2, a to e make two full batches and leave e in the current one; with no
    // limit all three lines stay current.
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
    // take returns true only when its line moved a batch to ready; with a 0-second timer the timed
    // line ends the batch, itself included.
    EXPECT_FALSE(b.take("a\n", false, cur, ready));
    EXPECT_TRUE(b.take("b\n", true, cur, ready));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].buf, "a\nb\n");
    // The current batch starts empty again after it is handed to ready.
    EXPECT_EQ(cur.lines, 0u);
}

TEST(LiveBatchFiles, EveryLineIsInAFileAndTheLeftoversJoinTheOldest) {
    TempDir d;
    lv::Batch a, b, cur;
    a.buf = "1\n2\n";
    a.lines = 2;
    // store writes the buffer to a new ".live-" file in the folder and records its path in the
    // batch.
    lv::store(d.path, a);
    EXPECT_EQ(a.path.rfind(d.path + "/.live-", 0), 0u);
    EXPECT_TRUE(lv::is_batch_name(a.path.substr(d.path.size() + 1)));
    EXPECT_EQ(slurp(a.path), "1\n2\n");
    // -1 while this run holds the file; once released it gives the file's line count instead.
    EXPECT_EQ(lv::unheld_batch_lines(a.path), -1);  // held by this run
    a.buf += "3";
    a.lines = 3;
    // A second store rewrites the same path with the whole buffer.
    lv::store(d.path, a);
    EXPECT_EQ(slurp(a.path), "1\n2\n3");
    // The last "3" has no line feed and still counts, giving 3.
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
    // The oldest ready batch's file takes the others' bytes as they are: its unterminated "3" runs
    // into "4\n", and the counts add 3+1+1 = 5 while the other two files are removed.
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
    // reads is consumed in order through at; past its end each read returns nothing, the end of
    // the stream.
    std::vector<std::string> reads;
    size_t at = 0;
    // -1 means never interrupted; otherwise interrupted() turns true once that many batches are
    // sealed.
    int interrupt_after_seals = -1;
    std::vector<std::string> sealed, events;
    lv::ReadHooks hooks() {
        lv::ReadHooks h;
        // A failed or interrupted read returns -1 with errno-style codes, the way read(2) reports
        // them.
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
    // Case one: "a\nb" yields a and holds b until the next read ends it, so a,b and c,d fill at 2
    // lines, e stays current and "f" stays in the splitter; interrupted reads are retried.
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
    // One read of three lines with a limit of 2 stores the full batch and then the current one
    // before sealing the full one.
    EXPECT_EQ(f.events, (std::vector<std::string>{"store 2", "store 1", "seal 2"}));
    // a read that fails is the stream's error
    FakeStream bad;
    bad.reads = {"a\n", "!"};
    lv::Batch c2;
    try {
        // The batching and splitter are reused from the run above; the EIO read surfaces as
        // OSError naming the stream "<stdin>".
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
    // After "x\n" is taken, "tail" stays in the splitter with no line feed.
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
    // The ready batch's file takes the current lines and the splitter's tail: "1\n2\n" + "3\n" +
    // "tail", 4 lines.
    lv::gather_left(d.path, split, cur, ready, [&](lv::Batch& b) { lv::store(d.path, b); });
    EXPECT_TRUE(ready.empty());
    EXPECT_EQ(cur.lines, 4u);
    EXPECT_EQ(slurp(cur.path), "1\n2\n3\ntail");
}

TEST(LiveReading, TheLinesOfARunTellItsTotals) {
    lv::Totals t;
    // Arguments are rows, bytes in and bytes out: 9,876,543 / 123,456 gives 80.0x and 1,234,567
    // rows over 2 s gives 617,283.5, printed as 617,284.
    t.add(1234567, 9876543, 123456);
    EXPECT_EQ(t.sealed_line("7", 2.0), "\r  sealed seg 7: 1,234,567 rows total, 9,876,543 -> 123,456 B (80.0x), "
                                       "617,284 rows/s, queryable NOW");
    // The line starts with a line feed so it follows the "\r" progress line instead of overwriting
    // it.
    EXPECT_EQ(t.ended_line(3, true), "\nstream ended: 1,234,567 rows in 3 segment(s); chain verified: True");
    lv::Totals none;
    // Zero bytes and zero seconds print 0.0x and 0 rows/s.
    EXPECT_EQ(none.sealed_line("0", 0), "\r  sealed seg 0: 0 rows total, 0 -> 0 B (0.0x), 0 rows/s, queryable NOW");
    EXPECT_EQ(none.ended_line(0, false), "\nstream ended: 0 rows in 0 segment(s); chain verified: False");
    lv::Totals half;
    half.add(5, 3, 2);  // 1.5x; 2.5 rows/s rounds to the even 2, as "{:,.0f}" does
    EXPECT_EQ(half.sealed_line("1", 2.0), "\r  sealed seg 1: 5 rows total, 3 -> 2 B (1.5x), 2 rows/s, queryable NOW");
}

TEST(LiveManifest, SegmentMadeFromABatch) {
    std::string m = R"({"segments": [{"file": "seg_000000.qh7", "sha256": "s0", "source": {"name": ".live-a.batch", "sha256": "d"}},
                                      {"file": "seg_000001.qh7", "sha256": "s1"}, 7]})";
    // A match needs both the source name and its digest; digest "e" finds nothing.
    EXPECT_EQ(lv::segment_made_from(m, ".live-a.batch", "d"), "seg_000000.qh7");
    EXPECT_EQ(lv::segment_made_from(m, ".live-a.batch", "e"), "");
    // "s1" is seg_000001's sha256 and is found; "s0" belongs to seg_000000, so asking for
    // seg_000001 finds nothing; the non-object 7 is passed over.
    EXPECT_EQ(lv::segment_made_from(m, "s1", "", "seg_000001.qh7"), "seg_000001.qh7");
    EXPECT_EQ(lv::segment_made_from(m, "s0", "", "seg_000001.qh7"), "");
    // Text that is not JSON, not an object, or whose segments is not a list gives "" rather than
    // throwing.
    for (const char* bad : {"{not json", "[1]", "{\"segments\": 3}"})
        EXPECT_EQ(lv::segment_made_from(std::string(bad), ".live-a.batch", "d"), "") << bad;
    EXPECT_EQ(lv::segment_made_from(std::nullopt, ".live-a.batch", "d"), "");
}

TEST(LiveManifest, EarlierBatchesAreNamedOrRemovedWhenTheTableHasThem) {
    TempDir d;
    // in.batch is named in the manifest with its digest, kept.batch is named nowhere, held.batch
    // is locked, and other.batch lacks the batch prefix.
    std::string in = d.put(".live-in.batch", "x\ny\n"), kept = d.put(".live-kept.batch", "p\nq\nr");
    d.put(".live-held.batch", "z\n");
    d.put("other.batch", "o\n");
    int fd = ::open((d.path + "/.live-held.batch").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another run's, still in hand
    std::string mp = d.put("_manifest.json", R"({"segments": [{"file": "seg_000003.qh7", "source": {"name": ".live-in.batch", "sha256": ")" +
                                                 qh7::sha256_hex("x\ny\n") + R"("}}]})");
    // "T" is the table name printed in the append command; the held file and other.batch produce
    // no message.
    auto said = lv::earlier_batches(d.path, "T", mp);
    ::close(fd);
    ASSERT_EQ(said.size(), 2u);
    // The batch already in the table is removed and reported with its 2 lines.
    EXPECT_EQ(said[0], "qh7_live: batch of an earlier run already in the table as seg_000003.qh7 (2 lines); removed " + in);
    // The unknown batch stays on disk with its 3 lines counted, the last one without a line feed.
    EXPECT_EQ(said[1], "qh7_live: unsealed batch of an earlier run kept: " + kept +
                           " (3 lines, never appended); append it with: qh7_table T append " + kept + " -- then remove it");
    EXPECT_NE(::access(in.c_str(), F_OK), 0);
    EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
}

// A table for the sealer: each append reads the batch file, and the one fault it is told of
// comes after the manifest on disk, or only the table's memory, took the segment, if told so.
struct Changed {};
// These markers are thrown by append below and mapped back to faults by fault_of.
struct Failed {};
struct Stopped {};
struct Exited {};

struct FakeTable {
    TempDir d;
    std::vector<std::string> appended, err, notes, out;
    size_t segs = 0;
    int changes = 0;  // appends refused first because another writer changed the manifest
    int reopens = 0, hand_backs = 0;
    lv::Fault fault = lv::Fault::Foreign;  // none while Foreign and !foreign
    bool foreign = false, on_disk = false, in_memory = false;

    // Keeps the batch's bytes; when on_disk, writes a manifest naming this batch and its digest as
    // the source of seg_000000.
    void take(const std::string& batch) {
        appended.push_back(slurp(batch));
        std::string name = batch.substr(batch.rfind('/') + 1);
        if (on_disk)
            d.put("_manifest.json", R"({"segments": [{"file": "seg_000000.qh7", "sha256": "s", "source": {"name": ")" +
                                        name + R"(", "sha256": ")" + qh7::sha256_hex(appended.back()) + R"("}}]})");
        // The table gains a segment when it took it in memory or on disk, or when no fault is set
        // at all.
        if (in_memory || on_disk || (fault == lv::Fault::Foreign && !foreign)) ++segs;
    }
    lv::Sealer sealer(bool quiet = false) {
        lv::Sealer s;
        s.dir = d.path;
        s.quiet = quiet;
        s.manifest_path = [this] { return d.at("_manifest.json"); };
        s.hand_back = [this] { ++hand_backs; };
        s.append = [this](const std::string& batch) {
            // Throws Changed while changes is positive, counting down by one each time, so the
            // append succeeds on attempt changes+1.
            if (changes > 0 && changes--) throw Changed{};
            take(batch);
            if (foreign) throw std::runtime_error("foreign");
            switch (fault) {
                case lv::Fault::Interrupt: throw Stopped{};
                case lv::Fault::Error: throw Failed{};
                case lv::Fault::Other: throw Exited{};
                default: break;
            }
        };
        // Every seal reports 7 rows and 100 bytes, with the newest segment number segs-1.
        s.sealed = [this] { return lv::Sealed{7, 100, std::to_string(segs - 1)}; };
        s.segments = [this] { return segs; };
        s.reopen = [this] { ++reopens; };
        s.newest = []() -> std::optional<std::pair<std::string, std::string>> {
            return std::make_pair(std::string("seg_000000.qh7"), std::string("s"));
        };
        // Any exception not thrown by this table maps to Foreign.
        s.fault_of = [](const std::exception_ptr& e) {
            try {
                std::rethrow_exception(e);
            } catch (const Changed&) {
                return lv::Fault::Changed;
            } catch (const Failed&) {
                return lv::Fault::Error;
            } catch (const Stopped&) {
                return lv::Fault::Interrupt;
            } catch (const Exited&) {
                return lv::Fault::Other;
            } catch (...) {
            }
            return lv::Fault::Foreign;
        };
        // Messages go to err unless quiet, to notes when quiet, and progress lines to out.
        s.say_err = [this](const std::string& l) { err.push_back(l); };
        s.note = [this](const std::exception_ptr&, const std::string& l) { notes.push_back(l); };
        s.say = [this](const std::string& l) { out.push_back(l); };
        return s;
    }
};

// 8 bytes in two lines; the seal totals count these bytes as input.
lv::Batch two_lines() {
    lv::Batch b;
    b.buf = "a,1\nb,2\n";
    b.lines = 2;
    return b;
}

// The batch files left in the table's folder.
size_t batch_files(const TempDir& d) {
    size_t n = 0;
    // Only names that pass is_batch_name count, so the manifest file is ignored.
    for (auto& name : qh7::paths::list_dir(d.path)) n += lv::is_batch_name(name);
    return n;
}

TEST(LiveSeal, ABatchBecomesASegmentAndItsFileGoes) {
    FakeTable t;
    t.changes = 2;  // another writer twice: the table is opened afresh and the batch appended again
    lv::Sealer s = t.sealer();
    lv::Batching batching(std::nullopt, 30);
    lv::Batch b = two_lines();
    // Each Changed reopens the table and appends again; on success the batch file is removed and
    // the batch emptied.
    s.seal(b, batching, false);
    EXPECT_EQ(t.appended, std::vector<std::string>{"a,1\nb,2\n"});
    EXPECT_EQ(t.reopens, 2);
    EXPECT_EQ(b.lines, 0u);
    EXPECT_EQ(batch_files(t.d), 0u);
    EXPECT_EQ(s.totals.rows, 7u);
    EXPECT_EQ(s.totals.in, 8u);
    EXPECT_EQ(s.totals.out, 100u);
    ASSERT_EQ(t.out.size(), 1u);
    // 8 bytes in, 100 out: 0.08, printed as 0.1x; seg 0 since one segment exists.
    EXPECT_EQ(t.out[0].rfind("\r  sealed seg 0: 7 rows total, 8 -> 100 B (0.1x), ", 0), 0u) << t.out[0];
    EXPECT_TRUE(t.err.empty());
    EXPECT_EQ(t.hand_backs, 0);

    // quiet: nothing said; an empty batch appends nothing, and the final seal hands the interrupts back
    lv::Sealer q = t.sealer(true);
    lv::Batch none;
    // A final seal of an empty batch appends nothing but still hands the interrupts back.
    q.seal(none, batching, true);
    EXPECT_EQ(t.hand_backs, 1);
    EXPECT_EQ(t.appended.size(), 1u);
    lv::Batch c = two_lines();
    q.seal(c, batching, true);
    EXPECT_EQ(t.hand_backs, 2);
    EXPECT_EQ(t.out.size(), 1u);
}

TEST(LiveSeal, AFailedSealKeepsOrDropsItsBatchAndSaysWhere) {
    struct Case {
        const char* what;
        lv::Fault fault;
        bool last, on_disk, in_memory;
        const char* said;  // the start of what the user is told, "" for nothing
        bool file_kept, abandoned;
        int reopens;
    };
    // An error leaves the file and says where; if the manifest on disk already names the batch,
    // the file goes and the message names the segment; a segment only in memory makes the sealer
    // reopen once.
    const Case cases[] = {
        {"error", lv::Fault::Error, false, false, false, "qh7_live: append failed; batch kept: ", true, false, 0},
        {"error after the save", lv::Fault::Error, false, true, false,
         "qh7_live: the batch is in the table as seg_000000.qh7; the error below came after", false, false, 0},
        {"error, saved in memory only", lv::Fault::Error, false, false, true, "qh7_live: append failed; batch kept: ",
         true, false, 1},
        {"interrupt under way", lv::Fault::Interrupt, false, false, false, "", true, true, 0},
        {"interrupt of the final seal", lv::Fault::Interrupt, true, false, false,
         "qh7_live: interrupted; batch kept: ", true, false, 0},
        {"interrupt after the save", lv::Fault::Interrupt, false, true, false, "", false, false, 0},
        {"another exit", lv::Fault::Other, false, false, false, "qh7_live: append failed; batch kept: ", true, false,
         0},
    };
    for (const Case& c : cases) {
        for (bool quiet : {false, true}) {
            FakeTable t;
            t.fault = c.fault;
            t.on_disk = c.on_disk;
            t.in_memory = c.in_memory;
            lv::Sealer s = t.sealer(quiet);
            lv::Batching batching(std::nullopt, 30);
            lv::Batch b = two_lines();
            // Every fault is rethrown after being handled.
            EXPECT_ANY_THROW(s.seal(b, batching, c.last)) << c.what;
            const std::vector<std::string>& told = quiet ? t.notes : t.err;
            // Quiet decides the channel: notes or err, never both.
            EXPECT_TRUE((quiet ? t.err : t.notes).empty()) << c.what;
            if (*c.said) {
                ASSERT_EQ(told.size(), 1u) << c.what;
                EXPECT_EQ(told[0].rfind(c.said, 0), 0u) << c.what << ": " << told[0];
                if (c.file_kept) {
                    EXPECT_TRUE(told[0].ends_with(".batch (2 lines)")) << told[0];
                }
            } else {
                EXPECT_TRUE(told.empty()) << c.what;
            }
            EXPECT_EQ(batch_files(t.d), c.file_kept ? 1u : 0u) << c.what;
            EXPECT_EQ(s.abandoned, c.abandoned) << c.what;
            EXPECT_EQ(t.reopens, c.reopens) << c.what;
            // A failed seal adds nothing to the totals and prints no progress line.
            EXPECT_EQ(s.totals.rows, 0u) << c.what;
            EXPECT_TRUE(t.out.empty()) << c.what;
        }
    }
}

TEST(LiveSeal, AnExceptionFromOutsideTheInterpreterPassesUntouched) {
    FakeTable t;
    t.foreign = true;
    t.on_disk = true;  // even a batch the table took: nothing is decided for what is not known
    lv::Sealer s = t.sealer();
    lv::Batching batching(std::nullopt, 30);
    lv::Batch b = two_lines();
    // The foreign error passes through: no message, the file stays and the sealer is not
    // abandoned.
    EXPECT_THROW(s.seal(b, batching, false), std::runtime_error);
    EXPECT_TRUE(t.err.empty());
    EXPECT_EQ(batch_files(t.d), 1u);
    EXPECT_FALSE(s.abandoned);
}

TEST(LiveSeal, TheBatchesNoSealTookAreNamedAndStayInTheirFiles) {
    TempDir d;
    std::deque<lv::Batch> ready;
    ready.push_back(two_lines());
    ready.push_back(two_lines());
    ready[1].buf += "c";  // a last line without its line feed counts
    for (auto& b : ready) lv::store(d.path, b);
    lv::Batch cur;  // no line yet: no file, nothing to name
    // Names each ready batch that has a file, clears its path and gives up this run's hold on it.
    std::vector<std::string> said = lv::release_kept(ready, cur);
    ASSERT_EQ(said.size(), 2u);
    // Each message names the batch file's full path and line count.
    EXPECT_EQ(said[0].rfind("qh7_live: not sealed; batch kept: " + d.path + "/.live-", 0), 0u) << said[0];
    EXPECT_TRUE(said[0].ends_with(".batch (2 lines)")) << said[0];
    EXPECT_TRUE(said[1].ends_with(".batch (3 lines)")) << said[1];
    EXPECT_EQ(batch_files(d), 2u);
    for (auto& b : ready) EXPECT_TRUE(b.path.empty());
    // dropped from the run: no longer held, so a later run may take them
    for (auto& name : qh7::paths::list_dir(d.path)) {
        if (lv::is_batch_name(name)) {
            EXPECT_GT(lv::unheld_batch_lines(d.at(name)), 0) << name;
        }
    }
    EXPECT_EQ(lv::kept_line("interrupted", "/t/b", 7), "qh7_live: interrupted; batch kept: /t/b (7 lines)");
    // true says "terminated", false says "interrupted"; the count is printed with thousands
    // separators.
    EXPECT_EQ(lv::sealing_line(true, 1234567),
              "qh7_live: terminated; sealing 1,234,567 lines; Ctrl-C again to keep them in a batch file");
    EXPECT_EQ(lv::sealing_line(false, 5).rfind("qh7_live: interrupted; sealing 5 lines;", 0), 0u);
}

}  // namespace
