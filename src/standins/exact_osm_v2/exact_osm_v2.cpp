/*
 * Encodes lines of text by cutting out each quoted value written as name="..." or name='...' after
 * a blank or tab, leaving a template with a NUL byte per cut and filing each value in a column
 * chosen by its name. Values that print back exactly as integers, timestamps or coordinates are
 * stored as varints, as deltas or plain per column; every other value goes to one shared NUL-ended
 * text stream. decode reads meta, then column names, templates and per-line template ids, and
 * walks each template's slots, pulling from the column readers in line order. views asks for the
 * two per-column streams using the column count that column_count reads from meta.
 */
#include "exact_osm_v2.hpp"
#include <cmath>
#include <cstring>
#include <unordered_map>
#include "codecs/exact_osm/exact_osm.hpp"
#include "common/decode_guard.hpp"
#include "common/lines.hpp"
#include "common/xz.hpp"

namespace qh7::osm2 {
namespace {

using standin::is_digit;
using standin::Reader;

// Transparent hashing lets Index look up a string_view key without building a std::string.
struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Index = std::unordered_map<std::string, uint32_t, SvHash, std::equal_to<>>;

// Characters allowed in a value's name; the scan walks back over these from the '='.
inline bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == ':' || c == '.' ||
           c == '-';
}

// Quantized coordinates of magnitude 2^52 or more stay text; below that bound every integer is
// exact as a double, so the round trip through fmt_coord holds.
constexpr int64_t COORD_LIMIT = int64_t(1) << 52;

// Accepts only the form put_decimal writes back: an optional '-', then 1 to 18 digits with no
// leading zero and no "-0". For example "007", "-0" and "" are rejected, and "-42" gives -42.
// Eighteen digits keep x within int64.
bool canonical_int(std::string_view v, int64_t& out) {
    size_t i = 0;
    bool neg = !v.empty() && v[0] == '-';
    if (neg) i = 1;
    size_t nd = v.size() - i;
    if (nd == 0 || nd > 18) return false;
    if (v[i] == '0' && (nd > 1 || neg)) return false;
    int64_t x = 0;
    for (; i < v.size(); ++i) {
        if (!is_digit(v[i])) return false;
        x = x * 10 + (v[i] - '0');
    }
    out = neg ? -x : x;
    return true;
}

// Accepts exactly the 20-byte shape, and only when fmt_ts of the parsed value gives the same
// bytes, so decode rebuilds it exactly; a parse error just means it is not a timestamp.
bool timestamp(std::string_view v, int64_t& out) {
    static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (v.size() != 20) return false;
    for (size_t i = 0; i < 20; ++i) {
        if (shape[i] == 'd' ? !is_digit(v[i]) : v[i] != shape[i]) return false;
    }
    try {
        int64_t t = qh7::osm::parse_ts(v);
        if (qh7::osm::fmt_ts(t) != v) return false;
        out = t;
        return true;
    } catch (const qh7::Error&) {
        return false;
    }
}

// Accepts an optional '-', digits, one dot with a digit on each side, 3 to 20 bytes (a second dot
// fails the digit loop), e.g. "51.5". It is kept only if quantizing and formatting back gives the
// same text, so forms fmt_coord would not write stay text.
bool coordinate(std::string_view v, int64_t& out) {
    if (v.size() > 20 || v.size() < 3) return false;
    size_t i = v[0] == '-' ? 1 : 0;
    size_t dot = v.find('.');
    if (dot == std::string_view::npos || dot == i || dot + 1 == v.size()) return false;
    for (size_t k = i; k < v.size(); ++k)
        if (k != dot && !is_digit(v[k])) return false;
    try {
        double q = qh7::osm::quant(qh7::osm::parse_float(v));
        if (!(std::fabs(q) < double(COORD_LIMIT))) return false;
        out = int64_t(q);
        if (qh7::osm::fmt_coord(double(out)) != v) return false;
        return true;
    } catch (const qh7::Error&) {
        return false;
    }
}

// Holds a column's numbers in both encodings until the mode is chosen, one kind byte per value,
// and the last value of each numeric kind (0 integer, 1 timestamp, 2 coordinate), so deltas are
// taken within a kind.
struct Column {
    std::string delta, plain;  // the numbers as deltas and as themselves
    std::string kinds;
    int64_t prev[3] = {0, 0, 0};
    uint64_t count = 0;
};

// Returns the existing id of key, or appends key and gives it the next index, so ids run 0, 1, 2…
// in order of first sight.
uint32_t intern(Index& idx, std::vector<std::string>& list, std::string_view key) {
    auto it = idx.find(key);
    if (it != idx.end()) return it->second;
    uint32_t id = uint32_t(list.size());
    list.emplace_back(key);
    idx.emplace(std::string(key), id);
    return id;
}

}  // namespace

