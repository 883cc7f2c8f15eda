// The table's rules without the interpreter: ids and the history of a manifest, what a killed
// writer left, the batches a segment holds, held header lines, time travel, the compressor
// child and what its failure says, and the lines a compaction keeps apart.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ledger.hpp"
#include "common/sha256.hpp"
#include "tables/qh7_table/qh7_table_compact.hpp"
#include "tables/qh7_table/qh7_table_manifest.hpp"
#include "tables/qh7_table/qh7_table_run.hpp"
#include "common/test_scratch.hpp"

namespace tb = qh7::table;
using qh7::json::parse_node;
using qh7::json::Node;

namespace {

using qh7test::TempDir;


// Reads the file as raw bytes; if it cannot be opened the iterator starts at its end and the
// result is empty.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A history of events chained as a table chains them.
Node history(const std::vector<std::pair<std::string, std::string>>& events) {
    std::string text = "{\"segments\": [], \"events\": [";
    // The first event's prev is the ledger's GENESIS and each event's chain becomes the next one's
    // prev, so verify_chain sees an unbroken chain.
    std::string prev(qh7::ledger::GENESIS);
    for (size_t i = 0; i < events.size(); ++i) {
        auto& [op, detail] = events[i];
        // Each event gets its own stamp, the index as its seconds digit; the stamp goes into the
        // chain, so editing "00:00:01Z" below must break it.
        std::string at = "2026-01-01T00:00:0" + std::to_string(i) + "Z";
        std::string c = qh7::ledger::event_chain(prev, op, detail, at);
        // Op and detail are pasted into the JSON text unescaped, so the events given here hold no
        // quote or backslash.
        text += std::string(i ? ", " : "") + "{\"op\": \"" + op + "\", \"detail\": \"" + detail + "\", \"prev\": \"" +
                prev + "\", \"chain\": \"" + c + "\", \"at\": \"" + at + "\"}";
        prev = c;
    }
    return parse_node(text + "]}");
}

TEST(TableManifest, NewManifestHoldsItsTimeAndNoSegmentsOrEvents) {
    // The key order is fixed, with no next_id field, so peek_next_id derives 0 from the empty
    // lists, and an empty history verifies.
    Node m = tb::new_manifest("2026-01-01T00:00:00Z");
    EXPECT_EQ(qh7::json::dump_node(m, qh7::json::Format()),
              R"({"created": "2026-01-01T00:00:00Z", "segments": [], "events": []})");
    EXPECT_EQ(tb::peek_next_id(m).as_int(), 0);
    EXPECT_TRUE(tb::verify_chain(m));
}

// The events a table appends are the ledger's event lines: chained one after another they
// verify, and an edited detail no longer does.
TEST(TableManifest, EventLinesChainIntoAHistoryThatVerifies) {
    // event_line writes the same text a table appends, so this checks that ledger and verify_chain
    // agree, a non-ASCII detail included.
    std::string prev(qh7::ledger::GENESIS), events;
    for (const char* detail : {"seg_000000.qh7:aa", "seg_000001.qh7:b\u00e9"}) {
        std::string at = "2026-01-01T00:00:00Z";
        std::string c = qh7::ledger::event_chain(prev, "append", detail, at);
        events += (events.empty() ? "" : ", ") + qh7::ledger::event_line("append", detail, prev, c, at);
        prev = c;
    }
    Node m = parse_node("{\"segments\": [], \"events\": [" + events + "]}");
    EXPECT_TRUE(tb::verify_chain(m));
    EXPECT_EQ(m.at("events").items[1].at("detail").text, "seg_000001.qh7:b\u00e9");
    // Reaches the first event's detail by position (events is the second member) and changes one
    // letter, leaving its chain as it was.
    m.members[1].second.items[0].members[1].second.text = "seg_000000.qh7:ab";
    EXPECT_FALSE(tb::verify_chain(m));
}

TEST(TableManifest, NextIdFromRecordsHistoryOrItsOwnField) {
    // The next id is one past the highest of segment ids, the seg_ numbers in event details and a
    // next_id field; a number with a letter ("12a456") is skipped, "seg_1_000" counts as 1000, and
    // a missing events list is allowed. First case: ids 3 and 7, detail 9, so 10.
    struct Case { const char* manifest; int64_t next; };
    const Case cases[] = {
        {R"({"segments": [{"id": 3}, {"id": 7}], "events": [{"detail": "seg_000009.qh7:x"}]})", 10},
        {R"({"segments": [], "events": []})", 0},
        {R"({"segments": [], "events": [{"detail": "seg_12a456.qh7:x"}, {"detail": "seg_000002.qh7:x"}]})", 3},
        {R"({"segments": [{"id": 5}], "events": [], "next_id": 6})", 6},
        {R"({"segments": [], "events": [{"detail": "seg_1000000.qh7:x:from=[1]"}]})", 1000001},
        {R"({"segments": [{"id": 1}]})", 2},
        {R"({"segments": [], "events": [{"detail": "seg_1_000.qh7:x"}]})", 1001},
    };
    for (auto& c : cases) EXPECT_EQ(tb::peek_next_id(parse_node(c.manifest)).as_int(), c.next) << c.manifest;
    // A missing segments list is a KeyError, not an id of 0.
    EXPECT_THROW(tb::peek_next_id(parse_node(R"({"events": []})")), qh7::KeyError);
}

TEST(TableManifest, ChainVerifiesAndAnyEditBreaksIt) {
    Node m = history({{"append", "seg_000000.qh7:a"}, {"append", "seg_000001.qh7:b"}, {"compact", "seg_000002.qh7:c:from=[0, 1]"}});
    EXPECT_TRUE(tb::verify_chain(m));
    const std::string text = qh7::json::dump_node(m);
    // Each edit changes one field of one event: its op, its detail, its stamp, or the first
    // event's prev; any one of them must fail verification.
    const std::pair<const char*, const char*> edits[] = {
        {"\"op\": \"compact\"", "\"op\": \"append\""}, {"seg_000001.qh7:b", "seg_000001.qh7:B"},
        {"00:00:01Z", "00:00:09Z"}, {"\"prev\": \"genesis\"", "\"prev\": \"genesiS\""}};
    for (auto& [from, to] : edits) {
        std::string edited = text;
        size_t at = edited.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        edited.replace(at, std::string(from).size(), to);
        EXPECT_FALSE(tb::verify_chain(parse_node(edited))) << from;
    }
    // A manifest without events verifies, but an event lacking its "at" field raises KeyError
    // rather than failing quietly.
    EXPECT_TRUE(tb::verify_chain(parse_node(R"({"segments": []})")));
    EXPECT_THROW(tb::verify_chain(parse_node(R"({"events": [{"op": "append", "detail": "x", "prev": "genesis", "chain": "c"}]})")),
                 qh7::KeyError);
}

TEST(TableManifest, NamesFromTheManifestAreCheckedBeforeUse) {
    // Only a string named seg_ with at least six digits and .qh7, with no folder part, passes; the
    // fault carries a fixed head and the offending value for the caller to print.
    for (const char* bad : {R"("../x.qh7")", R"("seg_00001.qh7")", R"("sub/seg_000001.qh7")", "7", "null"}) {
        try {
            tb::checked_name(parse_node(bad));
            ADD_FAILURE() << bad;
        } catch (const tb::ManifestFault& e) {
            EXPECT_EQ(e.head, "unsafe segment file name in manifest: ");
            EXPECT_EQ(e.value, parse_node(bad));
        }
    }
    EXPECT_EQ(tb::checked_name(Node::string_of("seg_000012.qh7")), "seg_000012.qh7");
    // name_of_id pads to six digits and lets longer numbers stand; negatives and non-integers
    // raise ManifestFault.
    EXPECT_EQ(tb::name_of_id(Node::integer(12)), "seg_000012.qh7");
    EXPECT_EQ(tb::name_of_id(Node::integer(1234567)), "seg_1234567.qh7");
    EXPECT_THROW(tb::name_of_id(Node::integer(-5)), tb::ManifestFault);
    EXPECT_THROW(tb::name_of_id(Node::boolean(true)), tb::ManifestFault);
}

TEST(TableManifest, StaleSegmentsAreTheHistorysVictimsAndIdsNeverHandedOut) {
    // disk is the saved manifest, current the one in memory. Traced: 0 and 1 were compacted away
    // in the history and are not current, so they go; 3 is at or past next_id 3, never handed out,
    // so it goes; 2 and 5 are current and stay.
    Node disk = parse_node(R"({"segments": [{"id": 2, "file": "seg_000002.qh7"}], "next_id": 3,
        "events": [{"detail": "seg_000000.qh7:a"}, {"detail": "seg_000001.qh7:b"}, {"detail": "seg_000002.qh7:c:from=[0, 1]"}]})");
    Node current = parse_node(R"({"segments": [{"file": "seg_000002.qh7"}, {"file": "seg_000005.qh7"}]})");
    std::vector<std::string> files = {"seg_000000.qh7", "seg_000001.qh7", "seg_000002.qh7",
                                      "seg_000003.qh7", "seg_000005.qh7", "seg_0000000000000000000000002.qh7",
                                      "seg_99999999999999999999999.qh7"};
    auto drop = tb::stale_segments(current, disk, files);
    // A name padding id 2 with extra zeros is kept, while one whose number is beyond any id handed
    // out is dropped.
    EXPECT_EQ(drop, (std::set<std::string>{"seg_000000.qh7", "seg_000001.qh7", "seg_000003.qh7", "seg_99999999999999999999999.qh7"}));
    // Without a saved manifest, or with one lacking segments or an integer next_id, no file is
    // judged stale.
    EXPECT_TRUE(tb::stale_segments(current, std::nullopt, files).empty());  // no saved manifest: none judged
    EXPECT_TRUE(tb::stale_segments(current, parse_node(R"({"events": []})"), files).empty());
    EXPECT_TRUE(tb::stale_segments(current, parse_node(R"({"segments": [], "next_id": "x"})"), files).empty());
}

