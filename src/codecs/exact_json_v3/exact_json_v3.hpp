// JSON document codecs: canonical JSON lines shredded into a structure tape, a key
// vocabulary and one value column per path; the shred-and-derive codec also rebuilds some
// string leaves from derivation rules instead of storing them. The earlier codec of module
// exact_json_v2 is the same engine without rules, on UTF-8 text (this file is built into
// both modules).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include "common/json.hpp"

namespace qh7::jsondoc {

enum : uint8_t { T_LEAF = 0, T_OBJECT = 1, T_ARRAY = 2, T_DERIVED = 3 };

// Base addresses of the event records' service, taken from its own records.
inline constexpr const char* RULE_API_BASE = "https://api.github.com";
inline constexpr const char* RULE_AVATAR_BASE = "https://avatars.githubusercontent.com";
inline constexpr const char* RULE_WEB_BASE = "https://github.com";

struct Rule {
    std::string target;
    std::vector<std::string> pieces;   // one more than sources
    std::vector<std::string> sources;  // paths
};
// The 15 derivation rules; a rule's id is its index.
const std::vector<Rule>& rules();

struct Config {
    bool derive;        // derivation rules and the "rules" stream
    bool utf8;          // texts are strict UTF-8 (else Latin-1)
    size_t max_depth;   // nesting ceiling of reader, encoder walk and decoder walk
    const char* codec;  // name in the decoded-size message
    const char* module; // the module (and program) of the codec
};
inline constexpr Config V3{true, false, 1000000, "json", "exact_json_v3"};
inline constexpr Config V2{false, true, 100000, "json v2", "exact_json_v2"};

struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextMap = std::unordered_map<std::string, uint32_t, SvHash, std::equal_to<>>;

struct Column {
    std::string blob;     // cells joined by "\n"
    uint64_t cells = 0;
    size_t last = 0;      // offset of the last cell in blob
    uint32_t path = 0;
    bool tracked = false; // a rule source: its content is kept current
    bool has_content = false;
    std::string content;  // leaf content of the last cell (tracked columns)
};

struct Stats {
    uint64_t lines = 0, structured = 0, verbatim = 0, columns = 0, keys = 0, derived = 0;
    // The counts as the codec of `cfg` reports them (derived ones only where it derives).
    std::vector<std::pair<const char*, uint64_t>> counts(const Config& cfg) const {
        std::vector<std::pair<const char*, uint64_t>> c = {
            {"lines", lines}, {"structured", structured}, {"verbatim", verbatim}, {"columns", columns}, {"keys", keys}};
        if (cfg.derive) c.emplace_back("derived", derived);
        return c;
    }
};

// The shredding state of one encoding call.
//
// Paths are kept as a trie of their "/"-separated components: a path text splits at every
// "/" into exactly one component list, so trie nodes and path texts stand one for one (a key
// "x/y" and a key "y" under "x" reach the same node, as their texts are equal), and a deeply
// nested line costs one node per level instead of one ever longer text per level. A path's
// text is spelled out only when asked for.
class Model {
public:
    explicit Model(const Config& cfg);
    const Config& config() const { return cfg_; }

    uint32_t key_id(std::string_view key_text);
    // The node of a path text, and of a member (key content) or array item ("*") below one.
    uint32_t intern_path(std::string_view path);
    uint32_t child_text(uint32_t parent, std::string_view content);
    std::string path_text(uint32_t node) const;
    uint32_t column_of(uint32_t node);
    uint32_t col_id(std::string_view path) { return column_of(intern_path(path)); }
    // A leaf with canonical text t at a path: the rule test, then its node on the tape.
    void leaf(uint32_t node, std::string_view t, std::string& tape);
    // The text rule r gives with these source columns (U+0000 for a column without content).
    std::string derive(size_t r, const std::vector<uint64_t>& cols) const;
    // One structured line, from its checked tokens.
    void shred(std::string_view line, const std::vector<json::Token>& tokens, std::string& tape);

