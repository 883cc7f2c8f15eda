// The qh7_sql command over a stand-in query: what it prints of an answer, and its one line and
// status for a mistake, a missing word and an archive of no columns.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "query/qh7_sql/qh7_sql.hpp"
#include "query/qh7_sql/qh7_sql_command.hpp"
#include "query/qpred/qpred.hpp"

namespace sql = qh7::sql;

namespace {

// Collects everything the command writes to each stream, plus its return status.
struct Printed {
    std::string out, err;
    int status = -1;
};

// Builds a Command whose query callback is the given one and whose out and err append to the
// returned Printed. The lambdas capture r by reference, which holds because sql::command finishes
// before r is returned. The name callback always gives 't.qh7' already quoted. argc defaults to 3;
// the usage test passes 2.
Printed run(const std::function<sql::Answer()>& query, bool door = false, size_t argc = 3) {
    Printed r;
    sql::Command io;
    io.run = query;
    io.out = [&](const std::string& s) { r.out += s; };
    io.err = [&](const std::string& s) { r.err += s; };
    r.status = sql::command(argc, door, [] { return std::string("'t.qh7'"); }, io);
    return r;
}

// Builds an answer of nrows rows. Only the first ROW_LIMIT rows are put in shown, each as its
// index followed by an absent cell. Fixed statistics of 100 bytes read out of 1000 give the "(10x
// less I/O)" ratio.
sql::Answer answer(size_t nrows) {
    sql::Answer a;
    a.nrows = nrows;
    for (size_t k = 0; k < nrows && k < sql::ROW_LIMIT; ++k) a.shown.push_back({std::to_string(k), std::nullopt});
    a.matched = std::to_string(nrows);
    a.groups_scanned = "1";
    a.total_groups = "2";
    a.bytes_read = 100;
    a.file_size = 1000;
    return a;
}

TEST(Qh7SqlCommand, AnAnswerIsItsRowsAndItsStatistics) {
    sql::Answer a = answer(2);
    // In the expected output, the absent cell of row 0 prints as nothing, giving "0,". The
    // comma-holding cell is quoted, and each quote inside a cell is doubled.
    a.shown[1] = {std::string("a,b"), std::string("say \"hi\"")};
    Printed r = run([&] { return a; });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0,\n\"a,b\",\"say \"\"hi\"\"\"\n");
    EXPECT_EQ(r.err, "# matched 2 | groups 1/2 | read 100/1,000 B (10x less I/O)\n");
}

TEST(Qh7SqlCommand, MoreRowsThanShownAreCounted) {
    Printed r = run([] { return answer(1234); });
    EXPECT_EQ(r.status, 0);
    // 1234 rows show only indices 0 to 49, then the count line with 1234 grouped as "1,234".
    EXPECT_TRUE(r.out.ends_with("49,\n... (1,234 rows total; showing 50)\n")) << r.out;
    EXPECT_EQ(r.err, "# matched 1,234 | groups 1/2 | read 100/1,000 B (10x less I/O)\n");
}

TEST(Qh7SqlCommand, MistakesAreOneLineAndStatusTwo) {
    const std::string number = qh7::qpred::number_mistake("'id'", "'x'");
    struct Case {
        std::string message;
        bool door;
        std::string line;
    };
    const Case cases[] = {
        {"query must start with SELECT", false, "error: query must start with SELECT\n"},
        {"query must start with SELECT", true, "error: query must start with SELECT\n"},
        {number, false, "error: " + number + "\n"},
        {number, true, "qh7: error: " + number + "\n"},  // in qh7's own form where it runs the query
    };
    for (const Case& c : cases) {
        // The "qh7:" prefix is expected only when door is set and the message is the number
        // mistake. The SELECT message gets a bare "error:" either way.
        Printed r = run([&]() -> sql::Answer { throw sql::QueryMistake{c.message}; }, c.door);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line);
    }
}

TEST(Qh7SqlCommand, NoColumnsNoWordsAndOtherFailures) {
    sql::Answer none;
    none.nrows = 3;
    none.no_fields = true;
    // An answer flagged no_fields fails with status 2 even though it has rows. The program name in
    // the line follows door.
    for (bool door : {false, true}) {
        Printed r = run([&] { return none; }, door);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with(std::string(door ? "qh7" : "qh7_sql") + ": error: 't.qh7' holds no columns")) << r.err;
    }
    bool ran = false;
    // With argc 2, only the usage text is printed, and the query callback must never run.
    Printed usage = run([&] { ran = true; return answer(0); }, false, 2);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, sql::usage_text());
    EXPECT_FALSE(ran);
    // any other failure of the query is the caller's to say
    EXPECT_THROW(run([]() -> sql::Answer { throw std::runtime_error("damaged"); }), std::runtime_error);
}

}  // namespace