TEST(TableManifest, HoldersOfABatchAreSaidWithTheirRows) {
    // A segment holds digest "d" through its source or any entry of its sources list; repeated
    // entries are counted as copies, a non-number row count prints as "?", rows get thousands
    // separators, one row is "row", and the last holder is joined with "and".
    Node m = parse_node(R"({"segments": [
        {"file": "seg_000000.qh7", "rows": 4, "source": {"sha256": "d"}},
        {"file": "seg_000001.qh7", "rows": 1, "source": {"sha256": "e"}},
        {"file": "seg_000003.qh7", "sources": [{"sha256": "d", "rows": 1234}, {"sha256": "d", "rows": 1234}]},
        {"file": "seg_000004.qh7", "source": {"sha256": "d"}, "rows": "many"}]})");
    EXPECT_EQ(tb::holders_text(tb::holders_of(m, "d")),
              "seg_000000.qh7 (4 rows), seg_000003.qh7 (2 copies of 1,234 rows) and seg_000004.qh7 (? rows)");
    EXPECT_EQ(tb::holders_text(tb::holders_of(m, "e")), "seg_000001.qh7 (1 row)");
    EXPECT_TRUE(tb::holders_of(m, "f").empty());
    // manifest_lists is true only when the text parses to an object whose segments hold a record
    // with both that file and that sha256; bad JSON, another shape, a missing digest or no text
    // all give false.
    EXPECT_TRUE(tb::manifest_lists(std::string(R"({"segments": [{"file": "seg_000001.qh7", "sha256": "x"}]})"),
                                   "seg_000001.qh7", "x"));
    for (const char* text : {"{not json", "[]", R"({"segments": [1]})", R"({"segments": [{"file": "seg_000001.qh7"}]})"})
        EXPECT_FALSE(tb::manifest_lists(std::string(text), "seg_000001.qh7", "x")) << text;
    EXPECT_FALSE(tb::manifest_lists(std::nullopt, "seg_000001.qh7", "x"));
}

