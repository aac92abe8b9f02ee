// The engine loop: first-bit prediction, byte bookkeeping and the selector
// functions that pick mixer rows and APM contexts.
#include <gtest/gtest.h>

#include "engine/cm_engine.h"
#include "engine_test_support.h"
#include "state/logistic.h"
#include "state/slot_table.h"

namespace qlv {
namespace {

std::unique_ptr<CmEngine> make_engine(const CmConfig& config) {
  auto engine = cm_engine_new(config, 0);
  EXPECT_TRUE(engine.ok());
  return engine.ok() ? std::move(*engine) : nullptr;
}

void feed_byte(CmEngine& engine, uint8_t b) {
  for (int i = 7; i >= 0; --i) {
    engine.predict();
    engine.update((b >> i) & 1);
  }
}

TEST(CmEngine, FirstBitIsCodedAtEvenOdds) {
  struct Case {
    const char* name;
    const CmConfig* config;
  };
  CmConfig small = small_cm_config();
  const std::vector<Case> cases = {{"max", &CM_CONFIG_MAX}, {"balanced", &CM_CONFIG_BALANCED}, {"small", &small}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = make_engine(*c.config);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->predict(), 2048u);
    // All-zero context selects rows 8, 0, ..., 0.
    for (int set = 0; set < MIXER_SETS; ++set) EXPECT_EQ(engine->mixer().row(set), set == 0 ? 8u : 0u);
  }
}

// The coded length only decides how the tables are held in memory (compact
// pools, dense small pages, dense huge pages): no layout may move a single
// prediction or mixer input.
TEST(CmEngine, TableLayoutNeverChangesPredictions) {
  Bytes data = json_sample();
  Bytes noise = pseudo_random_bytes(1500, 7);
  data.insert(data.end(), noise.begin(), noise.end());
  ASSERT_LE(data.size(), CM_COMPACT_MAX_BYTES);
  for (const CmConfig* config : {&CM_CONFIG_MAX, &CM_CONFIG_BALANCED}) {
    auto dense = make_engine(*config);
    auto compact = cm_engine_new(*config, data.size());
    auto huge = cm_engine_new(*config, CM_HUGE_PAGE_MIN_BYTES);
    ASSERT_TRUE(dense && compact.ok() && huge.ok());
    for (uint8_t b : data) {
      for (int i = 7; i >= 0; --i) {
        uint32_t p = dense->predict();
        ASSERT_EQ((*compact)->predict(), p);
        ASSERT_EQ((*huge)->predict(), p);
        ASSERT_EQ((*compact)->inputs(), dense->inputs());
        int y = (b >> i) & 1;
        dense->update(y);
        (*compact)->update(y);
        (*huge)->update(y);
      }
    }
  }
}

// The inputs follow the model list: each model's first input comes after
// the inputs of the models before it, its weights in the same places.
TEST(CmEngine, MixerInputsFollowTheModelList) {
  struct Case {
    const char* model;
    int input;
    int expected;
    int16_t weight;
  };
  const std::vector<Case> cases = {
      {"order 0", MIXER_IN_ORDER0, 0, 200},
      {"order-1 state", mixer_in_context_state(1), 1, 300},
      {"order-1 run", mixer_in_context_run(1), 2, 60},
      {"order-9 state", mixer_in_context_state(9), 17, 180},
      {"order-9 run", mixer_in_context_run(9), 18, 60},
      {"match", MIXER_IN_MATCH, 19, 300},
      {"word", MIXER_IN_WORD, 20, 250},
      {"sparse", MIXER_IN_SPARSE, 21, 250},
      {"repeat", MIXER_IN_REPEAT, 22, 200},
      {"structure", MIXER_IN_STRUCTURE, 23, 250},
      {"indirect", MIXER_IN_INDIRECT, 24, 200},
      {"PPM", MIXER_IN_PPM, 25, 50},
      {"DMC", MIXER_IN_DMC, 26, 30},
      {"ISSE", MIXER_IN_ISSE, 27, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(c.input, c.expected);
    EXPECT_EQ(MIXER_INIT_WEIGHTS[c.input], c.weight);
  }
  EXPECT_EQ(MIXER_INPUTS, 28);
}

TEST(CmEngine, FirstByteSeesAllZeroContext) {
  auto engine = make_engine(small_cm_config());
  ASSERT_TRUE(engine);
  engine->predict();
  // Fresh tables everywhere: every model gives even odds to the first bit.
  for (int i = 0; i < MIXER_INPUTS; ++i) EXPECT_EQ(engine->inputs()[i], 0) << "input " << i;
}

// Every model feeds its own input: over JSON text, a run of 0xFF and repeated
// UTF-8 text, each input leaves 0 at some bit.
TEST(CmEngine, EveryInputIsLive) {
  auto engine = make_engine(small_cm_config());
  ASSERT_TRUE(engine);
  Bytes data = json_sample();
  data.insert(data.end(), 40, 0xFF);
  const std::string utf8 =
      "na\xC3\xAFve caf\xC3\xA9 \xE2\x82\xAC"
      "12 ";
  for (int i = 0; i < 20; ++i) data.insert(data.end(), utf8.begin(), utf8.end());
  std::array<bool, MIXER_INPUTS> moved{};
  for (uint8_t b : data) {
    for (int i = 7; i >= 0; --i) {
      engine->predict();
      for (int k = 0; k < MIXER_INPUTS; ++k) moved[k] = moved[k] || engine->inputs()[k] != 0;
      engine->update((b >> i) & 1);
    }
  }
  for (int k = 0; k < MIXER_INPUTS; ++k) EXPECT_TRUE(moved[k]) << "input " << k;
}

// 7-bit text never verifies a match candidate (the ring holds bytes with the
// top bit set), so the match input stays neutral on plain JSON.
TEST(CmEngine, MatchInputIsNeutralOnSevenBitText) {
  auto engine = make_engine(small_cm_config());
  ASSERT_TRUE(engine);
  for (uint8_t b : json_sample()) {
    for (int i = 7; i >= 0; --i) {
      engine->predict();
      ASSERT_EQ(engine->inputs()[MIXER_IN_MATCH], 0);
      ASSERT_EQ(match_length_bucket(engine->match_model()), 0u);
      engine->update((b >> i) & 1);
    }
  }
}

// In a run of 0xFF the match search at bit 0 finds a length-3 match whose
// predicted byte is not written yet: p = 1808, bucket 1, and the match is
// dropped by the first bit.
TEST(CmEngine, MatchSearchRunsAtTheFirstBitOfEachByte) {
  auto engine = make_engine(small_cm_config());
  ASSERT_TRUE(engine);
  for (int i = 0; i < 3; ++i) feed_byte(*engine, 0xFF);
  engine->predict();
  EXPECT_EQ(engine->inputs()[MIXER_IN_MATCH], STRETCH_TABLE[1808]);
  EXPECT_EQ(match_length_bucket(engine->match_model()), 1u);
  engine->update(1);
  engine->predict();
  EXPECT_EQ(engine->inputs()[MIXER_IN_MATCH], 0);
}

// The PPM model counts a byte before the history shifts and recomputes its
// distribution at the next byte's first bit: after 0x41 alone, bit 0 of the
// next byte has p = 1028.
TEST(CmEngine, PpmSeesEachByteAtTheNextByteStart) {
  auto engine = make_engine(small_cm_config());
  ASSERT_TRUE(engine);
  engine->predict();
  EXPECT_EQ(engine->inputs()[MIXER_IN_PPM], 0);
  for (int i = 7; i >= 0; --i) {
    if (i != 7) engine->predict();
    engine->update((0x41 >> i) & 1);
  }
  engine->predict();
  EXPECT_EQ(engine->inputs()[MIXER_IN_PPM], STRETCH_TABLE[1028]);
}

TEST(CmEngine, ByteHistoryRunAndColumn) {
  auto engine = make_engine(small_cm_config());
  ASSERT_TRUE(engine);
  feed_byte(*engine, 0x00);  // equal to the initial c1 = 0 but still a run of 1
  EXPECT_EQ(engine->history().run, 1);
  EXPECT_EQ(engine->history().column, 1);
  for (int i = 0; i < 300; ++i) feed_byte(*engine, 'z');
  EXPECT_EQ(engine->history().run, 255);
  feed_byte(*engine, 'y');
  EXPECT_EQ(engine->history().run, 1);
  EXPECT_EQ(engine->history().column, 302);
  feed_byte(*engine, '\n');
  EXPECT_EQ(engine->history().column, 0);
  EXPECT_EQ(engine->history().c1(), '\n');
  EXPECT_EQ(engine->history().c2(), 'y');
  EXPECT_EQ(engine->history().c3(), 'z');
  EXPECT_EQ(engine->history().c0, 1u);
  EXPECT_EQ(engine->history().bp, 0);
}

TEST(CmEngine, ColumnSaturatesOnALongLine) {
  ByteHistory h;
  for (int i = 0; i < 70000; ++i) h.count_byte('a');
  EXPECT_EQ(h.column, 65535);
  h.count_byte('\n');
  EXPECT_EQ(h.column, 0);
}

TEST(CmEngine, ContextByteClasses) {
  struct Case {
    uint8_t x;
    uint32_t cls;
  };
  const std::vector<Case> cases = {
      {0x00, 0}, {0x1F, 0}, {0x20, 1}, {0x21, 5}, {0x2F, 5}, {0x30, 2}, {0x39, 2}, {0x3A, 5}, {0x40, 5},
      {0x41, 3}, {0x5A, 3}, {0x5B, 5}, {0x60, 5}, {0x61, 4}, {0x7A, 4}, {0x7B, 5}, {0x7E, 5}, {0x7F, 11},
      {0x80, 6}, {0x9F, 6}, {0xA0, 7}, {0xBF, 7}, {0xC0, 8}, {0xDF, 8}, {0xE0, 9}, {0xFE, 9}, {0xFF, 10},
  };
  for (const Case& c : cases) EXPECT_EQ(context_byte_class(c.x), c.cls) << int(c.x);
}

TEST(CmEngine, BucketSelectors) {
  struct Case {
    uint32_t value;
    uint32_t repeat, length, column;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0},  {1, 0, 0, 0},  {2, 1, 1, 0},  {3, 1, 1, 0},  {4, 2, 1, 1},
      {7, 2, 1, 1},  {8, 2, 2, 1},  {9, 3, 2, 1},  {15, 3, 2, 1}, {16, 3, 2, 2},
      {31, 3, 2, 2}, {32, 3, 3, 2}, {63, 3, 3, 2}, {64, 3, 3, 3}, {255, 3, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(repeat_bucket(c.value), c.repeat);
    EXPECT_EQ(match_length_bucket_of(c.value), c.length);
    EXPECT_EQ(column_bucket(c.value), c.column);
  }
}

TEST(CmEngine, ApmContexts) {
  ByteHistory h;
  EXPECT_EQ(apm_contexts(h, 0), (std::array<uint32_t, APM_STAGES>{40, 0, 0, 0, 0, 0, 67}));

  h.c0 = 0x5A;  // 1 followed by the bits 011010
  h.bp = 6;
  h.c[1] = 'a';
  h.c[2] = '"';
  h.c[3] = 0xC3;
  h.run = 5;
  h.column = 20;
  uint32_t mlb = 2;
  std::array<uint32_t, APM_STAGES> expected = {1584, 8118, 1296, 1247, 768, 166, 2726};
  EXPECT_EQ(apm_contexts(h, mlb), expected);
  // Stage 7 tells column 3 from column 4.
  h.column = 3;
  uint32_t at3 = apm_contexts(h, mlb)[6];
  h.column = 4;
  EXPECT_NE(apm_contexts(h, mlb)[6], at3);
}

// A size without a power-of-two count of slots would give a mask that
// reaches outside the table.
TEST(SlotTable, RejectsSizesWithoutWholePowerOfTwoSlots) {
  struct Case {
    SlotLayout layout;
    uint64_t bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {SlotLayout::Direct, 0, false}, {SlotLayout::Direct, 1, true},    {SlotLayout::Direct, 3000, false},
      {SlotLayout::Tagged, 1, false}, {SlotLayout::Tagged, 2, true},    {SlotLayout::Bucket, 2, false},
      {SlotLayout::Bucket, 4, true},  {SlotLayout::Bucket, 4096, true}, {SlotLayout::Bucket, 4097, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlotTable::create(c.layout, c.bytes).ok(), c.ok) << int(c.layout) << " " << c.bytes;
  }
}

// The spread cell order is a one-to-one map into its positions, and the
// cells of one byte's bits (j0 + 403 e) sit side by side.
TEST(CellOrder, SpreadIsOneToOneAndKeepsABytesCellsTogether) {
  for (uint64_t cells : {uint64_t{1024}, uint64_t{1} << 16, uint64_t{403} * 7, uint64_t{1} << 20}) {
    SCOPED_TRACE(cells);
    CellOrder order = CellOrder::spread(cells);
    uint64_t positions = order.positions(cells);
    ASSERT_GE(positions, cells);
    ASSERT_LT(positions, cells + CellOrder::kStride);
    std::vector<bool> used(positions, false);
    for (uint64_t j = 0; j < cells; ++j) {
      uint64_t p = order.position(j);
      ASSERT_LT(p, positions);
      ASSERT_FALSE(used[p]) << j;
      used[p] = true;
    }
    uint64_t j0 = cells / 3;
    for (uint64_t e = 0; e < 256 && j0 + 403 * e < cells; ++e) {
      EXPECT_EQ(order.position(j0 + 403 * e), order.position(j0) + e);
    }
  }
  EXPECT_EQ(CellOrder{}.position(12345), 12345u);
}

}  // namespace
}  // namespace qlv
