// MultiSetMixer: integer rounding of the dot values, the combination and
// the weight updates.
#include <gtest/gtest.h>

#include "mixer/multi_set_mixer.h"
#include "model/cm_models.h"
#include "state/logistic.h"

namespace qlv {
namespace {

// The single context used throughout; every test reads and writes the rows it selects.
const MixerContext FIRST_BIT = {1, 0, 0, 0, 0, 0, 0};

MultiSetMixer make_mixer() {
  auto mixer = multi_set_mixer_new(MIXER_INIT_WEIGHTS);
  EXPECT_TRUE(mixer.ok());
  return std::move(*mixer);
}

// Sets every weight of the rows FIRST_BIT selects.
void fill_selected_rows(MultiSetMixer& mixer, int16_t value) {
  // One row per weight set, the rows predict and update use for this context.
  auto rows = MultiSetMixer::select_rows(FIRST_BIT);
  for (int set = 0; set < MIXER_SETS; ++set) {
    for (int j = 0; j < MIXER_INPUTS; ++j) mixer.weights(set, rows[set])[j] = value;
  }
}

// A row holds ROW_STRIDE weights; the inputs of a mixer must fit it.
TEST(MultiSetMixer, InputsMustFitARow) {
  // ROW_STRIDE + 1 zero weights: the first ROW_STRIDE of them build a mixer, and the whole array
  // must be refused.
  std::array<int16_t, MultiSetMixer::ROW_STRIDE + 1> weights{};
  EXPECT_TRUE(multi_set_mixer_new(std::span(weights).first(MultiSetMixer::ROW_STRIDE)).ok());
  auto mixer = multi_set_mixer_new(weights);
  ASSERT_FALSE(mixer.ok());
  EXPECT_EQ(mixer.error().message, "33 mixer inputs do not fit a row of 32 weights");
}

TEST(MultiSetMixer, FreshMixerWithZeroInputsGivesEvenOdds) {
  MultiSetMixer mixer = make_mixer();
  std::array<int32_t, MIXER_INPUTS> x{};
  // All inputs are zero, so the dot values are zero and the output is the midpoint 2048.
  EXPECT_EQ(mixer.predict(x, FIRST_BIT), 2048u);
  EXPECT_EQ(MultiSetMixer::select_rows(FIRST_BIT), (std::array<uint32_t, MIXER_SETS>{8, 0, 0, 0, 0, 0, 0}));
  // Row 95 of set 4, its largest selectable row and not one FIRST_BIT selects, also starts from
  // MIXER_INIT_WEIGHTS.
  for (int j = 0; j < MIXER_INPUTS; ++j) EXPECT_EQ(mixer.weights(4, 95)[j], MIXER_INIT_WEIGHTS[j]);
}

TEST(MultiSetMixer, UpdatesFromAZeroDotValue) {
  struct Case {
    int y;
    int16_t start;
    int16_t after_8191, after_1, after_minus_8191;
  };
  const std::vector<Case> cases = {
      {1, 0, 767, 0, -768},   // e = 6144
      {0, 0, -768, -1, 767},  // e = -6144: the shift rounds toward minus infinity
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    MultiSetMixer mixer = make_mixer();
    fill_selected_rows(mixer, c.start);
    std::array<int32_t, MIXER_INPUTS> x{};
    // Zero weights give dot 0 and squash 2048, so y = 1 gives e = (4096 - 2048) * 3 = 6144. Then
    // 6144 * 8191 >> 16 = 767, 6144 >> 16 = 0, and -6144 * 8191 >> 16 = -768.
    x[3] = 8191;
    x[4] = 1;
    x[5] = -8191;
    EXPECT_EQ(mixer.predict(x, FIRST_BIT), 2048u);
    mixer.update(c.y);
    auto rows = MultiSetMixer::select_rows(FIRST_BIT);
    for (int set = 0; set < MIXER_SETS; ++set) {
      const int16_t* w = mixer.weights(set, rows[set]);
      EXPECT_EQ(w[3], c.after_8191);
      EXPECT_EQ(w[4], c.after_1);
      EXPECT_EQ(w[5], c.after_minus_8191);
      // Input 0 is zero, so its weight stays at the start value.
      EXPECT_EQ(w[0], c.start);
    }
  }
}

TEST(MultiSetMixer, WeightsSaturate) {
  struct Case {
    int y;
    int16_t start;
    int32_t input;
  };
  // Each case pairs the bit with the input's sign so the update pushes the weight further past its
  // limit. Three rounds must leave it clamped there.
  const std::vector<Case> cases = {{1, 32767, 8191}, {0, -32768, 8191}, {0, 32767, -8191}, {1, -32768, -8191}};
  for (const Case& c : cases) {
    MultiSetMixer mixer = make_mixer();
    fill_selected_rows(mixer, 0);
    auto rows = MultiSetMixer::select_rows(FIRST_BIT);
    for (int set = 0; set < MIXER_SETS; ++set) mixer.weights(set, rows[set])[0] = c.start;
    std::array<int32_t, MIXER_INPUTS> x{};
    x[0] = c.input;
    for (int i = 0; i < 3; ++i) {
      mixer.predict(x, FIRST_BIT);
      mixer.update(c.y);
    }
    for (int set = 0; set < MIXER_SETS; ++set) EXPECT_EQ(mixer.weights(set, rows[set])[0], c.start);
  }
}

TEST(MultiSetMixer, DotValuesAndTheirSumTruncateTowardZero) {
  struct Case {
    const char* name;
    std::array<int16_t, MIXER_SETS> weight0;  // weight of input 0 in each selected row; input 0 = 1
    std::array<int32_t, MIXER_SETS> dots;
    uint32_t p;
  };
  const std::vector<Case> cases = {
      {"S = -4095 gives 0", {-4095, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, 2048},
      {"S = -4097 gives -1", {-4097, 0, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0, 0}, 2048},
      // T = 4 * -3 + -3 = -15 gives st = 0, not -1.
      {"T = -15 gives 0", {-12288, 0, 0, 0, 0, 0, -12288}, {-3, 0, 0, 0, 0, 0, -3}, 2048},
      // T = 4 * 4 = 16 gives st = 1.
      {"T = 16 gives 1", {16384, 0, 0, 0, 0, 0, 0}, {4, 0, 0, 0, 0, 0, 0}, 2063},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiSetMixer mixer = make_mixer();
    fill_selected_rows(mixer, 0);
    auto rows = MultiSetMixer::select_rows(FIRST_BIT);
    // Weights are 16-bit: larger sums come from two equal weights on inputs 0 and 1.
    for (int set = 0; set < MIXER_SETS; ++set) {
      // w / 2 truncates toward zero: -4097 splits into -2048 and -2049, which add back to -4097.
      int32_t w = c.weight0[set];
      int16_t* row = mixer.weights(set, rows[set]);
      row[0] = static_cast<int16_t>(w / 2);
      row[1] = static_cast<int16_t>(w - w / 2);
    }
    std::array<int32_t, MIXER_INPUTS> x{};
    x[0] = 1;
    x[1] = 1;
    // Only set 0's dot of 4 (T = 16) moves the output above 2048. A dot of -3 in sets 0 and 6
    // still gives 2048.
    EXPECT_EQ(mixer.predict(x, FIRST_BIT), c.p);
    for (int set = 0; set < MIXER_SETS; ++set) EXPECT_EQ(mixer.dot(set), c.dots[set]) << set;
  }
}

// Extreme and random weights and inputs against the plain 64-bit rule.
TEST(MultiSetMixer, DotValuesAndUpdatesAreExactAtTheExtremes) {
  uint32_t seed = 99;
  // Xorshift32 with shifts 13, 17 and 5, so every run draws the same sequence from seed 99.
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    MultiSetMixer mixer = make_mixer();
    auto rows = MultiSetMixer::select_rows(FIRST_BIT);
    std::array<int32_t, MIXER_INPUTS> x{};
    for (int j = 0; j < MIXER_INPUTS; ++j) {
      x[j] = round % 4 == 0 ? -8191 : static_cast<int32_t>(next() % 16383) - 8191;
    }
    std::array<std::array<int16_t, MIXER_INPUTS>, MIXER_SETS> before{};
    for (int set = 0; set < MIXER_SETS; ++set) {
      for (int j = 0; j < MIXER_INPUTS; ++j) {
        int16_t w = round % 4 == 0 ? -32768 : static_cast<int16_t>(next());
        mixer.weights(set, rows[set])[j] = w;
        before[set][j] = w;
      }
    }
    mixer.predict(x, FIRST_BIT);
    int y = static_cast<int>(next() & 1);
    mixer.update(y);
    for (int set = 0; set < MIXER_SETS; ++set) {
      int64_t sum = 0;
      // The reference sums in 64 bits, so it cannot overflow even at the corner values.
      for (int j = 0; j < MIXER_INPUTS; ++j) sum += int64_t{before[set][j]} * x[j];
      // Division truncates toward zero, the rule the previous test checks by example.
      int32_t dot = static_cast<int32_t>(sum / 4096);
      ASSERT_EQ(mixer.dot(set), dot);
      // Error times 3: the gap between the bit, scaled to 4096, and the squashed dot value.
      int64_t e = (y * 4096 - static_cast<int64_t>(squash(dot))) * 3;
      for (int j = 0; j < MIXER_INPUTS; ++j) {
        // The shift of a negative product rounds toward minus infinity, giving -768 rather than
        // -767 in the zero-dot test.
        int64_t w = before[set][j] + ((e * x[j]) >> 16);
        // Clamp to the int16 range, as WeightsSaturate expects.
        w = w < -32768 ? -32768 : (w > 32767 ? 32767 : w);
        ASSERT_EQ(mixer.weights(set, rows[set])[j], w) << set << " " << j;
      }
    }
  }
}

TEST(MultiSetMixer, RowSelectorsStayInTheirSets) {
  MixerContext widest = {255, 7, 255, 255, 11, 3, 3};
  auto rows = MultiSetMixer::select_rows(widest);
  // Largest row each set may reach. Sets 0, 3 and 5 hit theirs exactly, checked below.
  const std::array<uint32_t, MIXER_SETS> largest = {2047, 2047, 8191, 479, 95, 383, 4095};
  for (int set = 0; set < MIXER_SETS; ++set) {
    EXPECT_LE(rows[set], largest[set]);
    EXPECT_LT(rows[set], MIXER_SET_ROWS[set]);
  }
  EXPECT_EQ(rows[0], 2047u);
  EXPECT_EQ(rows[3], 479u);
  EXPECT_EQ(rows[5], 383u);
}

// A row or weight set out of range would read another set's weights; the
// checked build stops there.
TEST(MultiSetMixerDeathTest, RowsOutsideTheirSetFailLoudly) {
  // The death tests need the table-bound assertions, so without them the test is skipped, not
  // passed.
  if (!DEBUG_ASSERTIONS) GTEST_SKIP() << "table-bound assertions are compiled in only with QLV_CHECKED";
  MultiSetMixer mixer = make_mixer();
  for (int set = 0; set < MIXER_SETS; ++set) {
    SCOPED_TRACE(set);
    EXPECT_NE(mixer.weights(set, MIXER_SET_ROWS[set] - 1), nullptr);
    // The last row of each set is valid, and one past it must abort with this invariant message.
    EXPECT_DEATH(mixer.weights(set, MIXER_SET_ROWS[set]), "invariant violated: mixer row below its set's rows");
  }
  // A weight-set index equal to MIXER_SETS is out of range and must abort too.
  EXPECT_DEATH(mixer.weights(MIXER_SETS, 0), "invariant violated: mixer weight set in range");
}

}  // namespace
}  // namespace qlv
