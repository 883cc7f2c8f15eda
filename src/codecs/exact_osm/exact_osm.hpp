// OpenStreetMap value conversions: timestamps and quantised coordinates.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "../../common/errors.hpp"

namespace qh7::osm {

inline constexpr const char* EPOCH_FMT = "%Y-%m-%dT%H:%M:%SZ";

// A timestamp text that does not match EPOCH_FMT at all (the binding quotes the text with repr).
struct TsFormatError : ValueError { using ValueError::ValueError; };

// "%Y-%m-%dT%H:%M:%SZ" read as UTC, with the lenient field widths of the interpreter's
// strptime; ValueError on a mismatch, leftover text or a date that does not exist.
int64_t parse_ts(std::string_view ts);
// Epoch seconds to the canonical text; ValueError outside the years 1 to 9999.
std::string fmt_ts(int64_t epoch);
// Decimal coordinate text to its double, with the interpreter's float() syntax (ASCII).
double parse_float(std::string_view s);
// round(d * 1e7), halves to even, as an integral double; OverflowError for infinities and
// ValueError for NaN.
double quant(double d);
// q / 1e7 in fixed point with seven decimals, trailing zeros and point stripped.
std::string fmt_coord(double q);

}  // namespace qh7::osm

// ---- OSM element codec -------------------------------------------------------------------
#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qh7::osm {

using i128 = __int128;
using u128 = unsigned __int128;

inline constexpr int OP_VERBATIM = 0, OP_NODE = 1, OP_WAY = 2, OP_REL = 3;

// Stream names in stream-set and blob order.
inline constexpr std::array<const char*, 8> ORDER = {"meta",  "opcodes",   "tag_keys", "roles",
                                                     "nodes", "ways", "relations", "verbatim"};

// Unicode white space of the interpreter's str (str.isspace), on UTF-8 text.
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);

// An element record as the block parser reads it: attribute texts (absent: nullopt) and
// child lists of texts, all views into the block's lines.
struct Member {
    std::string_view type, ref, role;
};
struct Record {
    int op = 0;
    std::optional<std::string_view> id, version, ts, lat, lon;
    std::vector<std::string_view> nds;
    std::vector<Member> members;
    std::vector<std::pair<std::string_view, std::string_view>> tags;
};

// Block parser with ASCII word and digit classes. `exact` is false when a line holds a byte
// outside ASCII, where the interpreter's Unicode classes could read the block otherwise (the
// caller then asks the interpreter); such a block never re-renders either way.
// Returns false for (None, None).
bool parse_block(const std::vector<std::string_view>& lines, Record& rec);
bool ascii_block(const std::vector<std::string_view>& lines);

// Rendering: the record's lines, absent values as "None".
void render(const Record& rec, std::vector<std::string>& out);
// True when the rendering of `rec` equals `lines`.
bool renders_back(const Record& rec, const std::vector<std::string_view>& lines);

// Lines of an element from text fields (the builders' shared part).
struct Texts {
    std::string_view id, version, ts, lat, lon;
};
void head_line(int op, const Texts& t, std::string& out);
// An element to build from texts (each the str() of a value, as UTF-8): the head's fields,
// then its children in the order they are written.
struct ElementTexts {
    std::string id, version, ts, lat, lon;  // lat and lon for a node only
    std::vector<std::string> nds;            // a way's node refs
    std::vector<std::array<std::string, 3>> members;  // a relation's (type, ref, role)
    std::vector<std::pair<std::string, std::string>> tags;
};
// The element's lines: "  <node .../>" alone without children, else the head line, a line a
// child (nd, member, then tag lines) and the closing line.
std::vector<std::string> element_lines(int op, const ElementTexts& e);

// Counter of texts in first-counted order.
struct Counted {
    std::vector<std::string> keys;
    std::vector<int64_t> counts;
};

struct EncodeOut {
    std::array<std::string, 8> streams;  // in ORDER
    // Block counts by kind, in order of first occurrence: (kind name, count).
    std::vector<std::pair<const char*, uint64_t>> stats;
    std::vector<std::string> tag_keys, roles;  // ranked vocabularies as written
};

// Encodes the lines of one input (UTF-8 text checked by the caller). `tag_counter` and
// `role_counter` hold the counts of earlier encodes of the instance and receive this one's.
EncodeOut encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, Counted& tag_counter,
                       Counted& role_counter);

// One input file encoded: read once, refused unless it is strict UTF-8, cut into lines (its
// first `max_lines` as a slice bound when given: a negative one counts from the end).
struct FileEncode {
    EncodeOut enc;
    std::string data;    // the file's bytes
    std::string source;  // with a line limit: the lines kept, as the decode gives them back
    bool limited = false;
    const std::string& reference() const { return limited ? source : data; }
};
FileEncode encode_file(const std::string& path, std::optional<long long> max_lines, Counted& tag_counter,
                       Counted& role_counter);

// Decodes a stream set (`s` in ORDER). Stops with ValueError "osm: decoded size exceeds
// ceiling" past `ceiling` output bytes.
std::string decode(const std::array<std::string_view, 8>& s, uint64_t ceiling);

// Entries of a vocabulary stream ("subsection not found" when an entry has no zero byte).
std::vector<std::string_view> decode_vocab(std::string_view buf);
// The streams of a decode, asked for (`fetch(i)`: stream ORDER[i], viewed while the decode runs)
// in the order the decoder reads them: "meta" first (IndexError "index out of range" when it is
// empty), then the next three, whose two vocabularies are read before the rest are asked for.
void fetch_streams(const std::function<std::string_view(size_t i)>& fetch, std::array<std::string_view, 8>& views);

// Report lines of the demo run.
struct RunReport {
    std::string base_name;
    std::string scope;  // "full file" or "first N lines"
    uint64_t raw_len = 0, blob_len = 0;
    std::vector<std::pair<const char*, uint64_t>> counts;
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> sizes;
    std::vector<std::string> pbf_lines;  // the PBF baseline lines, formatted by the caller
    bool ok = false;
    double t_enc = 0, t_ser = 0, t_dec = 0;
    std::string_view raw, decoded;
};
std::vector<std::string> report_lines(const RunReport& r);
// The fields of the report that follow from the input and its round trip: the file's base
// name, the input's length, and whether the decode gave the input back.
void fill_report(RunReport& r, std::string_view path, std::string_view raw, std::string_view decoded);
// The demo command: its usage line, its help and its input by default.
inline constexpr const char* CLI_USAGE = "usage: python -m exact_osm [PATH [PRESET [LINES [PBF_SIZE]]]]";
std::string cli_help();
inline constexpr const char* CLI_DEFAULT_INPUT = "sample.osm";

// The kind of element an encode stat counts, as the report names it ("verbatim", "nodes", "ways",
// "relations"); nullptr for a stat the report leaves out.
const char* count_kind(std::string_view stat);

}  // namespace qh7::osm
