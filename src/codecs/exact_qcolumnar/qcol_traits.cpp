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
// "inf" or "infinity" in any case, with an optional "-" and nothing around it.
bool infinity_word(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    auto is = [&](std::string_view w) {
        if (s.size() != w.size()) return false;
        for (size_t i = 0; i < w.size(); ++i)
            if ((s[i] | 0x20) != w[i]) return false;
        return true;
    };
    return is("inf") || is("infinity");
}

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
    if (kinds || (!nan && text.size() <= 8)) {  // once no kind is left, only a NaN tells more
        uint8_t o = 0;
        const uint8_t k = csv_cell_kinds(text, &o);
        kinds &= k;
        orders &= o;
        nan = nan || (k & core::K_NAN);
    }
    if (!numbers && !num_inf) return;
    if (infinity_word(text)) {
        numbers = ints = exact = false;
        inf_lead = inf_lead || !counted;
        return;
    }
    Decimal v;
    if (!csv_number_form(text) || !parse_decimal(text, v)) {
        numbers = ints = exact = num_inf = false;
        return;
    }
    counted = true;
    real = real || v.kind == Decimal::FINITE;
    if (!numbers) return;
    if (ints || whole) {
        bool neg;
        std::string_view digits;
        std::string scratch;
        static const std::string top = "9223372036854775807", bottom = "9223372036854775808";
        whole = whole && parse_int_text(text, neg, digits, scratch);
        ints = ints && whole && cmp_int(false, digits, false, neg ? bottom : top) <= 0;
    }
    if (exact) exact = exact_in_double(v);
}

void ColTraits::merge(const ColTraits& o) {
    any = any || o.any;
    nulls = nulls || o.nulls;
    ints = ints && o.ints;
    whole = whole && o.whole;
    exact = exact && o.exact;
    numbers = numbers && o.numbers;
    num_inf = num_inf && o.num_inf;
    inf_lead = inf_lead || (!counted && o.inf_lead);
    counted = counted || o.counted;
    real = real || o.real;
    kinds &= o.kinds;
    orders &= o.orders;
    nan = nan || o.nan;
}

uint8_t ColTraits::bits() const {
    return uint8_t((any ? 1 : 0) | (nulls ? 2 : 0) | (ints ? 4 : 0) | (exact ? 8 : 0) | (numbers ? 16 : 0) |
                   (!numbers && num_inf && real && !(inf_lead && counted) ? 32 : 0) |
                   ((kinds & (core::K_DATE | core::K_STAMP)) && (orders & core::O_YMD) ? core::TR_YMD : 0) |
                   (numbers && whole && !ints ? core::TR_WHOLE : 0));
}

ColTraits ColTraits::of_bits(uint8_t b) {
    ColTraits t;
    t.any = b & 1;
    t.nulls = b & 2;
    t.ints = b & 4;
    t.exact = b & 8;
    t.numbers = b & 16;
    t.whole = b & (4 | core::TR_WHOLE);
    t.num_inf = t.real = b & (16 | 32);
    t.orders = (b & core::TR_YMD) ? core::O_YMD : 0;  // the other orders are in the kinds byte
    return t;
}

void CellTraits::add_row(const std::vector<std::string_view>& f, bool block_row0) {
    if (f.size() != first.size()) return;
    std::string scratch;
    auto& into = block_row0 ? first : rest;
    for (size_t c = 0; c < f.size(); ++c) {
        CellText t = read_cell(f[c], c + 1 == f.size(), scratch);
        // "" (quoted, nothing inside) is the only way a read cell is empty and not NULL
        into[c].add(t.null || t.text.empty(), t.text);
    }
}

std::string CellTraits::stream() const {
    std::string out;
    put_varint(out, first.size());
    for (size_t c = 0; c < first.size(); ++c) {
        out.push_back(char(first[c].bits()));
        out.push_back(char(rest[c].bits()));
    }
    for (size_t c = 0; c < first.size(); ++c) {
        out.push_back(char(first[c].kind_bits()));
        out.push_back(char(rest[c].kind_bits()));
    }
    return out;
}

bool CellTraits::parse(std::string_view s, u128 ncols, CellTraits& out) {
    size_t pos = 0;
    u128 n;
    if (core::read_varint(s, pos, n) || n != ncols || (u128(s.size() - pos) != 2 * n && u128(s.size() - pos) != 4 * n))
        return false;
    out = CellTraits(size_t(n));
    out.kinds = u128(s.size() - pos) == 4 * n;
    for (size_t c = 0; c < size_t(n); ++c) {
        out.first[c] = ColTraits::of_bits(uint8_t(s[pos++]));
        out.rest[c] = ColTraits::of_bits(uint8_t(s[pos++]));
    }
    for (size_t c = 0; out.kinds && c < size_t(n); ++c) {
        for (ColTraits* t : {&out.first[c], &out.rest[c]}) {
            const uint8_t b = uint8_t(s[pos++]);
            t->kinds = b & core::K_ALL;
            t->nan = b & core::K_NAN;
            t->orders |= uint8_t(((b & core::K_DMY) ? core::O_DMY : 0) | ((b & core::K_MDY) ? core::O_MDY : 0));
        }
    }
    return true;
}

std::vector<ColTraits> CellTraits::columns(bool header) const {
    std::vector<ColTraits> out = rest;
    if (!header)
        for (size_t c = 0; c < out.size(); ++c) out[c].merge(first[c]);
    return out;
}

// ---- the kinds of a cell as DuckDB's sniffer types columns ------------------------------------------

