// The line scan of the queryable JSON-lines codec: every line takes part, structured or verbatim.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/lines.hpp"
#include "exact_qjson.hpp"

namespace qh7::qjson {

namespace qc = qh7::qcol;

namespace {

// Throws the ValueError used for every count or shape in the streams that does not fit; the text
// in brackets names what failed.
[[noreturn]] void damaged(const char* what) { throw ValueError(std::string("qjson: damaged archive (") + what + ")"); }

// The value 0 to 15 of one hex digit in either case, or -1 for any other character.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends one code point as 1 to 4 UTF-8 bytes, for example U+00E9 as 0xC3 0xA9; unescape passes
// at most U+10FFFF here.
void put_utf8(std::string& o, uint32_t cp) {
    if (cp < 0x80) {
        o.push_back(char(cp));
    } else if (cp < 0x800) {
        o.push_back(char(0xC0 | (cp >> 6)));
        o.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        o.push_back(char(0xE0 | (cp >> 12)));
        o.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        o.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        o.push_back(char(0xF0 | (cp >> 18)));
        o.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        o.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        o.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Reads exactly four hex digits from position i, for example "00e9" as 233; false when fewer than
// four characters remain or one is not hex.
bool hex4(std::string_view s, size_t i, uint32_t& out) {
    if (i + 4 > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < 4; ++k) {
        int h = hexval(s[i + k]);
        if (h < 0) return false;
        out = out * 16 + uint32_t(h);
    }
    return true;
}

// The inside of a JSON string token (quotes removed) decoded to UTF-8; false for a bad escape.
// A lone surrogate becomes U+FFFD.
bool unescape(std::string_view s, std::string& o) {
    o.clear();
    o.reserve(s.size());
    // Bytes other than escapes are copied as they are, so UTF-8 already in the token passes
    // through unchanged.
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            o.push_back(c);
            continue;
        }
        // A backslash as the last character has nothing to escape and counts as a bad escape.
        if (++i >= s.size()) return false;
        switch (s[i]) {
            case '"': o.push_back('"'); break;
            case '\\': o.push_back('\\'); break;
            case '/': o.push_back('/'); break;
            case 'b': o.push_back('\b'); break;
            case 'f': o.push_back('\f'); break;
            case 'n': o.push_back('\n'); break;
            case 'r': o.push_back('\r'); break;
            case 't': o.push_back('\t'); break;
            case 'u': {
                uint32_t cp;
                if (!hex4(s, i + 1, cp)) return false;
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    uint32_t lo;
                    if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' && hex4(s, i + 3, lo) && lo >= 0xDC00 &&
                        lo < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        // i sits on the last hex digit of the high half; six more characters (\, u
                        // and four digits) pass the low half, and the loop's increment moves past
                        // it.
                        i += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    // A low surrogate with no high one before it is also lone.
                    cp = 0xFFFD;
                }
                put_utf8(o, cp);
                break;
            }
            default: return false;
        }
    }
    return true;
}

// A string token from `p` (at its opening quote): the position just past its closing quote.
bool string_end(std::string_view s, size_t p, size_t& end) {
    // The character after a backslash is skipped, so an escaped quote never ends the token; the
    // escapes are not checked here, and no closing quote gives false.
    for (size_t i = p + 1; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') {
            end = i + 1;
            return true;
        }
    }
    return false;
}

