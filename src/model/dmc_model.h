// Dynamic Markov model over bits, mixer input MIXER_IN_DMC.
//
// Stores: a graph of nodes, each with a count per bit value and a successor per bit value;
// it starts as a braid of 2048 nodes (256 groups of eight, the last node of a group leading
// to group 0 or 1 by its bit) and grows by cloning until the node table is full, then
// starts over.
// Predicts: the next bit from the current node's two counts.
// Updates: counts the bit (halving both counts past 8192), then moves to the successor for
// the bit, first cloning it when it is also reached from elsewhere often enough, so that
// this path gets a node of its own.
#pragma once

#include <cstdint>
#include <span>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "util/codec_error.h"
#include "util/table_memory.h"

namespace qlv {

inline constexpr uint64_t DMC_MAX_NODES = 4194304;
inline constexpr uint64_t DMC_START_NODES = 2048;
inline constexpr uint32_t DMC_COUNT_LIMIT = 8192;
inline constexpr uint32_t DMC_CLONE_THRESHOLD = 2;

struct DmcNode {
  uint32_t count[2];  // how often bit 0 and bit 1 followed this state, scaled
  uint32_t next[2];   // successor after a 0 and after a 1
};
static_assert(sizeof(DmcNode) == 16, "a node is 16 bytes");

class DmcModel {
 public:
  // node_limit: the graph restarts when it holds this many nodes; at least the 2048 of the
  // start graph (the engine uses DMC_MAX_NODES, tests a smaller limit to force restarts).
  static Result<DmcModel> create(uint64_t node_limit = DMC_MAX_NODES);
  // The engine's model: DMC_MAX_NODES nodes in every mode, never compact.
  static Result<DmcModel> create(const CmConfig&, uint64_t) { return create(); }

  // Lays out the start graph: nodes 0..2047, current node 0.
  void reset();
  // Probability (1..4095, units of 1/4096) that the next bit is 1.
  int p() const;
  // Learns the coded bit y and moves to the next node.
  void update(int y);
  // Pulls both successors of the current node into the cache: one of them
  // (or a clone of it, which starts from its counts) predicts the next bit.
  void prefetch() const {
    const DmcNode& node = nodes_[current_];
    __builtin_prefetch(&nodes_[node.next[0]], 1);
    __builtin_prefetch(&nodes_[node.next[1]], 1);
  }
  // Applies the page advice to every table; see PageAdvice.
  void advise(const PageAdvice& advice) { memory_.advise(advice); }

  // The engine loop's calls.
  void prepare(const ByteHistory&) const {}
  uint32_t predict(const ByteHistory&) {
    const uint32_t probability = static_cast<uint32_t>(p());
    prefetch();
    return probability;
  }
  void update(int y, const ByteHistory&, const ByteHistory&) { update(y); }

  uint64_t used() const { return used_; }
  uint32_t current() const { return current_; }
  // The node table, for inspection and for setting up states in tests.
  std::span<DmcNode> nodes() { return {nodes_, static_cast<size_t>(limit_)}; }

 private:
  DmcModel() = default;

  TableMemory memory_;
  DmcNode* nodes_ = nullptr;
  uint64_t used_ = 0;
  uint64_t limit_ = 0;
  uint32_t current_ = 0;
};

}  // namespace qlv
