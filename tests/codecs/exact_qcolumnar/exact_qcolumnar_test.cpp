#include <gtest/gtest.h>
#include "codecs/exact_qcolumnar/exact_qcolumnar_streams.hpp"
TEST(QColumnar, Placeholder) {}
