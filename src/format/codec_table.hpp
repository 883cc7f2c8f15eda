// The codec table: one row per codec of the container. Every list of codecs the system keeps (the
// container's codec ids, the command line's codec names, `compress auto`'s candidates and their
// order, the readers' accepted ids, the streamable and queryable sets) is read from it, so a new
// codec is its own folder plus one row here. Plain C++, no Python, no exceptions (the WebAssembly
// block reader includes it).
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace qh7::codecs {

// How the registry builds a codec object from the compress settings.
enum class Make : uint8_t {
    PLAIN,      // Class()
    TEMPLATES,  // Class(template_csv)
    DELIMITED,  // Class(delimiter, quote_aware)
    QCOLUMNAR,  // Class(delimiter, row_group, bloom=, quote_aware=)
    ROW_GROUP,  // Class(row_group)
};

// Where a codec stands among `compress auto`'s candidates for one sniffed family: the family's
// name ("" for none) and its place in the trial (smaller first).
struct Candidacy {
    std::string_view family;
    uint8_t rank = 0;
};

struct Codec {
    uint8_t id;               // the codec-id byte after the container's magic
    std::string_view name;    // the domain name of the command line, of `info` and of CODEC_ID
    std::string_view module;  // the Python module holding its class
    std::string_view cls;     // the class the registry builds
    Make make;
    // Its class is reached as an attribute of the qh7 module (bound there on first use, and
    // replaceable there), not imported at each build.
    bool bound_in_qh7;
    // Its archive is read in place: the readers open it, and it takes the block back-end setting.
    bool queryable;
    // Its `blocks` stream is read by range, a block at a time, by the in-place readers (the
    // others hold every stream decoded).
    bool blocks_by_range;
    // It has `encode_lines`: it may be written as a framed streaming file.
    bool streamable;
    // Its decoder keeps nothing from one frame to the next, so frames decode apart on workers.
    bool decodes_apart;
    // A candidate (for up to two families) when the goal is the smallest archive.
    std::array<Candidacy, 2> space;
    Candidacy query;  // a candidate when the goal is an archive that answers queries
    // A candidate only when the input's head holds this text ("" for always).
    std::string_view hint = {};
};

// The rows, in codec-id order (the order in which the command line offers the domains).
inline constexpr std::array<Codec, 12> TABLE{{
    {0, "ssh", "exact_ssh", "LosslessSSH", Make::TEMPLATES, true, false, false, true, false, {{{"log", 1}}}, {}, "sshd["},
    {1, "json", "exact_json_v3", "ShredDeriveJSON", Make::PLAIN, true, false, false, true, true, {{{"ndjson", 0}}}, {}},
    {2, "osm", "exact_osm_v2", "ColumnarOSM", Make::PLAIN, true, false, false, false, false, {}, {}},
    {3, "log", "exact_log", "LosslessLog", Make::PLAIN, true, false, false, true, true, {{{"log", 0}}}, {}},
    {4, "columnar", "exact_columnar", "ColumnarDelimited", Make::DELIMITED, true, false, false, true, true,
     {{{"table", 0}}}, {}},
    {5, "vcf", "exact_vcf", "LosslessVCF", Make::PLAIN, true, false, false, true, true, {{{"vcf", 0}}}, {}},
    {6, "jsondoc", "exact_jsondoc", "JSONDoc", Make::PLAIN, true, false, false, false, false, {{{"jsondoc", 0}, {"ndjson", 1}}}, {}},
    {7, "qcolumnar", "exact_qcolumnar", "QueryableColumnar", Make::QCOLUMNAR, true, true, true, false, false,
     {{{"table", 1}}}, {}},
    {8, "qjson", "exact_qjson", "QueryableJSON", Make::ROW_GROUP, true, true, true, false, false, {},
     {"ndjson", 0}},
    {9, "dicom", "exact_dicom", "LosslessDICOM", Make::PLAIN, false, false, false, false, false, {{{"dicom", 0}}}, {}},
    {10, "embed", "exact_embed", "LosslessEmbed", Make::PLAIN, false, false, false, false, false, {{{"embed", 0}}}, {}},
    {11, "qjson2", "exact_qjson2", "MultiTemplateJSON", Make::ROW_GROUP, false, true, false, false, false, {},
     {"ndjson", 1}},
}};

// Codec-id bytes that name no codec: the bundle container and the RAW container (the whole input
// under one back-end).
inline constexpr uint8_t BUNDLE_ID = 12;
inline constexpr uint8_t RAW_ID = 255;

// The row of `id`, or nullptr.
constexpr const Codec* by_id(unsigned id) {
    for (const Codec& c : TABLE)
        if (c.id == id) return &c;
    return nullptr;
}

// The row named `name`, or nullptr.
constexpr const Codec* by_name(std::string_view name) {
    for (const Codec& c : TABLE)
        if (c.name == name) return &c;
    return nullptr;
}

// The row named `name`, for names the code itself spells (a wrong one does not compile).
consteval const Codec& row(std::string_view name) { return *by_name(name); }

inline constexpr const Codec& SSH = row("ssh");
inline constexpr const Codec& JSON = row("json");
inline constexpr const Codec& OSM = row("osm");
inline constexpr const Codec& LOG = row("log");
inline constexpr const Codec& COLUMNAR = row("columnar");
inline constexpr const Codec& VCF = row("vcf");
inline constexpr const Codec& JSONDOC = row("jsondoc");
inline constexpr const Codec& QCOLUMNAR = row("qcolumnar");
inline constexpr const Codec& QJSON = row("qjson");
inline constexpr const Codec& DICOM = row("dicom");
inline constexpr const Codec& EMBED = row("embed");
inline constexpr const Codec& QJSON2 = row("qjson2");

// The codec's place among `compress auto`'s candidates for a sniffed family, or -1: for the goal
// of the smallest archive, or (`for_query`) for that of an archive that answers queries.
constexpr int candidate_rank(const Codec& c, std::string_view family, bool for_query) {
    if (family.empty()) return -1;
    if (for_query) return c.query.family == family ? c.query.rank : -1;
    for (const Candidacy& k : c.space)
        if (k.family == family) return k.rank;
    return -1;
}

constexpr bool queryable_id(unsigned id) {
    const Codec* c = by_id(id);
    return c && c->queryable;
}

constexpr bool queryable_name(std::string_view name) {
    const Codec* c = by_name(name);
    return c && c->queryable;
}

// The ids are the row numbers, and no row takes an id without a codec.
constexpr bool table_is_sound() {
    for (size_t i = 0; i < TABLE.size(); ++i)
        if (TABLE[i].id != i || TABLE[i].id == BUNDLE_ID || TABLE[i].id == RAW_ID) return false;
    return true;
}
static_assert(table_is_sound());

}  // namespace qh7::codecs
