// The reader's scan planning: the conditions a caller gave become the core's predicates and the
// reader's own text comparisons.
#include "qh7reader_plan.hpp"
#include <cmath>
#include <iterator>
#include <utility>

namespace qh7::reader {
namespace qc = qh7::qcol;

namespace {

// Only integer and float bounds count as numbers; text bounds and open sides do not.
bool numeric(const Bound& b) { return b.kind == Bound::INT || b.kind == Bound::FLT; }
bool is_nan(const Bound& b) { return b.kind == Bound::FLT && std::isnan(b.f); }

// The integer side of a bound: exact for an integer, rounded inward for another number.
qc::IntBound side_int(const Bound& b, bool low) {
    if (b.kind == Bound::INT) {
        qc::IntBound ib;
        ib.v = b.num;
        return ib;
    }
    return int_side(b.dec, low);
}

}  // namespace

// The text is always kept and marked as given in text form. Integer parsing is tried first, then
// float, and anything else is a text bound. An empty text returns with the kind left at Bound's
// default.
Bound bound_of_text(const std::u32string& text) {
    Bound b;
    b.text = text;
    b.given_as_text = true;
    if (text.empty()) return b;
    std::string t;
    t.reserve(text.size());
    for (char32_t c : text) {
        // Number parsing works on single bytes, so any code point above 0xFF makes the whole bound
        // a text rather than being narrowed.
        if (c > 0xFF) {
            b.kind = Bound::TXT;
            return b;
        }
        t.push_back(char(uint8_t(c)));
    }
    bool neg;
    std::string_view d;
    std::string scratch;
    if (qc::parse_int_text(t, neg, d, scratch)) {
        // Leading zeros are dropped, so "007" keeps digits "7". All-zero digits such as "000"
        // become "0", and `neg` is cleared for them, so "-0" equals 0.
        size_t lead = d.find_first_not_of('0');
        b.kind = Bound::INT;
        b.num.digits = lead == std::string_view::npos ? "0" : std::string(d.substr(lead));
        b.num.neg = neg && b.num.digits != "0";
        b.dec = qc::decimal_of_int(neg, d);
        return b;
    }
    if (auto f = qc::parse_float(t)) {
        b.kind = Bound::FLT;
        b.f = *f;
        // A float also keeps its decimal form in `dec`, which is what a float range on a non-int
        // column uses.
        qc::parse_decimal(t, b.dec);
        return b;
    }
    b.kind = Bound::TXT;
    return b;
}

namespace {

// The index that decimal digits write, when it is one of the `ncols` columns.
std::optional<uint64_t> index_of(std::u32string_view digits, uint64_t ncols) {
    // The caller passes decimal digits only. More than 19 significant digits are refused before
    // the loop, so v * 10 cannot overflow 64 bits. An empty or all-zero string gives index 0.
    size_t lead = 0;
    while (lead < digits.size() && digits[lead] == U'0') ++lead;
    digits.remove_prefix(lead);
    if (digits.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char32_t c : digits) v = v * 10 + uint64_t(c - U'0');
    if (v >= ncols) return std::nullopt;
    return v;
}

bool all_digits(std::u32string_view t) {
    for (char32_t c : t)
        if (c < U'0' || c > U'9') return false;
    // An empty text is not a digit string.
    return !t.empty();
}

}  // namespace

// Reference forms are tried in this order: a plain index with at most one leading '-', an exact
// name, a name inside double quotes, then 'c' or 'C' followed by an index. "C03" gives column 3
// when there are more than 3 columns. A digit-only reference never reaches the names, and `names`
// is called only past that point.
std::optional<uint64_t> resolve_text(const std::u32string& ref, const Names& names, uint64_t ncols) {
    std::u32string_view t(ref);
    size_t k = 0;
    while (k < t.size() && t[k] == U'-') ++k;
    if (all_digits(t.substr(k))) {
        // Two or more minus signs, as in "--3", resolve to nothing.
        if (k > 1) return std::nullopt;
        auto i = index_of(t.substr(k), ncols);
        // "-0" resolves to column 0, while "-2" resolves to nothing.
        if (k == 1 && i && *i != 0) return std::nullopt;  // a negative index
        return i;
    }
    const std::vector<std::u32string>& all = names();
    auto find = [&](std::u32string_view name) -> std::optional<uint64_t> {
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == name) return i;
        return std::nullopt;
    };
    if (auto i = find(t)) return i;
    if (t.size() >= 2 && t.front() == U'"' && t.back() == U'"')
        if (auto i = find(t.substr(1, t.size() - 2))) return i;
    if (t.size() >= 2 && (t[0] == U'c' || t[0] == U'C') && all_digits(t.substr(1))) return index_of(t.substr(1), ncols);
    return std::nullopt;
}

// A later condition on a column overwrites every earlier one on that column instead of being added
// beside it.
void add_condition(std::vector<Cond>& conds, Cond c) {
    bool replaced = false;
    for (auto& o : conds)
        if (o.col == c.col) {
            o = c;
            replaced = true;
        }
    if (!replaced) conds.push_back(std::move(c));
}

// A JSON archive's columns are tested as text columns. An int column is numeric without the
// traits, so `traits` is only called for the other cases. A column past the traits list is tested
// with no traits.
bool numeric_of(int type, bool json, uint64_t c, const std::function<const std::vector<qc::ColTraits>&()>& traits) {
    if (json) type = qc::T_TEXT;
    else if (type == qc::T_INT) return true;
    const std::vector<qc::ColTraits>& t = traits();
    return qpred::numeric_column(type, c < t.size() ? &t[c] : nullptr);
}