TEST(TableManifest, HeldLinesReadBackAndBadOnesAreRefused) {
    std::vector<tb::HeldLine> held = {{2, "a,b\n"}, {5, "caf\xe9,\xff\n"}, {9, "last"}};
    Node rec = Node::object();
    rec.set("file", Node::string_of("seg_000001.qh7"));
    rec.set("header_lines", tb::held_lines_value(held));
    EXPECT_EQ(tb::held_lines(rec), held);
    EXPECT_EQ(qh7::json::dump_node(rec),
              R"({"file": "seg_000001.qh7", "header_lines": [[2, "a,b\n"], [5, "caf\u00e9,\u00ff\n"], [9, "last"]]})");
    EXPECT_TRUE(tb::held_lines(parse_node(R"({"file": "x"})")).empty());
    for (const char* bad : {R"("x")", R"([[0, "a\n"]])", R"([[2, "a"], [3, "b\n"]])", R"([[3, "a\n"], [3, "b\n"]])",
                            R"([[1, ""]])", R"([[1, "\u0100\n"]])", R"([[true, "a\n"]])", R"([[1]])",
                            R"([[99999999999999999999999, "a\n"]])"}) {
        Node r = parse_node(std::string(R"({"file": "seg_000001.qh7", "header_lines": )") + bad + "}");
        try {
            tb::held_lines(r);
            ADD_FAILURE() << bad;
        } catch (const tb::ManifestFault& e) {
            EXPECT_EQ(e.head, "bad header_lines in manifest for ");
            // The fault's value is the record's file name, not the bad field.
            EXPECT_EQ(e.value, Node::string_of("seg_000001.qh7"));
        }
    }
}

TEST(TableManifest, AScanColumnIsAnIndexOrANameOfSomeSegment) {
    // The first segment names two of its columns and the second has three unnamed ones, so the
    // table's columns are a, b and the generated c2.
    std::vector<tb::SegmentColumns> segs = {{std::vector<std::string>{"a", "b"}, 2}, {std::nullopt, 3}};
    const std::string have = " (the table has 3 columns: a, b, c2)";
    struct Case { const char* col; bool fault, by_index; };
    // A column is accepted as any segment's name, the same name quoted, a generated cN, or an
    // index below the widest segment's count; an index fault (3, -1, too large) is marked
    // by_index, an unknown name is not.
    const Case cases[] = {{"a", false, false}, {"\"b\"", false, false}, {"c2", false, false}, {"2", false, false},
                          {"3", true, true},   {"-1", true, true},       {"zz", true, false}, {"\"zz\"", true, false},
                          {"99999999999999999999", true, true}};
    for (auto& c : cases) {
        tb::ColumnFault f = tb::scan_column_fault(c.col, segs);
        EXPECT_EQ(bool(f), c.fault) << c.col;
        if (c.fault) {
            EXPECT_EQ(f.by_index, c.by_index) << c.col;
            EXPECT_EQ(f.have, have);
        }
    }
    EXPECT_FALSE(tb::scan_column_fault("zz", {}));  // an empty table has nothing to check against
    // With only unnamed columns every one is listed by its generated name, and one column is
    // "column".
    EXPECT_EQ(tb::scan_column_fault("9", {{std::nullopt, 1}}).have, " (the table has 1 column: c0)");
}

