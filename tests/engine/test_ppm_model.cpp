#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/cm_coder.h"
#include "model/ppm_model.h"
#include "test_files.h"

namespace qlv {
namespace {

using NodeCounts = std::array<uint64_t, PPM_ORDERS>;

constexpr NodeCounts SMALL_COUNTS = {1, 256, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096};
// Few nodes per order, so that contexts collide and take over or lose nodes all the time.
constexpr NodeCounts TINY_COUNTS = {1, 4, 8, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

constexpr uint32_t FNV_BASIS = 0x811C9DC5u;
constexpr uint32_t FNV_MULT = 0x01000193u;

PpmModel make_model(const NodeCounts& counts) {
  auto model = PpmModel::create(counts);
  EXPECT_TRUE(model.ok());
  return std::move(*model);
}

void feed(PpmModel& model, const std::string& bytes) {
  for (unsigned char b : bytes) model.update(b);
}

// The hash of the context whose newest byte comes first in `newest_first`.
uint32_t context_hash(const std::vector<uint8_t>& newest_first) {
  uint32_t h = FNV_BASIS;
  for (uint8_t b : newest_first) h = (h ^ b) * FNV_MULT;
  return h;
}
uint16_t check_of(uint32_t h) { return static_cast<uint16_t>((h >> 16) | 1); }

PpmNode node_with(const std::vector<std::pair<uint8_t, uint16_t>>& slots) {
  PpmNode node{};
  node.check = 1;
  for (auto [symbol, count] : slots) {
    node.symbols[node.symbol_count] = symbol;
    node.counts[node.symbol_count] = count;
    ++node.symbol_count;
    node.total = static_cast<uint16_t>(node.total + count);
  }
  return node;
}

std::vector<std::pair<uint8_t, uint16_t>> slots_of(const PpmNode& node) {
  std::vector<std::pair<uint8_t, uint16_t>> slots;
  for (int i = 0; i < node.symbol_count; ++i) slots.emplace_back(node.symbols[i], node.counts[i]);
  return slots;
}

std::vector<std::pair<uint8_t, uint16_t>> distinct_symbols(int n) {
  std::vector<std::pair<uint8_t, uint16_t>> slots;
  for (int i = 0; i < n; ++i) slots.emplace_back(static_cast<uint8_t>(i), 1);
  return slots;
}

TEST(PpmNode, UpdateAndHalve) {
  using Slots = std::vector<std::pair<uint8_t, uint16_t>>;
  struct Case {
    const char* name;
    Slots before;
    bool halve;  // ppm_node_halve instead of ppm_node_update
    uint8_t b;
    Slots after;
    uint16_t total;
  };
  Slots full = distinct_symbols(48);
  Slots full_plus_one = full;
  full_plus_one[5].second = 2;
  const std::vector<Case> cases = {
      {"first symbol", {}, false, 0x41, {{0x41, 1}}, 1},
      {"known symbol counts up", {{1, 2}, {7, 1}}, false, 7, {{1, 2}, {7, 2}}, 4},
      {"new symbol takes the next slot", {{1, 2}, {7, 1}}, false, 9, {{1, 2}, {7, 1}, {9, 1}}, 4},
      {"full node ignores a new symbol", full, false, 200, full, 48},
      {"full node still counts a known one", full, false, 5, full_plus_one, 49},
      {"halving drops ones and keeps order", {{9, 1}, {3, 3}, {4, 1}, {8, 4000}, {2, 2}}, true, 0,
       {{3, 1}, {8, 2000}, {2, 1}}, 2002},
      {"halving can empty a node", {{9, 1}, {3, 1}}, true, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PpmNode node = node_with(c.before);
    if (c.halve) {
      ppm_node_halve(node);
    } else {
      ppm_node_update(node, c.b);
    }
    EXPECT_EQ(slots_of(node), c.after);
    EXPECT_EQ(node.total, c.total);
  }
}

TEST(PpmModel, RejectsBadNodeCounts) {
  NodeCounts not_power = SMALL_COUNTS;
  not_power[3] = 3000;
  NodeCounts zero = SMALL_COUNTS;
  zero[0] = 0;
  NodeCounts huge;
  huge.fill(uint64_t{1} << 44);  // more than the address space: the mapping fails
  for (const NodeCounts& counts : {not_power, zero, huge}) {
    auto model = PpmModel::create(counts);
    EXPECT_FALSE(model.ok());
  }
}

TEST(PpmModel, CreatesWithEngineNodeCounts) {
  auto model = PpmModel::create(CM_CONFIG_MAX.ppm_order_nodes);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model->node_count(4), 0x200000u);
  model->distribution();
  EXPECT_EQ(model->bit_probability(1), 2048);
}

TEST(PpmModel, FirstByteIsUniform) {
  PpmModel model = make_model(SMALL_COUNTS);
  EXPECT_FALSE(model.fresh());
  model.distribution();
  EXPECT_TRUE(model.fresh());
  for (uint32_t mass : model.current_distribution()) EXPECT_EQ(mass, 4096u);
  for (uint32_t c0 : {1u, 2u, 3u, 5u, 0x2Au, 0x80u, 0xFFu}) EXPECT_EQ(model.bit_probability(c0), 2048) << c0;
}

TEST(PpmModel, AfterOneByte) {
  PpmModel model = make_model(SMALL_COUNTS);
  model.distribution();
  model.update(0x41);
  EXPECT_FALSE(model.fresh());
  // The engine's per-bit call refreshes the stale distribution first.
  EXPECT_EQ(model.predict(ByteHistory{}), 1028);
  EXPECT_TRUE(model.fresh());
  auto dist = model.current_distribution();
  for (int s = 0; s < 256; ++s) {
    uint32_t expected = s == 0x41 ? 524288 : s < 8 ? 2057 : 2056;
    EXPECT_EQ(dist[s], expected) << s;
  }
  // Bit 0: the 128 values 0x80..0xFF hold 2,056 each out of the full 2^20.
  EXPECT_EQ(model.bit_probability(1), 1028);
  // Along 0x41 = 0100 0001: after "0", the ones are 0x40..0x7F, holding 0x41's mass.
  uint64_t zeros = 8 * 2057 + 56 * 2056, ones = 524288 + 63 * 2056;
  EXPECT_EQ(model.bit_probability(2), static_cast<int>(ones * 4096 / (zeros + ones)));
}

TEST(PpmModel, OnlyTheLowByteOfTheArgumentCounts) {
  PpmModel model = make_model(SMALL_COUNTS);
  model.update(0x141);
  EXPECT_EQ(slots_of(model.node(0, 0)), (std::vector<std::pair<uint8_t, uint16_t>>{{0x41, 1}}));
}

TEST(PpmModel, ContextHashRunsNewestByteFirst) {
  PpmModel model = make_model(SMALL_COUNTS);
  feed(model, "xyz");
  // z was counted at order 2 in the context (y, x), y being the newer byte.
  uint32_t h = context_hash({'y', 'x'});
  const PpmNode& node = model.node(2, h);
  EXPECT_EQ(node.check, check_of(h));
  EXPECT_EQ(slots_of(node), (std::vector<std::pair<uint8_t, uint16_t>>{{'z', 1}}));
}

TEST(PpmModel, HalvesAtTotal4001) {
  PpmModel model = make_model(SMALL_COUNTS);
  std::string text = std::string(1, 'a').append(3, 'b').append(3995, 'c');
  feed(model, text);
  EXPECT_EQ(model.node(0, 0).total, 3999);
  model.update('c');
  EXPECT_EQ(model.node(0, 0).total, 4000);  // not above the limit yet
  model.update('c');
  // Total 4001: 'a' (count 1) goes, 'b' 3 -> 1, 'c' 3997 -> 1998.
  const PpmNode& node = model.node(0, 0);
  EXPECT_EQ(slots_of(node), (std::vector<std::pair<uint8_t, uint16_t>>{{'b', 1}, {'c', 1998}}));
  EXPECT_EQ(node.total, 1999);
}

TEST(PpmModel, FullOrderZeroNodeIgnoresNewBytes) {
  PpmModel model = make_model(SMALL_COUNTS);
  for (int b = 0; b < 48; ++b) model.update(static_cast<uint32_t>(b));
  model.update(200);
  const PpmNode& node = model.node(0, 0);
  EXPECT_EQ(node.symbol_count, 48);
  EXPECT_EQ(node.total, 48);
  model.distribution();
  // 200 is known at no order: it gets an even share of the escape mass like 255.
  auto dist = model.current_distribution();
  EXPECT_GT(dist[255], 0u);
  EXPECT_LE(dist[200] - dist[255], 1u);
}

TEST(PpmModel, TakesOverOnlySmallNodes) {
  // One order-1 node for every context: a new context takes it only while its total is <= 3.
  NodeCounts counts = SMALL_COUNTS;
  counts[1] = 1;
  using Slots = std::vector<std::pair<uint8_t, uint16_t>>;
  struct Case {
    const char* name;
    std::string input;
    uint8_t owner;  // the context byte whose check the order-1 node holds afterwards
    Slots slots;
  };
  const std::vector<Case> cases = {
      {"total 3 is taken over", "aaabc", 'b', {{'c', 1}}},
      {"total 4 keeps its owner", "aaaabc", 'a', {{'a', 3}, {'b', 1}}},
      {"the owner keeps counting", "aaaabcab", 'a', {{'a', 3}, {'b', 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PpmModel model = make_model(counts);
    feed(model, c.input);
    const PpmNode& node = model.node(1, 0);
    EXPECT_EQ(node.check, check_of(context_hash({c.owner})));
    EXPECT_EQ(slots_of(node), c.slots);
  }
}

TEST(PpmModel, NodeOfAnotherContextIsNotUsed) {
  NodeCounts counts = SMALL_COUNTS;
  counts[1] = 1;
  PpmModel model = make_model(counts);
  feed(model, "aaaabc");  // the order-1 node belongs to context 'a'
  model.distribution();
  // Order 1 (context 'c') is skipped; order 0 holds a:4, b:1, c:1 with a = 6, i = 3.
  uint64_t e = uint64_t{PPM_MASS} * 6 / (6 + 2);
  auto dist = model.current_distribution();
  EXPECT_EQ(dist['a'], e * 4 / 6);
  EXPECT_EQ(dist['b'], e / 6);
}

TEST(PpmModel, MassIsLostWhenEveryByteIsKnown) {
  // The contexts 06, 05 06, .., 01 .. 06 are followed by 47, 48, 48, 48, 48 and 17 distinct
  // bytes, together all 256 (the record 06 06 also puts 0xFF in the node of context 06); a
  // separator 0xFF keeps each record out of the longer contexts.
  const std::string context = "\x01\x02\x03\x04\x05\x06";
  const int followers[6] = {47, 48, 48, 48, 48, 17};
  std::string text;
  for (int order = 1, s = 0; order <= 6; ++order) {
    for (int k = 0; k < followers[order - 1]; ++k, ++s) {
      text += '\xFF' + context.substr(6 - order) + static_cast<char>(s);
    }
  }
  text += '\xFF' + context;
  NodeCounts roomy;  // so that no other context holds one of the nodes read
  roomy.fill(65536);
  roomy[0] = 1;
  PpmModel model = make_model(roomy);
  feed(model, text);
  model.distribution();
  uint64_t sum = 0;
  for (uint32_t mass : model.current_distribution()) sum += mass;
  // Orders 7 down to 1 each pass about a third of what reaches them on as escape mass: some
  // 1,400 units are left after order 1 and nobody receives them.
  EXPECT_LT(sum, PPM_MASS - 1000);
  EXPECT_GT(sum, PPM_MASS - 2000);
}

// A direct transcription of the model's rules, with every node in place in its table and
// without the shared lookups, the packed node area, the tree of sums or the shortcuts, to
// check the model against over longer inputs.
class ReferencePpm {
 public:
  explicit ReferencePpm(const NodeCounts& counts) {
    for (uint64_t count : counts) tables_.emplace_back(count);
  }

  std::array<uint64_t, 256> distribution() const {
    std::array<uint64_t, 256> acc{};
    std::array<bool, 256> excluded{};
    uint64_t r = PPM_MASS;
    for (int o = static_cast<int>(std::min<uint64_t>(seen_, 12)); o >= 0; --o) {
      uint16_t check;
      const PpmNode& node = const_cast<ReferencePpm*>(this)->find(o, check);
      if (node.check != check || node.total == 0 || node.symbol_count == 0) continue;
      uint64_t a = 0, i = 0;
      for (int k = 0; k < node.symbol_count; ++k) {
        if (!excluded[node.symbols[k]]) a += node.counts[k], ++i;
      }
      if (i == 0) continue;
      uint64_t e = r * a / (a + (i >> 1) + (i & 1));
      r -= e;
      for (int k = 0; k < node.symbol_count; ++k) {
        if (excluded[node.symbols[k]]) continue;
        acc[node.symbols[k]] += e * node.counts[k] / a;
        excluded[node.symbols[k]] = true;
      }
    }
    uint64_t m = 0;
    for (bool x : excluded) m += x ? 0 : 1;
    uint64_t given = 0;
    for (int s = 0; s < 256 && m > 0; ++s) {
      if (excluded[s]) continue;
      acc[s] += r / m + (given < r % m ? 1 : 0);
      ++given;
    }
    return acc;
  }

  void update(uint8_t b) {
    for (int o = 0; o <= static_cast<int>(std::min<uint64_t>(seen_, 12)); ++o) {
      uint16_t check;
      PpmNode& node = find(o, check);
      if (node.check == 0 || node.check == check) {
        node.check = check;
        ppm_node_update(node, b);
        if (node.total > 4000) ppm_node_halve(node);
      } else if (node.total <= 3) {
        node = PpmNode{};
        node.check = check;
        ppm_node_update(node, b);
      }
    }
    history_.insert(history_.begin(), b);
    history_.resize(12);
    ++seen_;
  }

 private:
  PpmNode& find(int o, uint16_t& check) {
    if (o == 0) {
      check = 1;
      return tables_[0][0];
    }
    uint32_t h = context_hash(std::vector<uint8_t>(history_.begin(), history_.begin() + o));
    check = check_of(h);
    return tables_[o][h & (tables_[o].size() - 1)];
  }

  std::vector<std::vector<PpmNode>> tables_;
  std::vector<uint8_t> history_ = std::vector<uint8_t>(12, 0);
  uint64_t seen_ = 0;
};

// The start of a real NDJSON file: long lines of several layouts.
std::string json_excerpt(size_t bytes) {
  const Bytes file = test::read_file(test::fixture_dir() / "attack-relationships-head.ndjson");
  return std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), bytes)));
}

// Skewed random bytes with long runs: many distinct contexts, halving and full nodes.
std::string skewed_bytes(size_t n) {
  std::string text;
  uint32_t x = 12345;
  while (text.size() < n) {
    x = x * 1103515245u + 12345u;
    uint32_t r = x >> 16;
    if (r % 13 == 0) {
      text.append(r % 300, static_cast<char>(r >> 8));
    } else {
      text += static_cast<char>((r % 7 == 0) ? r : (r % 60));
    }
  }
  text.resize(n);
  return text;
}

TEST(PpmModel, MatchesDirectRulesOnLongInputs) {
  struct Case {
    const char* name;
    NodeCounts counts;
    std::string input;
  };
  const std::string json = json_excerpt(24000);
  ASSERT_EQ(json.size(), 24000u);
  const std::vector<Case> cases = {
      {"json, small tables", SMALL_COUNTS, json},
      {"json, tiny tables", TINY_COUNTS, json},
      {"skewed bytes, small tables", SMALL_COUNTS, skewed_bytes(24000)},
      {"skewed bytes, tiny tables", TINY_COUNTS, skewed_bytes(24000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PpmModel model = make_model(c.counts);
    ReferencePpm reference(c.counts);
    for (size_t pos = 0; pos < c.input.size(); ++pos) {
      ASSERT_FALSE(model.fresh());
      model.distribution();
      std::array<uint64_t, 256> expected = reference.distribution();
      auto dist = model.current_distribution();
      for (int s = 0; s < 256; ++s) ASSERT_EQ(dist[s], expected[s]) << "byte " << pos << " value " << s;

      uint8_t b = static_cast<uint8_t>(c.input[pos]);
      uint32_t c0 = 1;
      for (int bp = 0; bp < 8; ++bp) {
        uint64_t sum[2] = {0, 0};
        for (int s = 0; s < 256; ++s) {
          if ((s >> (8 - bp)) == static_cast<int>(c0 - (1u << bp))) sum[(s >> (7 - bp)) & 1] += expected[s];
        }
        int p = 2048;
        if (sum[0] + sum[1] > 0) p = static_cast<int>(std::clamp<uint64_t>(sum[1] * 4096 / (sum[0] + sum[1]), 1, 4095));
        ASSERT_EQ(model.bit_probability(c0), p) << "byte " << pos << " bit " << bp;
        c0 = (c0 << 1) | ((b >> (7 - bp)) & 1);
      }
      model.update(b);
      reference.update(b);
    }
  }
}

}  // namespace
}  // namespace qlv