// On a text column, a non-open side given as text turns back into a text side. Other column types
// get the condition unchanged.
Cond sides_for(const Cond& given, int type) {
    Cond c = given;
    if (type == qc::T_TEXT) {
        if (c.lo.given_as_text && c.lo.kind != Bound::OPEN) c.lo.kind = Bound::TXT;
        if (c.hi.given_as_text && c.hi.kind != Bound::OPEN) c.hi.kind = Bound::TXT;
    }
    return c;
}

void plan_qcolumnar(const std::vector<int>& coltypes, const std::vector<Cond>& cs, std::vector<qc::Pred>& preds,
                    std::vector<TextCond>& conds) {
    for (const Cond& given : cs) {
        // A column past `coltypes` is planned as a text column.
        int type = given.col < coltypes.size() ? coltypes[given.col] : qc::T_TEXT;
        if (given.eq) {
            const Bound& v = given.val;
            // a text left by the typing is one on a text column: it compares as a text
            if (!numeric(v) || v.given_as_text) {
                preds.push_back(qpred::text_equality(given.col, v.text));
                continue;
            }
            if (is_nan(v)) {
                preds.push_back(qpred::nan_range(given.col));
                continue;
            }
            qc::Pred p;
            p.col = given.col;
            // Non-int columns match equality as a float range from the value's decimal form to
            // itself.
            if (type != qc::T_INT) {
                qc::set_frange(p, v.dec, v.dec);
            } else {
                p.kind = qc::Pred::RANGE;
                p.lo = side_int(v, true);
                p.hi = side_int(v, false);
            }
            preds.push_back(std::move(p));
            continue;
        }
        // Because this always passes the text type, every non-open side given as text is a text
        // side from here on, whatever the column's type.
        Cond c = sides_for(given, qc::T_TEXT);  // a text left by the typing is one on a text column
        bool nlo = numeric(c.lo), nhi = numeric(c.hi);
        const bool tlo = c.lo.kind == Bound::TXT, thi = c.hi.kind == Bound::TXT;
        // Text sides only, or a text side with an open one, become one core text range with its
        // bounds in UTF-8.
        if (!nlo && !nhi && (tlo || thi)) {
            // texts only: the core's text range, in code-point order
            qc::Pred p;
            p.col = c.col;
            std::string lo, hi;
            if (tlo) lo = code_points_utf8(c.lo.text);
            if (thi) hi = code_points_utf8(c.hi.text);
            qc::set_text_range(p, tlo ? &lo : nullptr, thi ? &hi : nullptr);
            preds.push_back(std::move(p));
            continue;
        }
        // A text side paired with a numeric side is checked by the reader on the read cell, while
        // the numeric side goes to the core. For example, from "abc" up to 10 gives a TextCond GE
        // "abc" and a range up to 10.
        if (tlo) conds.push_back({c.col, TextCond::GE, c.lo.text});
        if (thi) conds.push_back({c.col, TextCond::LE, c.hi.text});
        // With both sides open and no text side, nothing is pushed and the condition filters
        // nothing.
        if (!nlo && !nhi) continue;
        // NaN sorts above every number: from it only NaN, up to it every number and NaN (an open side)
        if (is_nan(c.lo)) {
            preds.push_back(qpred::nan_range(c.col));
            continue;
        }
        // A NaN upper side acts as an open side.
        if (is_nan(c.hi)) nhi = false;
        qc::Pred p;
        p.col = c.col;
        if (type != qc::T_INT) {  // a text column compares the cells that read as numbers by value
            qc::set_frange(p, nlo ? c.lo.dec : qpred::open_side(true), nhi ? c.hi.dec : qpred::open_side(false));
        } else {
            p.kind = qc::Pred::RANGE;
            if (nlo) p.lo = side_int(c.lo, true);
            else p.lo.inf = -1;
            if (nhi) p.hi = side_int(c.hi, false);
            else p.hi.inf = 1;
        }
        preds.push_back(std::move(p));
    }
}

// For a multi-template archive, `read` is set to the grown `total`. Otherwise `total` is
// overwritten as line bytes plus blocks, and line bytes count as read only when the scan read the
// lines.
void qjson_bytes(bool qjson2, u128 line_bytes, u128 blocks_len, bool lines_read, u128& read, u128& total) {
    if (qjson2) {
        total += line_bytes;
        read = total;  // every stream of a multi-template archive is read when it opens
        return;
    }
    total = line_bytes + blocks_len;
    if (lines_read) read += line_bytes;
}

std::vector<std::pair<const char*, u128>> schema_counts(const qcol::Meta& m) {
    // The k-th value pairs with SCHEMA_FIELDS' k-th key, so this order has to follow that table.
    const u128 of[] = {m.nlines, m.n_struct, m.ncols, m.nrg, m.rg};
    std::vector<std::pair<const char*, u128>> out;
    for (size_t k = 0; k < std::size(SCHEMA_FIELDS); ++k) out.emplace_back(SCHEMA_FIELDS[k].key, of[k]);
    return out;
}

// Any code other than int or dec is named "text".
const char* type_word(int t) { return t == qcol::T_INT ? "int" : t == qcol::T_DEC ? "dec" : "text"; }

}  // namespace qh7::reader