TEST(TableManifest, TimeTravelFollowsAppendsAndCompactions) {
    TempDir d;
    // Writes a segment file and hashes its bytes as read back, matching what segments_as_of checks
    // against.
    auto digest = [&](const std::string& name, const std::string& bytes) {
        return qh7::sha256_hex(slurp(d.put(name, bytes)));
    };
    std::string a = digest("seg_000000.qh7", "A"), b = digest("seg_000001.qh7", "B"), c = digest("seg_000002.qh7", "C");
    Node m = history({{"append", "seg_000000.qh7:" + a}, {"append", "seg_000001.qh7:" + b},
                       {"compact", "seg_000002.qh7:" + c + ":from=[0, 1]"}});
    // at(i) lists the segments live just after event i, without their folder: -1 gives none, while
    // -2 and 3 (past the three events) raise IndexError.
    auto at = [&](int64_t i) {
        std::vector<std::string> names;
        for (auto& p : tb::segments_as_of(d.path, m, i)) names.push_back(p.substr(d.path.size() + 1));
        return names;
    };
    EXPECT_EQ(at(-1), std::vector<std::string>{});
    // After event 1 both appended segments are live; event 2 compacts them into seg_000002 alone.
    EXPECT_EQ(at(1), (std::vector<std::string>{"seg_000000.qh7", "seg_000001.qh7"}));
    EXPECT_EQ(at(2), std::vector<std::string>{"seg_000002.qh7"});
    EXPECT_THROW(at(3), qh7::IndexError);
    EXPECT_THROW(at(-2), qh7::IndexError);
    // A segment whose bytes no longer match the digest in its event is refused, not returned.
    d.put("seg_000001.qh7", "changed");
    try {
        at(1);
        ADD_FAILURE();
    } catch (const qh7::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "segment seg_000001.qh7 does not match its chained digest -- refusing");
    }
    ::unlink((d.path + "/seg_000000.qh7").c_str());
    try {
        at(1);
        ADD_FAILURE();
    } catch (const tb::Reclaimed& e) {
        EXPECT_STREQ(e.what(), "time travel to event 1 needs reclaimed segment(s): ['seg_000000.qh7']");
    }
    EXPECT_EQ(at(2), std::vector<std::string>{"seg_000002.qh7"});
    Node bad = history({{"append", "../seg_000000.qh7:" + a}});
    // A detail with a folder part is refused by name check, and a history whose chain does not
    // verify is refused before any segment is read.
    EXPECT_THROW(tb::segments_as_of(d.path, bad, 0), tb::ManifestFault);
    Node broken = parse_node(R"({"events": [{"op": "append", "detail": "seg_000000.qh7:x", "prev": "p", "chain": "c", "at": "t"}]})");
    EXPECT_THROW(tb::segments_as_of(d.path, broken, 0), qh7::RuntimeError);
}

TEST(TableRun, ChildReasonIsOneLine) {
    struct Case { std::string out, err; int status; const char* said; };
    // The cases show the rules: a kill names its signal; otherwise the last non-empty line of
    // stderr, with only a leading "qh7: error: " removed, wins over stdout; a "!! " line in stdout
    // is given without those marks; with no output the status is said, and status 0 says no
    // report.
    const Case cases[] = {
        {"", "", W_EXITCODE(0, SIGKILL) | SIGKILL, "the compressor was killed by signal 9 (SIGKILL)"},
        {"delim ','\n", "qh7: error: cannot read x\n\n", W_EXITCODE(1, 0), "cannot read x"},
        {"", "Traceback\nValueError: bad\n", W_EXITCODE(1, 0), "ValueError: bad"},
        {"!! REFUSING TO TRUST the result\nmore\n", "", W_EXITCODE(3, 0), "REFUSING TO TRUST the result"},
        {"", "", W_EXITCODE(4, 0), "the compressor ended with status 4 and no report"},
        {"", "", W_EXITCODE(0, 0), "the compressor exited without a report"},
        {"", "a: b: error: c\n", W_EXITCODE(1, 0), "a: b: error: c"},
    };
    for (auto& c : cases) EXPECT_EQ(tb::child_reason(c.out, c.err, c.status), c.said) << c.err;
}

