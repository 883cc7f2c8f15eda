// The query front end through a fake reader: conditions read into predicates, a text that is no
// number refused on a column of numbers, the reader's failures in one line, and the rows
// extracted or shown up to the limit.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/test_scratch.hpp"
#include "pipeline/qh7/qh7_cli_check.hpp"
#include "pipeline/qh7/qh7_cli_query.hpp"
#include "pipeline/qh7/cli_exit_of.hpp"

namespace {

using namespace qh7::cli;
using V = std::vector<std::string>;

// Thrown by a failing fake reader step; failure then tells query_command what kind of error it
// was.
struct Boom {};  // an error of the fake reader's

// Columns resolve by name to an index; numeric says which indexes hold numbers: id and n do, name
// does not.
struct Fake {
    std::map<std::string, uint64_t> columns{{"id", 0}, {"name", 1}, {"n", 2}};
    std::vector<bool> numeric{true, false, true};
    V names{"id", "name", "n"};
    // Five rows found, enough to show all under the limit; a second value of zero makes query
    // refuse, as the tests below show.
    QueryRows rows{5, 3};
    // The most rows shown; shown() caps at it, so 120 found rows show 50.
    uint64_t limit = 50;
    std::string throws;  // "open", "resolve" or "scan"
    Failure failure;
    V printed, errs, header;
    // What the scan was given and how many rows print_rows was asked for, kept for the tests to
    // check.
    std::vector<QueryPred> preds;
    std::optional<std::vector<uint64_t>> projection;
    uint64_t shown_rows = 0;