namespace {
// Digits from `i` (at most `most`, at least one): their value; i advances past them.
bool digits_run(std::string_view s, size_t& i, size_t least, size_t most, int& v) {
    size_t b = i;
    v = 0;
    while (i < s.size() && i - b < most && digit(s[i])) v = v * 10 + (s[i++] - '0');
    return i - b >= least;
}
bool valid_day(int y, int m, int d) {
    static const int len[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || d > len[m - 1]) return false;
    return m != 2 || d < 29 || (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0));
}
// A date at the start of `s` (year-month-day, or day and month in either order before a year of
// two or four digits, one separator throughout); `i` is set past it, and `orders` gets the
// orders (core::O_*) it reads in.
bool date_at(std::string_view s, size_t& i, uint8_t& orders) {
    int a, b, c;
    size_t j = 0;
    if (!digits_run(s, j, 1, 4, a) || j >= s.size()) return false;
    const size_t alen = j;
    const char sep = s[j];
    if (sep != '-' && sep != '/' && sep != '.' && sep != ' ') return false;
    ++j;
    if (!digits_run(s, j, 1, 2, b) || j >= s.size() || s[j] != sep) return false;
    ++j;
    const size_t cb = j;
    if (!digits_run(s, j, 1, 4, c)) return false;
    const size_t clen = j - cb;
    if (j < s.size() && digit(s[j])) return false;
    orders = 0;
    if ((alen == 4 || (alen == 2 && clen <= 2)) && valid_day(alen == 2 ? 2000 + a : a, b, c)) orders |= core::O_YMD;
    if (alen <= 2 && (clen == 4 || clen == 2)) {
        const int y = clen == 2 ? 2000 + c : c;
        if (valid_day(y, b, a)) orders |= core::O_DMY;
        if (valid_day(y, a, b)) orders |= core::O_MDY;
    }
    if (orders) i = j;
    return orders != 0;
}
// A time of day at `i` (h:mm, h:mm:ss, h:mm:ss.fraction); `i` is set past it.
bool time_at(std::string_view s, size_t& i) {
    int h, m, sec = 0;
    size_t j = i;
    if (!digits_run(s, j, 1, 2, h) || j >= s.size() || s[j] != ':') return false;
    ++j;
    if (!digits_run(s, j, 2, 2, m)) return false;
    if (j < s.size() && s[j] == ':') {
        ++j;
        if (!digits_run(s, j, 2, 2, sec)) return false;
        if (j < s.size() && s[j] == '.') {
            ++j;
            const size_t fb = j;
            while (j < s.size() && digit(s[j])) ++j;
            if (j == fb) return false;
        }
    }
    if (h > 23 || m > 59 || sec > 59) return false;
    if (j < s.size() && digit(s[j])) return false;
    i = j;
    return true;
}
// What may follow the time of a timestamp: nothing, "Z", " UTC", or an offset (+hh, +hh:mm, +hhmm).
bool zone_rest(std::string_view z) {
    if (z.empty() || z == "Z" || z == "z") return true;
    if (z.size() == 4 && (z[0] == ' ') && ((z[1] | 0x20) == 'u') && ((z[2] | 0x20) == 't') && ((z[3] | 0x20) == 'c'))
        return true;
    if (z[0] != '+' && z[0] != '-') return false;
    size_t j = 1;
    int v;
    if (!digits_run(z, j, 2, 2, v)) return false;
    if (j < z.size() && z[j] == ':') ++j;
    if (j < z.size() && !digits_run(z, j, 2, 2, v)) return false;
    return j == z.size();
}
bool word_is(std::string_view w, std::string_view lower) {
    if (w.size() != lower.size()) return false;
    for (size_t i = 0; i < w.size(); ++i)
        if ((w[i] | 0x20) != lower[i]) return false;
    return true;
}
}  // namespace

uint8_t csv_cell_kinds(std::string_view text, uint8_t* orders) {
    uint8_t none = 0;
    uint8_t& ord = orders ? *orders : none;
    ord = 0;
    if (text.empty() || text.size() > 64) return 0;
    uint8_t k = 0;
    for (const char* w : {"true", "false", "t", "f", "yes", "no"})
        if (word_is(text, w)) return core::K_BOOL;
    size_t b = 0, e = text.size();
    while (b < e && ascii_space(text[b])) ++b;
    while (e > b && ascii_space(text[e - 1])) --e;
    std::string_view s = text.substr(b, e - b);
    if (s.empty()) return 0;
    std::string_view w = s[0] == '-' || s[0] == '+' ? s.substr(1) : s;
    // the infinities are dates and timestamps too ("epoch" as well), unless written with a "+"
    if (word_is(w, "inf") || word_is(w, "infinity")) {
        if (s[0] == '+') return core::K_INF;
        ord = core::O_ALL;
        return uint8_t(core::K_INF | core::K_DATE | core::K_STAMP);
    }
    if (word_is(s, "epoch")) {
        ord = core::O_ALL;
        return uint8_t(core::K_DATE | core::K_STAMP);
    }
    if (word_is(w, "nan")) return core::K_NAN;
    size_t i = 0;
    if (time_at(s, i) && i == s.size()) return core::K_TIME;
    i = 0;
    uint8_t o = 0;
    if (date_at(s, i, o)) {
        if (i == s.size()) {
            ord = o;
            return core::K_DATE;
        }
        if (s[i] == 'T' || s[i] == ' ') {
            ++i;
            if (time_at(s, i) && zone_rest(s.substr(i))) k |= core::K_STAMP;
        }
    }
    if (k) ord = o;
    return k;
}

}  // namespace qh7::qcol