    const std::vector<std::string>& key_list() const { return key_list_; }
    const std::vector<Column>& columns() const { return cols_; }
    // Column of source i of rule r in this call, or -1.
    int64_t source_column(size_t r, size_t i) const { return nodes_[rule_src_[r][i]].col; }
    uint64_t derived_count = 0;

private:
    static constexpr uint32_t NONE = UINT32_MAX;
    struct Node {
        uint32_t parent;
        std::string comp;
        int64_t col = -1;
        int16_t rule = -1;    // rule whose target this path is
        bool source = false;  // a source path of some rule
    };
    uint32_t child_node(uint32_t parent, std::string_view comp);
    uint32_t child(uint32_t parent, uint32_t kid, std::string_view key_text);
    bool matches(size_t r, std::string_view t);

    Config cfg_;
    TextMap key_ids_, node_ids_;
    std::vector<std::string> key_list_;
    std::vector<Node> nodes_;
    std::unordered_map<uint64_t, uint32_t> child_;
    std::vector<Column> cols_;
    std::vector<std::vector<uint32_t>> rule_src_;  // source nodes per rule
    struct Frame {
        uint32_t path, child;
    };
    std::vector<Frame> stack_;
    std::string scratch_;
};

using Streams = std::vector<std::pair<std::string, std::string>>;

// Shreds lines (no line feeds; Latin-1 or validated UTF-8 bytes) into a fresh model.
// Throws json::DepthError for a line nested past the ceiling.
void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, Model& m, Streams& out,
                  Stats& stats);

// The streams a decoder reads, by name; nullptr for a missing one.
struct DecodeInput {
    std::array<std::string_view, 8> s;  // meta flags tape keyvocab rules value_index values verbatim
};
inline constexpr std::array<const char*, 8> DECODE_NAMES = {"meta",        "flags",  "tape",    "keyvocab",
                                                            "rules",       "value_index", "values", "verbatim"};
// The streams of a decode, `stream(name)` asked for each in DECODE_NAMES order ("rules" only
// where the codec derives), so that a missing one names itself.
DecodeInput fetch_input(const Config& cfg, const std::function<std::string_view(const std::string& name)>& stream);
std::string decode(const DecodeInput& in, const Config& cfg, uint64_t ceiling);

// Self-check report.
struct RunReport {
    bool v2;
    std::string base_name, scope;
    uint64_t raw_len, blob_len, xz_len;
    Stats stats;
    struct Size {
        std::string name;
        uint64_t raw, comp;
    };
    std::vector<Size> sizes;
    uint32_t preset;
    bool ok;
    std::string_view raw, decoded;
};
std::vector<std::string> report_lines(const RunReport& r);
// The fields of the report that follow from the file and its round trip: the file's base
// name, the scope of the line limit (none: the full file), the length of the input and of its
// plain xz at `preset`, and whether the decode gave the input back.
void fill_report(RunReport& r, std::string_view path, std::optional<long long> limit, std::string_view raw,
                 std::string_view decoded, uint32_t preset);
// The round trip of the self-check: the encode's streams packed into one blob of xz streams at
// `preset` (on the machine's cores), unpacked and decoded back into `decoded`, each step within
// `ceiling` decoded bytes; then every field of the report, from the stats, the blob and `raw`.
void check_round_trip(RunReport& r, const Config& cfg, const Streams& s, const Stats& st, std::string_view path,
                      std::optional<long long> limit, std::string_view raw, uint32_t preset, uint64_t ceiling,
                      std::string& decoded);
// The self-check command of the codec of `cfg`: its usage line, its help and its input by default.
std::string cli_usage(const Config& cfg);
std::string cli_help(const Config& cfg);
inline constexpr const char* CLI_DEFAULT_INPUT = "2024-01-01-12.json/2024-01-01-12.json";

// The encode of a file: its lines (the first `limit` as a slice keeps them, when given), its
// bytes checked as strict UTF-8 first when `strict_utf8`, shredded into `m`. Returns the text
// the streams stand for: the file, or its kept lines joined.
std::string encode_file(const std::string& path, std::optional<long long> limit, bool strict_utf8, Model& m,
                        Streams& out, Stats& stats);

// The content of a leaf's text, a JSON string literal as UTF-8 (lone surrogates as their three
// bytes), unescaped; json::ParseError with its position counted in characters.
std::string leaf_unescaped(std::string_view utf8);

}  // namespace qh7::jsondoc
