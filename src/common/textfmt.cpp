/*
 * Text helpers for reports: digit grouping, fixed-point numbers, padding by character count, bytes
 * repr and CSV rows. left and right measure width through chars, so a multi-byte UTF-8 character
 * pads as one column. The CSV record writer quotes each cell through append_csv_field.
 */
#include "textfmt.hpp"
#include <cmath>
#include <cstdio>

namespace qh7::fmt {

std::string grouped_u(uint64_t v) {
    std::string d = std::to_string(v);
    std::string r;
    r.reserve(d.size() + d.size() / 3);
    size_t n = d.size();
    for (size_t i = 0; i < n; ++i) {
        r.push_back(d[i]);
        size_t rest = n - 1 - i;
        // rest counts the digits still to come. For 1234567, rest is 6 after '1' and 3 after '4',
        // which gives "1,234,567".
        if (rest && rest % 3 == 0) r.push_back(',');
    }
    return r;
}

std::string grouped(int64_t v) {
    // Negates in unsigned arithmetic, so INT64_MIN becomes 2^63 without signed overflow.
    if (v < 0) return "-" + grouped_u(uint64_t(0) - uint64_t(v));
    return grouped_u(uint64_t(v));
}

std::string fixed(double v, int digits) {
    if (std::isnan(v)) return "nan";  // the interpreter shows no sign on a NaN
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    if (n < 0) return {};
    // n is the full length without the NUL. A wider result, such as 1e300 with 2 digits, is
    // formatted again into a buffer of n+1 bytes.
    if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", digits, v);
    big.resize(size_t(n));
    return big;
}

size_t chars(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0, count = 0;
    while (i < n) {
        unsigned c = p[i];
        // Lead bytes F0–F4 expect three continuation bytes, E0–EF two and C2–DF one. Any other
        // byte (ASCII, a stray continuation, C0, C1, F5 and above) stands alone.
        size_t need = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : 0;
        size_t k = 1;
        while (k <= need && i + k < n && (p[i + k] & 0xC0) == 0x80) ++k;
        // For E2 82 41, the sequence breaks at 41, so E2, 82 and 41 each count once, giving 3.
        i += (k == need + 1) ? k : 1;  // a broken sequence counts byte by byte
        ++count;
    }
    return count;
}

std::string left(std::string_view s, size_t width) {
    std::string r(s);
    size_t n = chars(s);
    if (n < width) r.append(width - n, ' ');
    return r;
}

std::string right(std::string_view s, size_t width) {
    std::string r;
    size_t n = chars(s);
    if (n < width) r.append(width - n, ' ');
    r.append(s);
    return r;
}

std::string bytes_repr(std::string_view b) {
    bool has_sq = b.find('\'') != std::string_view::npos;
    bool has_dq = b.find('"') != std::string_view::npos;
    // Double quotes are used only when the bytes hold a single quote and no double quote.
    // Otherwise single quotes are used and any single quote inside is escaped.
    char q = (has_sq && !has_dq) ? '"' : '\'';
    static const char hex[] = "0123456789abcdef";
    std::string r = "b";
    r.push_back(q);
    for (unsigned char c : b) {
        if (c == '\\' || c == uint8_t(q)) {
            r.push_back('\\');
            r.push_back(char(c));
        } else if (c == '\t') {
            r += "\\t";
        } else if (c == '\n') {
            r += "\\n";
        } else if (c == '\r') {
            r += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            r += "\\x";
            r.push_back(hex[c >> 4]);
            r.push_back(hex[c & 15]);
        } else {
            r.push_back(char(c));
        }
    }
    r.push_back(q);
    return r;
}

void append_csv_field(std::string& out, std::string_view cell, char delim) {
    const char special[] = {delim, '"', '\n', '\r'};
    // A cell without the delimiter, a quote, CR or LF is copied unquoted.
    if (cell.find_first_of(std::string_view(special, 4)) == std::string_view::npos) {
        out += cell;
        return;
    }
    out.push_back('"');
    for (char c : cell) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void append_csv_record(std::string& out, const std::vector<std::optional<std::string_view>>& cells, char delim) {
    // A row of one empty or missing cell would otherwise be a bare newline.
    if (cells.size() == 1 && (!cells[0] || cells[0]->empty())) {
        out += "\"\"\n";
        return;
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out.push_back(delim);
        // A missing cell writes nothing between its delimiters, the same as an empty cell.
        if (cells[i]) append_csv_field(out, *cells[i], delim);
    }
    out.push_back('\n');
}

std::string lines_outside_note(uint64_t n) {
    if (n == 0) return std::string();
    return " | " + grouped_u(n) + " lines with another field count are not in this answer";
}

}  // namespace qh7::fmt
