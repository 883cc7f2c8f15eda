// The qh7 command's compress and decompress, without Python: the roads an input takes (a spool
// for one read only once, the streaming road for one too large to hold, the automatic choice),
// the reports and the one-line mistakes. The pipeline's operations come through `Pipeline`,
// whose caller looks each one up at call time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qh7spool {
class InputSpool;
}

namespace qh7::cli {

// A program's end with one line on standard error and `status`.
struct Exit {
    std::string line;
    int status;
};

// What a failure of a pipeline operation is, read from the error in flight.
struct Failure {
    bool archive_error = false;  // the pipeline's QH7Error
    bool recursion = false;      // nesting past the interpreter's limit
    bool memory = false;         // MemoryError
    std::string message;         // its text
    std::string damage;          // the damage it means ("damaged archive: ..."), or ""
    // The interpreter's kinds the other commands tell apart.
    bool exception = false;  // any Exception (not an interrupt or an exit)
    bool value_error = false, key_error = false, index_error = false, os_error = false, broken_pipe = false,
         runtime_error = false, lzma_error = false;
    bool not_queryable = false;  // the reader's: the file holds no queryable table
    std::string kind = {};       // the class's name
    std::string arg = {};        // its one argument's text (its text when it has another number of them)
};

// A codec and its delimiter, as the automatic choice or the sniff of an input names them.
using Pick = std::pair<std::string, std::optional<std::string>>;

// Where a streamed compress reads: the file at `input`, or the spool.
struct StreamSource {
    std::string input;
    std::shared_ptr<qh7spool::InputSpool> spool;
};

struct Pipeline {
    std::function<void(const std::string&)> print;
    std::function<std::string(const std::string&)> repr;  // of a text
    std::function<Failure()> failure;                    // of the error in flight (inside a catch)
    // Runs a step that waits on the input, again after an interruption that the signal
    // handlers let go on.
    std::function<void(const std::function<void()>&)> blocking;
    std::function<uint64_t()> spool_limit;
    std::function<bool(const std::string& domain)> streamable;
    std::function<Pick(const std::string& input, const std::string& policy)> auto_select;
    std::function<std::optional<Pick>(const std::string& input)> detect_family;  // none: unreadable
    // The carry-over of the automatic choice (see auto_carryover_py.hpp).
    std::function<void()> mark_start, clear_reuse;
    std::function<bool(const std::string& input)> too_large_to_hold, one_chunk;
    std::function<void(const std::string& input, bool streamed)> size_to_input;
    std::function<void(const std::string& input, bool in_memory)> prefetch_raw;
    std::function<void()> hint_pack;
    // The writers: the settings the command line passes through are the caller's.
    std::function<uint64_t(const std::string& domain, const StreamSource& src, const std::string& delim)> compress_stream;
    std::function<uint64_t(const std::string& domain, const std::string& input, const std::string& delim)>
        compress_queryable_streaming;
    std::function<void(const std::string& input, uint64_t streamed)> stream_raw_fallback;
    std::function<void(const std::string& domain, const std::string& input, const std::string& delim, bool keep_queryable,
                       bool quiet)>
        compress;
    // Decompress.
    std::function<std::optional<int>(const std::string& input)> codec_id;
    std::function<void(const std::string& input, const std::string& output, bool quiet)> decompress;
    std::function<bool(std::string_view bytes)> write_stdout;  // false once its reader has gone
    // What a door says after a file's name of one that holds no archive, from its first bytes.
    std::function<std::string(const std::string& head)> no_table;
};

// What compress decides on (the rest of its settings pass through).
struct CompressArgs {
    std::string domain, input, output, optimize = "size", block_backend = "auto";
    std::optional<long long> max_lines;
    bool stream = false, in_memory = false, bloom = false, keep_queryable = false, quiet = false, quoted = false;
    std::string delim = ",";
    bool delim_given = false;
};

void compress_command(CompressArgs a, const Pipeline& p);
void decompress_command(const std::string& input, const std::string& output, const Pipeline& p);

}  // namespace qh7::cli
