#include <gtest/gtest.h>
TEST(DeltaQh7, Placeholder) {}
