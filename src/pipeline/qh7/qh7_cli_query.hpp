// The query front end without Python: `col:lo:hi` ranges and `col:value` equalities read into
// the reader's predicates (a text that is no number refused on a column of numbers), the
// projection, and what becomes of the rows found: extracted into a new queryable archive, or
// shown up to a limit with the scan's statistics. The reader and the rows are the caller's,
// reached through `QuerySteps`.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "qh7_cli.hpp"
#include "qh7_cli_tools.hpp"

namespace qh7::cli {

// One predicate of the scan: the range [lo, hi] of column `col`, or (`eq`) its equality with lo.
struct QueryPred {
    uint64_t col = 0;
    bool eq = false;
    std::string lo, hi;
};

struct QueryArgs {
    std::string input_repr;                             // the input as its repr names it
    std::optional<std::vector<std::string>> where, eq;  // "col:lo:hi", "col:value"
    std::optional<std::string> select;                  // "a,b,c"
    std::optional<std::string> extract;                 // the archive the rows go to
};

// The rows a scan found: how many, and the width of the first.
struct QueryRows {
    uint64_t count = 0;
    size_t width = 0;
};

struct QuerySteps {
    std::function<void(const std::string&)> print, print_err;
    std::function<std::string(const std::string&)> repr;  // of a text
    std::function<Failure()> failure;                    // of the error in flight, the reader's NotQueryable told
    std::function<void()> open;                          // the reader of the input
    std::function<uint64_t(const std::string& ref)> resolve;  // a column by name or number (KeyError)
    std::function<bool(uint64_t col)> numeric;           // whether the column holds numbers
    std::function<std::string(uint64_t col, const std::string& ref)> label;  // the column in a sentence
    std::function<bool(const std::string& text)> number;  // whether a bound reads as a number
    std::function<void(const std::vector<QueryPred>&, const std::optional<std::vector<uint64_t>>& projection)> scan;
    std::function<QueryRows()> found;  // what the scan found
    std::function<std::vector<std::string>()> names;  // the reader's column names (none: empty)
    std::function<void(const std::vector<std::string>& header)> extract;
    std::function<uint64_t(uint64_t count)> shown;  // of `count` rows, how many the limit shows
    std::function<void(uint64_t shown)> print_rows;  // the first `shown` rows as records
    std::function<ScanStats()> stats;                // of the scan
};

// `text` cut at each `sep` (at most `maxsplit` times; -1: every one) into exactly `want`
// parts, or ValueError as the interpreter words a failed unpacking.
std::vector<std::string> split_exact(const std::string& text, char sep, long maxsplit, size_t want);

void query_command(const QueryArgs& a, const QuerySteps& s);

// Rows extracted into a new queryable archive: their CSV records (`records` appends them, the
// header first) written to a scratch file beside the output, which the compressor then reads;
// the scratch file is removed at the end, also after a failure.
struct ExtractSteps {
    std::function<std::string()> scratch;
    std::function<void(std::string& out)> records;
    std::function<void(const std::string& csv)> compress;
};
void extract_rows(const ExtractSteps& s);

// The cut of a VCF archive to a region: the archive decoded into a scratch file, its text (bytes
// that are no UTF-8 replaced as the interpreter's decoder replaces them) filtered to the
// header and the region's variants, and these compressed into the output.
struct RegionSteps {
    std::function<std::string()> scratch;  // a new scratch file beside the output
    std::function<void(const std::string& into)> decompress;
    std::function<std::string(const std::string& raw)> as_text;
    std::function<void(const std::function<void()>&)> unlocked;  // runs a step others may run beside
    std::function<void(const std::string& cut)> compress;
};
// The number of variants kept. QH7Error for a region that is no "CHR:START-END".
uint64_t region_command(const std::string& region, const RegionSteps& s);

}  // namespace qh7::cli
