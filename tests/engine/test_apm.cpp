// Apm stage: interpolation, rounding and bin updates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mixer/apm.h"

namespace qlv {
namespace {

Apm make_apm(uint32_t rate, uint32_t rows = 16) {
  auto apm = Apm::create(rows, rate);
  EXPECT_TRUE(apm.ok());
  return std::move(*apm);
}

TEST(Apm, RampValues) {
  EXPECT_EQ(APM_RAMP[0], 1);
  EXPECT_EQ(APM_RAMP[1], 64);
  EXPECT_EQ(APM_RAMP[31], 1984);
  EXPECT_EQ(APM_RAMP[32], 2048);
  EXPECT_EQ(APM_RAMP[33], 2111);
  EXPECT_EQ(APM_RAMP[63], 4031);
  EXPECT_EQ(APM_RAMP[64], 4095);
}

TEST(Apm, FreshStagePassesLowProbabilitiesThrough) {
  for (uint32_t rate : {140u, 76u, 64u, 38u, 30u}) {
    Apm apm = make_apm(rate);
    for (uint32_t p = 1; p <= 2080; ++p) ASSERT_EQ(apm.predict(3, p), p) << rate << " " << p;
  }
  Apm apm = make_apm(140);
  EXPECT_EQ(apm.predict(0, 4063), 4062u);
  EXPECT_EQ(apm.predict(0, 2048), 2048u);
  EXPECT_EQ(apm.index(), 32u);
  // 4095 never comes from the chain; it reads the top bin pair, not past it.
  EXPECT_EQ(apm.predict(0, 4095), 4095u);
  EXPECT_EQ(apm.index(), 63u);
}

TEST(Apm, FallingPairRoundsTowardTheLowerBin) {
  // p = 4031 gives q = 62 and frac = 4094; rate 256 returns the interpolation.
  Apm apm = make_apm(256);
  apm.set_bin_value(5, 62, 100);
  apm.set_bin_value(5, 63, 99);
  EXPECT_EQ(apm.predict(5, 4031), 100u);
  EXPECT_EQ(apm.index(), 62u);
}

TEST(Apm, UpdatesMoveTheTwoBinsAtTheirRates) {
  struct Case {
    const char* name;
    int32_t lo, hi;
    int y;
    int32_t lo_after, hi_after;
  };
  const std::vector<Case> cases = {
      {"bin of 2 falls to 1", 2, 2, 0, 1, 1},
      {"bin of 1 stays", 1, 1, 0, 1, 1},
      {"4094 stays at 1/16", 4094, 4094, 1, 4094, 4094},
      {"ramp toward 1", 2048, 2111, 1, 2048 + (4095 - 2048) / 16, 2111 + (4095 - 2111) / 32},
      {"ramp toward 0", 2048, 2111, 0, 2048 + ((1 - 2048) >> 4), 2111 + ((1 - 2111) >> 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Apm apm = make_apm(140);
    apm.set_bin_value(7, 32, c.lo);
    apm.set_bin_value(7, 33, c.hi);
    apm.predict(7 + 16, 2048);  // the row is the context modulo the rows
    EXPECT_EQ(apm.row(), 7u);
    apm.update(c.y);
    EXPECT_EQ(apm.bin_value(7, 32), c.lo_after);
    EXPECT_EQ(apm.bin_value(7, 33), c.hi_after);
    EXPECT_EQ(apm.bin_value(7, 34), APM_RAMP[34]);
  }
}

TEST(Apm, BinsStayWithinRange) {
  for (int y = 0; y < 2; ++y) {
    Apm apm = make_apm(140);
    for (int i = 0; i < 500; ++i) {
      uint32_t p = apm.predict(1, 1 + (i * 211) % 4088);
      ASSERT_GE(p, 1u);
      ASSERT_LE(p, 4095u);
      apm.update(y);
    }
    for (uint32_t k = 0; k < APM_BINS; ++k) {
      EXPECT_GE(apm.bin_value(1, k), 1);
      EXPECT_LE(apm.bin_value(1, k), 4095);
    }
  }
}

// A stage masks its context with rows - 1; any other count of rows would
// leave rows unused or share them, so it is refused when the table is made.
TEST(Apm, RowsMustBeAPowerOfTwo) {
  struct Case {
    uint32_t rows;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {1, ""},
      {2048, ""},
      {0, "APM rows 0 are not a power of two"},
      {3000, "APM rows 3000 are not a power of two"},
      {2049, "APM rows 2049 are not a power of two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    auto apm = Apm::create(c.rows, 140);
    EXPECT_EQ(apm.ok(), c.message.empty());
    if (!apm.ok()) {
      EXPECT_EQ(apm.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace qlv
