// SSH-log template codec: line prefix parsing, template matching and filling, the twelve
// streams of a stream set and their decoder, and the report of the self-check command.
#pragma once
#include <optional>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/decode_guard.hpp"
#include "common/stream_blob.hpp"

namespace qh7::ssh {

// Stream names in stream-set (and blob) order.
inline constexpr std::array<const char*, 12> STREAM_NAMES = {
    "meta", "templates", "flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars", "rawmsgs",
    "verbatim"};

// One template of the catalogue, as the matcher sees its pattern.
struct Template {
    enum Kind : uint8_t {
        Native,    // the pattern is the one built from its text: literal pieces, lazy groups
        External,  // any other pattern: matched by the caller's hook
        Never,     // built from a text with a character above U+00FF: matches no Latin-1 text
    };
    Kind kind = Native;
    std::vector<std::string> pieces;         // Native: n markers -> n + 1 literal pieces (Latin-1)
    std::vector<std::vector<uint32_t>> kmp;  // Native: border table of each piece, for linear search
};

// One text of `template_strs`, as filling sees it: its pieces between markers, each flagged
// when it holds a character above U+00FF (a fill that reaches it never equals Latin-1 text).
struct FillText {
    std::vector<std::string> pieces;
    std::vector<uint8_t> wide;
    bool newline = false;  // holds a line feed: not storable in the "templates" stream
};

// The catalogue of one encode: patterns and fill texts, read from the codec object's
// attributes under the interpreter lock and never changed afterwards, so a GIL-released
// encode can hold it while other threads assign new attributes.
class Catalogue {
public:
    // Hook for External templates: true when template `t` matches `msg`, with the group
    // texts (Latin-1) in `vars`.
    using External = bool (*)(void* ctx, size_t t, std::string_view msg, std::vector<std::string>& vars);

    void add(Template t);
    void add_fill(FillText f, bool same_as_template);
    size_t size() const { return tmpls_.size(); }
    bool has_external() const { return external_ > 0; }
    // Templates at or past this index cannot be stored: they have no fill text, or a fill text
    // up to them holds a line feed (it would come back as two texts and shift later indexes).
    size_t storable() const { return std::min(storable_, fills_.size()); }

    // Index of the first template whose pattern matches `msg` and whose fill text rebuilds it
    // exactly, with the variable texts in `vars` (views into `msg` or into `owned`); -1 when
    // none does. Linear in the message for every template. Only the first `limit` templates are
    // tried; a match whose fill text index is beyond the texts throws IndexError, as filling
    // does. `ext` may be null when there is no External template.
    long match(std::string_view msg, std::vector<std::string_view>& vars, std::vector<std::string>& owned,
               External ext, void* ctx, size_t limit = SIZE_MAX) const;
    // True when fill text `t` filled with `vars` gives exactly `msg` (IndexError past the texts).
    bool fills_to(size_t t, const std::vector<std::string_view>& vars, std::string_view msg) const;

private:
    std::vector<Template> tmpls_;
    std::vector<FillText> fills_;
    std::vector<uint8_t> same_;  // fill text i has the pieces of template i
    size_t external_ = 0;
    size_t storable_ = SIZE_MAX;
};

// Border table of `piece` (Knuth-Morris-Pratt).
std::vector<uint32_t> border_table(std::string_view piece);

// Splits a template text (Latin-1 bytes) at every "<*>", left to right.
std::vector<std::string> split_markers(std::string_view text);

// The prefix shape parse_prefix reads, as the interpreter's regular expression (PREFIX_RE).
inline constexpr const char* PREFIX_PATTERN = R"(^([A-Z][a-z]{2}) ([ \d]\d) (\d\d:\d\d:\d\d) (\S+) sshd\[(\d+)\]: (.*)$)";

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
    std::vector<std::pair<const char*, uint64_t>> counts() const {
        return {{"lines", lines}, {"templated", templated}, {"structured_raw", structured_raw}, {"verbatim", verbatim}};
    }
};

struct Streams {
    std::array<std::string, 12> s;  // in STREAM_NAMES order
};

// Encodes lines (Latin-1 bytes, no line feeds). `templates_stream` is the catalogue text
// joined by line feeds, as stored.
// `ext`/`ctx` serve External templates (null when the catalogue has none).
void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, const Catalogue& cat,
                  std::string templates_stream, Streams& out, Stats& stats, Catalogue::External ext = nullptr,
                  void* ctx = nullptr);

// Refuses lines of which one holds a newline (it would come back as two lines): ValueError
// "line I holds a newline" for the first.
void check_single_lines(const std::vector<std::string_view>& lines);

// An input file cut at its line ends: the lines (views into `data`), the first `limit` of them
// as a slice keeps them when a limit is given, and the text they stand for (the whole file, or
// the kept lines joined).
struct InputLines {
    std::string data, source;
    std::vector<std::string_view> lines;
    bool trailing_nl = false, limited = false;
    std::string_view text() const { return limited ? std::string_view(source) : std::string_view(data); }
};
void read_lines(const std::string& path, std::optional<long long> limit, InputLines& out);

// The order a decode asks for the streams other than "templates" (indexes into STREAM_NAMES),
// so that a missing one names itself.
inline constexpr std::array<int, 11> DECODE_ORDER = {0, 2, 7, 8, 3, 4, 5, 6, 9, 10, 11};

// Decodes a stream set. `views` are the streams in STREAM_NAMES order except "templates";
// `texts` are the template texts used for filling. Every output byte is accounted in `guard`.
std::string decode(const std::array<std::string_view, 12>& views, const std::vector<std::string>& texts,
                   DecodeGuard& guard);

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
// The fields of the report that follow from the input and its round trip: the file's base
// name, the length of the input and of its plain xz at `preset`, and the verdict.
void fill_report(RunReport& r, std::string_view path, std::string_view input, std::string_view decoded,
                 uint32_t preset);
// The round trip of the self-check: the streams packed into one blob of xz streams at `preset`
// (on the machine's cores), unpacked and decoded back (each step within `ceiling` decoded
// bytes) with the template texts of their own "templates" stream into `decoded`; then every
// field of the report, from the encode's stats, the blob and `input`.
void check_round_trip(RunReport& r, const Streams& s, const Stats& st, std::string_view path, std::string_view input,
                      uint32_t preset, uint64_t ceiling, std::string& decoded);
// Whether the path names a regular file (following links).
bool regular_file(const char* path);

// The self-check command: its usage line and help, its input by default, and its template file
// by default: the sample data set's, where that file is there (else none).
inline constexpr const char* CLI_USAGE = "usage: python -m exact_ssh [LOG [TEMPLATES.csv [PRESET]]]";
inline constexpr const char* DEFAULT_LOG = "data_sets/SSH.log";
inline constexpr const char* DEFAULT_TEMPLATES = "data_sets/OpenSSH_2k.log_templates.csv";
std::string cli_help();
std::optional<std::string> default_templates();

}  // namespace qh7::ssh
