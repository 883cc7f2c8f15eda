// SSH-log template codec: line prefix parsing, template matching and filling, the twelve
// streams of a stream set and their decoder, and the report of the self-check command.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "common/stream_blob.hpp"

namespace qh7::ssh {

// Stream names in stream-set (and blob) order.
inline constexpr std::array<const char*, 12> STREAM_NAMES = {
    "meta", "templates", "flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars", "rawmsgs",
    "verbatim"};

// A template split at its markers. `latin1` is false when its text holds a character above
// U+00FF: such a template can never match Latin-1 text.
struct Template {
    std::vector<std::string> pieces;  // n markers -> n + 1 pieces (Latin-1)
    bool latin1 = true;
};

class Catalogue {
public:
    void add(Template t) { tmpls_.push_back(std::move(t)); }
    size_t size() const { return tmpls_.size(); }
    // Index of the first template that reproduces `msg` (leftmost-first lazy groups), with
    // the variable texts as views into `msg`; -1 when none does.
    long match(std::string_view msg, std::vector<std::string_view>& vars) const;

private:
    std::vector<Template> tmpls_;
};

// Splits a template text (Latin-1 bytes) at every "<*>", left to right.
std::vector<std::string> split_markers(std::string_view text);

// The fields of a structured line, as views into the line.
struct Prefix {
    std::string_view month, day, time, host, pid, msg;
    unsigned __int128 pid_value;
};
// True when the line has the SSH daemon prefix shape and its pid is written canonically
// and small enough for the varint reader; false means the line is stored verbatim.
bool parse_prefix(std::string_view line, Prefix& p);

struct Stats {
    uint64_t lines = 0, templated = 0, structured_raw = 0, verbatim = 0;
};

struct Streams {
    std::array<std::string, 12> s;  // in STREAM_NAMES order
};

// Encodes lines (Latin-1 bytes, no line feeds). `templates_stream` is the catalogue text
// joined by line feeds, as stored.
void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, const Catalogue& cat,
                  std::string templates_stream, Streams& out, Stats& stats);

// Decodes a stream set. `views` are the streams in STREAM_NAMES order except "templates";
// `texts` are the template texts used for filling.
std::string decode(const std::array<std::string_view, 12>& views, const std::vector<std::string>& texts);

// Report lines of the self-check command.
struct RunReport {
    std::string base_name;
    uint64_t input_len, blob_len, xz_len;
    Stats stats;
    std::vector<blob::Sizes> sizes;
    uint32_t preset;
    bool verdict;
    std::string_view input, decoded;
};
std::vector<std::string> report_lines(const RunReport& r);

}  // namespace qh7::ssh
