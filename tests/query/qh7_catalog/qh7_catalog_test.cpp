// The files a folder gives the catalog, and a file's bounds from its zone maps, as every scan of
// the catalog prunes by them.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "query/qh7_catalog/qh7_catalog.hpp"

namespace {

// The pattern is the folder, one slash and "*.qh7", with no doubled slash and no slash for an
// empty folder; "[", "*" and "?" in the folder's name are bracketed so they match only themselves,
// while "]" stays as it is.
TEST(Qh7CatalogFiles, AFolderGivesItsArchivesAndNothingElse) {
    struct Case {
        const char* dir;
        const char* pattern;
    } cases[] = {
        {"data/daily", "data/daily/*.qh7"},
        {"data/", "data/*.qh7"},
        {"", "*.qh7"},
        {"runs[1]/a*b?", "runs[[]1]/a[*]b[?]/*.qh7"},  // a folder's own name matches only itself
    };
    for (const auto& c : cases) EXPECT_EQ(qh7::catalog::folder_pattern(c.dir), c.pattern) << c.dir;
}

// Column types 1 and 2 have zone bounds and type 0 has none; maps below gives its middle column
// type 0, which is why file_bounds never reports column 1.
TEST(Qh7CatalogFiles, WhatZoneMapsMayExclude) {
    EXPECT_TRUE(qh7::catalog::zone_bounded(1));
    EXPECT_TRUE(qh7::catalog::zone_bounded(2));
    EXPECT_FALSE(qh7::catalog::zone_bounded(0));
    EXPECT_FALSE(qh7::catalog::verbatim_unbounded("a line kept as it was\n"));
    // Verbatim text that quotes a cell across lines makes the file unbounded; a plain line does
    // not.
    EXPECT_TRUE(qh7::catalog::verbatim_unbounded("\"a cell\nthat spans lines\"\n"));
}

}  // namespace

namespace {

namespace cat = qh7::catalog;

// Int zones hold their value in i and float zones in d, with is_int telling which is read.
cat::Zone I(qh7::i128 v) { return {true, v, 0}; }
cat::Zone D(double v) { return {false, 0, v}; }

// Ints and doubles compare by exact value: double(2**70) is exact, so 2**70 + 1 is not less than
// it. NaN is less than nothing and nothing is less than NaN, and the infinities lie beyond every
// int.
TEST(Qh7CatalogZones, IntsAndFloatsCompareExactlyAndNaNIsInNoOrder) {
    const double nan = std::nan("");
    const qh7::i128 big = qh7::i128(1) << 70;
    struct Case {
        cat::Zone a, b;
        bool less;
    } cases[] = {
        {I(1), I(2), true},           {I(2), I(2), false},          {D(1.5), D(2), true},
        {I(2), D(2.5), true},         {D(2.5), I(3), true},          {I(3), D(2.5), false},
        {I(2), D(2.0), false},        {D(2.0), I(2), false},         {I(-3), D(-2.5), true},
        {D(-2.5), I(-2), true},       {I(big + 1), D(double(big)), false},  // 2**70 + 1 > float(2**70)
        {D(double(big)), I(big + 1), true}, {I(big), D(1e300), true},      {D(-1e300), I(-big), true},
        {I(0), D(nan), false},        {D(nan), I(0), false},          {D(nan), D(nan), false},
        {I(0), D(INFINITY), true},    {D(-INFINITY), I(0), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cat::zone_less(c.a, c.b), c.less) << double(c.a.i) << " " << c.a.d << " < " << double(c.b.i) << " " << c.b.d;
    }
}

// Zone maps of a table of three columns (int, text, decimal) over three row groups.
cat::ZoneMaps maps(std::vector<cat::ZoneMaps::Span> zones, std::string kind = "qcolumnar") {
    cat::ZoneMaps z;
    z.kind = std::move(kind);
    z.ncols = 3;
    // Zones are listed group by group, three to a group, so group 1's column 2 is zones[5].
    z.groups = zones.size() / 3;
    z.coltypes = {1, 0, 2};
    z.zone = [zones](uint64_t g, uint64_t c) { return zones.at(g * 3 + c); };
    return z;
}

std::string shown(const std::vector<std::pair<uint64_t, std::pair<cat::Zone, cat::Zone>>>& b) {
    std::string out;
    for (auto& [c, lohi] : b) {
        // Ints print through int64_t, doubles with to_string's six decimals.
        auto one = [](const cat::Zone& z) { return z.is_int ? std::to_string(int64_t(z.i)) : std::to_string(z.d); };
        out += std::to_string(c) + ":" + one(lohi.first) + ".." + one(lohi.second) + " ";
    }
    return out;
}

// A column's bounds are the least min and greatest max over its groups: column 0 runs from -3 to
// 20. Group 1 lacks column 2's min, so its 7 is left out and column 2 runs from 0.5 to 2.
TEST(Qh7CatalogZones, AFilesBoundsAreItsGroupsUnion) {
    const std::optional<cat::Zone> none;
    cat::ZoneMaps z = maps({{I(5), I(9)}, {none, none}, {D(1.5), D(2)},
                            {I(-3), I(4)}, {none, none}, {none, D(7)},  // a group lacking a side is left out
                            {I(7), I(20)}, {none, none}, {D(0.5), D(1)}});
    EXPECT_EQ(shown(cat::file_bounds(z)), "0:-3..20 2:0.500000..2.000000 ");
    // a column whose first group has no zone min has no bounds
    z = maps({{none, I(9)}, {none, none}, {D(1.5), D(2)}, {I(1), I(2)}, {none, none}, {D(3), D(4)}});
    EXPECT_EQ(shown(cat::file_bounds(z)), "2:1.500000..4.000000 ");
    // No groups give no bounds.
    EXPECT_EQ(shown(cat::file_bounds(maps({}))), "");
}

TEST(Qh7CatalogZones, RowsNoZoneMapCoversLeaveNoBounds) {
    const std::optional<cat::Zone> none;
    const std::vector<cat::ZoneMaps::Span> zones = {{I(5), I(9)}, {none, none}, {D(1.5), D(2)}};
    struct Case {
        const char* kind;
        std::optional<std::string> verbatim;
        bool structured;
        bool bounded;
    } cases[] = {
        {"qcolumnar", std::nullopt, true, true},
        {"qcolumnar", std::string("a plain line\n"), true, true},
        {"qcolumnar", std::string("\"a cell\nover lines\"\n"), true, false},
        {"qjson", std::nullopt, true, true},
        {"qjson", std::nullopt, false, false},
        {"qcolumnar", std::nullopt, false, true},  // what JSON lines say is no table's
    };
    // Verbatim text quoting a cell across lines removes a qcolumnar file's bounds; for qjson, rows
    // that are not all structured remove them, and qcolumnar ignores that flag.
    for (const Case& c : cases) {
        cat::ZoneMaps z = maps(zones, c.kind);
        // The lambdas capture the case by reference, so they are only valid while file_bounds runs
        // within this iteration.
        z.verbatim = [&]() -> std::optional<std::string_view> {
            if (!c.verbatim) return std::nullopt;
            return std::string_view(*c.verbatim);
        };
        z.all_structured = [&] { return c.structured; };
        EXPECT_EQ(!cat::file_bounds(z).empty(), c.bounded) << c.kind << " " << c.verbatim.value_or("-");
    }
}

}  // namespace
