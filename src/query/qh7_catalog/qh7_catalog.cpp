#include "qh7_catalog.hpp"

#include <cmath>

namespace qh7::catalog {

std::string glob_escape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[') {
            out.push_back('[');
            out.push_back(c);
            out.push_back(']');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string folder_pattern(std::string_view dir) {
    std::string p = glob_escape(dir);
    if (!p.empty() && p.back() != '/') p.push_back('/');
    return p + "*.qh7";
}

bool zone_bounded(int coltype) { return coltype == 1 || coltype == 2; }

bool verbatim_unbounded(std::string_view verbatim) { return verbatim.find('"') != std::string_view::npos; }

namespace {

// The order of an integer and a double: -1, 0 or 1 (d is no NaN).
int cmp_int_real(i128 i, double d) {
    if (d >= 0x1p127) return -1;  // past every i128
    if (d < -0x1p127) return 1;
    const double f = std::floor(d);
    const i128 fi = i128(f);  // exact: a whole double within the i128 range
    if (i != fi) return i < fi ? -1 : 1;
    return d > f ? -1 : 0;
}

}  // namespace

bool zone_less(const Zone& a, const Zone& b) {
    if (a.is_int && b.is_int) return a.i < b.i;
    if (!a.is_int && !b.is_int) return a.d < b.d;
    if (std::isnan(a.is_int ? b.d : a.d)) return false;
    return a.is_int ? cmp_int_real(a.i, b.d) < 0 : cmp_int_real(b.i, a.d) > 0;
}

std::vector<std::pair<uint64_t, std::pair<Zone, Zone>>> file_bounds(const ZoneMaps& z) {
    std::vector<std::pair<uint64_t, std::pair<Zone, Zone>>> out;
    for (uint64_t c = 0; c < z.ncols && c < z.coltypes.size(); ++c) {
        if (!zone_bounded(z.coltypes[c]) || z.groups == 0) continue;
        std::optional<Zone> lo, hi;
        bool ok = true;
        for (uint64_t g = 0; g < z.groups; ++g) {
            auto [zmin, zmax] = z.zone(g, c);
            if (g == 0 && !zmin) {
                ok = false;
                break;
            }
            if (!zmin || !zmax) continue;
            if (!lo || zone_less(*zmin, *lo)) lo = zmin;
            if (!hi || zone_less(*hi, *zmax)) hi = zmax;
        }
        if (ok && lo) out.push_back({c, {*lo, *hi}});
    }
    // Quoted lines kept verbatim may read as rows that no zone map covers: such a file is never
    // excluded by its bounds.
    if (z.kind == "qcolumnar" && z.verbatim) {
        std::optional<std::string_view> v = z.verbatim();
        if (v && verbatim_unbounded(*v)) out.clear();
    }
    // JSON lines kept verbatim take part in every answer, and no zone map covers them
    if (z.kind == "qjson" && z.all_structured && !z.all_structured()) out.clear();
    return out;
}

}  // namespace qh7::catalog