void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, standin::Streams& out, Stats& st) {
    Index col_idx, tpl_idx;
    std::vector<std::string> col_names, tpls;
    std::vector<Column> cols;
    std::string tpl_ids, key, texts;
    std::vector<uint32_t> slot_cols;
    std::vector<std::string_view> values;
    auto column_of = [&](std::string_view name) -> uint32_t {
        auto it = col_idx.find(name);
        if (it != col_idx.end()) return it->second;
        // Past the cap every new name shares the column of the empty name; a real name is never
        // empty, so that column holds only the overflow.
        if (col_names.size() >= MAX_NAMED_COLUMNS) name = std::string_view();
        uint32_t id = intern(col_idx, col_names, name);
        // Reusing the empty name returns an existing id, so a Column is added only for a new id.
        if (id == cols.size()) cols.emplace_back();
        return id;
    };
    for (std::string_view line : lines) {
        slot_cols.clear();
        values.clear();
        std::string text;
        const size_t n = line.size();
        // A line holding a NUL byte becomes one slotless template, since NUL marks slots in
        // template text.
        if (!std::memchr(line.data(), 0, n)) {
            size_t from = 0, j = 0;
            while (true) {
                const void* hit = j < n ? std::memchr(line.data() + j, '=', n - j) : nullptr;
                if (!hit) break;
                j = size_t(static_cast<const char*>(hit) - line.data());
                if (j + 1 >= n || (line[j + 1] != '"' && line[j + 1] != '\'')) {
                    ++j;
                    continue;
                }
                size_t k = j;
                while (k > 0 && name_char(line[k - 1])) --k;
                // The name must be non-empty and preceded by a blank or tab; a name at the line
                // start does not count.
                if (k == j || k == 0 || (line[k - 1] != ' ' && line[k - 1] != '\t')) {
                    ++j;
                    continue;
                }
                // The value ends at the next quote of the same kind; with none the rest of the
                // line stays literal.
                size_t close = line.find(line[j + 1], j + 2);
                if (close == std::string_view::npos) break;
                // The piece runs through the opening quote; from moves to the closing quote so it
                // starts the next piece. Example: <node id="12" lat="51.5"> gives the text <node
                // id="\0" lat="\0"> and values 12 and 51.5.
                text.append(line.substr(from, j + 2 - from));
                text.push_back('\0');
                slot_cols.push_back(column_of(line.substr(k, j - k)));
                values.push_back(line.substr(j + 2, close - j - 2));
                from = close;
                j = close + 1;
            }
            text.append(line.substr(from));
        } else {
            text.assign(line);
        }
        // Equal keys share a template, so the same text with different columns per slot makes
        // separate templates.
        key.clear();
        put_varint(key, slot_cols.size());
        for (uint32_t c : slot_cols) put_varint(key, c);
        standin::put_bytes(key, text);
        put_varint(tpl_ids, intern(tpl_idx, tpls, key));
        for (size_t s = 0; s < values.size(); ++s) {
            Column& c = cols[slot_cols[s]];
            std::string_view v = values[s];
            int64_t x;
            // The first match wins: "12" is an integer even though it has no dot; "51.5" fails the
            // first two and is a coordinate if it round trips.
            int kind = canonical_int(v, x) ? 0 : timestamp(v, x) ? 1 : coordinate(v, x) ? 2 : 3;
            c.kinds.push_back(char(kind));
            if (kind == 3) {
                texts.append(v);
                texts.push_back('\0');
                ++st.text_values;
            } else {
                // The delta is computed in 128 bits because the difference of two int64 values can
                // overflow.
                put_svarint128(c.delta, i128(x) - i128(c.prev[kind]));
                put_svarint(c.plain, x);
                c.prev[kind] = x;
                ++c.count;
                ++st.numeric_values;
            }
        }
    }
    st.lines = lines.size();
    st.templates = tpls.size();
    st.columns = cols.size();

    // Meta holds version 1, line count, trailing-newline byte, column count, template count, then
    // a mode byte and a kind byte per column.
    std::string meta, cstream, tstream;
    put_varint(meta, 1);
    put_varint(meta, lines.size());
    meta.push_back(trailing_nl ? 1 : 0);
    put_varint(meta, cols.size());
    put_varint(meta, tpls.size());
    // Per column: deltas (mode 0) or the values themselves (mode 1), whichever compresses
    // better; repeating values (users, changesets) do better plain, growing ones as deltas.
    std::vector<std::string*> nums;
    for (auto& c : cols) {
        bool plain = false;
        // Columns with fewer than 64 numbers always use deltas; others compress both at xz level 1
        // and go plain only if strictly smaller.
        if (c.count >= 64) plain = qh7::xz::compress(c.plain, 1).size() < qh7::xz::compress(c.delta, 1).size();
        meta.push_back(plain ? 1 : 0);
        nums.push_back(plain ? &c.plain : &c.delta);
        // The kind byte is the kind all values share, 3 for a column with no values, or 4 when
        // kinds differ; only for 4 is the per-value kind stream kept, since a cleared one is not
        // added.
        bool mixed = c.kinds.find_first_not_of(c.kinds.empty() ? '\0' : c.kinds[0]) != std::string::npos;
        meta.push_back(mixed ? 4 : c.kinds.empty() ? 3 : c.kinds[0]);
        if (!mixed) c.kinds.clear();
    }
    for (auto& c : col_names) {
        cstream.append(c);
        cstream.push_back('\n');
    }
    for (auto& t : tpls) tstream.append(t);
    out.clear();
    out.emplace_back("meta", std::move(meta));
    auto add = [&](std::string name, std::string& s) {
        if (!s.empty()) out.emplace_back(std::move(name), std::move(s));
    };
    add("cols", cstream);
    add("templates", tstream);
    add("tpl_ids", tpl_ids);
    add("texts", texts);
    for (size_t i = 0; i < cols.size(); ++i) {
        add("c" + std::to_string(i), *nums[i]);
        add("c" + std::to_string(i) + ".k", cols[i].kinds);
    }
}

