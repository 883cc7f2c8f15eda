// The command line's tools: the reports of verify, info, integrity and query, and the headers of
// extracted rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "format/qh7_format.hpp"
#include "pipeline/qh7/qh7_cli_tools.hpp"

namespace {

using namespace qh7::cli;
using V = std::vector<std::string>;

// The qh7 figure is the last argument plus five in both checks (1234 gives 1,239, 1 gives 6),
// printed with thousands separators; LOSSLESS compares the two byte strings.
TEST(CliTools, VerifyLinesShowTheFirstDifference) {
    EXPECT_EQ(verify_lines("log", "a.log", "abc", "abc", 1234), V{"[log] a.log: original=3  qh7=1,239  LOSSLESS=True"});
    V bad = verify_lines("log", "a.log", "abcdef", "abXdef", 1);
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0], "[log] a.log: original=6  qh7=6  LOSSLESS=False");
    // The index is counted from zero: 'c' and 'X' sit at position 2, and both whole strings are
    // printed in b'...' form.
    EXPECT_EQ(bad[1], "  first diff @ 2: b'abcdef' vs b'abXdef'");
    // a shorter copy differs where it ends: no byte to show
    EXPECT_EQ(verify_lines("log", "a", "ab", "a", 0).size(), 1u);
}

// head_of_body reads the magic and the byte after it; needs_trailer is false for the bundle id,
// for a bare magic and for anything that is not an archive.
TEST(CliTools, HeadsOfArchives) {
    struct Case {
        std::string body;
        bool archive, framed, needs_trailer;
        int id;
    };
    // Bodies are built from the format's own magics, so the cases follow those constants whatever
    // their bytes are.
    const std::string C(qh7::format::MAGIC), S(qh7::format::MAGIC_STREAM);
    const Case cases[] = {
        {C + "\x04rest", true, false, true, 4},
        {C + "\x0c", true, false, false, 12},  // a bundle carries no trailer
        {S + "\x01", true, true, true, 1},
        {C, true, false, false, -1},
        {"PK\x03\x04", false, false, false, -1},
        {"", false, false, false, -1},
    };
    for (const Case& c : cases) {
        Head h = head_of_body(c.body);
        EXPECT_EQ(h.archive, c.archive) << c.body;
        EXPECT_EQ(h.framed, c.framed) << c.body;
        EXPECT_EQ(needs_trailer(c.body), c.needs_trailer) << c.body;
        if (c.archive) {
            EXPECT_EQ(h.id, c.id) << c.body;
        }
    }
    // An id with no name, negative ones included, is shown as "id" followed by the number.
    EXPECT_EQ(codec_name(4), "columnar");
    EXPECT_EQ(codec_name(255), "id255");
    EXPECT_EQ(codec_name(-1), "id-1");
}

// info_lines groups the size with commas and adds the trailer line when its last argument is true;
// schema_lines prints the counts exactly as given and numbers the column types c0, c1, and so on.
TEST(CliTools, InfoAndSchemaLines) {
    V lines = info_lines("a.qh7", 12345, Head{true, false, 7}, true);
    EXPECT_EQ(lines, (V{"file        : a.qh7  (12,345 bytes)", "format      : container",
                        "codec       : qcolumnar (7)", "integrity   : SHA-256 trailer present"}));
    Schema s{"qcolumnar", "1,500", "1,499", "3", "2", "1000", {"int", "text", "float"}};
    EXPECT_EQ(schema_lines(s), (V{"queryable   : yes (qcolumnar)", "rows        : 1,500  (structured 1,499)",
                                  "columns     : 3   row-groups: 2 (size 1000)",
                                  "coltypes    : c0:int, c1:text, c2:float"}));
}

// The I/O ratio is the total over the bytes read: 1,000 / 250 gives 4x.
TEST(CliTools, ScanStatsLine) {
    ScanStats s{1234, "1", "4", "3", 250, 1000, 0};
    EXPECT_EQ(scan_stats_line(s),
              "# matched 1,234 rows | scanned 1/4 row-groups (skipped 3) | read 250/1,000 block bytes (4x less I/O than "
              "full decode)");
    s.bytes_read = 0;  // nothing read: the whole size over one byte
    EXPECT_NE(scan_stats_line(s).find("(1000x less"), std::string::npos);
    // The total gets thousands separators; the count shown does not.
    EXPECT_EQ(more_rows_line(1200, 50), "... (1,200 rows total; showing 50)");
}

// An index list picks names in its own order ({2, 0} gives price, id); without one the names are
// used, or c0, c1 and so on up to the width when there are none.
TEST(CliTools, HeadersOfExtractedRows) {
    V names{"id", "name", "price"};
    EXPECT_EQ(extract_header(std::vector<uint64_t>{2, 0}, names, 2), (V{"price", "id"}));
    EXPECT_EQ(extract_header(std::nullopt, names, 3), names);
    EXPECT_EQ(extract_header(std::nullopt, {}, 2), (V{"c0", "c1"}));
    struct Case {
        const char* sql;
        V names;
        size_t width;
        V header;
    } cases[] = {
        {"SELECT a, b WHERE a > 1", {}, 2, {"a", "b"}},
        {"select  a ,b\tlimit 3", {}, 2, {"a", "b"}},
        {"SELECT a,b,c", {}, 2, {"a", "b"}},  // no more than the rows' width
        {"SELECT * WHERE x = 1", names, 2, {"id", "name"}},
        {"SELECT * ORDER BY id", {}, 2, {"c0", "c1"}},
        {"SELECT WHERE", {}, 1, {"WHERE"}},
        {"SELECT\xc2\xa0" "a\xe3\x80\x80WHERE b", {}, 1, {"a"}},  // white space beyond ASCII
        {"count rows", names, 1, {"id"}},
        {"SELECT a WHEREVER", {}, 1, {"a"}},
        {"xSELECTa SELECT b", {}, 1, {"b"}},  // the first SELECT followed by white space
    };
    // sql_header takes the words after the first SELECT that is followed by white space (any case,
    // split on commas and white space beyond ASCII), stops at a WHERE, LIMIT or ORDER that comes
    // later, cuts to the width, and maps * or no SELECT at all to the names or to c0, c1 and so
    // on.
    for (const Case& c : cases) EXPECT_EQ(sql_header(c.sql, c.names, c.width), c.header) << c.sql;
}

// Fields holding a comma, a quote or a newline are quoted with their quotes doubled; a single
// empty or missing field is written as "" so the record is not a blank line, and each record ends
// in a newline after whatever out already held.
TEST(Record, CellsAsTheTableWritesThemAndNothingForAMissingOne) {
    using Cells = std::vector<std::optional<std::string>>;
    struct Case {
        Cells cells;
        std::string line;
    } cases[] = {
        {{"a", std::nullopt, "b,c", "say \"hi\""}, "a,,\"b,c\",\"say \"\"hi\"\"\"\n"},
        {{"x", "two\nlines"}, "x,\"two\nlines\"\n"},
        {{""}, "\"\"\n"},  // one empty field, not an empty line
        {{std::nullopt}, "\"\"\n"},
        {{std::nullopt, std::nullopt}, ",\n"},
    };
    for (const Case& c : cases) {
        std::string out = "before\n";
        append_record(out, c.cells);
        EXPECT_EQ(out, "before\n" + c.line);
    }
}

}  // namespace
