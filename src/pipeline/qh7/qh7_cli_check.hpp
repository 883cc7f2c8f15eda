// The command line's checks of an archive, without Python: `info` (what the file is, and the
// schema of a queryable one) and `integrity` (a decoded copy hashed against the trailer), and
// where a command's scratch file goes. The steps that read the file, decode it and open its
// reader come through `CheckSteps`, each looked up by its caller when called.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "qh7_cli.hpp"
#include "qh7_cli_tools.hpp"

namespace qh7::cli {

// A command's scratch file (a decoded copy, an export): a new work file (common/workfile.hpp)
// ending in `suffix` beside the file at `at` (or the name still free there), in the system's
// temporary folder when that folder takes no new file or `at` is "-" or a device. Its path; the
// caller removes it.
std::string scratch_path(const std::string& at, const char* suffix);

// The one line of a file that holds no archive at all (empty, or of other bytes), from its first
// bytes `head` (up to five): "qh7: error: ", its name as `repr` gives it and what the file is;
// "" for an archive.
std::string no_archive_line(const std::string& repr, std::string_view head);

// What a whole archive file holds, split from its integrity trailer.
struct ArchiveFile {
    uint64_t size = 0;                  // of the whole file
    std::string head;                   // the file's first bytes (up to five)
    std::string body_head;              // the first bytes of what precedes the trailer
    std::optional<std::string> digest;  // the trailer's, none without one
};

struct CheckSteps {
    std::function<void(const std::string&)> print;
    std::function<Failure()> failure;  // of the error in flight (inside a catch)
    std::function<ArchiveFile()> read;
    // The one line of a file that holds no archive at all, "" for an archive.
    std::function<std::string()> no_archive_line;
    // info: the reader's schema of the queryable archive.
    std::function<Schema()> schema;
    // integrity: a scratch file beside the archive, the archive decoded into it, its hash.
    std::function<std::string()> scratch;
    std::function<void(const std::string& into)> decompress;
    std::function<std::string(const std::string& file)> hash;
};

// `qh7 info`: the report of the archive named `name`. Throws Exit for a file it cannot report.
void info_command(const std::string& name, const CheckSteps& s);
// `qh7 integrity`: the check of the archive named `name`; the status without a line of its own
// (1: the file carries no trailer). Throws Exit for a failed check.
int integrity_command(const std::string& name, const CheckSteps& s);

}  // namespace qh7::cli
