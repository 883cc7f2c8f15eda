// The words of qh7_table's small command line: the operation, the batch file of an append
// with its delimiter and --again, the range of a scan, and the mistakes among them.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qh7::table {

// A mistake in the command line: with `with_usage` the usage goes before the line
// "qh7_table: error: WHAT", else that line alone; either way status 2.
struct CommandMistake : std::runtime_error {
    bool with_usage;
    CommandMistake(bool usage, const std::string& what) : std::runtime_error(what), with_usage(usage) {}
};

// What the words after the program's name ask for (words that are no text are nullopt; the
// check for unknown options has run before).
struct TableCommand {
    enum Op { APPEND, SCAN, STATS } op = STATS;
    bool again = false;
    // The delimiter of an append: the word at `delim_word` as given, else `delim_text` (what
    // follows "--delim="), else none.
    std::optional<size_t> delim_word;
    std::optional<std::string> delim_text;
    std::vector<size_t> files;  // the places of the words that are files
};
// `repr(i)` is the interpreter's repr of word i, as a mistake names it; `delim_problem` says
// what is wrong with a delimiter text ("" for nothing). CommandMistake for a mistake.
TableCommand parse_table_command(const std::vector<std::optional<std::string>>& words,
                                 const std::function<std::string(size_t)>& repr,
                                 const std::function<std::string(const std::string&)>& delim_problem);

// The column, low and high ends of a scan's range "col:lo:hi"; none when it is not three parts.
std::optional<std::array<std::string, 3>> scan_range(const std::string& word);

// The line of an append that the user interrupted: the segment that took the batch when the
// table has it, else what the interruption said (`said`), else that nothing was appended.
std::string interrupted_line(const std::string& said, const std::optional<std::string>& segment);

// The header of rows whose segment names no columns: "c0", "c1", ... for `n` columns.
std::vector<std::string> default_header(size_t n);

}  // namespace qh7::table