TEST(TableRun, CompressorChildEndsOnTimeoutAndOnAPollError) {
    TempDir d;
    std::string work = d.put(".append-0-x.tmp", "partial");
    // The child gets only this environment, so PATH must be set for /bin/sh to find echo and
    // sleep.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    auto sh = [](const std::string& script) { return std::vector<std::string>{"/bin/sh", "-c", script}; };
    auto quiet = [] {};
    // Arguments: command, environment, time limit in seconds, the limit as printed in the message,
    // the work file, and a callback run while waiting.
    auto ok = tb::run_compressor(sh("echo out; echo err >&2"), env, 30, "30", work, quiet);
    EXPECT_EQ(ok->out, "out\n");
    EXPECT_EQ(ok->err, "err\n");
    EXPECT_TRUE(WIFEXITED(ok->status()) && WEXITSTATUS(ok->status()) == 0);
    try {
        // On timeout the message uses the printed form of the limit and the work file is removed.
        tb::run_compressor(sh("sleep 30"), env, 0.3, "0.3", work, quiet);
        ADD_FAILURE();
    } catch (const qh7::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "segment compress failed: no result within 0.3 s");
    }
    EXPECT_FALSE(tb::exists(work));
    work = d.put(".append-1-x.tmp", "partial");
    int polls = 0;
    // A limit of -1 sets no time limit here; the wait ends only when the callback throws on its
    // second call, and that exception comes out with the work file removed.
    EXPECT_THROW(tb::run_compressor(sh("sleep 30"), env, -1, "", work, [&] {
                     if (++polls == 2) throw std::runtime_error("interrupted");
                 }),
                 std::runtime_error);
    EXPECT_FALSE(tb::exists(work));
    // A program that cannot be started raises OSError.
    EXPECT_THROW(tb::run_compressor({d.path + "/missing"}, env, -1, "", work, quiet), qh7::OSError);
}

TEST(TableRun, MakeSegmentSaysWhyTheCompressorFailed) {
    TempDir d;
    tb::SegmentJob job;
    job.env = {"PATH=/usr/bin:/bin"};
    job.work = d.path + "/.append-0-x.tmp";
    job.segment = d.put("seg_000000.qh7", "stale");
    // The child exits 2 having written nothing, so the message is child_reason's line after
    // "segment compress failed: ".
    job.argv = {"/bin/sh", "-c", "echo 'qh7: error: no rows' >&2; exit 2"};
    // as_text turns the child's captured bytes into message text; here they are used as they are.
    auto as_text = [](const std::string& b) { return b; };
    try {
        tb::make_segment(job, [] {}, as_text);
        ADD_FAILURE();
    } catch (const qh7::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "segment compress failed: no rows");
    }
    EXPECT_FALSE(tb::exists(job.segment));  // a stale file at the name never stays for the new segment
    // On success the child's work file is moved to the segment name, and Made records its size (4)
    // and digest.
    job.argv = {"/bin/sh", "-c", "printf made > '" + job.work + "'"};
    tb::Made m = tb::make_segment(job, [] {}, as_text);
    EXPECT_EQ(slurp(job.segment), "made");
    EXPECT_EQ(m.bytes, 4u);
    EXPECT_EQ(m.sha256, qh7::sha256_hex("made"));
    EXPECT_FALSE(tb::exists(job.work));
    // The compressor runs through the interpreter's qh7 module with fixed flags; extra arguments
    // such as the delimiter come next and the row group last.
    EXPECT_EQ(tb::compress_argv("py", "b.csv", "o", {"--delim", ";"}, "5000"),
              (std::vector<std::string>{"py", "-P", "-m", "qh7", "compress", "qcolumnar", "b.csv", "o",
                                        "--keep-queryable", "--quiet", "--delim", ";", "--row-group", "5000"}));
}

TEST(TableRun, RandomPartsAreHex) {
    // n random bytes give 2n lowercase hex digits; two calls differing is only overwhelmingly
    // likely.
    std::string h = tb::random_hex(8);
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(tb::random_hex(8), h);
}

TEST(TableRun, CompactionJoinsBatchesAndHoldsLaterHeadersApart) {
    TempDir d;
    // b2 ends without a newline; joining must add one so the next batch's header starts its own
    // line.
    std::string b1 = d.put("b1", "a,b\n1,2\n"), b2 = d.put("b2", "a,b\n3,4"), b3 = d.put("b3", "a,b\n5,6\n");
    std::string joined = d.path + "/joined";
    std::vector<uint64_t> lines;
    {
        tb::BatchJoin j(joined);
        // add returns each batch's line count, 2 here, the same whether or not it ended in a
        // newline.
        for (auto& b : {b1, b2, b3}) lines.push_back(j.add(b, {}));
        j.close();
    }
    EXPECT_EQ(slurp(joined), "a,b\n1,2\na,b\n3,4\na,b\n5,6\n");
    EXPECT_EQ(lines, (std::vector<uint64_t>{2, 2, 2}));
    auto drop = tb::merged_drops(lines, {true, true, true}, {{}, {}, {}});
    EXPECT_EQ(drop, (std::vector<uint64_t>{2, 4}));
    EXPECT_EQ(tb::merged_drops(lines, {false, true, false}, {{}, {}, {{1, "x\n"}}}), (std::vector<uint64_t>{2, 5}));
    EXPECT_EQ(tb::merged_drops({0, 2}, {true, true}, {{}, {}}), std::vector<uint64_t>{});
    std::string stripped = d.path + "/stripped";
    // Copies the joined file without the dropped lines and returns them as held lines, so the
    // stripped file plus these restores the joined one.
    auto held = tb::write_without_lines(joined, stripped, drop);
    EXPECT_EQ(slurp(stripped), "a,b\n1,2\n3,4\n5,6\n");
    EXPECT_EQ(held, (std::vector<tb::HeldLine>{{2, "a,b\n"}, {4, "a,b\n"}}));
    // restores_to rebuilds through the scratch path and compares with the joined file; missing
    // held lines or one past the end give false.
    EXPECT_TRUE(tb::restores_to(stripped, held, joined, d.path + "/scratch"));
    EXPECT_FALSE(tb::restores_to(stripped, {}, joined, d.path + "/scratch"));
    EXPECT_FALSE(tb::restores_to(stripped, {{40, "x\n"}}, joined, d.path + "/scratch"));
    std::string out = d.path + "/restored";
    tb::restore_with_held(stripped, held, out);
    EXPECT_EQ(slurp(out), slurp(joined));
    EXPECT_THROW(tb::restore_with_held(stripped, {{40, "x\n"}}, out), qh7::ValueError);
    tb::BatchJoin j(d.path + "/again");
    // A held line beyond the batch's two lines cannot be put back, so add refuses it.
    EXPECT_THROW(j.add(b1, {{9, "x\n"}}), qh7::ValueError);
}

