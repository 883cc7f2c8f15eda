// The MCP tools without the interpreter: the checks before a run, the arguments each tool
// gives the command line, the answer text, and one child run with its pipes and deadline.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "mcp_server/qh7_mcp/qh7_mcp.hpp"

namespace {

// Folder makes a temporary folder and removes it with everything inside when the test ends.
struct Folder {
    std::string dir;
    Folder() {
        char tmpl[] = "/tmp/qh7mcptest.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Folder() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const std::string& n) const { return dir + "/" + n; }
};
void spill(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Runs stands in for the command-line run. It records each argument list and whether input was
// given, writes a five-byte file at write_output when that is set, and answers "ran". Its
// delimiter lookup finds a tab only for .tsv paths.
struct Runs {
    std::vector<std::vector<std::string>> args;
    std::vector<bool> with_input;
    std::string write_output;  // the run leaves a file here
    qh7mcp::ToolCalls calls() {
        qh7mcp::ToolCalls c;
        c.run = [this](const std::vector<std::string>& a, const std::string* input) {
            args.push_back(a);
            with_input.push_back(input != nullptr);
            if (!write_output.empty()) spill(write_output, "12345");
            return qh7mcp::ToolAnswer{"ran", false};
        };
        c.delimiter = [](const std::string& path) {
            return path.ends_with(".tsv") ? std::optional<std::string>("\t") : std::nullopt;
        };
        return c;
    }
};

// compress_tool makes a relative input absolute against the folder. When queryable is set, --delim
// with the found delimiter and --keep-queryable come before "--", followed by the codec, the input
// and the default output. When the output file exists afterwards, its size is appended on a new
// line.
TEST(McpCompress, ArgumentsAndTheOutputLine) {
    Folder f;
    spill(f.at("data.tsv"), "a\tb\n");
    spill(f.at("log.txt"), "x\n");
    Runs r;
    r.write_output = f.at("data.qh7");
    qh7mcp::ToolCalls c = r.calls();
    qh7mcp::ToolAnswer a = qh7mcp::compress_tool("data.tsv", "", "qcolumnar", true, f.dir, c);
    EXPECT_EQ(r.args.back(), (std::vector<std::string>{"compress", "--delim", "\t", "--keep-queryable", "--", "qcolumnar",
                                                       f.at("data.tsv"), f.at("data.qh7")}));
    EXPECT_EQ(a.text, "ran\noutput: " + f.at("data.qh7") + " (5 bytes)");
    EXPECT_FALSE(a.failed);
    r.write_output.clear();
    // The "--" keeps a codec or output that begins with a dash from being read as an option. With
    // queryable clear, neither flag appears, and since no file was written there is no output
    // line.
    a = qh7mcp::compress_tool(f.at("log.txt"), "-o.qh7", "--help", false, f.dir, c);
    EXPECT_EQ(r.args.back(), (std::vector<std::string>{"compress", "--", "--help", f.at("log.txt"), f.at("-o.qh7")}));
    EXPECT_EQ(a.text, "ran");
    // A queryable run whose delimiter lookup finds nothing falls back to a comma.
    a = qh7mcp::compress_tool(f.at("log.txt"), "", "log", true, f.dir, c);
    EXPECT_EQ(r.args.back()[2], ",");  // no delimiter found: the comma
}

// Each refused input gives a failed answer starting with "error:", and the run is never called.
// The refusals cover an empty or missing input, a folder, and an output equal to the input.
TEST(McpCompress, RefusalsStartNothing) {
    Folder f;
    spill(f.at("a.csv"), "x\n");
    struct {
        std::string input, output, answer;
    } cases[] = {
        {"", "", "error: input not found: "},
        {"missing.csv", "", "error: input not found: " + f.at("missing.csv")},
        {f.dir, "", "error: input is a folder, not a file: " + f.dir},
        {"a.csv", f.at("a.csv"), "error: output path is the input file: " + f.at("a.csv")},
    };
    for (auto& k : cases) {
        Runs r;
        qh7mcp::ToolCalls c = r.calls();
        qh7mcp::ToolAnswer a = qh7mcp::compress_tool(k.input, k.output, "log", false, f.dir, c);
        EXPECT_TRUE(a.failed);
        EXPECT_EQ(a.text.substr(0, k.answer.size()), k.answer);
        EXPECT_TRUE(r.args.empty());
    }
}

// archive_tool passes the subcommand, "--" and the absolute archive path. For sql it adds "-" and
// hands the query over as input.
TEST(McpArchive, TheSubcommandOrTheSqlOnStandardInput) {
    Folder f;
    spill(f.at("t.qh7"), "x");
    Runs r;
    qh7mcp::ToolCalls c = r.calls();
    qh7mcp::archive_tool("t.qh7", "info", nullptr, f.dir, c);
    EXPECT_EQ(r.args.back(), (std::vector<std::string>{"info", "--", f.at("t.qh7")}));
    std::string sql = "SELECT 1";
    qh7mcp::archive_tool("t.qh7", "sql", &sql, f.dir, c);
    EXPECT_EQ(r.args.back(), (std::vector<std::string>{"sql", "--", f.at("t.qh7"), "-"}));
    EXPECT_EQ(r.with_input, (std::vector<bool>{false, true}));
    // A missing archive fails before any run, so the run count stays at two.
    qh7mcp::ToolAnswer a = qh7mcp::archive_tool("none.qh7", "integrity", nullptr, f.dir, c);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.text, "error: file not found: " + f.at("none.qh7"));
    EXPECT_EQ(r.args.size(), 2u);
}

TEST(McpText, AnswersAndPaths) {
    // answer joins the non-blank streams; when both are blank it reports the exit status instead.
    EXPECT_EQ(qh7mcp::answer("out\n", "  \n", 0), "out");
    EXPECT_EQ(qh7mcp::answer(" out ", "err\n", 1), "out \nerr");
    EXPECT_EQ(qh7mcp::answer("", "\t", 3), "(exit 3, no output)");
    // Both CRLF and a lone CR become LF.
    EXPECT_EQ(qh7mcp::universal_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
    // default_output swaps only the last extension for .qh7 and appends .qh7 to a name that starts
    // with a dot; a dot in the folder name is ignored.
    EXPECT_EQ(qh7mcp::default_output("/d/a.tar.gz"), "/d/a.tar.qh7");
    EXPECT_EQ(qh7mcp::default_output("/d.x/.hidden"), "/d.x/.hidden.qh7");
    // absolute keeps an absolute path and joins a relative one to the given root.
    EXPECT_EQ(qh7mcp::absolute("x", "/r"), "/r/x");
    EXPECT_EQ(qh7mcp::absolute("/x", "/r"), "/x");
}

// run_child starts the program in the given folder with the input on stdin, and returns both
// streams and the exit status.
TEST(McpChild, PipesStatusAndDeadline) {
    Folder f;
    std::string input = "fed\n";
    qh7mcp::ChildResult r = qh7mcp::run_child(
        {"/bin/sh", "-c", "pwd; cat; echo oops >&2; exit 3"}, f.dir, 60, &input);
    EXPECT_EQ(r.out, f.dir + "\nfed\n");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.status, 3);
    // Without input, stdin is /dev/null, so cat ends at once. A death by signal shows as the
    // negative signal number, -15 for TERM.
    r = qh7mcp::run_child({"/bin/sh", "-c", "cat; kill -TERM $$"}, f.dir, 60);
    EXPECT_EQ(r.out, "");  // no input: /dev/null
    EXPECT_EQ(r.status, -15);
    // A child still running past the deadline raises ChildTimeout even after it has printed. A
    // program that cannot be started raises OSError.
    EXPECT_THROW(qh7mcp::run_child({"/bin/sh", "-c", "echo early; exec sleep 30"}, f.dir, 0.5), qh7mcp::ChildTimeout);
    EXPECT_THROW(qh7mcp::run_child({f.at("no-such-program")}, f.dir, 5), qh7::OSError);
}

TEST(McpCommandLine, ChildArgvAndRefusal) {
    // child_argv runs the qh7 module with the given interpreter and appends the arguments.
    // cli_refusal lists every extra argument separated by spaces, empty ones included, and returns
    // an empty string when there are none.
    EXPECT_EQ(qh7mcp::child_argv("/py", {"info", "-"}), (std::vector<std::string>{"/py", "-m", "qh7", "info", "-"}));
    EXPECT_EQ(qh7mcp::child_argv("/py", {}), (std::vector<std::string>{"/py", "-m", "qh7"}));
    EXPECT_EQ(qh7mcp::cli_refusal({}), "");
    EXPECT_EQ(qh7mcp::cli_refusal({"serve"}), "unrecognized arguments: serve");
    EXPECT_EQ(qh7mcp::cli_refusal({"a", "", "b c"}), "unrecognized arguments: a  b c");
    EXPECT_TRUE(std::string_view(qh7mcp::CLI_HELP).starts_with(std::string(qh7mcp::CLI_USAGE) + "\n\n"));
}

}  // namespace
