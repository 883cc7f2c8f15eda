// Multi-template JSON-lines codec: the lines of up to 32 frequent templates are each stored as
// a queryable JSON-lines stream set of their own; a line map says which line came from where,
// and every other line stays verbatim. An object's members are templated in one order per key
// set, and a "key_order" stream (present only where some line was reordered, which a 1 after the
// template count in "meta" says) puts each line back in its own. Plain C++: the bindings live in
// exact_qjson2_py.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "codecs/exact_qjson/exact_qjson.hpp"
#include "common/workfile.hpp"

namespace qh7::qjson2 {

inline constexpr uint32_t MAX_TEMPLATES = 32;
inline constexpr uint64_t MIN_ROWS = 8;

// ---- key order ---------------------------------------------------------------------------------
// A line that is one JSON object is templated with its top-level members in the order its key set
// takes most often in the file, so that lines whose keys come in any order share a template; the
// "key_order" stream gives each line the permutation that restores its own order.
using Span = qjson::Span;
// The (start, end) of each top-level member (key through value) of a line that is one JSON object
// with at least two members and no key twice (keys compared as written); false for any other line.
bool object_members(std::string_view line, std::vector<Span>& members);
// The line with its members rearranged: output member j is the line's member take[j]; the text
// around and between the members stays where it is.
void rearrange(std::string_view line, const std::vector<Span>& members, const std::vector<uint32_t>& take,
               std::string& out);
// A line's permutation (perm[j]: where its member j is stored) by its rank among the permutations
// of its members in lexicographic order, so 0 is a line stored as it came; up to MAX_ORDERED members.
inline constexpr size_t MAX_ORDERED = 20;  // 20! < 2^64
uint64_t perm_rank(const std::vector<uint32_t>& perm);
// false when `rank` is no permutation of n members
bool perm_of_rank(uint64_t rank, size_t n, std::vector<uint32_t>& perm);
// "key_order": a varint per line, the rank of its permutation.
std::string write_key_order(const std::vector<uint64_t>& ranks);
// ValueError "qjson2: damaged archive (key order)" when it does not hold `nlines` ranks.
std::vector<uint64_t> parse_key_order(std::string_view blob, uint64_t nlines);
// The stored line `line` in its own order (appended to `out`); `scratch` holds its members.
void restore_order(std::string_view line, uint64_t rank, std::vector<Span>& scratch, std::vector<uint32_t>& perm,
                   std::string& out);

// The lines as templated: each object's members in the order its key set takes most often in
// `lines` (on equal counts the one seen first); rank[k] is the rank of the permutation that
// restores line k (0 for a line stored as it came).
struct Reordered {
    std::vector<std::string_view> lines;  // views into the input or `text`
    std::unique_ptr<std::string> text;
    std::vector<uint64_t> rank;
};
Reordered reorder_lines(const std::vector<std::string_view>& lines);

struct Plan {
    std::vector<std::string_view> lines;  // the lines as templated: views into the input or `reordered`
    std::vector<std::string_view> orig;   // the input's lines
    std::unique_ptr<std::string> reordered;
    std::string key_order;                // empty when every line is stored in its own order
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
    bool key_order = false;                 // a "key_order" stream belongs to the set
};
MetaFields split_meta(std::string_view meta);
// The meta's counts as stored, whatever their size (split_meta saturates them); the same
// IndexError when the meta ends before its trailing byte.
struct StoredMeta {
    u128 nlines;
    unsigned trailing;
    u128 ntemplates;
};
StoredMeta stored_meta(std::string_view meta);

// A template's work file, beside the input, or in `temp_dir()` (the system's temporary folder)
// when the input's folder takes no new files: OSError of that folder when neither does.
qh7::io::WorkPath template_work_file(const std::string& input, const std::function<std::string()>& temp_dir);

// A file's lines read whole and planned (`plan` views `text`; `limited` the lines kept, with
// max_lines).
struct Planned {
    std::string text, limited;
    Plan plan;
};
void read_plan(const std::string& path, std::optional<int64_t> max_lines, Planned& out);

// The templates of a plan through the caller's one-template codec: each template's text written
// to a work file of its own (template_work_file beside `input`, else in `temp_dir()`), which
// `encode(i, path)` encodes, keeping the streams itself and giving back the rows it structured;
// the work file is removed once its template is encoded, however that ends. The steps of this
// side run through `unlocked`. Returns the structured rows of all templates.
struct TemplateEncoder {
    std::function<std::string()> temp_dir;
    std::function<uint64_t(uint32_t i, const std::string& work)> encode;
    std::function<void(const std::function<void()>&)> unlocked = [](const std::function<void()>& f) { f(); };
};
uint64_t encode_templates(const Plan& p, const std::string& input, const TemplateEncoder& enc);

// Writes all of `data` through a descriptor (a template's work file), a gigabyte at most per
// write: OSError with `path` when a write fails.
void write_all(int fd, const std::string& path, std::string_view data);

// The output lines in file order from the decoders of the chosen templates (in template order),
// the verbatim stream and the line map; at most `ceiling` bytes, handed to `emit` in pieces of
// about a megabyte. Each template's text is taken as it is decoded, cut at "\n" with every piece
// kept; what the line map never asks for is still decoded, and a failure is reported as a
// decode of every template first, then the merge, would report it.
using Emit = std::function<void(std::string_view)>;
void merge(const MetaFields& m, const std::vector<qjson::LineDecoder*>& templates, std::string_view line_map,
           std::string_view verbatim, const std::vector<uint64_t>* order, uint64_t ceiling, const Emit& emit);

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
// One template's sub-stream set read for the scan: its meta parsed, its counts checked against
// the streams (qjson::check_counts), its index parsed, and its column names by the template as
// the one-template codec gives them (else those of the paths stream).
struct SubViews {
    std::string_view meta, paths, index, tmpl, blocks, row_modes, verbatim;
};
Sub load_sub(const SubViews& v);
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

// ---- stream sets and reports (exact_qjson2_sets.cpp) -----------------------------------------
// A stream set as its caller holds it: the set itself, each template's sub-stream set (the
// streams the set names "t<i>:<name>", by <name>), and the way the long steps (the decoding) run,
// which a caller gives to run them without its lock.
struct SetSource {
    codec::StreamSource set;
    std::function<codec::StreamSource(uint64_t t)> sub;
    std::function<void(const std::function<void()>&)> unlocked = [](const std::function<void()>& f) { f(); };
};
// Every template's sub-stream set decoded as the merge takes its lines, their blocks under one
// budget of `ceiling` bytes, the output handed to emit. Failures come in the order that decoding
// every template in turn, then merging, gives them.
void decode(const SetSource& s, uint64_t ceiling, const Emit& emit);

// The stream set read for a scan: each template's sub-stream set loaded (load_sub) and the line
// map checked against the meta's counts. ValueError "qjson2: damaged archive (template count)"
// past MAX_TEMPLATES.
struct Loaded {
    std::vector<Sub> subs;
    std::string_view line_map, verbatim;
};
Loaded load(const codec::StreamSource& src);
// A scan's report (qjson::scan_stats over every template's groups and blocks).
codec::Fields scan_stats(const Loaded& l, const qjson::ScanOut& out);
// An encode's report: rows, templates, verbatim, structured (the rows the templates took) and
// coverage, their share of the rows to three places (1.0 without rows).
codec::Fields encode_stats(const Plan& p, uint64_t structured);

}  // namespace qh7::qjson2
