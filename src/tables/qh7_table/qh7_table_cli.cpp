// The words of qh7_table's small command line (see qh7_table_cli.hpp).
#include "qh7_table_cli.hpp"

namespace qh7::table {

// Word 1 picks the operation, then one pass from word 2 sorts options from file positions into the
// returned command; a wrong operation or file count throws CommandMistake with usage, a bad
// --delim value without it.
TableCommand parse_table_command(const std::vector<std::optional<std::string>>& words,
                                 const std::function<std::string(size_t)>& repr,
                                 const std::function<std::string(const std::string&)>& delim_problem) {
    const size_t n = words.size();
    if (n < 2) throw CommandMistake(true, "a table folder and an operation are required");
    TableCommand c;
    // A nullopt word 1 reads as "" here, but the words[1] checks keep it from matching any
    // operation, so it fails as unknown; "stats" leaves the default STATS.
    const std::string op = words[1].value_or("");
    if (words[1] && op == "append") c.op = TableCommand::APPEND;
    else if (words[1] && op == "scan") c.op = TableCommand::SCAN;
    else if (!words[1] || op != "stats") throw CommandMistake(true, "unknown operation " + repr(1));
    const bool append = c.op == TableCommand::APPEND;
    // An append's batch may name its delimiter (--delim D or --delim=D); the other words are files.
    // --again takes a batch that the table holds already once more.
    for (size_t i = 2; i < n; ++i) {
        // A word that is no text reads as "", matches no option and so counts as a file position.
        const std::string a = words[i].value_or("");
        if (a == "--again") {
            if (!append) throw CommandMistake(true, "unrecognized arguments: " + a);
            c.again = true;
        } else if (a == "--delim" || a.rfind("--delim=", 0) == 0) {
            if (!append) throw CommandMistake(true, "unrecognized arguments: " + a);
            // Runs after the append check, so "scan --delim" reports an unrecognized argument
            // rather than a missing value.
            if (a == "--delim" && i + 1 >= n) throw CommandMistake(false, "argument --delim: expected one argument");
            std::optional<std::string> text;
            if (a == "--delim") {
                // Only the value's position is kept; each form resets the other field, so the last
                // --delim given wins.
                c.delim_word = ++i;
                c.delim_text.reset();
                text = words[i];
            } else {
                c.delim_word.reset();
                // Offset 8 skips "--delim=", so "--delim=;" gives ";".
                c.delim_text = std::string(a.c_str() + 8);  // up to a NUL, as the word reads as C text
                text = c.delim_text;
            }
            // A nullopt value after --delim skips the check entirely.
            std::string why = text ? delim_problem(*text) : std::string();
            if (!why.empty()) throw CommandMistake(false, "argument --delim: " + why);
        } else {
            c.files.push_back(i);
        }
    }
    const size_t nf = c.files.size();
    // An append needs exactly one file, a scan at most one, stats none; "scan a:1:2 b" has two and
    // fails.
    if (append ? nf != 1 : nf > (c.op == TableCommand::SCAN ? 1u : 0u))
        throw CommandMistake(true, append ? "append takes one CSV file" : "too many arguments");
    return c;
}

std::optional<std::array<std::string, 3>> scan_range(const std::string& word) {
    std::array<std::string, 3> parts;
    size_t at = 0, k = 0;
    for (;;) {
        size_t colon = word.find(':', at);
        // Checked before storing, so a fourth part gives none: "x:1:5" yields x, 1, 5; "x:1:5:6"
        // and "x:1" (caught below) give none; "::" gives three empty parts.
        if (k == 3) return std::nullopt;
        parts[k++] = word.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (k != 3) return std::nullopt;
    return parts;
}

std::string interrupted_line(const std::string& said, const std::optional<std::string>& segment) {
    // A known segment outranks `said`; an empty `said` with no segment gives "nothing appended".
    std::string why = segment ? "the batch is in the table as " + *segment : said.empty() ? "nothing appended" : said;
    return "qh7_table: interrupted; " + why;
}

std::vector<std::string> default_header(size_t n) {
    std::vector<std::string> out;
    // n = 3 gives c0, c1, c2; n = 0 gives an empty header.
    for (size_t i = 0; i < n; ++i) out.push_back("c" + std::to_string(i));
    return out;
}

}  // namespace qh7::table
