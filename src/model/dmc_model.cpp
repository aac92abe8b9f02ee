#include "model/dmc_model.h"

#include <algorithm>
#include <limits>

namespace qlv {

Result<DmcModel> DmcModel::create(uint64_t node_limit) {
  // Node numbers are 32-bit.
  if (node_limit < DMC_START_NODES || node_limit > (uint64_t{1} << 32)) {
    return other_error("DMC node limit out of range");
  }
  auto memory = TableMemory::allocate(static_cast<size_t>(node_limit) * sizeof(DmcNode));
  if (!memory) return memory.take_error();
  DmcModel model;
  model.memory_ = std::move(*memory);
  model.nodes_ = model.memory_.as<DmcNode>();
  model.limit_ = node_limit;
  model.reset();
  return model;
}

void DmcModel::reset() {
  for (uint32_t group = 0; group < DMC_START_NODES / 8; ++group) {
    uint32_t first = 8 * group;
    for (uint32_t k = 0; k < 7; ++k) nodes_[first + k] = {{1, 1}, {first + k + 1, first + k + 1}};
    nodes_[first + 7] = {{1, 1}, {8 * (group & 0xFE), 8 * (group | 1)}};
  }
  // Nodes past the start graph are not cleared: a node is written whole when it is cloned
  // into, before anything can reach it.
  used_ = DMC_START_NODES;
  current_ = 0;
}

int DmcModel::p() const {
  const DmcNode& node = nodes_[current_];
  uint64_t sum = uint64_t{node.count[0]} + node.count[1];
  // Counts in the graph never fall below 1; the guard only keeps a damaged state harmless.
  if (sum == 0) return 2048;
  uint64_t p = uint64_t{node.count[1]} * 4096 / sum;
  if (p >= 4095) return 4095;
  if (p == 0) return 1;
  return static_cast<int>(p);
}

void DmcModel::update(int y) {
  int bit = y & 1;
  DmcNode& node = nodes_[current_];
  if (node.count[bit] != std::numeric_limits<uint32_t>::max()) ++node.count[bit];
  if (uint64_t{node.count[0]} + node.count[1] > DMC_COUNT_LIMIT) {
    node.count[0] = std::max(node.count[0] >> 1, 1u);
    node.count[1] = std::max(node.count[1] >> 1, 1u);
  }
  uint64_t c = node.count[bit];
  uint32_t target = node.next[bit];

  if (c >= DMC_CLONE_THRESHOLD && used_ < limit_) {
    DmcNode& t = nodes_[target];
    uint64_t ts = uint64_t{t.count[0]} + t.count[1];
    if (ts > c + DMC_CLONE_THRESHOLD) {
      uint32_t clone = static_cast<uint32_t>(used_++);
      uint32_t share[2];
      for (int v = 0; v < 2; ++v) {
        share[v] = static_cast<uint32_t>(std::max<uint64_t>(1, t.count[v] * c / ts));
        // The target keeps one more than it gives away, never going below 0.
        uint32_t given = share[v] - 1;
        t.count[v] = t.count[v] > given ? t.count[v] - given : 0;
      }
      nodes_[clone] = {{share[0], share[1]}, {t.next[0], t.next[1]}};
      node.next[bit] = clone;
      current_ = clone;
      if (used_ >= limit_) reset();
      return;
    }
  }
  current_ = target;
}

}  // namespace qlv