// Reads meta only up to the column count; the cap allows one column past the named limit for the
// shared overflow column and bounds how many streams views asks for.
uint64_t column_count(std::string_view meta) {
    Reader r(meta, "osm", "meta");
    if (r.varint() != 1) r.fail("unknown layout version");
    r.varint();
    r.byte();
    uint64_t n = r.varint();
    if (n > MAX_NAMED_COLUMNS + 1) r.fail("too many columns");
    return n;
}

Views views(const standin::Fetch& stream) {
    Views v{stream("meta"), stream("cols"), stream("templates"), stream("tpl_ids"), stream("texts"), {}, {}};
    const uint64_t ncols = column_count(v.meta);
    for (uint64_t i = 0; i < ncols; ++i) {
        v.nums.push_back(stream("c" + std::to_string(i)));
        v.kinds.push_back(stream("c" + std::to_string(i) + ".k"));
    }
    return v;
}

// Every header value is range-checked, every stream must be used up exactly, and guard caps the
// output at ceiling bytes.
std::string decode(const Views& v, uint64_t ceiling) {
    DecodeGuard guard("osm", ceiling);
    Reader meta(v.meta, "osm", "meta");
    if (meta.varint() != 1) meta.fail("unknown layout version");
    uint64_t nlines = meta.varint();
    uint8_t tnl = meta.byte();
    if (tnl > 1) meta.fail("bad trailing-newline flag");
    uint64_t ncols = meta.varint();
    uint64_t ntpl = meta.varint();
    if (ncols != v.nums.size() || ncols != v.kinds.size()) throw ValueError("osm: column streams missing");
    std::vector<uint8_t> modes, kmodes;
    for (uint64_t i = 0; i < ncols; ++i) {
        modes.push_back(meta.byte());
        if (modes.back() > 1) meta.fail("bad column mode");
        kmodes.push_back(meta.byte());
        if (kmodes.back() > 4) meta.fail("bad column kind");
    }
    if (!meta.done()) meta.fail("trailing bytes");
    Reader cr(v.cols, "osm", "cols");
    // Only the names' count is checked; their text is not needed to rebuild lines.
    for (uint64_t i = 0; i < ncols; ++i) cr.until('\n');
    if (!cr.done()) cr.fail("trailing bytes");

    struct Tpl {
        std::vector<uint32_t> cols;
        std::vector<std::string_view> pieces;  // slots + 1 pieces of literal text
    };
    std::vector<Tpl> tpls;
    Reader tr(v.templates, "osm", "templates");
    for (uint64_t t = 0; t < ntpl; ++t) {
        Tpl tp;
        uint64_t ns = tr.varint();
        // Each slot's column index takes at least one byte, so a count beyond the bytes left is
        // rejected before looping.
        if (ns > tr.left()) tr.fail("slot count out of range");
        for (uint64_t s = 0; s < ns; ++s) {
            uint64_t c = tr.varint();
            if (c >= ncols) tr.fail("column index out of range");
            tp.cols.push_back(uint32_t(c));
        }
        std::string_view text = tr.take(tr.varint());
        if (ns == 0) {
            tp.pieces.push_back(text);
        } else {
            // Splitting at NUL gives slots + 1 pieces; slotless templates are taken whole, so NULs
            // kept from raw lines are not read as markers.
            qh7::lines::split(text, '\0', tp.pieces);
            if (tp.pieces.size() != ns + 1) tr.fail("slot markers do not match the slot count");
        }
        tpls.push_back(std::move(tp));
    }
    if (!tr.done()) tr.fail("trailing bytes");

    struct ColState {
        Reader n, k;
        bool plain;
        uint8_t kind;
        int64_t prev[3] = {0, 0, 0};
    };
    std::vector<ColState> cs;
    cs.reserve(ncols);
    for (uint64_t i = 0; i < ncols; ++i)
        cs.push_back(ColState{Reader(v.nums[i], "osm", "c<i>"), Reader(v.kinds[i], "osm", "c<i>.k"), modes[i] == 1,
                              kmodes[i]});
    Reader texts(v.texts, "osm", "texts");
    Reader ids(v.tpl_ids, "osm", "tpl_ids");
    std::string out;
    for (uint64_t ln = 0; ln < nlines; ++ln) {
        size_t start = out.size();
        // Lines are joined by '\n' before each line but the first; the flag adds the final one.
        if (ln) out.push_back('\n');
        uint64_t tid = ids.varint();
        if (tid >= tpls.size()) ids.fail("template index out of range");
        const Tpl& tp = tpls[tid];
        out.append(tp.pieces[0]);
        for (size_t s = 0; s < tp.cols.size(); ++s) {
            ColState& c = cs[tp.cols[s]];
            // Kind 4 reads a per-value kind byte; any byte above 3 fails below.
            uint8_t kind = c.kind == 4 ? c.k.byte() : c.kind;
            if (kind == 3) {
                out.append(texts.until('\0'));
            } else if (kind <= 2) {
                // Delta mode adds to the last value of the same kind in 128 bits, so an
                // out-of-range sum is caught instead of wrapping.
                i128 x = c.plain ? c.n.svarint() : i128(c.prev[kind]) + c.n.svarint();
                if (x > i128(INT64_MAX) || x < i128(INT64_MIN)) c.n.fail("value out of range");
                c.prev[kind] = int64_t(x);
                if (kind == 0) {
                    // Integers are limited to 18 digits, as canonical_int required on encode.
                    if (x > i128(999999999999999999ll) || x < -i128(999999999999999999ll))
                        c.n.fail("value out of range");
                    if (x < 0) out.push_back('-');
                    standin::put_decimal(out, uint64_t(x < 0 ? -x : x));
                } else if (kind == 1) {
                    out.append(qh7::osm::fmt_ts(int64_t(x)));
                } else {
                    if (x >= COORD_LIMIT || x <= -COORD_LIMIT) c.n.fail("value out of range");
                    out.append(qh7::osm::fmt_coord(double(int64_t(x))));
                }
            } else {
                c.k.fail("bad value kind");
            }
            out.append(tp.pieces[s + 1]);
        }
        // Each line's bytes, its leading newline included, are counted as soon as made, so
        // oversized output fails early.
        guard.add(out.size() - start);
    }
    if (tnl) {
        guard.add(1);
        out.push_back('\n');
    }
    // Leftover bytes in any stream mean its counts disagree with the templates.
    if (!ids.done()) ids.fail("trailing bytes");
    if (!texts.done()) texts.fail("trailing bytes");
    for (auto& c : cs) {
        if (!c.n.done()) c.n.fail("trailing bytes");
        if (!c.k.done()) c.k.fail("trailing bytes");
    }
    return out;
}

}  // namespace qh7::osm2
