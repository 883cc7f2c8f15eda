// The qh7_sql command: a query's answer printed as CSV rows (the first ROW_LIMIT of them) and its
// statistics line, a mistake in the query as one line and status 2. The query itself runs behind
// the caller's `run` (the module's run_sql, looked up when the command runs).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qh7::sql {

// A mistake in the query or in a column it names (not the archive's damage): its message.
struct QueryMistake {
    std::string message;
};

// What a query answered, as the command prints it.
struct Answer {
    size_t nrows = 0;
    bool no_fields = false;  // its first row has no field: the archive holds no columns
    // The cells of the rows shown (the first ROW_LIMIT), none for NULL; no more are read.
    std::vector<std::vector<std::optional<std::string>>> shown;
    std::string matched, groups_scanned, total_groups;
    uint64_t bytes_read = 0;  // the head, the scan's blocks and the blocks read for column names
    uint64_t file_size = 0;
    uint64_t lines_outside = 0;  // lines of a table in no row of the answer
};

struct Command {
    std::function<Answer()> run;  // the query; throws QueryMistake
    std::function<void(const std::string&)> out, err;
};

// The command over `argc` words (program, archive, query): the usage and status 2 with fewer. A
// mistake is "error: ..." (a number bound's "qh7: error: ..." where `door`, qh7's sql subcommand,
// runs it), an answer of no fields "<program>: error: <archive_repr> holds no columns ...".
int command(size_t argc, bool door, const std::function<std::string()>& archive_repr, const Command& io);

}  // namespace qh7::sql
