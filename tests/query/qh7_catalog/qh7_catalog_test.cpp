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
