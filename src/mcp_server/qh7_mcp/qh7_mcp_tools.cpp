// The tool bodies (qh7_mcp.hpp): the checks before anything starts, the one run of the command
// line through the caller's runner, and what the answer says of the output left behind.
#include "qh7_mcp.hpp"

namespace qh7mcp {

ToolAnswer compress_tool(std::string_view input_path, std::string_view output_path, std::string_view domain,
                         bool queryable, std::string_view base, ToolCalls& calls) {
    CompressPlan p = plan_compress(input_path, output_path, domain, queryable, base);
    if (!p.refusal.empty()) return {p.refusal, true};
    if (queryable) {
        // The table's delimiter as automatic selection finds it (a ';' table keeps its decimal
        // commas), named always, so the compressor takes this one and says nothing of its own.
        const std::string& input = p.args[p.args.size() - 2];
        std::vector<std::string> args{"compress", "--delim", calls.delimiter(input).value_or(",")};
        args.insert(args.end(), p.args.begin() + 1, p.args.end());
        p.args = std::move(args);
    }
    ToolAnswer a = calls.run(p.args, nullptr);
    // Whether or not the command succeeded: a file left at the output path is reported.
    if (auto size = regular_file_size(p.output)) a.text += "\n" + output_line(p.output, *size);
    return a;
}

ToolAnswer archive_tool(std::string_view qh7_path, std::string_view subcommand, const std::string* sql,
                        std::string_view base, ToolCalls& calls) {
    PathPlan p = plan_archive(qh7_path, base);
    if (!p.refusal.empty()) return {p.refusal, true};
    if (sql) return calls.run(sql_args(p.path), sql);
    return calls.run(path_args(subcommand, p.path), nullptr);
}

}  // namespace qh7mcp
