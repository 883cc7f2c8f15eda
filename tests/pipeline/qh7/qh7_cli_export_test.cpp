// The doors that hand an archive to another module, through fake steps: query's region, sql's
// extraction, the Arrow export and the page; what each says of a file without a queryable
// table, of damage and of its other mistakes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "format/qh7_format.hpp"
#include "pipeline/qh7/qh7_cli_export.hpp"
#include "pipeline/qh7/cli_exit_of.hpp"

namespace {

using namespace qh7::cli;
using V = std::vector<std::string>;

// Thrown by the failing fake step, so a test can tell an error a command lets pass from one it
// turns into an Exit.
struct Boom {};  // an error of the fake steps'

// Each step appends its name to calls through step(); throws names the one step that throws Boom,
// and failure then describes that error to the command.
struct Fake {
    V printed, calls;
    Failure failure;
    std::string no_archive;
    // which step throws (Boom, the error `failure` describes)
    std::string throws;
    // What the schema step returns; true models records stored without any field.
    std::optional<bool> fieldless = false;
    bool queryable = true, bundle = false;
    // The rows the SQL reader reports; the tests show 2 as the matching count and "a", "b" as the
    // names handed to the extraction.
    SqlRows rows{2, 3, {"a", "b"}};
    // What the SQL command line returns; sql_command returns it when no output is given.
    int main_status = 0;

    // The name is recorded before the throw, so calls also shows the step that failed.
    void step(const std::string& name) {
        calls.push_back(name);
        if (throws == name) throw Boom{};
    }

