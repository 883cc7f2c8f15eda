// The command line of parquet_bridge: its texts, its words and what it prints.
#include <cerrno>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "parquet_bridge.hpp"

namespace qh7::pqb {

const char* const USAGE =
    "\n"
    "parquet_bridge -- re-encode a Parquet or ORC file as a QH-7 container of domain qcolumnar,\n"
    "smaller than Parquet with zstd, queryable and value-exact; and restore it again.\n"
    "\n"
    "Honest contract -- VALUE-exact, not byte-exact-Parquet:\n"
    "  The archive restores a deterministic CSV rendering of the table byte for byte, not the\n"
    "  Parquet bytes (their page compression and footer are not reproduced). The Arrow schema\n"
    "  stored beside it brings the column types back; floating-point columns pass through their\n"
    "  exact text.\n"
    "\n"
    "CLI:\n"
    "    python -m parquet_bridge to   table.parquet  table.qh7\n"
    "    python -m parquet_bridge from table.qh7      table.csv      # value-exact CSV\n";

const char* const USAGE_LINE =
    "usage: python -m parquet_bridge to table.parquet [table.qh7] [--cluster-by a,b] | from table.qh7 [table.csv]";

int run_command(const std::vector<std::string>& argv, const CommandCalls& calls) {
    calls.check_words(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
    if (argv.size() < 3) {
        calls.print(USAGE);
        return 2;
    }
    const std::string cmd = argv[1], src = argv[2];
    Args a = take_cluster_by(argv);
    std::optional<std::string> out;
    if (a.rest.size() > 3) out = a.rest[3];
    // (the outputs named by default included: `to t.qh7` would write t.qh7)
    calls.refuse_same_file(src, out, default_output(cmd, src));
    if (cmd == "to") {
        // A Parquet or ORC file: a folder would read as a table of no rows.
        if (paths::is_dir(src)) throw OSError(EISDIR, src);
        ToReport r = calls.to_qh7(src, out, a.cluster);
        calls.print(to_line(src, r.out, r.rows, r.cols, r.source_bytes, r.qh7_bytes, r.ratio));
        return 0;
    }
    if (cmd == "from") {
        calls.print(src + " -> " + calls.from_qh7(src, out) + " (value-exact table CSV)");
        return 0;
    }
    calls.print(USAGE);
    return 2;
}

}  // namespace qh7::pqb
