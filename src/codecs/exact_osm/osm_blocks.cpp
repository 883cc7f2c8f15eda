// OSM element blocks: white space of the interpreter's str, the block parser and the renderer.
#include <cstring>
#include "exact_osm.hpp"

namespace qh7::osm {

namespace {

// Byte length of the white-space character that starts at s[i], or 0.
size_t ws_at(std::string_view s, size_t i) {
    // Bytes below 0x80 are one-byte characters; the set accepted here is space, 0x09 to 0x0D and
    // 0x1C to 0x1F. Any other ASCII byte returns 0.
    unsigned char c = uint8_t(s[i]);
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) ? 1 : 0;
    // Tests whether the next n bytes from i exist and equal seq. The length check comes first, so
    // a sequence cut short at the end of s never matches.
    auto is = [&](const char* seq, size_t n) { return s.size() - i >= n && std::memcmp(s.data() + i, seq, n) == 0; };
    if (c == 0xC2) return (is("\xC2\x85", 2) || is("\xC2\xA0", 2)) ? 2 : 0;
    if (c == 0xE1) return is("\xE1\x9A\x80", 3) ? 3 : 0;
    if (c == 0xE3) return is("\xE3\x80\x80", 3) ? 3 : 0;
    // Lead byte 0xE2 covers several accepted three-byte characters. The second and third bytes are
    // tested by range instead of one memcmp per character.
    if (c == 0xE2 && s.size() - i >= 3) {
        unsigned char b = uint8_t(s[i + 1]), d = uint8_t(s[i + 2]);
        if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
        if (b == 0x81 && d == 0x9F) return 3;
    }
    return 0;
}

// Byte length of the white-space character that ends s, or 0.
size_t ws_before(std::string_view s) {
    size_t n = s.size();
    if (!n) return 0;
    // A final ASCII byte can only be a one-byte character, so there is no need to look further
    // back.
    if (uint8_t(s[n - 1]) < 0x80) return ws_at(s, n - 1);
    // Otherwise a two- or three-byte character may end here. ws_at at n-k must report exactly k,
    // so the match ends on the last byte. For example, a view ending in C2 A0 gives 2 at k = 2.
    for (size_t k : {2, 3})
        if (n >= k && ws_at(s, n - k) == k) return k;
    return 0;
}

// Prefix test; false when p is longer than s.
bool starts(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }

inline bool word(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The end of a whole-line pattern: `"/>` and nothing more, or one final line feed (`$`).
bool line_end(std::string_view rest) { return rest == "\"/>" || rest == "\"/>\n"; }

// [^"]* from p: the text up to the next quote (npos when there is none).
size_t quote_after(std::string_view s, size_t p) { return s.find('"', p); }

// Matches a whole tag child line: four spaces, `<tag k="`, a quote-free key, `" v="`, a quote-free
// value, then `"/>`, optionally followed by one line feed. On success k and v view into l; on
// failure they are left untouched.
bool tag_line(std::string_view l, std::string_view& k, std::string_view& v) {
    static constexpr std::string_view A = "    <tag k=\"", B = "\" v=\"";
    if (!starts(l, A)) return false;
    size_t q = quote_after(l, A.size());
    // The key's closing quote must be followed directly by `" v="`.
    if (q == std::string_view::npos || l.compare(q, B.size(), B) != 0) return false;
    size_t q2 = quote_after(l, q + B.size());
    // Nothing but `"/>` or `"/>\n` may follow the value's closing quote.
    if (q2 == std::string_view::npos || !line_end(l.substr(q2))) return false;
    k = l.substr(A.size(), q - A.size());
    v = l.substr(q + B.size(), q2 - q - B.size());
    return true;
}

// Number of ASCII digits starting at p, which may be 0. p may equal s.size(), which gives 0.
size_t digits_at(std::string_view s, size_t p) {
    size_t e = p;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    return e - p;
}

// Leading zeros are accepted here. The renderer drops them, so a ref like "007" is later refused
// by the re-render comparison.
bool nd_line(std::string_view l, std::string_view& ref) {
    static constexpr std::string_view A = "    <nd ref=\"";
    if (!starts(l, A)) return false;
    size_t d = digits_at(l, A.size());
    // At least one digit is required, and only the line end may follow the digits.
    if (!d || !line_end(l.substr(A.size() + d))) return false;
    ref = l.substr(A.size(), d);
    return true;
}

// Fills m only when the whole line matches; ref and role are views into l.
bool member_line(std::string_view l, Member& m) {
    static constexpr std::string_view A = "    <member type=\"", B = "\" ref=\"", C = "\" role=\"";
    if (!starts(l, A)) return false;
    size_t p = A.size();
    std::string_view type;
    // The type word must be followed directly by `" ref="`, so a longer word such as "nodes" does
    // not match.
    for (std::string_view t : {"node", "way", "relation"})
        if (l.compare(p, t.size(), t) == 0 && l.compare(p + t.size(), B.size(), B) == 0) {
            type = l.substr(p, t.size());
            break;
        }
    // No type word matched.
    if (type.empty()) return false;
    p += type.size() + B.size();
    size_t d = digits_at(l, p);
    // Digits are required and must be followed directly by `" role="`.
    if (!d || l.compare(p + d, C.size(), C) != 0) return false;
    m.ref = l.substr(p, d);
    p += d + C.size();
    size_t q = quote_after(l, p);
    // The role runs to the next quote and may be empty; only the line end may follow it.
    if (q == std::string_view::npos || !line_end(l.substr(q))) return false;
    m.type = type;
    m.role = l.substr(p, q - p);
    return true;
}

// Every match of (\w+)="([^"]*)" left to right; the five names the records use are kept.
void scan_attrs(std::string_view s, Record& r) {
    size_t i = 0, n = s.size();
    while (i < n) {
        // Non-word bytes can't start a name, so they are skipped one at a time.
        if (!word(uint8_t(s[i]))) {
            ++i;
            continue;
        }
        size_t e = i;
        while (e < n && word(uint8_t(s[e]))) ++e;
        // A name counts only when `="` follows it directly.
        if (e + 1 < n && s[e] == '=' && s[e + 1] == '"') {
            size_t q = s.find('"', e + 2);
            if (q == std::string_view::npos) return;  // no later match can close either
            std::string_view name = s.substr(i, e - i), val = s.substr(e + 2, q - e - 2);
            // A later match of the same name overwrites an earlier one. For example, `id="1"
            // id="2"` leaves id as "2". Unknown names are consumed but not stored.
            if (name == "id") r.id = val;
            else if (name == "version") r.version = val;
            else if (name == "timestamp") r.ts = val;
            else if (name == "lat") r.lat = val;
            else if (name == "lon") r.lon = val;
            // Scanning resumes after the closing quote, so words inside a value are never read as
            // attribute names.
            i = q + 1;
        } else {
            i = e;  // every start inside this run ends at the same place
        }
    }
}

// Text the renderer writes for any attribute the head line did not carry.
constexpr std::string_view NONE = "None";
// A ref as the renderer writes its integer: no leading zeros.
std::string_view canonical_ref(std::string_view d) {
    // At least one character is always kept: "007" gives "7" and "000" gives "0".
    size_t i = 0;
    while (i + 1 < d.size() && d[i] == '0') ++i;
    return d.substr(i);
}
std::string_view or_none(const std::optional<std::string_view>& v) { return v ? *v : NONE; }

}  // namespace

// Strips leading characters for as long as ws_at recognises one.
std::string_view lstrip(std::string_view s) {
    size_t i = 0, k;
    while (i < s.size() && (k = ws_at(s, i))) i += k;
    return s.substr(i);
}

// Strips trailing characters one at a time, using ws_before.
std::string_view rstrip(std::string_view s) {
    size_t k;
    while ((k = ws_before(s))) s.remove_suffix(k);
    return s;
}

// True when every byte of every line is below 0x80. An empty vector gives true.
bool ascii_block(const std::vector<std::string_view>& lines) {
    for (auto l : lines)
        for (char c : l)
            if (uint8_t(c) >= 0x80) return false;
    return true;
}

// Precondition: lines holds at least one line. The first line is the head and the last is the
// closing line. Success means only that the head names an element kind and each inner line is a
// valid child for it; exact layout is left to renders_back.
bool parse_block(const std::vector<std::string_view>& lines, Record& rec) {
    // Resets rec so that no attribute or child from an earlier call survives.
    rec = Record();
    std::string_view head = lines[0];
    std::string_view s = lstrip(head);
    // Attributes are read from the unstripped head. Any of the five that is absent stays unset.
    scan_attrs(head, rec);
    // Children are the lines between the head and the last line. A one- or two-line block has
    // none. The last line is not inspected here.
    size_t nchild = lines.size() >= 2 ? lines.size() - 2 : 0;
    // The element kind comes from a prefix test on the stripped head.
    if (starts(s, "<node")) {
        rec.op = OP_NODE;
        for (size_t i = 1; i <= nchild; ++i) {
            std::string_view k, v;
            // Nodes accept only tag children; any other line refuses the block.
            if (!tag_line(lines[i], k, v)) return false;
            rec.tags.emplace_back(k, v);
        }
    } else if (starts(s, "<way")) {
        rec.op = OP_WAY;
        for (size_t i = 1; i <= nchild; ++i) {
            std::string_view k, v;
            // Ways accept nd and tag lines in any order here. renders_back later requires every nd
            // line to come before every tag line.
            if (nd_line(lines[i], k)) rec.nds.push_back(k);
            else if (tag_line(lines[i], k, v)) rec.tags.emplace_back(k, v);
            else return false;
        }
    } else if (starts(s, "<relation")) {
        rec.op = OP_REL;
        for (size_t i = 1; i <= nchild; ++i) {
            Member m;
            std::string_view k, v;
            if (member_line(lines[i], m)) rec.members.push_back(m);
            else if (tag_line(lines[i], k, v)) rec.tags.emplace_back(k, v);
            else return false;
        }
    } else {
        // The head names no element kind.
        return false;
    }
    return true;
}

// Writes the opening line up to the last attribute's closing quote, without `>` or `/>`. Any op
// other than node or way is written as a relation. lat and lon are written only for nodes.
void head_line(int op, const Texts& t, std::string& out) {
    out.append(op == OP_NODE ? "  <node id=\"" : op == OP_WAY ? "  <way id=\"" : "  <relation id=\"");
    out.append(t.id);
    out.append("\" version=\"");
    out.append(t.version);
    out.append("\" timestamp=\"");
    out.append(t.ts);
    if (op == OP_NODE) {
        out.append("\" lat=\"");
        out.append(t.lat);
        out.append("\" lon=\"");
        out.append(t.lon);
    }
    out.push_back('"');
}

namespace {

// Calls emit(line) for every rendered line; stops early when emit returns false.
template <class Emit>
bool render_lines(const Record& r, Emit&& emit) {
    std::string line;
    // Attributes that were absent are written as "None".
    Texts t{or_none(r.id), or_none(r.version), or_none(r.ts), or_none(r.lat), or_none(r.lon)};
    head_line(r.op, t, line);
    // An element without children renders as a single self-closing line.
    bool empty = r.tags.empty() && r.nds.empty() && r.members.empty();
    if (empty) {
        line.append("/>");
        return emit(line);
    }
    line.push_back('>');
    if (!emit(line)) return false;
    // Children are written in a fixed order: nds, then members, then tags.
    for (auto ref : r.nds) {
        line.assign("    <nd ref=\"");
        // Refs are written without leading zeros.
        line.append(canonical_ref(ref));
        line.append("\"/>");
        if (!emit(line)) return false;
    }
    for (auto& m : r.members) {
        line.assign("    <member type=\"");
        line.append(m.type);
        line.append("\" ref=\"");
        line.append(canonical_ref(m.ref));
        line.append("\" role=\"");
        line.append(m.role);
        line.append("\"/>");
        if (!emit(line)) return false;
    }
    for (auto& [k, v] : r.tags) {
        line.assign("    <tag k=\"");
        line.append(k);
        line.append("\" v=\"");
        line.append(v);
        line.append("\"/>");
        if (!emit(line)) return false;
    }
    // Closing line, chosen the same way as the head.
    line.assign(r.op == OP_NODE ? "  </node>" : r.op == OP_WAY ? "  </way>" : "  </relation>");
    return emit(line);
}

}  // namespace

// Collects every rendered line of rec into out, in order.
void render(const Record& rec, std::vector<std::string>& out) {
    render_lines(rec, [&](const std::string& l) {
        out.push_back(l);
        return true;
    });
}

// True only when rendering rec reproduces lines exactly, line for line.
bool renders_back(const Record& rec, const std::vector<std::string_view>& lines) {
    size_t children = rec.tags.size() + rec.nds.size() + rec.members.size();
    // The line count must equal what render_lines emits: head, children and closing line, or a
    // single line when there are no children. For example, two tags need 4 lines. This check also
    // keeps lines[i++] in range.
    if (lines.size() != (children ? children + 2 : 1)) return false;
    size_t i = 0;
    // Stops at the first line that differs. A child line still ending in a line feed fails here,
    // because rendered lines carry none.
    return render_lines(rec, [&](const std::string& l) { return lines[i++] == l; });
}

}  // namespace qh7::osm
