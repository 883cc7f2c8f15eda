// The JSON-lines codec's stream sets as its callers hold them, and its reports.
#include <algorithm>
#include <string>

#include "common/errors.hpp"
#include "common/pyrepr.hpp"
#include "common/utf8.hpp"
#include "exact_qjson.hpp"

namespace qh7::qjson {
namespace {

// The prefix copies the wording of Python's float() or int() conversion error, picked by is_float.
// Each byte of the cell is passed to utf8::put on its own before fmt::str_repr quotes the text.
std::string cell_message(bool is_float, std::string_view cell) {
    std::string text;
    for (unsigned char c : cell) utf8::put(text, c);
    return std::string(is_float ? "could not convert string to float: " : "invalid literal for int() with base 10: ") +
           fmt::str_repr(text);
}

// parse_index takes the column types as a vector<int>, so the meta's coltypes are copied. The
// meta's nrg and ncols give the index's shape, so the meta must be parsed first.
std::vector<Entry> typed_index(std::string_view index, const Meta& m) {
    return parse_index(index, m.nrg, m.ncols, std::vector<int>(m.coltypes.begin(), m.coltypes.end()));
}

// Shared by query_stats and scan_stats. groups_skipped is total minus scanned, so 10 total and 3
// scanned gives 7. The subtraction is unsigned, so groups_scanned is expected not to exceed
// total_groups.
template <class Out>
codec::Fields read_stats(const Out& out, u128 total_groups, size_t total_block_bytes) {
    return {{"groups_scanned", out.groups_scanned},
            {"total_groups", total_groups},
            {"groups_skipped", total_groups - out.groups_scanned},
            {"blocks_read", u128(out.blocks_read)},
            {"bytes_read", out.bytes_read},
            {"total_block_bytes", u128(total_block_bytes)},
            {"matched", u128(out.matched)}};
}

}  // namespace

CellError::CellError(bool is_float, std::string_view cell) : ValueError(cell_message(is_float, cell)) {}

// Accepts 1 through 2^63-1. The size check runs first, so 2^63 reports "too large", while 0 or any
// negative value reports "must be positive".
uint64_t row_group_of(i128 r) {
    if (r >= (i128(1) << 63)) throw ValueError("row group size too large");
    if (r <= 0) throw ValueError("row group size must be positive");
    return uint64_t(r);
}

// The four named streams are required and are bound to their members by get_into. verbatim and
// row_modes are optional, and the has_ flags keep an absent stream apart from an empty one.
StreamViews decode_views(const codec::StreamSource& src) {
    StreamViews v;
    src.get_into(v, {{"meta", &StreamViews::meta},
                     {"template", &StreamViews::tmpl},
                     {"index", &StreamViews::index},
                     {"blocks", &StreamViews::blocks}});
    v.has_verbatim = src.has("verbatim");
    v.has_row_modes = src.has("row_modes");
    if (v.has_verbatim) v.verbatim = src.get("verbatim");
    if (v.has_row_modes) v.row_modes = src.get("row_modes");
    return v;
}

// The meta is parsed before the index because typed_index needs its counts. An absent blocks
// stream is read as empty.
QuerySet open_query(const codec::StreamSource& src) {
    std::string_view meta = src.get("meta");
    std::string_view index = src.get("index");
    QuerySet q;
    q.m = parse_meta(meta);
    q.entries = typed_index(index, q.m);
    q.blocks = src.get_or_empty("blocks");
    return q;
}

// paths and row_modes are optional and reach the full check as null pointers when absent. meta,
// index and template must be present.
void check_counts(const codec::StreamSource& src) {
    std::string_view meta = src.get("meta");
    std::string_view index = src.get("index");
    std::string_view tmpl = src.get("template");
    Meta m = parse_meta(meta);
    std::optional<std::string_view> paths = src.find("paths");
    std::optional<std::string_view> modes = src.find("row_modes");
    check_counts(m, index, tmpl, paths ? &*paths : nullptr, modes ? &*modes : nullptr);
}

// The counts are checked before any stream is used. Unlike open_query, this path requires
// template, row_modes and verbatim. Only blocks may be missing.
ScanSet open_scan(const codec::StreamSource& src) {
    check_counts(src);
    std::string_view meta = src.get("meta");
    std::string_view index = src.get("index");
    ScanSet s;
    s.ls.tmpl = src.get("template");
    s.ls.row_modes = src.get("row_modes");
    s.ls.verbatim = src.get("verbatim");
    s.m = parse_meta(meta);
    s.entries = typed_index(index, s.m);
    s.blocks = src.get_or_empty("blocks");
    return s;
}

// Without paths the result is an empty list. template and meta are passed only as a pair, so if
// either is missing both go as null.
std::vector<std::string> field_names_of(const codec::StreamSource& src) {
    std::optional<std::string_view> paths = src.find("paths");
    if (!paths) return {};
    std::optional<std::string_view> tmpl = src.find("template");
    std::optional<std::string_view> meta = src.find("meta");
    const bool both = tmpl && meta;
    return field_names_of(both ? &*tmpl : nullptr, both ? &*meta : nullptr, &*paths);
}

// A None value arrives as an OPEN side. It is re-marked TEXT so an equality test always has a
// concrete kind to compare.
LinePred equal_pred(uint64_t col, Side value) {
    LinePred p;
    p.col = col;
    p.eq = true;
    p.val = std::move(value);
    if (p.val.kind == Side::OPEN) p.val.kind = Side::TEXT;
    return p;
}

// A non-strict infinite bound is dropped to a default Side: negative infinity on the low side,
// positive infinity on the high side. A strict infinity is kept, and so is an infinity on the
// wrong side.
LinePred range_pred(uint64_t col, Side lo, Side hi) {
    auto unbounded = [](const Side& s, bool neg) {
        return s.kind == Side::FLT && s.d.kind == qcol::Decimal::INF && s.d.neg == neg && !s.strict;
    };
    LinePred p;
    p.col = col;
    p.lo = unbounded(lo, true) ? Side() : std::move(lo);
    p.hi = unbounded(hi, false) ? Side() : std::move(hi);
    return p;
}

codec::Fields meta_fields(const Meta& m) {
    return {{"nlines", m.nlines}, {"trailing", u128(m.trailing)}, {"ncols", m.ncols},
            {"rg", m.rg},         {"n_struct", m.n_struct},        {"nrg", m.nrg},
            {"coltypes", codec::numbers(m.coltypes)}};
}

// Only the first 12 field names are reported. The "streaming" entry appears only when it is true.
codec::Fields encode_stats(const Encoded& e, uint64_t row_group, bool streaming) {
    codec::Fields st{{"rows", u128(e.nlines)},      {"structured", u128(e.n_struct)}, {"verbatim", u128(e.n_verbatim)},
                     {"columns", u128(e.ncols)},    {"row_groups", u128(e.nrg)},      {"row_group", u128(row_group)},
                     {"fields", std::vector<std::string>(e.names.begin(), e.names.begin() + std::min<size_t>(e.names.size(), 12))}};
    if (streaming) st.emplace_back("streaming", true);
    return st;
}

codec::Fields query_stats(const QueryOut& out, u128 total_groups, size_t total_block_bytes) {
    return read_stats(out, total_groups, total_block_bytes);
}

// Adds the scan's line counts after the fields shared with query_stats.
codec::Fields scan_stats(const ScanOut& out, u128 total_groups, size_t total_block_bytes) {
    codec::Fields st = read_stats(out, total_groups, total_block_bytes);
    st.emplace_back("verbatim_lines", u128(out.verbatim_lines));
    st.emplace_back("lines_read", out.lines_read);
    return st;
}

}  // namespace qh7::qjson
