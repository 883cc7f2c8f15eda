/*
 * Prints a query's answer through the caller's out and err. With fewer than three words it prints
 * the usage; otherwise io.run executes the query. A query mistake or a fieldless answer becomes
 * one error line with status 2. Otherwise it prints up to ROW_LIMIT CSV rows, then the overflow
 * line and the statistics line, with status 0.
 */
#include "qh7_sql_command.hpp"

#include <string_view>

#include "common/textfmt.hpp"
#include "format/damage_words.hpp"
#include "qh7_sql.hpp"
#include "query/qpred/qpred.hpp"

namespace qh7::sql {

int command(size_t argc, bool door, const std::function<std::string()>& archive_repr, const Command& io) {
    if (argc < 3) {
        io.out(usage_text());
        return 2;
    }
    Answer a;
    try {
        a = io.run();
    } catch (const QueryMistake& m) {
        // The "qh7: " prefix appears only when qh7's sql subcommand runs the query and qpred
        // judges the message a number mistake.
        io.err((door && qh7::qpred::is_number_mistake(m.message) ? "qh7: error: " : "error: ") + m.message + "\n");
        return 2;
    }
    // records without a field would print as empty lines: an archive of no columns has no answer
    if (a.no_fields) {
        io.err(std::string(door ? "qh7" : "qh7_sql") + ": error: " + archive_repr() + qh7damage::NO_FIELDS + "\n");
        return 2;
    }
    size_t k = 0;
    for (const auto& row : a.shown) {
        if (k++ >= ROW_LIMIT) break;
        std::vector<std::optional<std::string_view>> cells;
        cells.reserve(row.size());
        for (const auto& c : row) cells.push_back(c ? std::optional<std::string_view>(*c) : std::nullopt);
        std::string line;
        qh7::fmt::append_csv_record(line, cells);
        io.out(line);
    }
    if (a.nrows > ROW_LIMIT) io.out(more_rows_line(a.nrows));
    io.err(stats_line(a.matched, a.groups_scanned, a.total_groups, a.bytes_read, a.file_size, a.lines_outside));
    return 0;
}

}  // namespace qh7::sql
