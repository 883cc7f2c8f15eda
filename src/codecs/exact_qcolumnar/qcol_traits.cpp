// What a column's cells say of its type to the bindings and to the typing of bounds (see
// exact_qcolumnar.hpp), and the "traits" stream that records it when an archive is written.
#include <charconv>
#include <system_error>
#include "exact_qcolumnar.hpp"

namespace qh7::qcol {

namespace {
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool csv_number_form(std::string_view s) {
    for (char c : s)
        if (uint8_t(c) >= 0x80 || c == '_') return false;
    size_t b = 0, e = s.size();
    while (b < e && ascii_space(s[b])) ++b;
    while (e > b && ascii_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
    if (s.empty() || s[0] == '+') return false;
    if (s.size() >= 2 && s[0] == '0' && digit(s[1])) return false;
    std::string_view w = s[0] == '-' ? s.substr(1) : s;
    auto word = [&](std::string_view x) {
        if (w.size() != x.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if ((w[i] | 0x20) != x[i]) return false;
        return true;
    };
    return !word("inf") && !word("infinity");
}

namespace {
bool exact_in_double(const Decimal& v) {
    if (v.kind == Decimal::NAN_) return true;
    Decimal back;
    double d = double_of(v);
    char buf[64];
    // the fewest digits that read back as d (scientific: the fixed form writes whole numbers
    // with all their digits)
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (r.ec != std::errc()) return false;
    return parse_decimal(std::string_view(buf, size_t(r.ptr - buf)), back) && cmp_decimal(v, back) == 0;
}
}  // namespace

bool double_exact(std::string_view s) {
    Decimal v;
    return parse_decimal(s, v) && exact_in_double(v);
}

void ColTraits::add(bool null, std::string_view text) {
    if (null) {
        nulls = true;
        return;
    }
    any = true;
    if (!numbers) return;
    Decimal v;
    if (!csv_number_form(text) || !parse_decimal(text, v)) {
        numbers = ints = exact = false;
        return;
    }
    if (ints) {
        bool neg;
        std::string_view digits;
        std::string scratch;
        static const std::string top = "9223372036854775807", bottom = "9223372036854775808";
        ints = parse_int_text(text, neg, digits, scratch) && cmp_int(false, digits, false, neg ? bottom : top) <= 0;
    }
    if (exact) exact = exact_in_double(v);
}

void ColTraits::merge(const ColTraits& o) {
    any = any || o.any;
    nulls = nulls || o.nulls;
    ints = ints && o.ints;
    exact = exact && o.exact;
    numbers = numbers && o.numbers;
}

uint8_t ColTraits::bits() const {
    return uint8_t((any ? 1 : 0) | (nulls ? 2 : 0) | (ints ? 4 : 0) | (exact ? 8 : 0) | (numbers ? 16 : 0));
}

ColTraits ColTraits::of_bits(uint8_t b) {
    ColTraits t;
    t.any = b & 1;
    t.nulls = b & 2;
    t.ints = b & 4;
    t.exact = b & 8;
    t.numbers = b & 16;
    return t;
}

void CellTraits::add_row(const std::vector<std::string_view>& f, bool block_row0) {
    if (f.size() != first.size()) return;
    std::string scratch;
    auto& into = block_row0 ? first : rest;
    for (size_t c = 0; c < f.size(); ++c) {
        CellText t = read_cell(f[c], c + 1 == f.size(), scratch);
        into[c].add(t.null, t.text);
    }
}

std::string CellTraits::stream() const {
    std::string out;
    put_varint(out, first.size());
    for (size_t c = 0; c < first.size(); ++c) {
        out.push_back(char(first[c].bits()));
        out.push_back(char(rest[c].bits()));
    }
    return out;
}

bool CellTraits::parse(std::string_view s, u128 ncols, CellTraits& out) {
    size_t pos = 0;
    u128 n;
    if (core::read_varint(s, pos, n) || n != ncols || u128(s.size() - pos) != 2 * n) return false;
    out = CellTraits(size_t(n));
    for (size_t c = 0; c < size_t(n); ++c) {
        out.first[c] = ColTraits::of_bits(uint8_t(s[pos++]));
        out.rest[c] = ColTraits::of_bits(uint8_t(s[pos++]));
    }
    return true;
}

std::vector<ColTraits> CellTraits::columns(bool header) const {
    std::vector<ColTraits> out = rest;
    if (!header)
        for (size_t c = 0; c < out.size(); ++c) out[c].merge(first[c]);
    return out;
}

}  // namespace qh7::qcol
