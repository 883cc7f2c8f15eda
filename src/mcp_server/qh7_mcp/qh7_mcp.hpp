// The MCP tool server's core: one run of the qh7 command line as a child process (both pipes
// drained, a deadline after which the child is killed), the answer text made from what it
// printed, and the path rules and argument lists of the four tools. No Python in here.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qh7mcp {

// What one child printed, as bytes, and how it ended: its exit status, or minus the number of
// the signal that ended it (as the interpreter's subprocess reports it).
struct ChildResult {
    std::string out, err;
    int status = 0;
};

// The child outlived its deadline; it has been killed and reaped. Holds what it printed so far.
struct ChildTimeout : std::runtime_error {
    std::string out, err;
    explicit ChildTimeout(std::string o, std::string e)
        : std::runtime_error("child timed out"), out(std::move(o)), err(std::move(e)) {}
};

// Runs argv[0] (an absolute path, no search, no shell) with the remaining arguments, working
// directory `cwd`, standard output and standard error captured separately. Standard input is
// /dev/null, or with `input` a pipe that carries those bytes and then ends (what the child does
// not read is dropped when it ends). Waits for it to end, at most `timeout_s` seconds
// (ChildTimeout after that). A failure to start it throws qh7::OSError with the errno and the
// executable's name.
// A stop asked for meanwhile (common/stop.hpp) ends it (SIGTERM, SIGKILL after two seconds)
// and throws qh7::Interrupted.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& cwd, double timeout_s,
                      const std::string* input = nullptr);

// While one lives, this process's standard input (descriptor 0) is a pipe that a thread of its
// own fills from the standard input it had; the pipe ends when that input ends or a stop is
// asked for (common/stop.hpp), so a server that reads its protocol stream from descriptor 0
// sees its input end within moments of a SIGINT or SIGTERM, instead of waiting on a read that
// no signal ends. The input it had comes back when it goes. Nothing changes when descriptor 0
// is not open.
class StdinRelay {
public:
    StdinRelay();
    ~StdinRelay();
    StdinRelay(const StdinRelay&) = delete;
    StdinRelay& operator=(const StdinRelay&) = delete;

private:
    int real_ = -1;  // the standard input it had
};

// "\r\n" and lone "\r" become "\n" (universal newlines).
std::string universal_newlines(std::string_view s);
// True when UTF-8 text holds only white space (the interpreter's str.isspace set), or nothing.
bool is_blank(std::string_view s);
// The text without white space at both ends (as str.strip()).
std::string strip(std::string_view s);
// The tool answer of one run from its decoded standard output and standard error: the output,
// then LF and the error when it holds anything besides white space, stripped; "(exit N, no
// output)" when nothing is left.
std::string answer(std::string_view out, std::string_view err, int status);

// The server's working directory.
std::string cwd();
// `path` as an absolute path against `base` (an absolute path is kept as it is; no other
// rewriting, so the child opens exactly what the checks looked at).
std::string absolute(std::string_view path, std::string_view base);
// `path` with the extension of its last component removed (from the last dot; leading dots
// start none), then ".qh7".
std::string default_output(std::string_view path);
// stat() with links followed names a regular file.
bool is_regular_file(const std::string& path);
// The size of the regular file at `path` (links followed), none when there is none.
std::optional<uint64_t> regular_file_size(const std::string& path);
// `output` names the file `input` names: the same text, or the same device and inode.
bool names_same_file(const std::string& input, const std::string& output);

// The subcommand arguments of each tool; "--" ends the options, so a value starting with "-"
// (a domain "--help", a path "-x", an SQL text "-1") stays a value. `keep_queryable` adds the
// compress option that keeps the queryable encoding when the raw fallback would be smaller.
std::vector<std::string> compress_args(std::string_view domain, std::string_view input, std::string_view output,
                                       bool keep_queryable);
std::vector<std::string> path_args(std::string_view subcommand, std::string_view path);
// The SQL text goes to the child on its standard input ("-" stands for it), so a text of any
// length reaches it: an argument is held to 128 KiB by the system.
std::vector<std::string> sql_args(std::string_view path);

// What qh7_compress does before it starts anything: either a refusal (the answer) or the
// absolute output path and the arguments to run.
struct CompressPlan {
    std::string refusal;  // non-empty: answer this, start nothing
    std::string output;
    std::vector<std::string> args;
};
CompressPlan plan_compress(std::string_view input_path, std::string_view output_path, std::string_view domain,
                           bool queryable, std::string_view base);
// What the archive tools do before they start anything: a refusal, or the absolute path.
struct PathPlan {
    std::string refusal;
    std::string path;
};
PathPlan plan_archive(std::string_view qh7_path, std::string_view base);
// The line qh7_compress appends when a regular file is at `output` after the run.
std::string output_line(const std::string& output, uint64_t size);

// ---------------------------------------------------------------- the tools
// A tool's answer: its text, marked failed when the command failed or never started.
struct ToolAnswer {
    std::string text;
    bool failed = false;
};

struct ToolCalls {
    // One run of the command line with these subcommand arguments (the SQL text on its standard
    // input when given), as the server's runner answers it.
    std::function<ToolAnswer(const std::vector<std::string>& args, const std::string* input)> run;
    // The delimiter automatic selection finds for a table file; none when it names none.
    std::function<std::optional<std::string>(const std::string& path)> delimiter;
};

// qh7_compress: the refusal, or the run and the line about the output it left.
ToolAnswer compress_tool(std::string_view input_path, std::string_view output_path, std::string_view domain,
                         bool queryable, std::string_view base, ToolCalls& calls);
// qh7_info, qh7_verify_integrity (`subcommand`) and qh7_query (`sql`): the refusal, or the run.
ToolAnswer archive_tool(std::string_view qh7_path, std::string_view subcommand, const std::string* sql,
                        std::string_view base, ToolCalls& calls);

// The command line of one tool run: the interpreter `python` running `-m qh7` with `args`.
std::vector<std::string> child_argv(const std::string& python, const std::vector<std::string>& args);

// The program's usage and -h texts. The server takes no arguments: any word given is refused
// with "unrecognized arguments: WORD ..." (the words joined by spaces), "" when none was given.
extern const char* const CLI_USAGE;
extern const char* const CLI_HELP;
std::string cli_refusal(const std::vector<std::string>& words);

}  // namespace qh7mcp
