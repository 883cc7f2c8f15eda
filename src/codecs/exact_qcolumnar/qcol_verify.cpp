// What a queryable archive records about its blocks, checked against the blocks a query
// decodes: a damaged archive fails instead of answering differently.
#include <algorithm>
#include <cstring>
#include <optional>
#include "exact_qcolumnar.hpp"
#include "common/errors.hpp"

namespace qh7::qcol {

namespace {

[[noreturn]] void disagree(const char* what) { throw ValueError(std::string("qcolumnar: ") + what); }

// Calls f(cell) for every cell of a block payload (the cells joined by "\n").
template <class F>
void each_cell(std::string_view p, F&& f) {
    const char* s = p.data();
    const char* end = s + p.size();
    while (true) {
        const char* q = static_cast<const char*>(std::memchr(s, '\n', size_t(end - s)));
        if (!q) {
            f(std::string_view(s, size_t(end - s)));
            return;
        }
        f(std::string_view(s, size_t(q - s)));
        s = q + 1;
    }
}

// A canonical integer text (is_canonical_int) as a 128-bit value; false when its magnitude
// passes 38 digits, which no integer zone map holds.
bool canonical_i128(std::string_view v, i128& out) {
    bool neg = !v.empty() && v[0] == '-';
    std::string_view d = neg ? v.substr(1) : v;
    if (d.size() > 38) return false;
    u128 m = 0;
    for (char c : d) m = m * 10 + u128(c - '0');
    out = neg ? -i128(m) : i128(m);
    return true;
}

// The value as_float gives, for the plain decimals of most columns computed directly (see
// plain_decimal); anything else goes through as_float.
std::optional<double> decimal_of(std::string_view v) {
    double x;
    if (plain_decimal(v, x)) return x;
    return as_float(v);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

bool plain_decimal(std::string_view v, double& out) {
    // A mantissa below 2^53 divided by a power of ten up to 10^22 is one correctly rounded
    // operation on two exact values, so it equals the parse.
    static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    size_t i = !v.empty() && v[0] == '-' ? 1 : 0;
    const bool neg = i == 1;
    if (i >= v.size()) return false;
    uint64_t m = 0;
    unsigned digits = 0, frac = 0;
    bool dot = false;
    for (; i < v.size(); ++i) {
        char c = v[i];
        if (c >= '0' && c <= '9') {
            m = m * 10 + uint64_t(c - '0');
            if (++digits > 15) return false;
            if (dot) ++frac;
        } else if (c == '.' && !dot && digits > 0 && i + 1 < v.size()) {
            dot = true;
        } else {
            return false;
        }
    }
    double x = double(m) / p10[frac];
    out = neg ? -x : x;
    return true;
}

uint64_t group_rows(const Meta& m, uint64_t g) {
    const u128 lo = u128(g) * m.rg;
    if (lo >= m.n_struct) return 0;
    return uint64_t(std::min<u128>(m.rg, m.n_struct - lo));
}

void check_layout(const Meta& m) {
    const u128 want = m.n_struct == 0 ? 0 : m.rg == 0 ? ~u128(0) : (m.n_struct - 1) / m.rg + 1;
    if (m.nrg != want || m.n_struct > m.nlines)
        disagree("row groups disagree with the row count");
}

void check_lines(const Meta& m, std::string_view row_modes) {
    if (u128(row_modes.size()) != m.nlines ||
        u128(size_t(std::count(row_modes.begin(), row_modes.end(), char(1)))) != m.n_struct)
        disagree("row modes disagree with the row count");
}

void check_line_streams(const Meta& m, const LineStreams* lines) {
    if (!lines) {
        if (m.n_struct < m.nlines) throw ValueError("qcolumnar: damaged archive: the row_modes or verbatim stream is missing");
        return;
    }
    if (const char* why = core::check_line_streams(m, lines->row_modes, lines->verbatim)) disagree(why);
}

void check_block(const Meta& m, const Entry& e, uint64_t g, uint64_t c, std::string_view payload,
                 const BloomFilter* bloom) {
    const size_t rows = size_t(std::count(payload.begin(), payload.end(), '\n')) + 1;
    if (rows != group_rows(m, g)) disagree("inconsistent cell counts within a row group");
    const int t = c < m.coltypes.size() ? m.coltypes[size_t(c)] : -1;
    if (t == T_INT) {
        bool any = false, fits = true;
        i128 mn = 0, mx = 0;
        each_cell(payload, [&](std::string_view v) {
            if (!is_canonical_int(v)) return;
            i128 x;
            if (!canonical_i128(v, x)) {
                fits = false;
                return;
            }
            if (!any) mn = mx = x, any = true;
            else if (x < mn) mn = x;
            else if (x > mx) mx = x;
        });
        if (!fits || mn != e.imin || mx != e.imax) disagree("block disagrees with its zone map");
    } else if (t == T_DEC) {
        bool any = false;
        double mn = 0.0, mx = 0.0;
        each_cell(payload, [&](std::string_view v) {
            std::optional<double> f = decimal_of(v);
            if (!f) return;
            if (!any) {
                mn = mx = *f;
                any = true;
                return;
            }
            if (*f < mn) mn = *f;
            if (*f > mx) mx = *f;
        });
        if (!same_bits(mn, e.dmin) || !same_bits(mx, e.dmax)) disagree("block disagrees with its zone map");
    } else if (bloom && bloom->m > 0 && u128(bloom->bits.size()) * 8 == bloom->m) {
        each_cell(payload, [&](std::string_view v) {
            if (!bloom_maybe(bloom->bits, bloom->m, v)) disagree("block disagrees with its bloom filter");
        });
    }
}

}  // namespace qh7::qcol