    QuerySteps steps() {
        QuerySteps s;
        s.print = [this](const std::string& l) { printed.push_back(l); };
        s.print_err = [this](const std::string& l) { errs.push_back(l); };
        s.repr = [](const std::string& t) { return "'" + t + "'"; };
        s.failure = [this] { return failure; };
        s.open = [this] {
            if (throws == "open") throw Boom{};
        };
        s.resolve = [this](const std::string& ref) {
            auto it = columns.find(ref);
            // An unknown name throws Boom as the reader would, and so does every name when throws
            // is "resolve".
            if (it == columns.end() || throws == "resolve") throw Boom{};
            return it->second;
        };
        s.numeric = [this](uint64_t c) { return bool(numeric.at(c)); };
        // The label puts the column's name in quotes; the message about a non-number uses it.
        s.label = [this](uint64_t c, const std::string&) { return "'" + names.at(c) + "'"; };
        // A number here is any non-empty text of digits, dots and minus signs, so "" and "abc" are
        // not.
        s.number = [](const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789.-") == std::string::npos; };
        s.scan = [this](const std::vector<QueryPred>& p, const std::optional<std::vector<uint64_t>>& proj) {
            if (throws == "scan") throw Boom{};
            preds = p;
            projection = proj;
        };
        s.found = [this] { return rows; };
        s.names = [this] { return names; };
        s.extract = [this](const V& h) { header = h; };
        // 120 rows with the limit 50 give 50.
        s.shown = [this](uint64_t n) { return std::min(n, limit); };
        s.print_rows = [this](uint64_t n) { shown_rows = n; };
        // Fixed statistics; the error stream line is built from them, so 1234 shows as "1,234" and
        // the groups as "1/2 (skipped 1)".
        s.stats = [] {
            ScanStats st;
            st.matched = 1234;
            st.groups_scanned = "1";
            st.total_groups = "2";
            st.groups_skipped = "1";
            st.bytes_read = 10;
            st.total_block_bytes = 40;
            return st;
        };
        return s;
    }
};

using qh7test::exit_of;

// split_exact splits at most maxsplit times (-1: every separator) and requires exactly want parts.
TEST(CliQuery, SplitsAsTheInterpreterUnpacks) {
    EXPECT_EQ(split_exact("a:1:2", ':', -1, 3), (V{"a", "1", "2"}));
    // Empty parts still count, so "a::" gives three parts.
    EXPECT_EQ(split_exact("a::", ':', -1, 3), (V{"a", "", ""}));
    EXPECT_EQ(split_exact("t:12:30", ':', 1, 2), (V{"t", "12:30"}));  // an equality keeps its colons
    struct Case {
        const char* text;
        long maxsplit;
        size_t want;
        const char* message;
    };
    const Case cases[] = {
        {"a:1:2:3", -1, 3, "too many values to unpack (expected 3)"},
        {"a:1", -1, 3, "not enough values to unpack (expected 3, got 2)"},
        {"a", 1, 2, "not enough values to unpack (expected 2, got 1)"},
    };
    // A wrong count throws ValueError with the interpreter's unpacking message; a text that splits
    // cleanly is a failure here.
    for (const Case& c : cases) {
        try {
            split_exact(c.text, ':', c.maxsplit, c.want);
            ADD_FAILURE() << c.text;
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(CliQuery, ConditionsBecomeTheScansPredicates) {
    Fake k;
    // The ranges id:1:9 and n::5, the equality name:x:y, the projection "n,id" and no output.
    QueryArgs a{"'t.qh7'", V{"id:1:9", "n::5"}, V{"name:x:y"}, "n,id", std::nullopt};
    query_command(a, k.steps());
    // One predicate for each range, then one for each equality, in that order.
    ASSERT_EQ(k.preds.size(), 3u);
    EXPECT_EQ(k.preds[0].col, 0u);
    EXPECT_EQ(k.preds[0].lo + "," + k.preds[0].hi, "1,9");
    EXPECT_EQ(k.preds[1].lo, "");  // an empty side is open, no mistake
    EXPECT_TRUE(k.preds[2].eq);
    // An equality is split once, so its value keeps the later colon.
    EXPECT_EQ(k.preds[2].lo, "x:y");
    // The projection resolves to column indexes in the order written: n then id gives 2 then 0.
    EXPECT_EQ(k.projection, (std::vector<uint64_t>{2, 0}));
    // Without an output the five found rows are shown, as five is under the limit.
    EXPECT_EQ(k.shown_rows, 5u);
    EXPECT_EQ(k.errs.size(), 1u);  // the scan's statistics
}

TEST(CliQuery, MistakesAreOneLine) {
    struct Case {
        const char* what;
        QueryArgs args;
        std::string throws;
        Failure failure;
        std::optional<Exit> want;  // none: the error passes as it is
    };
    // The key error's message keeps its own quotes; the line puts "error: " before it.
    Failure key;
    key.key_error = true;
    key.message = "\"no column 'zz'\"";
    Failure nq;
    nq.not_queryable = true;
    nq.message = "t.qh7 is not a queryable (qcolumnar/qjson) file";
    // Damage text alone, with no exception flag, still ends the query with status 2.
    Failure damage;
    damage.damage = "damaged archive: no rows stream";
    Failure other;
    other.exception = true;
    const Case cases[] = {
        {"a text bound on numbers", {"'t'", V{"id:abc:"}, {}, {}, {}}, "", {},
         Exit{"qh7: error: column 'id' holds numbers, and 'abc' is no number", 2}},
        {"an empty equality on numbers", {"'t'", {}, V{"n:"}, {}, {}}, "", {},
         Exit{"qh7: error: column 'n' holds numbers, and '' is no number", 2}},
        {"an unknown column", {"'t'", {}, {}, "zz", {}}, "", key, Exit{"error: \"no column 'zz'\"", 2}},
        {"no queryable table", {"'t'", {}, {}, {}, {}}, "open", nq,
         Exit{"qh7: error: t.qh7 is not a queryable (qcolumnar/qjson) file", 2}},
        {"a damaged head", {"'t'", {}, {}, {}, {}}, "open", damage, Exit{"qh7: error: damaged archive: no rows stream", 2}},
        {"damaged blocks", {"'t'", {}, {}, {}, {}}, "scan", damage, Exit{"qh7: error: damaged archive: no rows stream", 2}},
        {"the reader's other failure", {"'t'", {}, {}, {}, {}}, "open", other, std::nullopt},
        {"the scan's other failure", {"'t'", {}, {}, {}, {}}, "scan", other, std::nullopt},
        {"resolve's other failure", {"'t'", V{"id:1:2"}, {}, {}, {}}, "resolve", other, std::nullopt},
    };
    for (const Case& c : cases) {
        Fake k;
        k.throws = c.throws;
        k.failure = c.failure;
        if (c.want) {
            auto e = exit_of([&] { query_command(c.args, k.steps()); });
            ASSERT_TRUE(e) << c.what;
            EXPECT_EQ(e->line, c.want->line) << c.what;
            EXPECT_EQ(e->status, c.want->status) << c.what;
        } else {
            EXPECT_THROW(query_command(c.args, k.steps()), Boom) << c.what;
        }
        // No case prints anything before it ends, whether with an Exit or with Boom.
        EXPECT_TRUE(k.printed.empty()) << c.what;
    }
    // a text bound on a text column is a text
    Fake t;
    // On a text column any bound or equality is kept as text: two predicates and no Exit.
    query_command({"'t'", V{"name:a:b"}, V{"name:abc"}, {}, {}}, t.steps());
    EXPECT_EQ(t.preds.size(), 2u);
}

TEST(CliQuery, RowsExtractedUnderTheProjectionsNames) {
    Fake k;
    // With an output the projection's names become the header of the extracted rows.
    query_command({"'t'", {}, {}, "n,name", "out.qh7"}, k.steps());
    EXPECT_EQ(k.header, (V{"n", "name"}));
    // The count 1,234 comes from the scan statistics, not from the rows found.
    EXPECT_EQ(k.printed, V{"extracted 1,234 matching rows -> out.qh7  (a new verified, queryable .qh7 \xe2\x80\x94 source "
                           "never rehydrated)"});
    // Extracting shows no rows.
    EXPECT_EQ(k.shown_rows, 0u);
    // a reader without names: the columns by number
    Fake u;
    // With no names from the reader the header falls back to c0, c1, c2, one per column.
    u.names.clear();
    query_command({"'t'", {}, {}, {}, "out.qh7"}, u.steps());
    EXPECT_EQ(u.header, (V{"c0", "c1", "c2"}));
}

TEST(CliQuery, RowsShownUpToTheLimit) {
    Fake k;
    k.rows = {120, 3};
    query_command({"'t'", {}, {}, {}, {}}, k.steps());
    EXPECT_EQ(k.shown_rows, 50u);
    // More rows than shown adds one line with the total and the number shown.
    EXPECT_EQ(k.printed, V{"... (120 rows total; showing 50)"});
    ASSERT_EQ(k.errs.size(), 1u);
    EXPECT_EQ(k.errs[0].rfind("# matched 1,234 rows | scanned 1/2 row-groups (skipped 1)", 0), 0u);
    // rows without a field have no answer to show
    Fake f;
    // Rows found but a second value of zero: query ends with the no-columns line.
    f.rows = {3, 0};
    auto e = exit_of([&] { query_command({"'t.qh7'", {}, {}, {}, {}}, f.steps()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line, "qh7: error: 't.qh7' holds no columns to answer with: none of its lines was stored as fields");
    // no rows at all: none to show, no "more" line
    Fake z;
    // No rows: nothing printed, but the statistics line still goes to the error stream.
    z.rows = {0, 0};
    query_command({"'t'", {}, {}, {}, {}}, z.steps());
    EXPECT_TRUE(z.printed.empty());
    EXPECT_EQ(z.errs.size(), 1u);
}

// The region cut over real scratch files: the decoded copy and the cut are removed, the cut that
// reaches the compressor holds the header and the region's variants.
struct RegionFake {
    qh7test::TempDir dir;
    // Mixed line ends, rows on chromosomes 1 and 2; the region 1:1-10 keeps the headers and the
    // row at 5 only.
    std::string decoded = "##fileformat=VCFv4.2\r\n#CHROM\tPOS\n1\t5\ta\r\n1\t15\tb\n2\t7\tc\n";
    bool compress_fails = false;
    std::string compressed;
    int texts = 0;  // how often the interpreter's decoder was asked

    RegionSteps steps() {
        RegionSteps s;
        s.scratch = [this] { return scratch_path(dir.at("out.qh7"), ".vcf"); };
        s.decompress = [this](const std::string& into) { std::ofstream(into, std::ios::binary) << decoded; };
        s.as_text = [this](const std::string& raw) {
            ++texts;
            std::string out;
            // Each byte at or above 0x80 becomes the same three-byte replacement, so an
            // undecodable byte reaches the compressor replaced.
            for (char c : raw) out += (unsigned char)c < 0x80 ? std::string(1, c) : std::string("\xef\xbf\xbd");
            return out;
        };
        // Runs the work directly, in the caller's thread.
        s.unlocked = [](const std::function<void()>& f) { f(); };
        s.compress = [this](const std::string& cut) {
            // The cut is read before the failure, so a test still sees what reached the
            // compressor.
            compressed = qh7::io::read_file(cut);
            if (compress_fails) throw Boom{};
        };
        return s;
    }
};

TEST(CliQuery, RegionCut) {
    RegionFake k;
    // One variant is in the region; the line ends are normalized to a single newline in the cut.
    EXPECT_EQ(region_command("1:1-10", k.steps()), 1u);
    EXPECT_EQ(k.compressed, "##fileformat=VCFv4.2\n#CHROM\tPOS\n1\t5\ta\n");
    EXPECT_EQ(k.texts, 0);  // UTF-8 as it is
    // Both the decoded copy and the cut are removed after a success.
    EXPECT_EQ(k.dir.entries(), 0u);

    RegionFake bad;
    // The byte 0xff is no UTF-8, so the text is passed once through as_text before the cut.
    bad.decoded = "#h\n1\t3\t\xff\n";
    bad.compress_fails = true;
    EXPECT_THROW(region_command("1:1-10", bad.steps()), Boom);
    EXPECT_EQ(bad.texts, 1);
    EXPECT_EQ(bad.compressed, "#h\n1\t3\t\xef\xbf\xbd\n");
    // The compressor's Boom passes out, and both scratch files are still removed.
    EXPECT_EQ(bad.dir.entries(), 0u);  // no scratch file left after a failure

    // A missing end, a non-number, an extra dash or an empty chromosome each give the same
    // QH7Error, and no scratch file is left.
    for (const char* r : {"1:5", "chr1:a-9", "1:1-2-3", ":1-2"}) {
        RegionFake f;
        try {
            region_command(r, f.steps());
            ADD_FAILURE() << r;
        } catch (const qh7::QH7Error& e) {
            EXPECT_EQ(e.message(), "bad region '" + std::string(r) + "', expected CHR:START-END");
        }
        EXPECT_EQ(f.dir.entries(), 0u) << r;
    }
}

TEST(CliQuery, ExtractedRowsReachTheCompressorAsOneFileThenGo) {
    // The same extraction once with a compressor that succeeds and once with one that throws.
    for (bool fails : {false, true}) {
        qh7test::TempDir dir;
        std::string seen, at;
        ExtractSteps s;
        s.scratch = [&] { return scratch_path(dir.at("out.qh7"), ".csv"); };
        // The records are appended to one string, which is written whole into the scratch CSV.
        s.records = [](std::string& out) { out += "a,b\n1,\"x,y\"\n"; };
        s.compress = [&](const std::string& csv) {
            // The compressor reads the scratch file before failing, so its contents and suffix are
            // checked either way.
            at = csv;
            seen = qh7::io::read_file(csv);
            if (fails) throw Boom{};
        };
        if (fails) EXPECT_THROW(extract_rows(s), Boom);
        else extract_rows(s);
        EXPECT_EQ(seen, "a,b\n1,\"x,y\"\n");
        EXPECT_TRUE(at.ends_with(".csv"));
        // The scratch CSV is gone after the compressor returns or throws.
        EXPECT_EQ(dir.entries(), 0u) << fails;
    }
}

}  // namespace