// A batch read once (a FIFO here) is read whole into a work folder beside the table's files. A
// signal that interrupts the wait for its writer runs the check, then the wait goes on; a check
// that ends the append leaves no work folder.
void no_op(int) {}

TEST(TableSpool, AFifoIsReadWholeAndAnInterruptedWaitGoesOn) {
    TempDir d;
    std::string fifo = d.at("stream");
    // Opening a FIFO to read blocks until a writer opens it, which gives the signal a wait to
    // interrupt.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction sa {}, old {};
    sa.sa_handler = no_op;  // no SA_RESTART: the open returns EINTR
    ::sigaction(SIGUSR1, &sa, &old);
    // The signal is sent to this thread, the one that will block inside spool_batch.
    pthread_t waiting = ::pthread_self();
    // The helper waits 300 ms so the main thread is already blocked, signals it, and, when asked
    // to write, opens the FIFO as writer 150 ms later.
    auto poke_then_write = [&](bool write) {
        return std::thread([&, write] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::pthread_kill(waiting, SIGUSR1);
            if (!write) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            std::ofstream(fifo, std::ios::binary) << "a,b\n1,2\n";
        });
    };
    int checks = 0;
    std::thread writer = poke_then_write(true);
    // The callback counts each interrupted wait; it must run at least once before the writer
    // arrives.
    auto spool = tb::spool_batch(fifo, d.at("batch"), [&] { ++checks; });
    writer.join();
    EXPECT_GE(checks, 1);
    EXPECT_TRUE(spool->ended());
    EXPECT_EQ(spool->label(), "stream");
    EXPECT_EQ(slurp(spool->spill_path()), "a,b\n1,2\n");
    spool.reset();
    // Only the FIFO is left in the folder.
    EXPECT_EQ(d.entries(), 1u);  // the work folder went with its spool

    std::thread poker = poke_then_write(false);
    // Without a writer, only the throwing check can end the wait; the exception must come out with
    // no work folder left behind.
    EXPECT_THROW(tb::spool_batch(fifo, d.at("batch"), [] { throw std::runtime_error("stop"); }), std::runtime_error);
    poker.join();
    EXPECT_EQ(d.entries(), 1u);
    ::sigaction(SIGUSR1, &old, nullptr);
}

// A merged segment restored: the decoded work file gets its held lines back and never stays,
// whether the restore ends well, by bad held lines (named with the segment) or by a failed decode.
TEST(TableRestore, HeldLinesGoBackAndTheWorkFileNeverStays) {
    TempDir d;
    // decode writes the segment's rows, without held lines, to the path it is given.
    auto decode = [](const std::string& restore) { std::ofstream(restore, std::ios::binary) << "a,b\n1,2\n3,4\n"; };
    int asked = 0;
    auto out = [&] {
        ++asked;
        return d.path + "/out.csv";
    };
    tb::restore_held(d.path, "seg_000002.qh7", {{2, "a,b\n"}}, decode, out);
    EXPECT_EQ(slurp(d.path + "/out.csv"), "a,b\n1,2\na,b\n3,4\n");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(d.entries(), 1u);
    try {
        // The second call's decode finishes, so out is asked for before the held line past the end
        // is refused.
        tb::restore_held(d.path, "seg_000002.qh7", {{40, "x\n"}}, decode, out);
        ADD_FAILURE() << "a held line past the end restored";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message().rfind("bad header_lines in manifest for seg_000002.qh7: ", 0), 0u) << e.message();
    }
    EXPECT_EQ(d.entries(), 1u);
    auto fails = [](const std::string&) { throw std::runtime_error("no decode"); };
    EXPECT_THROW(tb::restore_held(d.path, "seg_000002.qh7", {{2, "a,b\n"}}, fails, out), std::runtime_error);
    EXPECT_EQ(asked, 2);  // asked once per finished decode
    EXPECT_EQ(d.entries(), 1u);
}