    ExportSteps steps() {
        ExportSteps s;
        s.print = [this](const std::string& l) { printed.push_back(l); };
        s.failure = [this] { return failure; };
        s.no_archive_line = [this] { return no_archive; };
        // A fixed text; the tests expect it under "qh7: error: " with status 3.
        s.not_queryable_line = [] { return std::string("x.qh7 can't be searched"); };
        // The refusal is recorded with its output name, so calls shows it comes before the work
        // that writes that output.
        s.refuse_same_file = [this](const std::string& out) { step("refuse " + out); };
        s.extract_region = [this] {
            step("region");
            return std::string("1,234");
        };
        s.query = [this] { step("query"); };
        s.run_sql = [this] { step("run_sql"); };
        s.sql_rows = [this] { return rows; };
        s.extract_rows = [this](const V& header) {
            std::string h;
            for (const std::string& c : header) h += " " + c;
            step("extract" + h);
        };
        s.sql_main = [this] {
            step("sql_main");
            return main_status;
        };
        s.fieldless = [this] {
            step("schema");
            return fieldless;
        };
        s.write_arrow = [this] {
            step("write");
            return std::string("4,096");
        };
        s.queryable = [this] { return queryable; };
        s.bundle = [this] { return bundle; };
        s.check_archive = [this] { step("check"); };
        s.build_page = [this] {
            step("build");
            return PageInfo{3, "12,345"};
        };
        return s;
    }
};

using qh7test::exit_of;

// Builds an exception Failure with one flag set; message and arg both get the given text.
Failure kind(bool Failure::*flag, std::string message = "") {
    Failure f;
    f.exception = true;
    f.*flag = true;
    f.message = f.arg = std::move(message);
    return f;
}

TEST(CliExport, WhatCannotBeSearchedIsSaidByItsKind) {
    const std::string S(qh7::format::MAGIC_STREAM), C(qh7::format::MAGIC);
    // The folder is dropped from the name (d/a.qh7 is said as a.qh7), and a head of the stream
    // magic plus a codec byte is called framed.
    EXPECT_EQ(not_searchable("d/a.qh7", S + "\x04", false),
              "a.qh7 is a framed (--stream) archive, which has no queryable table (decompress it, or compress the "
              "source without --stream to query it)");
    // An empty head gets the empty-file text rather than the framed or bundle texts.
    EXPECT_EQ(not_searchable("e.qh7", std::string(), true), "e.qh7 is an empty file, not an QH-7 archive");
    EXPECT_TRUE(not_searchable("d/b.qh7", C + "\x0c", true).starts_with("b.qh7 is a bundle of files."));
    // With no head at all the text starts with the generic "can't be searched".
    EXPECT_TRUE(not_searchable("c.qh7", std::nullopt, false).starts_with("c.qh7 can't be searched"));
    // The Arrow output appends the format's own suffix to the whole input name: ipc gives .arrow,
    // feather gives .feather.
    EXPECT_EQ(arrow_output("a.qh7", "ipc"), "a.qh7.arrow");
    EXPECT_EQ(arrow_output("a.qh7", "feather"), "a.qh7.feather");
    // The page output replaces the last suffix: d/a.qh7 gives d/a.quarrendel.html.
    EXPECT_EQ(page_output("d/a.qh7"), "d/a.quarrendel.html");
}

TEST(CliExport, QueryTakesTheRegionRoadOnlyWithAnOutput) {
    Fake k;
    // With a region and an output, the region step runs and its count goes into the line as given.
    query_command("chr1:1-9", "out.qh7", k.steps());
    EXPECT_EQ(k.printed, V{"extracted 1,234 variants in chr1:1-9 -> out.qh7  (a new verified sub-cohort .qh7)"});
    // A region without an output ends with status 2 before any step runs.
    auto e = exit_of([&] { query_command("chr1:1-9", std::nullopt, k.steps()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line, "error: --region requires --extract OUT.qh7");
    EXPECT_EQ(e->status, 2);
    Fake q;
    query_command(std::string(), std::nullopt, q.steps());  // an empty region is none
    EXPECT_EQ(q.calls, V{"query"});
}

// Each door is made to throw with a not_queryable Failure; the Exit then depends on no_archive
// alone.
TEST(CliExport, AFileWithoutQueryableTableInEveryDoor) {
    struct Case {
        const char* what;
        std::string no_archive;
        Exit want;
    };
    const Case cases[] = {
        {"an archive of another codec", "", {"qh7: error: x.qh7 can't be searched", 3}},
        {"no archive at all", "qh7: error: 'x.qh7' is not an QH-7 file", {"qh7: error: 'x.qh7' is not an QH-7 file", 2}},
    };
    for (const Case& c : cases) {
        // The three doors: query_command, sql_command with an output (run_sql) and sql_command
        // without one (sql_main).
        for (const char* door : {"query", "run_sql", "sql_main"}) {
            Fake k;
            k.throws = door;
            k.failure = kind(&Failure::not_queryable);
            k.no_archive = c.no_archive;
            auto e = exit_of([&] {
                if (std::string(door) == "query") query_command(std::nullopt, std::nullopt, k.steps());
                else sql_command("SELECT 1", door == std::string("run_sql") ? std::optional<std::string>("o.qh7") : std::nullopt,
                                 k.steps());
            });
            ASSERT_TRUE(e) << c.what << " " << door;
            EXPECT_EQ(e->line, c.want.line) << c.what << " " << door;
            EXPECT_EQ(e->status, c.want.status) << c.what << " " << door;
        }
    }
    // any other failure passes as it is
    Fake k;
    k.throws = "query";
    // An OS error is none of the kinds the doors translate, so the Boom passes.
    k.failure = kind(&Failure::os_error);
    EXPECT_THROW(query_command(std::nullopt, std::nullopt, k.steps()), Boom);
}

TEST(CliExport, SqlExtractsItsRowsUnderTheirNames) {
    Fake k;
    EXPECT_EQ(sql_command("SELECT * WHERE a > 1", "o.qh7", k.steps()), 0);
    // run_sql first, then the extraction with the header from sql_rows.
    ASSERT_EQ(k.calls.size(), 2u);
    EXPECT_EQ(k.calls[1], "extract a b");  // the reader's names
    // The count 2 in the line comes from sql_rows.
    EXPECT_EQ(k.printed, V{"extracted 2 matching rows -> o.qh7  (a new verified, queryable .qh7)"});
    // without an output the SQL command line runs, and its status is the program's
    Fake m;
    m.main_status = 3;
    // An empty output string counts as none: only sql_main runs, and its status is returned.
    EXPECT_EQ(sql_command("SELECT 1", std::string(), m.steps()), 3);
    EXPECT_EQ(m.calls, V{"sql_main"});
}

TEST(CliExport, SqlMistakesAreOneLine) {
    struct Case {
        Failure failure;
        std::optional<std::string> line;  // none: passes as it is
    };
    // A value error flagged as archive damage gets the "qh7: error: " prefix instead of the plain
    // "error: ".
    Failure damage = kind(&Failure::value_error, "damaged archive: no rows stream");
    damage.archive_error = true;
    // A value error whose text says a column of numbers got a non-number gets the "qh7: error: "
    // prefix too, as the case below expects.
    Failure number = kind(&Failure::value_error, "column 'n' holds numbers, and 'x' is no number");
    const Case cases[] = {
        {kind(&Failure::value_error, "no column zz"), "error: no column zz"},
        {kind(&Failure::key_error, "zz"), "error: zz"},
        {damage, "qh7: error: damaged archive: no rows stream"},
        {number, "qh7: error: column 'n' holds numbers, and 'x' is no number"},
        {kind(&Failure::runtime_error, "boom"), std::nullopt},
    };
    for (const Case& c : cases) {
        Fake k;
        k.throws = "run_sql";
        k.failure = c.failure;
        if (!c.line) {
            EXPECT_THROW(sql_command("SELECT 1", "o.qh7", k.steps()), Boom);
            continue;
        }
        auto e = exit_of([&] { sql_command("SELECT 1", "o.qh7", k.steps()); });
        ASSERT_TRUE(e) << *c.line;
        EXPECT_EQ(e->line, *c.line);
        EXPECT_EQ(e->status, 2);
    }
}

TEST(CliExport, ArrowExport) {
    Fake k;
    arrow_command("'a.qh7'", "a.qh7.arrow", "ipc", k.steps());
    // The refusal of the output runs before the schema is read and the file written.
    EXPECT_EQ(k.calls, (V{"refuse a.qh7.arrow", "schema", "write"}));
    // The byte count comes preformatted from write_arrow, the format name from the argument.
    EXPECT_EQ(k.printed, V{"wrote 4,096 bytes -> a.qh7.arrow  (ipc)"});

    struct Case {
        const char* what;
        std::string throws;
        Failure failure;
        std::optional<bool> fieldless;
        std::optional<Exit> want;  // none: the error passes
    };
    Failure damage = kind(&Failure::value_error);
    damage.damage = "damaged archive: no rows stream";
    // Only the listed kinds become an Exit; a key error and the reader's runtime error pass as
    // Boom.
    const Case cases[] = {
        {"records without a field", "", {}, true,
         Exit{"qh7: error: 'a.qh7' holds no columns to answer with: none of its lines was stored as fields", 2}},
        // the reader cannot open it: the export says what it finds
        {"unreadable to the reader", "schema", kind(&Failure::os_error), false, std::nullopt},
        {"no table", "write", kind(&Failure::not_queryable, "a.qh7 is not a queryable (qcolumnar/qjson) file"), false,
         Exit{"qh7: error: a.qh7 is not a queryable (qcolumnar/qjson) file", 1}},
        {"damage", "write", damage, false, Exit{"qh7: error: damaged archive: no rows stream", 2}},
        {"a key", "write", kind(&Failure::key_error), false, std::nullopt},
        {"the reader's other failure", "schema", kind(&Failure::runtime_error), false, std::nullopt},
    };
    // Each case drives the same export; the three branches below are the Exit cases, the case the
    // export survives, and the cases that pass the error on.
    for (const Case& c : cases) {
        Fake f;
        f.throws = c.throws;
        f.failure = c.failure;
        f.fieldless = c.fieldless;
        if (c.want) {
            auto e = exit_of([&] { arrow_command("'a.qh7'", "o", "ipc", f.steps()); });
            ASSERT_TRUE(e) << c.what;
            EXPECT_EQ(e->line, c.want->line) << c.what;
            EXPECT_EQ(e->status, c.want->status) << c.what;
        } else if (c.throws == "schema" && c.failure.os_error) {
            arrow_command("'a.qh7'", "o", "ipc", f.steps());
            EXPECT_EQ(f.calls.back(), "write") << c.what;
        } else {
            EXPECT_THROW(arrow_command("'a.qh7'", "o", "ipc", f.steps()), Boom) << c.what;
        }
    }
}

TEST(CliExport, PageOfAnArchive) {
    Fake k;
    // For an archive the check runs first, then the refusal of the output, then the build.
    page_command("a.qh7", "a.quarrendel.html", k.steps());
    EXPECT_EQ(k.calls, (V{"check", "refuse a.quarrendel.html", "build"}));
    // The sizes come from build's PageInfo: 3 named columns and "12,345" bytes.
    EXPECT_EQ(k.printed, V{"quarrendel-database HTML written: a.quarrendel.html (12,345 B self-contained; 3 named cols)"});
    // other files go into the page unchecked; a bundle is a page of its documents
    Fake csv;
    // a.csv is not checked even though the fake calls it queryable; the refusal is its first step.
    page_command("a.csv", "a.quarrendel.html", csv.steps());
    EXPECT_EQ(csv.calls.front(), "refuse a.quarrendel.html");
    // Not queryable but a bundle: the page is still built, without a check.
    Fake bundle;
    bundle.queryable = false;
    bundle.bundle = true;
    page_command("b.qh7", "b.html", bundle.steps());
    EXPECT_EQ(bundle.calls.front(), "refuse b.html");
}

// Every refusal ends before printing anything; the damage, codec and page errors each map to their
// own line and status.
TEST(CliExport, PageRefusals) {
    struct Case {
        const char* what;
        bool queryable;
        std::string throws;
        Failure failure;
        std::optional<Exit> want;
    };
    // An archive error with damage text ends with status 2 under "qh7: error: ", while "too new"
    // below ends with status 1 under "error: ".
    Failure cut = kind(&Failure::archive_error, "damaged archive: no integrity trailer (the file is cut)");
    const Case cases[] = {
        {"another codec's archive", false, "", {}, Exit{"qh7: error: x.qh7 can't be searched", 3}},
        {"a damaged archive", true, "check", cut, Exit{"qh7: error: " + cut.message, 2}},
        {"an archive the page cannot open", true, "check", kind(&Failure::archive_error, "too new"),
         Exit{"error: too new", 1}},
        {"the check's other failure", true, "check", kind(&Failure::os_error), std::nullopt},
        {"no table found by the page", true, "build", kind(&Failure::not_queryable),
         Exit{"qh7: error: x.qh7 can't be searched", 3}},
        {"the page's own mistake", true, "build", kind(&Failure::runtime_error, "no rows"), Exit{"error: no rows", 3}},
        {"the page's other failure", true, "build", kind(&Failure::value_error), std::nullopt},
    };
    for (const Case& c : cases) {
        Fake k;
        k.queryable = c.queryable;
        k.throws = c.throws;
        k.failure = c.failure;
        if (c.want) {
            auto e = exit_of([&] { page_command("x.qh7", "x.html", k.steps()); });
            ASSERT_TRUE(e) << c.what;
            EXPECT_EQ(e->line, c.want->line) << c.what;
            EXPECT_EQ(e->status, c.want->status) << c.what;
        } else {
            EXPECT_THROW(page_command("x.qh7", "x.html", k.steps()), Boom) << c.what;
        }
        // Nothing is printed in any case, whether the command ends with an Exit or with Boom.
        EXPECT_TRUE(k.printed.empty()) << c.what;
    }
}

}  // namespace
