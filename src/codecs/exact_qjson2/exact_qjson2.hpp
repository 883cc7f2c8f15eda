// Multi-template JSON-lines codec: the lines of up to 32 frequent templates are each stored as
// a queryable JSON-lines stream set of their own; a line map says which line came from where,
// and every other line stays verbatim. Plain C++: the bindings live in exact_qjson2_py.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "codecs/exact_qjson/exact_qjson.hpp"

namespace qh7::qjson2 {

inline constexpr uint32_t MAX_TEMPLATES = 32;
inline constexpr uint64_t MIN_ROWS = 8;

struct Plan {
    std::vector<std::string_view> lines;  // views into the input text
    bool trailing = false;
    uint32_t ntemplates = 0;
    std::string line_map;  // one varint per line: 0 verbatim, i + 1 template i (always one byte)
    std::string verbatim;
    uint64_t n_verbatim = 0;
    std::string meta;
};
// Cuts the (possibly limited) input, chooses the templates and assigns the lines.
Plan plan(std::string_view text, std::optional<int64_t> max_lines, std::string* limited_raw);
// The text of template i: its lines joined by "\n", none after the last.
std::string template_text(const Plan& p, uint32_t i);

struct MetaFields {
    uint64_t nlines, trailing, ntemplates;  // counts saturate at 2^64 - 1
};
MetaFields split_meta(std::string_view meta);

// The output lines in file order from the decoders of the chosen templates (in template order),
// the verbatim stream and the line map; at most `ceiling` bytes, handed to `emit` in pieces of
// about a megabyte. Each template's text is taken as it is decoded, cut at "\n" with every piece
// kept; what the line map never asks for is still decoded, and a failure is reported as a
// decode of every template first, then the merge, would report it.
using Emit = std::function<void(std::string_view)>;
void merge(const MetaFields& m, const std::vector<qjson::LineDecoder*>& templates, std::string_view line_map,
           std::string_view verbatim, uint64_t ceiling, const Emit& emit);

}  // namespace qh7::qjson2

namespace qh7::qjson2 {

// ---- query over every line -------------------------------------------------------------------
// The columns of all templates as one table: a column per key path (the first template that has
// it names and places it), typed alike where every template types it alike, else text.
struct Sub {
    qjson::Meta meta;
    std::vector<qjson::Entry> entries;
    std::string_view tmpl, blocks;
    qjson::LineStreams ls;
    std::vector<std::string> names;  // Latin-1 bytes
};
struct Schema {
    std::vector<std::string> names;  // Latin-1 bytes
    std::vector<int> types;
    std::vector<std::string> paths;             // "" when a column has no key path
    std::vector<std::vector<int64_t>> local;    // per template: table column -> its column, or -1
};
Schema schema_of(const std::vector<Sub>& subs);
// Checks the line map against the meta's counts; ValueError "qjson2: damaged archive (...)".
void check_line_map(const MetaFields& m, std::string_view line_map, size_t nsubs);
// Every line: each template's lines through its own scan, the lines of no template parsed, all
// merged in line order by the line map.
void scan(const std::vector<Sub>& subs, const Schema& sc, std::string_view line_map, std::string_view verbatim,
          const std::vector<qjson::LinePred>& preds, const std::vector<uint64_t>& projection, uint64_t ceiling,
          qjson::ScanOut& out);

}  // namespace qh7::qjson2