TEST(TableRestore, CommittedFailureSaysTheRowsAreIn) {
    // The row count takes "row" or "rows" and the text warns against appending the batch again,
    // since the rows are already in.
    EXPECT_EQ(tb::committed_failure_text("seg_000001.qh7", 1, "disk full"),
              "the batch is in the table as seg_000001.qh7 (1 row; do not append it again), but saving the manifest "
              "then failed: disk full");
    EXPECT_NE(tb::committed_failure_text("s", 2, "x").find("(2 rows;"), std::string::npos);
}

// A compaction through fakes of the pipeline: an "archive" is its batch's bytes, and a segment
// names its columns when its first line starts with "a,".
struct FakePipeline {
    std::string changed;  // what answer_change says
    // What rows_match answers; false fakes a row-count mismatch.
    bool rows_ok = true;
    std::string compress_to_extra;  // bytes the fake encoder adds (a lossy one)
    // Ids handed out start at 3, so the merged segment is seg_000003.qh7.
    int64_t next = 3;
    // The victim names the compressor was last given.
    std::vector<std::string> seen;
    tb::CompactIo io() {
        tb::CompactIo io;
        // An archive is its batch's bytes, so decompressing is a copy.
        io.decompress = [](const std::string& a, const std::string& out) { std::ofstream(out, std::ios::binary) << slurp(a); };
        io.compress = [this](const std::string& in, const std::string& out, const std::vector<std::string>& victims) {
            seen = victims;
            // Adding extra bytes makes the encoder lossy, so decoding the result no longer gives
            // back what went in.
            std::ofstream(out, std::ios::binary) << slurp(in) + compress_to_extra;
        };
        // A segment names its columns when its bytes start with "a,", which every batch here does.
        io.answer_before = [](const std::string& seg) { return slurp(seg).rfind("a,", 0) == 0; };
        io.answer_change = [this](const std::string&) { return changed; };
        io.rows_match = [this](uint64_t) { return rows_ok; };
        io.want_rows_text = "6";
        io.next_id = [this] { return Node::integer(next++); };
        return io;
    }
};

// Counts entries starting ".compact-" in dir; the count file is written in the parent so it does
// not count itself.
size_t work_files(const std::string& dir) {
    size_t n = 0;
    for (auto& f : {std::string(".compact-")}) {
        std::string cmd = "ls -A '" + dir + "' | grep -c '^" + f + "' > '" + dir + "/../count'";
        std::system(cmd.c_str());
        n += std::stoul(slurp(dir + "/../count"));
    }
    return n;
}

TEST(TableCompact, MergesVictimsHoldingLaterHeadersAndLeavesNothingOnFailure) {
    TempDir top;
    std::string dir = top.path + "/T";
    ::mkdir(dir.c_str(), 0700);
    std::vector<tb::Victim> vs;
    // The second batch lacks its final newline, as in the join test, so its joined form gains one.
    std::vector<std::string> batches = {"a,b\n1,2\n", "a,b\n3,4", "a,b\n5,6\n"};
    for (size_t i = 0; i < batches.size(); ++i) {
        tb::Victim v;
        v.file = tb::seg_name(i);
        v.path = dir + "/" + v.file;
        std::ofstream(v.path, std::ios::binary) << batches[i];
        v.sha256 = Node::string_of(qh7::sha256_hex(batches[i]));
        vs.push_back(v);
    }
    // Each failure must leave no .compact- work files and no merged segment behind.
    auto fails = [&](FakePipeline& p, const char* said) {
        try {
            tb::compact_segments(dir, vs, p.io());
            ADD_FAILURE() << said;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), said);
        }
        EXPECT_EQ(work_files(dir), 0u) << said;
        EXPECT_FALSE(tb::exists(dir + "/seg_000003.qh7"));
    };
    {
        FakePipeline p;
        // Each case takes a new FakePipeline, so next starts again at 3 and the absence of
        // seg_000003 is checked each time.
        p.rows_ok = false;
        fails(p, "compaction row-count mismatch (6 != 6); table unchanged");
        p = FakePipeline();
        p.changed = "2 rows before, 1 after";
        // A non-empty answer_change refuses the compaction and gives its text in the message.
        fails(p, "compaction would change what the table answers (2 rows before, 1 after); table unchanged");
        p = FakePipeline();
        p.compress_to_extra = "x";
        // The lossy encoder makes the check on its output fail.
        fails(p, "compaction verify failed; table unchanged");
    }
    FakePipeline p;
    tb::Compacted c = tb::compact_segments(dir, vs, p.io());
    EXPECT_EQ(c.name, "seg_000003.qh7");
    EXPECT_EQ(c.id, Node::integer(3));
    EXPECT_EQ(c.held, (std::vector<tb::HeldLine>{{2, "a,b\n"}, {4, "a,b\n"}}));
    EXPECT_EQ(slurp(dir + "/seg_000003.qh7"), "a,b\n1,2\n3,4\n5,6\n");
    EXPECT_EQ(c.made.sha256, qh7::sha256_hex("a,b\n1,2\n3,4\n5,6\n"));
    EXPECT_EQ(p.seen.size(), 3u);
    EXPECT_EQ(work_files(dir), 2u);  // the joined batches stay until the switch is saved
    { tb::Compacted gone = std::move(c); }
    EXPECT_EQ(work_files(dir), 0u);
    ::unlink((dir + "/seg_000003.qh7").c_str());
    // A victim whose bytes do not match its recorded digest is refused before anything is merged.
    vs[1].sha256 = Node::string_of("0");
    FakePipeline q;
    fails(q, "segment seg_000001.qh7 does not match its recorded digest -- table unchanged");
}

