/*
 * Checks the DMC bit model against its rules: creation limits, the 2048-node start graph, the
 * prediction from a node's two counts, halving, cloning and the restart when the table fills.
 * Tests write counts through the writable nodes() view, call update with one bit, then read
 * counts, links, used() and current(). ReferenceDmc restates the rules with a full clear at each
 * restart, and the last test runs both over JSON and noise at several limits, asserting equal
 * predictions at every bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine_test_support.h"
#include "model/dmc_model.h"

namespace qlv {
namespace {

DmcModel make_model(uint64_t limit = DMC_MAX_NODES) {
  auto model = DmcModel::create(limit);
  EXPECT_TRUE(model.ok());
  return std::move(*model);
}

// Compares only the two counts and the two links.
bool same_node(const DmcNode& a, const DmcNode& b) {
  return a.count[0] == b.count[0] && a.count[1] == b.count[1] && a.next[0] == b.next[0] && a.next[1] == b.next[1];
}

TEST(DmcModel, RejectsLimitsOutsideTheNodeNumbers) {
  // 2047 is below the 2048 start nodes and 2^32 + 1 is beyond 32-bit node numbers.
  for (uint64_t limit : {uint64_t{0}, uint64_t{2047}, (uint64_t{1} << 32) + 1}) {
    EXPECT_FALSE(DmcModel::create(limit).ok()) << limit;
  }
}

TEST(DmcModel, StartGraph) {
  DmcModel model = make_model();
  EXPECT_EQ(model.used(), 2048u);
  EXPECT_EQ(model.current(), 0u);
  EXPECT_EQ(model.p(), 2048);
  struct Case {
    uint32_t index;
    DmcNode node;
  };
  // Node 8g + k links both edges to the next node for k < 7; the eighth node of a group links to 8
  // * (g & 0xFE) and 8 * (g | 1), so node 23 (g = 2) goes to 16 and 24 and node 2047 to 2032 and
  // 2040.
  const std::vector<Case> cases = {
      {0, {{1, 1}, {1, 1}}},       {6, {{1, 1}, {7, 7}}},       {7, {{1, 1}, {0, 8}}},
      {15, {{1, 1}, {0, 8}}},      {19, {{1, 1}, {20, 20}}},    {23, {{1, 1}, {16, 24}}},
      {31, {{1, 1}, {16, 24}}},    {2047, {{1, 1}, {2032, 2040}}},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_node(model.nodes()[c.index], c.node)) << c.index;
  EXPECT_TRUE(same_node(model.nodes()[2048], DmcNode{}));
}

TEST(DmcModel, FirstBitMovesOnWithoutCloning) {
  for (int y : {0, 1}) {
    DmcModel model = make_model();
    // The count rises to c = 2, but the target's total 2 is not above c + 2, so there is no clone
    // and the model follows the link to node 1.
    model.update(y);
    const DmcNode& first = model.nodes()[0];
    EXPECT_EQ(first.count[y], 2u);
    EXPECT_EQ(first.count[1 - y], 1u);
    EXPECT_EQ(model.current(), 1u);
    EXPECT_EQ(model.used(), 2048u);
    EXPECT_EQ(model.p(), 2048);
  }
}

TEST(DmcModel, PredictsFromTheCurrentCounts) {
  struct Case {
    uint32_t count0, count1;
    int p;
  };
  // p = count1 * 4096 / (count0 + count1), clamped to 1..4095: 1/3 gives 3 * 4096 / 4 = 3072,
  // while 0/5 would give 4096 and 5/0 would give 0.
  const std::vector<Case> cases = {
      {1, 1, 2048}, {1, 3, 3072}, {3, 1, 1024}, {1, 8191, 4095}, {8191, 1, 1}, {0, 5, 4095}, {5, 0, 1},
  };
  for (const Case& c : cases) {
    DmcModel model = make_model(2048);
    model.nodes()[0].count[0] = c.count0;
    model.nodes()[0].count[1] = c.count1;
    EXPECT_EQ(model.p(), c.p) << c.count0 << "/" << c.count1;
  }
}

TEST(DmcModel, HalvesCountsPast8192) {
  struct Case {
    const char* name;
    uint32_t count0, count1;
    int y;
    uint32_t after0, after1;
  };
  // After the increment, a total above 8192 halves both counts with a floor of 1: 8000/193 becomes
  // 4000/96, 8193/1 becomes 4096/1, and a count at 0xFFFFFFFF is not raised before halving.
  const std::vector<Case> cases = {
      {"8000/192 and a one", 8000, 192, 1, 4000, 96},
      {"8000/192 and a zero", 8000, 192, 0, 4000, 96},
      {"sum 8192 is kept", 8190, 1, 1, 8190, 2},
      {"a count of 1 stays 1", 8192, 1, 0, 4096, 1},
      {"saturated count", 0xFFFFFFFFu, 1, 0, 0x7FFFFFFFu, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DmcModel model = make_model(2048);
    model.nodes()[0].count[0] = c.count0;
    model.nodes()[0].count[1] = c.count1;
    model.update(c.y);
    EXPECT_EQ(model.nodes()[0].count[0], c.after0);
    EXPECT_EQ(model.nodes()[0].count[1], c.after1);
  }
}

TEST(DmcModel, ClonesABusyTarget) {
  // Node 0 gets a 1 and leads to node 1; the clone takes number 2048.
  struct Case {
    const char* name;
    uint32_t from0, from1;      // counts of node 0 before the bit
    uint32_t target0, target1;  // counts of node 1
    bool cloned;
    uint32_t clone0, clone1;  // counts of the clone
    uint32_t left0, left1;    // counts of node 1 afterwards
  };
  // With y = 1, c is node 0's count[1] after the increment. In "clone", c = 5 and the target total
  // 16 > 7; the clone gets 6 * 5 / 16 = 1 and 10 * 5 / 16 = 3, and node 1 loses clone - 1 from
  // each, leaving 6 and 8.
  const std::vector<Case> cases = {
      {"clone", 1, 4, 6, 10, true, 1, 3, 6, 8},
      {"target total just above c + 2", 1, 4, 3, 5, true, 1, 3, 3, 3},
      {"target total c + 2", 1, 4, 3, 4, false, 0, 0, 3, 4},
      {"count 1 does not clone", 1, 0, 50, 50, false, 0, 0, 50, 50},
      {"count 2 clones", 1, 1, 3, 2, true, 1, 1, 3, 2},
      {"large shares", 1, 99, 300, 100, true, 75, 25, 226, 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DmcModel model = make_model(4096);
    // The view aliases the model's storage: counts written here are what update reads.
    auto nodes = model.nodes();
    nodes[0].count[0] = c.from0;
    nodes[0].count[1] = c.from1;
    nodes[1].count[0] = c.target0;
    nodes[1].count[1] = c.target1;
    model.update(1);
    EXPECT_EQ(nodes[1].count[0], c.left0);
    EXPECT_EQ(nodes[1].count[1], c.left1);
    if (c.cloned) {
      EXPECT_EQ(model.used(), 2049u);
      EXPECT_EQ(model.current(), 2048u);
      EXPECT_EQ(nodes[0].next[1], 2048u);
      EXPECT_EQ(nodes[0].next[0], 1u);
      EXPECT_TRUE(same_node(nodes[2048], DmcNode{{c.clone0, c.clone1}, {2, 2}}));
    } else {
      EXPECT_EQ(model.used(), 2048u);
      EXPECT_EQ(model.current(), 1u);
      EXPECT_EQ(nodes[0].next[1], 1u);
    }
  }
}

TEST(DmcModel, RestartsWhenTheTableFills) {
  // A limit of 2049 leaves room for one clone, which takes node 2048 and fills the table.
  DmcModel model = make_model(2049);
  auto nodes = model.nodes();
  nodes[0].count[1] = 4;
  nodes[1].count[0] = 6;
  nodes[1].count[1] = 10;
  model.update(1);  // clones into the last node, then starts over
  EXPECT_EQ(model.used(), 2048u);
  EXPECT_EQ(model.current(), 0u);
  EXPECT_TRUE(same_node(nodes[0], DmcNode{{1, 1}, {1, 1}}));
  EXPECT_TRUE(same_node(nodes[1], DmcNode{{1, 1}, {2, 2}}));
  EXPECT_EQ(model.p(), 2048);
}

// A direct transcription of the model's rules, clearing the whole table at a restart.
class ReferenceDmc {
 public:
  explicit ReferenceDmc(uint64_t limit) : nodes_(limit), limit_(limit) { reset(); }

  int p() const {
    const DmcNode& n = nodes_[current_];
    // 64-bit arithmetic, as count1 * 4096 can exceed 32 bits.
    uint64_t p = uint64_t{n.count[1]} * 4096 / (uint64_t{n.count[0]} + n.count[1]);
    return static_cast<int>(std::clamp<uint64_t>(p, 1, 4095));
  }

  void update(int y) {
    DmcNode& n = nodes_[current_];
    if (n.count[y] < 0xFFFFFFFFu) n.count[y] += 1;
    if (uint64_t{n.count[0]} + n.count[1] > 8192) {
      n.count[0] = std::max(n.count[0] >> 1, 1u);
      n.count[1] = std::max(n.count[1] >> 1, 1u);
    }
    uint64_t c = n.count[y];
    uint32_t t = n.next[y];
    uint64_t ts = uint64_t{nodes_[t].count[0]} + nodes_[t].count[1];
    // Cloning needs c of at least 2, a free node, and a target whose total exceeds c + 2;
    // otherwise the model just follows the link.
    if (c >= 2 && used_ < limit_ && ts > c + 2) {
      DmcNode& target = nodes_[t];
      DmcNode& fresh = nodes_[used_];
      fresh.next[0] = target.next[0];
      fresh.next[1] = target.next[1];
      fresh.count[0] = static_cast<uint32_t>(std::max<uint64_t>(1, target.count[0] * c / ts));
      fresh.count[1] = static_cast<uint32_t>(std::max<uint64_t>(1, target.count[1] * c / ts));
      // Signed arithmetic with a floor at 0 so the subtraction cannot wrap.
      target.count[0] = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{target.count[0]} - (fresh.count[0] - 1)));
      target.count[1] = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{target.count[1]} - (fresh.count[1] - 1)));
      n.next[y] = static_cast<uint32_t>(used_);
      current_ = static_cast<uint32_t>(used_);
      ++used_;
      // Filling the last node restarts at once, so used_ never equals limit_ between calls.
      if (used_ == limit_) {
        std::fill(nodes_.begin(), nodes_.end(), DmcNode{});
        reset();
      }
    } else {
      current_ = t;
    }
  }

  uint64_t restarts = 0;

 private:
  void reset() {
    for (uint32_t g = 0; g < 256; ++g) {
      for (uint32_t k = 0; k < 8; ++k) {
        uint32_t i = 8 * g + k;
        nodes_[i] = k < 7 ? DmcNode{{1, 1}, {i + 1, i + 1}} : DmcNode{{1, 1}, {8 * (g & 0xFE), 8 * (g | 1)}};
      }
    }
    used_ = 2048;
    current_ = 0;
    ++restarts;
  }

  std::vector<DmcNode> nodes_;
  uint64_t limit_;
  uint64_t used_ = 0;
  uint32_t current_ = 0;
};

TEST(DmcModel, MatchesDirectRulesAcrossRestarts) {
  // Structured text, where few targets are shared, then noise, where many are.
  Bytes text;
  for (int i = 0; i < 8; ++i) append(text, json_sample());
  append(text, pseudo_random_bytes(30000, 99));
  // 2048 leaves no free node, so that run never clones or restarts.
  for (uint64_t limit : {uint64_t{2048}, uint64_t{2049}, uint64_t{2600}, uint64_t{20000}}) {
    SCOPED_TRACE(limit);
    DmcModel model = make_model(limit);
    ReferenceDmc reference(limit);
    for (size_t pos = 0; pos < text.size(); ++pos) {
      for (int bp = 0; bp < 8; ++bp) {
        int y = (text[pos] >> (7 - bp)) & 1;
        ASSERT_EQ(model.p(), reference.p()) << "byte " << pos << " bit " << bp;
        model.update(y);
        reference.update(y);
      }
    }
    if (limit > 2048) {
      // restarts counts the constructor's reset too, so more than 2 means at least two restarts
      // during the data.
      EXPECT_GT(reference.restarts, 2u);
    }
    // Every used node must keep both counts at least 1 after all clones and halvings.
    for (const DmcNode& node : model.nodes().first(model.used())) {
      ASSERT_GE(node.count[0], 1u);
      ASSERT_GE(node.count[1], 1u);
    }
  }
}

}  // namespace
}  // namespace qlv
