// The catalog's column references by position ("c3"), as every door reads them.
#include <gtest/gtest.h>

#include "query/qh7_catalog/qh7_catalog.hpp"

namespace {

TEST(Qh7CatalogRefs, ThePositionalForm) {
    for (const char* s : {"c0", "C12", "c007"}) EXPECT_TRUE(qh7::catalog::c_form(s)) << s;
    for (const char* s : {"", "c", "x1", "c1a", "c-1", "cc1", " c1", "c\xd9\xa3"})
        EXPECT_FALSE(qh7::catalog::c_form(s)) << s;
}

}  // namespace

namespace {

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

TEST(Qh7CatalogFiles, WhatZoneMapsMayExclude) {
    EXPECT_TRUE(qh7::catalog::zone_bounded(1));
    EXPECT_TRUE(qh7::catalog::zone_bounded(2));
    EXPECT_FALSE(qh7::catalog::zone_bounded(0));
    EXPECT_FALSE(qh7::catalog::verbatim_unbounded("a line kept as it was\n"));
    EXPECT_TRUE(qh7::catalog::verbatim_unbounded("\"a cell\nthat spans lines\"\n"));
}

}  // namespace