// The four whitespace characters JSON allows between tokens.
bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The values of a JSON text with their key paths (each key as varint length and its decoded
// bytes), in document order; arrays are values whole. Objects are values too (`leaf` false).
// With `names`, each value also gets its name: the keys as written, joined by ".".
struct Found {
    std::string path;
    // The value's byte range [b, e) in the walked text.
    size_t b, e;
    // An object is recorded after all of its members, so in out_ the members come before it and
    // the top-level object is last.
    bool leaf;
    std::string name;
};
// A recursive-descent pass over one JSON text that checks its shape and records its values in a
// Found each; the path is built in place and cut back after each member.
class Walk {
public:
    Walk(std::string_view s, std::vector<Found>& out, bool names = false) : s_(s), out_(out), names_(names) {}
    // True only when the whole text is a single value with nothing but whitespace around it; out_
    // is cleared first, so a failed walk can leave a partial list.
    bool all() {
        out_.clear();
        std::string path;
        ws();
        if (!value(path, 0, true)) return false;
        ws();
        return p_ == s_.size();
    }

private:
    std::string_view s_;
    std::vector<Found>& out_;
    size_t p_ = 0;
    // Scratch for each decoded key, reused across members.
    std::string key_;
    bool names_ = false;
    std::string name_;

    void ws() {
        while (p_ < s_.size() && json_ws(s_[p_])) ++p_;
    }
    bool value(std::string& path, int depth, bool record) {
        // Nesting deeper than 200 levels fails, which bounds the recursion on hostile input.
        if (p_ >= s_.size() || depth > 200) return false;
        const size_t b = p_;
        char c = s_[p_];
        if (c == '{') {
            ++p_;
            ws();
            if (p_ < s_.size() && s_[p_] == '}') {
                ++p_;
            } else {
                while (true) {
                    ws();
                    size_t ke;
                    if (p_ >= s_.size() || s_[p_] != '"' || !string_end(s_, p_, ke)) return false;
                    // The path holds the decoded key bytes, while the name takes the key as
                    // written between its quotes.
                    if (!unescape(s_.substr(p_ + 1, ke - p_ - 2), key_)) return false;
                    // The name's length before this key, restored once the member's value is
                    // walked.
                    const size_t keep_name = name_.size();
                    if (names_) {
                        if (!path.empty()) name_.push_back('.');  // below a key, even an empty one
                        name_.append(s_.substr(p_ + 1, ke - p_ - 2));
                    }
                    p_ = ke;
                    ws();
                    if (p_ >= s_.size() || s_[p_] != ':') return false;
                    ++p_;
                    ws();
                    const size_t keep = path.size();
                    uint64_t n = key_.size();
                    // The key length as a varint, 7 bits a byte with the low bits first and the
                    // high bit set on every byte but the last: 300 gives 0xAC 0x02, and 0 gives
                    // the single byte 0.
                    do {
                        path.push_back(char((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
                        n >>= 7;
                    } while (n);
                    path += key_;
                    if (!value(path, depth + 1, record)) return false;
                    // Cuts the path back to the object's own, so the next key starts from the same
                    // parent.
                    path.resize(keep);
                    name_.resize(keep_name);
                    ws();
                    if (p_ < s_.size() && s_[p_] == ',') {
                        ++p_;
                        continue;
                    }
                    if (p_ < s_.size() && s_[p_] == '}') {
                        ++p_;
                        break;
                    }
                    return false;
                }
            }
            if (record) out_.push_back({path, b, p_, false, names_ ? name_ : std::string()});
            return true;
        }
        if (c == '[') {
            ++p_;
            ws();
            if (p_ < s_.size() && s_[p_] == ']') {
                ++p_;
            } else {
                while (true) {
                    ws();
                    // Elements are walked with record false: their syntax is checked but nothing
                    // inside an array is recorded, so the whole array becomes one leaf.
                    if (!value(path, depth + 1, false)) return false;
                    ws();
                    if (p_ < s_.size() && s_[p_] == ',') {
                        ++p_;
                        continue;
                    }
                    if (p_ < s_.size() && s_[p_] == ']') {
                        ++p_;
                        break;
                    }
                    return false;
                }
            }
        } else if (c == '"') {
            size_t e;
            if (!string_end(s_, p_, e)) return false;
            p_ = e;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // Takes the run of digits, dots, exponents and signs without checking its grammar;
            // json_number decides later whether the token is a number.
            ++p_;
            while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '.' ||
                                      s_[p_] == 'e' || s_[p_] == 'E' || s_[p_] == '+' || s_[p_] == '-'))
                ++p_;
        } else {
            bool ok = false;
            // A prefix match; what follows the literal is checked by the caller's next token test.
            for (std::string_view lit : {"true", "false", "null"})
                if (s_.substr(p_, lit.size()) == lit) {
                    p_ += lit.size();
                    ok = true;
                    break;
                }
            if (!ok) return false;
        }
        if (record) out_.push_back({path, b, p_, true, names_ ? name_ : std::string()});
        return true;
    }
};

// A cell's number: an integer exactly, any other number as its exact decimal.
struct Num {
    // True for an integer token, held exactly in i; otherwise d holds the value.
    bool is_int = false;
    qc::BigInt i;
    qc::Decimal d;
};

// Digits alone give an integer with leading zeros stripped down to one digit: "-007" gives 7
// negative, and "-0" gives 0 not negative. Any other form must parse as a finite decimal, so a
// lone "-" or a non-finite value is no number.
bool json_number(std::string_view t, Num& n) {
    if (t.empty()) return false;
    bool frac = false;
    size_t i = t[0] == '-' ? 1 : 0;
    if (i >= t.size()) return false;
    for (size_t k = i; k < t.size(); ++k) {
        char c = t[k];
        if (c >= '0' && c <= '9') continue;
        if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') frac = true;
        else return false;
    }
    if (!frac) {
        size_t z = i;
        while (z + 1 < t.size() && t[z] == '0') ++z;
        n.is_int = true;
        n.i.digits = std::string(t.substr(z));
        n.i.neg = i == 1 && n.i.digits != "0";
        return true;
    }
    n.is_int = false;
    return qc::parse_decimal(t, n.d) && n.d.kind == qc::Decimal::FINITE;
}

// A text that reads as a number (the delimited rule: a text field compares numbers by value).
bool text_number(std::string_view t, Num& n) {
    bool neg;
    std::string_view dg;
    std::string scratch;
    if (qc::parse_int_text(t, neg, dg, scratch)) {
        n.is_int = true;
        size_t z = 0;
        while (z + 1 < dg.size() && dg[z] == '0') ++z;
        n.i.digits = std::string(dg.substr(z));
        n.i.neg = neg && n.i.digits != "0";
        return true;
    }
    n.is_int = false;
    return qc::parse_decimal(t, n.d);
}

// -1, 0, 1, or 2 when unordered (a NaN).
int cmp_num(const Num& a, const Side& s) {
    if (a.is_int && s.kind == Side::INT) return qc::cmp_int(a.i, s.i);
    if (a.is_int) return qc::cmp_decimal(qc::decimal_of_int(a.i.neg, a.i.digits), s.d);
    if (s.kind == Side::INT) return qc::cmp_decimal(a.d, qc::decimal_of_int(s.i.neg, s.i.digits));
    return qc::cmp_decimal(a.d, s.d);
}

// What a cell offers to the row tests.
struct Probe {
    // A cell starts as null with no number; probe_of refills the same Probe for each cell, so text
    // views into the Cell and stays valid only while that Cell lives.
    bool null = true, has_num = false;
    Num num;
    std::string_view text;
};

// A string cell reads as a number by the text rule, a raw token by the JSON rule, so both "220"
// and 220 offer 220 to numeric tests.
void probe_of(const Cell& c, Probe& p) {
    p.null = c.null;
    p.has_num = false;
    if (c.null) return;
    p.text = c.text;
    p.has_num = c.string ? text_number(c.text, p.num) : json_number(c.text, p.num);
}

// low true tests a lower bound (value at or above it, strictly above when strict), false an upper
// bound. A text side compares bytes; a numeric side fails for a cell with no number or an
// unordered pair, for example a strict lower bound 5 rejects a cell of 5.
bool side_ok(const Probe& v, const Side& s, bool low) {
    if (s.kind == Side::OPEN) return true;
    if (s.kind == Side::TEXT) {
        int r = v.text.compare(s.t);
        if (s.strict) return low ? r > 0 : r < 0;
        return low ? r >= 0 : r <= 0;
    }
    if (!v.has_num) return false;
    int r = cmp_num(v.num, s);
    if (r == 2) return false;
    if (s.strict) return low ? r > 0 : r < 0;
    return low ? r >= 0 : r <= 0;
}

bool passes(const LinePred& p, const Probe& v) {
    // A null or missing field passes no predicate, whatever its bounds.
    if (v.null) return false;
    if (p.eq) {
        // a text equals the same text only, as on a text column of DuckDB's: "220.0" is not "220"
        // (a door gives a field of numbers a number, which compares by value)
        if (p.val.kind == Side::TEXT) return v.text == p.val.t;
        return v.has_num && cmp_num(v.num, p.val) == 0;
    }
    return side_ok(v, p.lo, true) && side_ok(v, p.hi, false);
}

// The numeric sides a predicate gives for zone-map pruning (a text is no number to them).
bool numeric_sides(const LinePred& p, Side& lo, Side& hi) {
    if (p.eq) {
        Side v = p.val;
        if (v.kind == Side::TEXT) return false;  // a text is no number a zone map orders
        if (v.kind == Side::FLT && v.d.kind == qc::Decimal::NAN_) return false;
        v.strict = false;
        lo = hi = v;
        return true;
    }
    lo = p.lo.kind == Side::TEXT ? Side() : p.lo;
    hi = p.hi.kind == Side::TEXT ? Side() : p.hi;
    if ((lo.kind == Side::FLT && lo.d.kind == qc::Decimal::NAN_) || (hi.kind == Side::FLT && hi.d.kind == qc::Decimal::NAN_))
        return false;
    return lo.kind != Side::OPEN || hi.kind != Side::OPEN;
}

// A side as the correctly rounded double of its value: rounding keeps order, so a zone map's
// double (the rounded cell) lies strictly beyond it only when every cell does.
double outward(const Side& s, bool) {
    return qc::double_of(s.kind == Side::INT ? qc::decimal_of_int(s.i.neg, s.i.digits) : s.d);
}

// True only when no row of the group can pass p; first an empty range such as lo 5 and hi 3, or lo
// and hi both 5 with one strict, rules out every group.
bool group_ruled_out(const LinePred& p, const Entry& e) {
    Side lo, hi;
    if (!numeric_sides(p, lo, hi)) return false;
    if (lo.kind != Side::OPEN && hi.kind != Side::OPEN) {  // a range that holds no value
        Num l;
        l.is_int = lo.kind == Side::INT;
        l.i = lo.i;
        l.d = lo.d;
        int r = cmp_num(l, hi);
        if (r == 2 || r > 0 || (r == 0 && (lo.strict || hi.strict))) return true;
    }
    // Integer zone maps compare exactly: with imax 10 and lower bound 12 the group is skipped.
    // Only strict inequality skips, so a bound equal to an extreme keeps the group.
    if (e.has_int) {
        Num zmin, zmax;
        zmin.is_int = zmax.is_int = true;
        zmin.i = qc::big_from_i128(e.imin);
        zmax.i = qc::big_from_i128(e.imax);
        if (lo.kind != Side::OPEN) {
            int r = cmp_num(zmax, lo);
            if (r == -1) return true;
        }
        if (hi.kind != Side::OPEN) {
            int r = cmp_num(zmin, hi);
            if (r == 1) return true;
        }
        return false;
    }
    if (e.has_dec) {
        // Decimal extremes are compared as doubles, and a NaN extreme never skips; an entry with
        // neither kind of zone map never skips.
        if (std::isnan(e.dmin) || std::isnan(e.dmax)) return false;
        if (lo.kind != Side::OPEN && e.dmax < outward(lo, true)) return true;
        if (hi.kind != Side::OPEN && e.dmin > outward(hi, false)) return true;
    }
    return false;
}

// The key path of each column: the template read as JSON with a 0 for every value.
bool paths_of_template(std::string_view tmpl_blob, size_t C, std::vector<std::string>& paths) {
    std::vector<std::string> segs = parse_texts(tmpl_blob);
    if (segs.size() != C + 1) return false;
    std::string line;
    for (size_t c = 0; c < C; ++c) line += segs[c] + "0";
    line += segs[C];
    std::vector<Found> found;
    if (!Walk(line, found).all()) return false;
    paths.clear();
    for (auto& f : found)
        if (f.leaf) paths.push_back(f.path);
    return paths.size() == C;
}

}  // namespace

// Public form of paths_of_template, with the same checks and result.
bool column_paths(std::string_view tmpl_blob, size_t ncols, std::vector<std::string>& paths) {
    return paths_of_template(tmpl_blob, ncols, paths);
}

// Names from the template's keys joined by "."; a column not under any key is called "[c]" by its
// column number. When the template does not walk, or gives another count, each segment names its
// own column through column_name, and columns past the segments get "[c]".
std::vector<std::string> field_names(const std::vector<std::string>& segs, size_t C) {
    auto keyless = [](size_t c) {
        std::string n(1, '[');
        n += std::to_string(c);
        n.push_back(']');
        return n;
    };
    std::vector<std::string> names;
    names.reserve(C);
    if (segs.size() == C + 1) {
        std::string line;
        for (size_t c = 0; c < C; ++c) line += segs[c] + "0";
        line += segs[C];
        std::vector<Found> found;
        if (Walk(line, found, true).all()) {
            for (auto& f : found)
                if (f.leaf) names.push_back(f.path.empty() ? keyless(names.size()) : f.name);
            if (names.size() != C) names.clear();
        }
    }
    if (names.empty())
        for (size_t c = 0; c < C; ++c) names.push_back(c < segs.size() ? column_name(segs[c], c) : keyless(c));
    unique_names(names);
    return names;
}

std::vector<std::string> field_names_of(const std::string_view* tmpl, const std::string_view* meta,
                                        const std::string_view* paths) {
    // No paths stream gives no names, even when a template and meta are present.
    if (!paths) return {};
    if (tmpl && meta) {
        Meta m = parse_meta(*meta);
        std::vector<std::string> segs = parse_texts(*tmpl);
        // The template is used only when it has at least as many segments as meta's column count;
        // otherwise the paths stream gives the names.
        if (m.ncols <= u128(segs.size())) return field_names(segs, size_t(m.ncols));
    }
    if (paths->empty()) return {};
    return parse_texts(*paths);
}

// The first of equal names keeps it; each later one takes "_k" with the least k whose name nobody
// holds: {"a", "a", "a_1"} becomes {"a", "a_2", "a_1"}.
void unique_names(std::vector<std::string>& names) {
    std::unordered_set<std::string> taken(names.begin(), names.end()), seen;
    for (auto& n : names) {
        if (seen.insert(n).second) continue;
        for (uint64_t k = 1;; ++k) {
            std::string cand = n + "_" + std::to_string(k);
            if (taken.insert(cand).second) {
                n = std::move(cand);
                seen.insert(n);
                break;
            }
        }
    }
}

// Every needed cell starts null, and a line that is not JSON keeps them all null. by_path must be
// sorted by path; each recorded value's raw text fills every needed position with its path, and a
// key met twice leaves the later value.
void cells_at(std::string_view ln, const std::vector<std::pair<std::string_view, size_t>>& by_path,
              std::vector<Cell>& row) {
    for (auto& c : row) c = Cell{true, false, {}};
    if (by_path.empty()) return;
    thread_local std::vector<Found> found;
    if (!Walk(ln, found).all()) return;
    for (auto& f : found) {
        auto it = std::lower_bound(by_path.begin(), by_path.end(), std::string_view(f.path),
                                   [](const auto& a, std::string_view b) { return a.first < b; });
        for (; it != by_path.end() && it->first == f.path; ++it) row[it->second] = cell_of(ln.substr(f.b, f.e - f.b));
    }
}

// An AND of every predicate over the row's cells, where ppos maps each predicate to its cell; no
// predicates passes every row.
bool row_passes(const std::vector<LinePred>& preds, const std::vector<size_t>& ppos, const std::vector<Cell>& row) {
    Probe pr;
    for (size_t pi = 0; pi < preds.size(); ++pi) {
        probe_of(row[ppos[pi]], pr);
        if (!passes(preds[pi], pr)) return false;
    }
    return true;
}

// "null" gives a null cell; a quoted token whose closing quote ends it and whose escapes decode
// gives a string cell; anything else, such as a number, true, an object, an array or a string with
// a bad escape, is kept as raw text.
Cell cell_of(std::string_view tok) {
    Cell c;
    if (tok == "null") {
        c.null = true;
        return c;
    }
    if (tok.size() >= 2 && tok.front() == '"' && tok.back() == '"') {
        size_t e;
        if (string_end(tok, 0, e) && e == tok.size() && unescape(tok.substr(1, tok.size() - 2), c.text)) {
            c.string = true;
            return c;
        }
    }
    c.text = std::string(tok);
    return c;
}

// Spaces, tabs and carriage returns only; an empty line is blank too.
bool blank_line(std::string_view line) {
    for (char ch : line)
        if (ch != ' ' && ch != '\t' && ch != '\r') return false;
    return true;
}

// cells are row-major, so cell i belongs to column i % width; a string cell offers a bare quote,
// which reads as no number. Width 0 adds nothing.
std::string field_traits(const std::vector<Cell>& cells, size_t width) {
    qc::CellTraits t(width);
    if (width)
        for (size_t i = 0; i < cells.size(); ++i) {
            const Cell& c = cells[i];
            qc::ColTraits& col = t.rest[i % width];
            if (c.null) col.add(true, {});
            else col.add(false, c.string ? std::string_view("\"") : std::string_view(c.text));  // a string: no number
        }
    return t.stream();
}

void check_counts(const Meta& m, std::string_view index, std::string_view tmpl, const std::string_view* paths,
                  const std::string_view* row_modes) {
    // Each check throws on the first count that does not fit, before any scan trusts these counts
    // for sizes or indexing.
    if (u128(m.coltypes.size()) != m.ncols) damaged("column types missing");
    if (m.n_struct > m.nlines) damaged("more structured lines than lines");
    if (m.ncols == 0) {
        if (m.n_struct || m.nrg) damaged("rows without columns");
    } else {
        // Divides instead of multiplying, so nrg * ncols cannot overflow.
        if (m.nrg > u128(index.size()) / m.ncols) damaged("index shorter than its row groups");
        if (m.n_struct && m.rg == 0) damaged("row groups of no rows");
        // Row groups by ceiling division: 40000 structured lines at 16384 a group give 3.
        u128 want = m.rg ? (m.n_struct + m.rg - 1) / m.rg : 0;
        if (m.nrg != want) damaged("row groups do not fit the structured lines");
    }
    {
        size_t p = 0;
        // The template's first varint counts its segments, which cannot exceed its bytes.
        u128 nseg = get_varint(tmpl, p);
        if (nseg != m.ncols + 1 || nseg > u128(tmpl.size())) damaged("template does not fit the columns");
    }
    if (paths && !paths->empty()) {
        size_t p = 0;
        u128 np = get_varint(*paths, p);
        if (np != m.ncols) damaged("names do not fit the columns");
    }
    if (row_modes) {
        if (u128(row_modes->size()) != m.nlines) damaged("row modes do not fit the lines");
        // A byte of 1 marks a structured line; the count of ones must match the structured line
        // count.
        u128 ones = u128(std::count(row_modes->begin(), row_modes->end(), char(1)));
        if (ones != m.n_struct) damaged("row modes do not fit the structured lines");
    }
}

// Structured rows come from the row groups, verbatim lines from their own stream, and both are
// merged back into line order. Only the needed columns, the sorted union of projection and
// predicate columns, are decoded; ppos and jpos map predicates and projection into that list.
void scan_lines(const Meta& m, const std::vector<Entry>& entries, std::string_view blocks, const LineStreams& ls,
                const std::vector<LinePred>& preds, const std::vector<uint64_t>& projection,
                const BlockReader* reader, uint64_t ceiling, ScanOut& out) {
    const size_t C = size_t(m.ncols);  // checked against the streams already
    std::vector<uint64_t> needed(projection.begin(), projection.end());
    for (auto& p : preds) needed.push_back(p.col);
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    for (uint64_t c : needed)
        if (c >= C) throw IndexError("column index out of range");
    const size_t nn = needed.size(), w = projection.size();
    std::vector<size_t> ppos(preds.size()), jpos(w);
    for (size_t i = 0; i < preds.size(); ++i)
        ppos[i] = size_t(std::lower_bound(needed.begin(), needed.end(), preds[i].col) - needed.begin());
    for (size_t i = 0; i < w; ++i)
        jpos[i] = size_t(std::lower_bound(needed.begin(), needed.end(), projection[i]) - needed.begin());

    // Structured rows that match: (structured row number, first cell in `srows`).
    std::vector<uint64_t> smatch;
    std::vector<Cell> scells;
    std::vector<Cell> row(nn);
    std::vector<Probe> probes(nn);
    // Probes every needed cell of the current row, then ANDs the predicates over them.
    auto test_row = [&]() {
        for (size_t i = 0; i < nn; ++i) probe_of(row[i], probes[i]);
        for (size_t pi = 0; pi < preds.size(); ++pi)
            if (!passes(preds[pi], probes[ppos[pi]])) return false;
        return true;
    };

    // With no columns there are no row groups to read, whatever nrg says.
    const size_t G = C ? size_t(m.nrg) : 0;
    DecodeGuard decoded("qjson", ceiling);
    std::vector<std::string> content(nn);
    std::vector<std::vector<std::string_view>> cells(nn);
    std::string fetched;
    for (size_t g = 0; g < G; ++g) {
        bool skip = false;
        // Zone map entries are laid out by group then column, so group g's entry for column c is g
        // * C + c.
        for (auto& p : preds)
            if (group_ruled_out(p, entries[g * C + p.col])) {
                skip = true;
                break;
            }
        if (skip) continue;
        ++out.groups_scanned;
        const u128 first = u128(g) * m.rg;
        // The last group may be short: with 40000 structured lines and 16384 a group, group 2
        // starts at 32768 and holds 7232.
        const u128 expect = std::min<u128>(m.rg, m.n_struct - first);
        // Nothing needed means no projection and no predicates: every row of the group matches
        // without reading a block, and no cells are kept since w is 0.
        if (nn == 0) {
            if (preds.empty())
                for (u128 r = 0; r < expect; ++r) smatch.push_back(uint64_t(first + r));
            continue;
        }
        read_group_blocks(entries, g, C, needed, blocks, reader, decoded, fetched, content, cells, out.bytes_read,
                          out.blocks_read);
        // Every needed column must give one cell per row of the group.
        const size_t n = cells[0].size();
        for (size_t i = 1; i < nn; ++i)
            if (cells[i].size() != n) throw ValueError("qjson: inconsistent cell counts within a row group");
        if (u128(n) != expect) damaged("a row group holds another number of rows than recorded");
        for (size_t r = 0; r < n; ++r) {
            for (size_t i = 0; i < nn; ++i) row[i] = cell_of(cells[i][r]);
            if (!test_row()) continue;
            smatch.push_back(uint64_t(first + r));
            for (size_t i = 0; i < w; ++i) scells.push_back(row[jpos[i]]);
        }
    }
    // Releases the decoded group buffers before the verbatim pass; swapping with an empty string
    // frees their capacity, which clear would keep.
    for (auto& c : content) std::string().swap(c);

    // The verbatim lines, each parsed once.
    std::vector<uint64_t> vmatch;
    std::vector<Cell> vcells;
    // check_counts has already ensured n_struct <= nlines, so this cannot wrap.
    const u128 nverb = m.nlines - m.n_struct;
    if (nverb == 0 && !ls.verbatim.empty()) damaged("verbatim lines do not fit the lines");
    if (nverb > 0) {
        out.lines_read = true;
        std::vector<std::string> paths;
        // Without column paths by_path stays empty, so every verbatim cell is null: with any
        // predicate no verbatim line matches, and an unfiltered scan gives rows of nulls.
        const bool have_paths = C && paths_of_template(ls.tmpl, C, paths);
        // needed columns by path, for one binary search per value of a line
        std::vector<std::pair<std::string_view, size_t>> by_path;
        if (have_paths)
            for (size_t i = 0; i < nn; ++i) by_path.emplace_back(paths[needed[i]], i);
        // Sorted for the binary search in cells_at.
        std::sort(by_path.begin(), by_path.end());
        std::vector<std::string_view> vl;
        lines::split(ls.verbatim, '\n', vl);
        if (u128(vl.size()) != nverb) damaged("verbatim lines do not fit the lines");
        for (uint64_t k = 0; k < uint64_t(nverb); ++k) {
            ++out.verbatim_lines;
            // A blank line counts as read but never matches.
            if (blank_line(vl[k])) continue;  // no record, as a JSON-lines reader reads one
            cells_at(vl[k], by_path, row);
            if (!test_row()) continue;
            vmatch.push_back(k);
            for (size_t i = 0; i < w; ++i) vcells.push_back(row[jpos[i]]);
        }
    }

    // Merge in line order.
    out.matched = smatch.size() + vmatch.size();
    out.cells.reserve(out.matched * w);
    if (out.want_lines) {
        out.lines.reserve(out.matched);
        // With no verbatim lines, structured row r is line r.
        if (vmatch.empty() && nverb == 0) {
            out.lines = smatch;  // every line is structured: row r is line r
            out.cells = std::move(scells);
            return;
        }
    } else if (vmatch.empty()) {
        out.cells = std::move(scells);
        return;
    }
    if (smatch.empty() && !out.want_lines) {
        out.cells = std::move(vcells);
        return;
    }
    size_t si = 0, vi = 0;
    uint64_t sn = 0, vn = 0, ln = 0;
    for (char mode : ls.row_modes) {
        // Stops once every match is placed; the lines after it add nothing.
        if (si == smatch.size() && vi == vmatch.size()) break;
        // Any mode byte other than 1 counts as a verbatim line.
        if (mode == 1) {
            if (si < smatch.size() && smatch[si] == sn) {
                for (size_t i = 0; i < w; ++i) out.cells.push_back(std::move(scells[si * w + i]));
                if (out.want_lines) out.lines.push_back(ln);
                ++si;
            }
            ++sn;
        } else {
            if (vi < vmatch.size() && vmatch[vi] == vn) {
                for (size_t i = 0; i < w; ++i) out.cells.push_back(std::move(vcells[vi * w + i]));
                if (out.want_lines) out.lines.push_back(ln);
                ++vi;
            }
            ++vn;
        }
        ++ln;
    }
    // A match left over means the row modes held fewer lines of its kind than the scan found.
    if (si != smatch.size() || vi != vmatch.size()) damaged("row modes do not fit the lines");
}

}  // namespace qh7::qjson
