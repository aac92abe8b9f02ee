/*
 * Checks that Reader::take refuses any length past the end, even UINT64_MAX, and accepts an exact
 * fit.
 */
#include <gtest/gtest.h>
#include "util/reader.h"
TEST(Reader, RefusesLengthPastEnd) {
  qlv::Bytes b{1, 2, 3};
  qlv::Reader r(b);
  EXPECT_FALSE(r.take(4).has_value());
  EXPECT_FALSE(r.take(UINT64_MAX).has_value());
  EXPECT_TRUE(r.take(3).has_value());
}
