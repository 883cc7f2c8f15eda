// The work of an append and a compaction that needs no interpreter: the compressor child of an
// append and what its failure says, the table's work files, and the lines a compaction holds
// apart from its merged file.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "common/spool.hpp"
#include "qh7_table.hpp"

namespace qh7::table {

// Removes a file; a file already gone is no error (OSError otherwise).
void remove_quiet(const std::string& path);

// `n` random bytes as lower-case hex.
std::string random_hex(size_t n);

// The environment of the compressor child: this process's, with `here` first on PYTHONPATH.
std::vector<std::string> child_environment(const std::string& here);

// What a failed compressor said, as one line: killed by a signal, that signal; else the last
// line of its error report without the child's own "PROGRAM: error: " opening, else its
// refusal line, else its exit status. What it prints as it goes is no reason.
std::string child_reason(const std::string& out, const std::string& err, int status);

// Runs the compressor as a child and waits for it in steps of a fifth of a second. Between
// steps `poll` runs (the interpreter's signal handlers): when it throws, and when a stop is
// asked for (common/stop.hpp: qh7::Interrupted then), the child is killed and reaped, `cleanup`
// removed and what the killed child left in its folder swept, and the error passes on. A child
// that outlives `timeout` seconds (negative: no limit) goes the same way, with RuntimeError
// "segment compress failed: no result within `timeout_text` s". Call it without the
// interpreter lock; `poll` takes it.
std::unique_ptr<Child> run_compressor(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      double timeout, const std::string& timeout_text, const std::string& cleanup,
                                      const std::function<void()>& poll);

// An append's segment: the compressor's command (its output the work file), how long it may
// take, and where the segment goes.
struct SegmentJob {
    std::vector<std::string> argv, env;
    double timeout = -1;       // seconds; negative: no limit
    std::string timeout_text;  // the limit as the error says it
    std::string work, segment;
};
// The compressor's command line for a batch: the interpreter `python` running the command line's
// queryable compress of `batch` into `out`, quietly, with `options` (the split) and a row group.
std::vector<std::string> compress_argv(const std::string& python, const std::string& batch, const std::string& out,
                                       const std::vector<std::string>& options, const std::string& row_group);
struct Made {
    std::string sha256;
    uint64_t bytes = 0;
};
// Makes the segment: a file left at its name goes first (it is never taken for the new one),
// the compressor runs (run_compressor), and its work file is put in place durably (the file,
// the rename, the folder). RuntimeError "segment compress failed: REASON" when the child fails
// or makes nothing, `as_text` giving the text of its output bytes; OSError for the file steps.
// The work file never stays.
Made make_segment(const SegmentJob& job, const std::function<void()>& poll,
                  const std::function<std::string(const std::string&)>& as_text);
// Puts a finished work file in place as a segment, durably (the file, the rename, the folder):
// its digest and size. The work file goes on failure; OSError.
Made place_segment(const std::string& work, const std::string& segment);

// Where the lines a merged file leaves out stand among its victims' joined lines: the first
// line of every later batch whose segment named its columns (`named[i]`: the segment read its
// first line as its header), and every line that a victim's record held apart already
// (`held[i]`), counted over batches of `lines[i]` lines. Ascending, each once.
std::vector<uint64_t> merged_drops(const std::vector<uint64_t>& lines, const std::vector<bool>& named,
                                   const std::vector<std::vector<HeldLine>>& held);

// Writes `src` to a new file `dst` (made or cut empty) with the lines `drop` left out and
// returns those lines (copy_without_lines); then `dst` is closed. OSError on failure.
std::vector<HeldLine> write_without_lines(const std::string& src, const std::string& dst,
                                          const std::vector<uint64_t>& drop);

// The victims' batches of a compaction joined into one file (made or cut empty): each restored
// batch with the lines its record held apart put back, one LF between two batches where the
// earlier lacks its own.
class BatchJoin {
public:
    explicit BatchJoin(const std::string& dst);  // OSError
    ~BatchJoin();
    BatchJoin(const BatchJoin&) = delete;
    BatchJoin& operator=(const BatchJoin&) = delete;
    // Appends one batch; its line count. OSError naming the joined file; ValueError when a held
    // line stands past the end of the batch.
    uint64_t add(const std::string& restored, const std::vector<HeldLine>& held);
    void close();  // OSError
private:
    std::string path_;
    int fd_ = -1;
    bool prev_nl_ = true;
};
// Whether the file `restored`, with `held` put back, is byte for byte `joined`.
bool restores_to(const std::string& restored, const std::vector<HeldLine>& held, const std::string& joined,
                 const std::string& scratch);

// An append's batch that can be read only once (standard input as "-", a pipe, a FIFO, a
// device), read whole into a work folder beside `beside` before the table is touched. A wait
// that a signal interrupts (EINTR) runs `interrupted` (the interpreter's signal handlers: a
// Ctrl-C while a FIFO waits for its writer ends the append by its error), then the reading
// goes on where it was. OSError.
std::shared_ptr<qh7spool::InputSpool> spool_batch(const std::string& given, const std::string& beside,
                                                  const std::function<void()>& interrupted);

// The folder above the one that holds `file` (a module's package folder: the place of the
// project's modules), from its absolute, normalised path.
std::string modules_home(const std::string& file);

// Writes the restored batch `restore`, with `held` put back, to `out` through the safe writer.
// OSError; ValueError when a held line stands past the end of the batch.
void restore_with_held(const std::string& restore, const std::vector<HeldLine>& held, const std::string& out);

}  // namespace qh7::table
