// Bit-history states, StateMap learning and the logistic tables.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "state/bit_history.h"
#include "state/logistic.h"
#include "state/state_map.h"

namespace qlv {
namespace {

// Walks the transition graph from state 0 through both bit values and collects every state it
// reaches. The reachable set must be exactly 179 states, with 178 the largest.
TEST(BitHistory, ReachableStatesAreExactlyZeroTo178) {
  std::set<int> seen = {0};
  std::vector<int> todo = {0};
  while (!todo.empty()) {
    int s = todo.back();
    todo.pop_back();
    for (int y = 0; y < 2; ++y) {
      int t = next_state(static_cast<BitHistoryState>(s), y);
      if (seen.insert(t).second) todo.push_back(t);
    }
  }
  EXPECT_EQ(seen.size(), 179u);
  EXPECT_EQ(*seen.rbegin(), 178);
}

// i zeros and j ones with k = i + j <= 7 seen give state k(k+1)/2 + j; the
// counts advance exactly up to six bits, and the starting probability is the
// rounded 4095 (j + 1) / (i + j + 2).
TEST(BitHistory, CountingStatesFollowTheCountRule) {
  // Index of the counting state for i zeros and j ones. For example, i 2 and j 1 give k 3 and 3 *
  // 4 / 2 + 1 = 7.
  auto state_of = [](int i, int j) { return (i + j) * (i + j + 1) / 2 + j; };
  for (int k = 0; k <= 7; ++k) {
    for (int j = 0; j <= k; ++j) {
      int i = k - j;
      int s = state_of(i, j);
      ASSERT_LT(s, 36);
      SCOPED_TRACE(s);
      // Rounds 4095 (j + 1) / (i + j + 2) with integers by doubling the numerator, adding the
      // divisor and dividing by twice the divisor. For i 1 and j 0 this is (8190 + 3) / 6 = 1365.
      int expected_p = (2 * 4095 * (j + 1) + (i + j + 2)) / (2 * (i + j + 2));
      EXPECT_EQ(STATE_MAP_INIT[s].p, expected_p);
      EXPECT_EQ(STATE_INIT_PROB[s], expected_p);
      // Only states with k up to 6 are checked to add one count per bit; transitions from the k 7
      // states are left unchecked here.
      if (k <= 6) {
        EXPECT_EQ(next_state(static_cast<BitHistoryState>(s), 0), state_of(i + 1, j));
        EXPECT_EQ(next_state(static_cast<BitHistoryState>(s), 1), state_of(i, j + 1));
      }
    }
  }
}

TEST(BitHistory, RunsOfOneBitValue) {
  struct Case {
    int y;
    std::vector<int> path;
  };
  // A run of zeros from state 0 visits state_of(k, 0) = k(k+1)/2, giving 1, 3, 6 and so on. A run
  // of ones visits k(k+1)/2 + k, giving 2, 5, 9 and so on, for seven bits each.
  const std::vector<Case> cases = {
      {0, {1, 3, 6, 10, 15, 21, 28}},
      {1, {2, 5, 9, 14, 20, 27, 35}},
  };
  for (const Case& c : cases) {
    BitHistoryState s = 0;
    for (int expected : c.path) {
      s = next_state(s, c.y);
      EXPECT_EQ(s, expected);
    }
  }
}

TEST(BitHistory, SpotEntriesOfTheTables) {
  struct Case {
    int s;
    int next0, next1, p, n;
  };
  // 163 and 175 move to the same state on either bit. The entries 205, 208 and 255 lie past the
  // reachable 178 and read next states 7 and 8, p 2048 and count 0.
  const std::vector<Case> cases = {
      {36, 45, 37, 410, 2},     {44, 43, 52, 3686, 2},   {54, 71, 63, 1024, 1},   {101, 124, 113, 964, 1},
      {110, 121, 133, 3131, 1}, {163, 149, 149, 931, 1}, {175, 160, 160, 3164, 1}, {176, 178, 178, 3909, 3},
      {178, 176, 176, 3917, 3}, {191, 193, 189, 93, 3},  {204, 202, 202, 4029, 3}, {205, 7, 8, 2048, 0},
      {208, 7, 8, 2048, 0},     {255, 7, 8, 2048, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(STATE_NEXT_TABLE[c.s].next0, c.next0);
    EXPECT_EQ(STATE_NEXT_TABLE[c.s].next1, c.next1);
    EXPECT_EQ(STATE_MAP_INIT[c.s].p, c.p);
    EXPECT_EQ(STATE_MAP_INIT[c.s].n, c.n);
  }
}

TEST(StateMap, UpdatesTruncateTowardZero) {
  struct Case {
    const char* name;
    int s;
    std::vector<int> bits;
    int p, n;
  };
  // Fresh state 0 starts at 2048 with count 0, so the divisor is 4. After a 1 it becomes 2048 +
  // 2047 / 4 = 2559, and after a 0 it becomes 2048 + (-2048 / 4) = 1536.
  const std::vector<Case> cases = {
      {"fresh state 0 learns a 1", 0, {1}, 2559, 1},
      {"fresh state 0 learns a 0", 0, {0}, 1536, 1},
      // state 1 starts at 1365:1; after a 0: 1365 + (-1365 / 5) = 1092.
      {"counted state learns a 0", 1, {0}, 1092, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateMap map;
    for (int y : c.bits) map.update(static_cast<BitHistoryState>(c.s), y);
    EXPECT_EQ(map.entry(static_cast<BitHistoryState>(c.s)).p, c.p);
    EXPECT_EQ(map.entry(static_cast<BitHistoryState>(c.s)).n, c.n);
  }
}

TEST(StateMap, ReciprocalStepEqualsSignedDivision) {
  // For every count up to STATE_MAP_LIMIT and every difference within 4095 either way, the
  // reciprocal step must equal C++ signed division, which truncates toward zero.
  for (uint32_t n = 0; n <= STATE_MAP_LIMIT; ++n) {
    for (int32_t diff = -4095; diff <= 4095; ++diff) {
      ASSERT_EQ(state_map_step(diff, n), diff / static_cast<int32_t>(n + 4)) << diff << " / " << n + 4;
    }
  }
  // -7 / 4 truncates to -1, not to the floor -2.
  EXPECT_EQ(state_map_step(-7, 0), -1);
}

TEST(StateMap, LongRunsSaturateWithinRangeAndCountStopsAt192) {
  for (int y = 0; y < 2; ++y) {
    StateMap map;
    // 5000 updates of a single bit value drive state 7 to its extreme, and p must stay within 1 to
    // 4095 after every step.
    for (int i = 0; i < 5000; ++i) {
      map.update(7, y);
      ASSERT_GE(map.p(7), 1u);
      ASSERT_LE(map.p(7), 4095u);
    }
    EXPECT_EQ(map.entry(7).n, 192);
    // It settles where a step of (target - p) / 196 truncates to 0.
    if (y == 1) {
      // 3899 is 4095 - 196: above it, (4095 - p) / 196 truncates to 0.
      EXPECT_GT(map.p(7), 3899u);
    } else {
      EXPECT_LT(map.p(7), 196u);
    }
  }
  // At the cap the divisor is 196: 2048 toward 4095 moves by 2047 / 196 = 10.
  StateMap map;
  // 192 alternating updates bring the count to its cap, so the next step uses divisor 196 whatever
  // p has become.
  for (int i = 0; i < 192; ++i) map.update(9, i & 1);
  uint32_t before = map.p(9);
  map.update(9, 1);
  EXPECT_EQ(map.p(9), before + (4095 - before) / 196);
  EXPECT_EQ(map.entry(9).n, 192);
}

TEST(Logistic, StretchAndSquashValues) {
  struct Case {
    int p;
    int stretched;
  };
  // Inputs at or beyond either end clamp to plus or minus 8191, and 4096 is still a valid table
  // index. Both 2048 and 2049 stretch to 0.
  const std::vector<Case> stretch_cases = {
      {0, -8191}, {1, -8191}, {2, -8191}, {2048, 0}, {2049, 0}, {2064, 1}, {3000, 111},
      {1000, -134}, {4094, 8191}, {4095, 8191}, {4096, 8191},
  };
  for (const Case& c : stretch_cases) EXPECT_EQ(STRETCH_TABLE[c.p], c.stretched) << c.p;
  EXPECT_EQ(stretch(100000), 8191);

  struct SquashCase {
    int64_t x;
    uint32_t p;
  };
  // The table is indexed by x + 8192: entry 0 is squash(-8192) and entry 8192 is squash(0). Inputs
  // beyond either end give the end values 33 and 4063.
  const std::vector<SquashCase> squash_cases = {
      {-8192, 33}, {-100000, 33}, {0, 2048}, {8191, 4063}, {100000, 4063}, {128, 3071}, {-128, 1025}, {1, 2063},
  };
  for (const SquashCase& c : squash_cases) EXPECT_EQ(squash(c.x), c.p) << c.x;
  EXPECT_EQ(SQUASH_TABLE[0], 33);
  EXPECT_EQ(SQUASH_TABLE[8192], 2048);
  EXPECT_EQ(SQUASH_TABLE[16383], 4063);
  // Since stretch(2048) is 0, squash and stretch round-trip at the midpoint.
  EXPECT_EQ(stretch(squash(0)), 0);
}

}  // namespace
}  // namespace qlv
