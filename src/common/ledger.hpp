// Hash-chained append-only ledgers: one JSON object per line, each line carrying a "chain"
// digest over the previous line's chain.
//
// Two line schemes share this file:
//   ChainedRecord  payload keys, then "chain" = sha256(prev + sorted payload JSON); prev is the
//                  chain of the last non-blank line, "" for a new ledger (cold tiers).
//   ChainEvent     {"op", "detail", "prev", "chain", "at"}, chain = sha256(prev|op|detail|at),
//                  the first prev "genesis" (event histories, watched folders).
// The JSON texts of payloads are made by the caller (they hold interpreter values); the line
// splitting, digests, event lines and the append itself live here.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::ledger {

// Lines of a text split at "\n", "\r\n" or a lone "\r"; a line end at the very end opens no
// further line (so "a\n" is one line and "a\n\n" two, the second empty).
std::vector<std::string_view> split_lines(std::string_view text);

// The last line holding something other than blanks, tabs, line ends, form or vertical feeds.
std::optional<std::string_view> last_nonblank(std::string_view text);
bool is_blank(std::string_view line);

// ChainedRecord digest: lower-case hex SHA-256 of prev followed by the sorted payload text.
std::string record_chain(std::string_view prev, std::string_view sorted_payload);

// The lines of a ChainedRecord ledger kept by a rewrite: `text` (valid UTF-8) split at "\n"
// alone, so a "\r" stays part of its line, without the lines made only of white space as the
// interpreter counts it (str.isspace: also U+001C-U+001F, U+0085, U+00A0, U+2028, ...). The
// last kept line carries the previous chain value; each kept line is returned byte for byte.
std::vector<std::string_view> record_lines(std::string_view text);
// Whether UTF-8 text holds only such white space (true for empty text).
bool is_py_blank(std::string_view utf8);
// The rewritten ledger: kept lines, then new lines, each followed by one "\n".
std::string record_text(const std::vector<std::string_view>& kept, const std::vector<std::string>& added);

// ChainEvent digest: lower-case hex SHA-256 of prev|op|detail|at.
std::string event_chain(std::string_view prev, std::string_view op, std::string_view detail,
                        std::string_view at);
// {"op": ..., "detail": ..., "prev": ..., "chain": ..., "at": ...}, every character outside
// printable ASCII as a \u escape (the texts are UTF-8); no line end.
std::string event_line(std::string_view op, std::string_view detail, std::string_view prev,
                       std::string_view chain, std::string_view at);
inline constexpr std::string_view GENESIS = "genesis";
// "%Y-%m-%dT%H:%M:%SZ" of a time in seconds since the epoch (UTC).
std::string utc_stamp(std::time_t t);

// Whole contents of a file; nullopt when it does not exist (other failures: OSError).
std::optional<std::string> read_if_exists(const std::string& path);

// An appender that opens (creating) the file first, so that a failure to build the line
// still leaves the file in place, then writes whole lines with one write each.
class Appender {
public:
    explicit Appender(const std::string& path);  // OSError(errno, path)
    ~Appender();
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;
    void write(std::string_view bytes);  // retries short writes and EINTR
    void close();                         // OSError on a failing close
private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace qh7::ledger