TEST(TableCompact, VictimsAreReadFromTheirRecordsAndBadOnesRefused) {
    std::vector<Node> recs = {parse_node(R"({"id": 0, "file": "seg_000000.qh7", "sha256": "d0"})"),
                              parse_node(R"({"id": 1, "file": "seg_000001.qh7", "sha256": "d1", "header_lines": [[2, "a\n"]]})")};
    // Each victim's path is the folder joined with its file; the sha256 is kept as the record's
    // Node and held lines are read from header_lines, empty when absent.
    std::vector<tb::Victim> vs = tb::victims_of("T", recs);
    ASSERT_EQ(vs.size(), 2u);
    EXPECT_EQ(vs[1].path, "T/seg_000001.qh7");
    EXPECT_EQ(vs[1].file, "seg_000001.qh7");
    EXPECT_EQ(vs[1].sha256, Node::string_of("d1"));
    EXPECT_TRUE(vs[0].held.empty());
    EXPECT_EQ(vs[1].held, (std::vector<tb::HeldLine>{{2, "a\n"}}));
    // a bad name is refused before any digest is read; a missing field is the interpreter's KeyError
    struct Case {
        const char* second;
        const char* said;
    } cases[] = {
        {R"({"file": "../x.qh7"})", "unsafe segment file name in manifest: "},
        {R"({"file": "seg_000001.qh7", "header_lines": [[0, "a\n"]]})", "bad header_lines in manifest for "},
        {R"({"file": "seg_000001.qh7"})", nullptr},
    };
    for (const Case& c : cases) {
        std::vector<Node> bad = {recs[0], parse_node(c.second)};
        if (c.said) {
            try {
                tb::victims_of("T", bad);
                ADD_FAILURE() << c.second;
            } catch (const tb::ManifestFault& e) {
                EXPECT_EQ(e.head, c.said) << c.second;
            }
        } else {
            EXPECT_THROW(tb::victims_of("T", bad), qh7::KeyError);
        }
    }
}

TEST(TableCompact, RecordsSayWhatASegmentHolds) {
    // Made holds the digest, then the size in bytes.
    tb::Made made{"d1", 10};
    EXPECT_EQ(qh7::json::dump_node(
                  tb::append_record(Node::integer(4), "seg_000004.qh7", 3, made, "T", Node::string_of("b.csv"), "s")),
              R"({"id": 4, "file": "seg_000004.qh7", "rows": 3, "bytes": 10, "sha256": "d1", "added": "T", )"
              R"("source": {"name": "b.csv", "sha256": "s"}})");
    tb::Compacted c;
    c.id = Node::integer(5);
    c.name = "seg_000005.qh7";
    c.made = made;
    c.held = {{2, "a\n"}};
    // Sources flatten: a single source gains its record's row count, a sources list is copied as
    // it is, and a record with neither (id 4) adds none.
    std::vector<Node> victims = {parse_node(R"({"id": 1, "rows": 2, "source": {"name": "x", "sha256": "s1"}})"),
                                  parse_node(R"({"id": 3, "rows": 4, "sources": [{"sha256": "s2", "rows": 1}, {"sha256": "s3", "rows": 3}]})"),
                                  parse_node(R"({"id": 4, "rows": 1})")};
    Node ids = parse_node("[1, 3, 4]");
    // The rows field is the total passed in (7), not a sum the function makes; held lines come
    // last.
    EXPECT_EQ(qh7::json::dump_node(tb::compacted_record(c, Node::integer(7), ids, victims, "T")),
              R"({"id": 5, "file": "seg_000005.qh7", "rows": 7, "bytes": 10, "sha256": "d1", "added": "T", )"
              R"("compacted_from": [1, 3, 4], "sources": [{"name": "x", "sha256": "s1", "rows": 2}, )"
              R"({"sha256": "s2", "rows": 1}, {"sha256": "s3", "rows": 3}], "header_lines": [[2, "a\n"]]})");
    // The compaction's event detail is name, digest and the ids it merged.
    EXPECT_EQ(tb::compact_detail(c, ids), "seg_000005.qh7:d1:from=[1, 3, 4]");
}

TEST(TableRun, ModulesHomeIsTwoFoldersUp) {
    // The result is the folder two levels above the file, with "." and ".." resolved.
    EXPECT_EQ(tb::modules_home("/a/b/pkg/__init__.so"), "/a/b");
    EXPECT_EQ(tb::modules_home("/a/./b/../c/pkg/x.so"), "/a/c");
    char buf[4096];
    ASSERT_TRUE(::getcwd(buf, sizeof buf));
    // A relative path is resolved against the working folder, so "pkg/x.so" gives the working
    // folder itself.
    EXPECT_EQ(tb::modules_home("pkg/x.so"), std::string(buf));
}

}  // namespace
