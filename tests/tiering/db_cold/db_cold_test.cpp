#include <gtest/gtest.h>
TEST(DbCold, Placeholder) {}
