// Slot layouts, run maps and the direct-slot model on small tables.
#include <gtest/gtest.h>

#include "model/order0_model.h"
#include "state/context_map.h"
#include "state/direct_state_model.h"

namespace qlv {
namespace {

// A hash with the given masked index and bits 16..23.
uint32_t hash_of(uint32_t index, uint32_t check_bits) { return (check_bits << 16) | index; }

// 64 bytes keep slots and runs apart; 16 KiB shares their cells.
ContextMap make_map(SlotLayout layout, uint64_t bytes = 64,
                    ContextMap::Placement placement = ContextMap::Placement::Shared) {
  auto map = ContextMap::create(layout, bytes, placement);
  EXPECT_TRUE(map.ok());
  return std::move(*map);
}

// The state that context h reads now.
BitHistoryState state_of(ContextMap& map, uint32_t h) {
  map.predict(h);
  return map.state();
}

// Reads context h and learns bit y.
void visit(ContextMap& map, uint32_t h, int y) {
  map.predict(h);
  map.update(y);
}

TEST(ContextMap, FirstVisitReadsStateZeroAndEvenRuns) {
  for (SlotLayout layout : {SlotLayout::Direct, SlotLayout::Tagged, SlotLayout::Bucket}) {
    ContextMap map = make_map(layout);
    ContextMapPrediction p = map.predict(0xDEADBEEF);
    EXPECT_EQ(map.state(), 0);
    EXPECT_EQ(p.state_p, STATE_MAP_INIT[0].p);
    EXPECT_EQ(p.run_p, 2048u);
  }
}

TEST(ContextMap, ContextsRememberTheirState) {
  for (SlotLayout layout : {SlotLayout::Direct, SlotLayout::Tagged, SlotLayout::Bucket}) {
    ContextMap map = make_map(layout);
    visit(map, hash_of(3, 0x55), 1);
    visit(map, hash_of(3, 0x55), 1);
    ContextMapPrediction p = map.predict(hash_of(3, 0x55));
    EXPECT_EQ(map.state(), 5);
    EXPECT_EQ(p.state_p, STATE_MAP_INIT[5].p);
    EXPECT_EQ(p.run_p, 2048u + 256);
  }
}

TEST(ContextMap, TaggedSlotIsTakenOverByAnotherCheck) {
  for (uint64_t bytes : {uint64_t{64}, uint64_t{16384}}) {
    ContextMap map = make_map(SlotLayout::Tagged, bytes);
    uint32_t a = hash_of(5, 0x10), b = hash_of(5, 0x20);
    visit(map, a, 1);
    EXPECT_EQ(state_of(map, b), 0);  // another check misses
    map.update(0);                   // and takes the slot over
    EXPECT_EQ(state_of(map, b), 1);
    EXPECT_EQ(state_of(map, a), 0);
  }
}

TEST(ContextMap, ChecksIgnoreBit16) {
  // Checks 0x10 and 0x11 both become 0x11: the contexts share the slot.
  for (SlotLayout layout : {SlotLayout::Tagged, SlotLayout::Bucket}) {
    ContextMap map = make_map(layout);
    visit(map, hash_of(5, 0x10), 1);
    EXPECT_EQ(state_of(map, hash_of(5, 0x11)), 2);
  }
}

TEST(ContextMap, BucketEvictsWayOneAndKeepsWayOneHitsInPlace) {
  for (uint64_t bytes : {uint64_t{64}, uint64_t{16384}}) {
    ContextMap map = make_map(SlotLayout::Bucket, bytes);
    uint32_t a = hash_of(2, 0x10), b = hash_of(2, 0x20), c = hash_of(2, 0x40);
    visit(map, a, 1);  // way 0: a in state 2
    visit(map, b, 0);  // miss: a moves to way 1, b enters way 0 in state 1
    EXPECT_EQ(state_of(map, a), 2);
    map.update(1);  // a hits in way 1 and stays there, now state 5
    EXPECT_EQ(state_of(map, b), 1);
    map.update(0);  // b in way 0, state 3
    EXPECT_EQ(state_of(map, a), 5);
    // c misses: way 0 (b) moves to way 1 and way 1 (a) is lost.
    EXPECT_EQ(state_of(map, c), 0);
    map.update(1);
    EXPECT_EQ(state_of(map, c), 2);
    EXPECT_EQ(state_of(map, b), 3);
    EXPECT_EQ(state_of(map, a), 0);
  }
}

// Sharing cells between slots and run entries, or holding both in pools
// (one pool of cells, or a pool each when the slots are fewer than the run
// entries), changes addresses only: every placement predicts the same on a
// stream of colliding contexts.
TEST(ContextMap, SharedCellsAndPoolsPredictLikeSeparateTables) {
  struct Case {
    SlotLayout layout;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {SlotLayout::Direct, 1024},  {SlotLayout::Direct, 2048}, {SlotLayout::Direct, 8192},  {SlotLayout::Tagged, 2048},
      {SlotLayout::Tagged, 16384}, {SlotLayout::Bucket, 2048}, {SlotLayout::Bucket, 4096}, {SlotLayout::Bucket, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ContextMap shared = make_map(c.layout, c.bytes, ContextMap::Placement::Shared);
    ContextMap separate = make_map(c.layout, c.bytes, ContextMap::Placement::Separate);
    constexpr int kVisits = 20000;
    auto pooled = ContextMap::create(c.layout, c.bytes, ContextMap::Placement::Shared, kVisits);
    ASSERT_TRUE(pooled.ok());
    uint32_t seed = 7;
    for (int i = 0; i < kVisits; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Few distinct checks and indexes, so slots collide, evict and share.
      uint32_t h = ((seed >> 8) & 0x30000) | ((seed >> 3) & 0xFFFF);
      ContextMapPrediction a = shared.predict(h);
      ContextMapPrediction b = separate.predict(h);
      ContextMapPrediction c = pooled->predict(h);
      ASSERT_EQ(a.state_p, b.state_p) << i;
      ASSERT_EQ(a.run_p, b.run_p) << i;
      ASSERT_EQ(shared.state(), separate.state()) << i;
      ASSERT_EQ(c.state_p, b.state_p) << i;
      ASSERT_EQ(c.run_p, b.run_p) << i;
      ASSERT_EQ(pooled->state(), separate.state()) << i;
      int y = (seed >> 28) & 1;
      shared.update(y);
      separate.update(y);
      pooled->update(y);
    }
  }
}

TEST(RunMap, CountsCapAt127AndResetOnTheOtherBit) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> runs;  // (bit, repetitions)
    uint8_t entry;
    uint32_t p;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, 0x00, 2048},
      {"one 1", {{1, 1}}, 0x81, 2048 + 128},
      {"three 0s", {{0, 3}}, 0x03, 2048 - 384},
      {"fourteen 1s", {{1, 14}}, 0x8E, 2048 + 1792},
      {"fifteen 1s", {{1, 15}}, 0x8F, 2048 + 1800},
      {"127 0s", {{0, 127}}, 0x7F, 248},
      {"500 1s", {{1, 500}}, 0xFF, 3848},
      {"500 1s then a 0", {{1, 500}, {0, 1}}, 0x01, 2048 - 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runs = RunMap::create(64);
    ASSERT_TRUE(runs.ok());
    for (auto [bit, times] : c.runs) {
      for (int i = 0; i < times; ++i) {
        runs->predict(77);
        runs->update(bit);
      }
    }
    EXPECT_EQ(*runs->entry(77), c.entry);
    EXPECT_EQ(runs->predict(77), c.p);
  }
}

TEST(RunMap, TableSizeRule) {
  struct Case {
    uint64_t slot_bytes, entries;
  };
  const std::vector<Case> cases = {{4, 1024}, {4096, 1024}, {8192, 2048}, {uint64_t{1} << 26, uint64_t{1} << 24}};
  for (const Case& c : cases) EXPECT_EQ(RunMap::entries_for(c.slot_bytes), c.entries) << c.slot_bytes;
}

TEST(DirectStateModel, CollidingContextsShareTheirSlot) {
  auto model = DirectStateModel::create(16);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model->predict(3), STATE_MAP_INIT[0].p);
  model->update(1);
  EXPECT_EQ(model->state(), 0);
  model->predict(3 + 16);  // same slot after masking
  EXPECT_EQ(model->state(), 2);
  model->update(1);
  model->predict(3);
  EXPECT_EQ(model->state(), 5);
}

TEST(Order0Model, LearnsPerPartialByte) {
  Order0Model model;
  EXPECT_EQ(model.predict(1), 2048u);
  model.update(1, 1);  // c0 = 1 moves to state 2, entry 0 learns a 1
  EXPECT_EQ(model.predict(2), 2559u);
  model.update(0, 2);  // c0 = 2 moves to state 1
  EXPECT_EQ(model.predict(1), STATE_MAP_INIT[2].p);
  model.update(1, 1);
  EXPECT_EQ(model.predict(2), STATE_MAP_INIT[1].p);
}

}  // namespace
}  // namespace qlv
