// Byte-level PPM predictor, mixer input MIXER_IN_PPM.
//
// Stores: for each order 0..12, a table of nodes, one per hashed context of that many
// preceding bytes, each holding up to 48 (symbol, count) pairs.
// Predicts: once per byte, blends the counts of the known orders from the longest down
// (escape weight ceil(i/2), exclusion of bytes already given mass) into a distribution over
// the 256 byte values summing to about 2^20; each bit then reads the mass of the byte values
// consistent with the bits coded so far from a tree of partial sums.
// Updates: once per byte, adds the byte to every order's node that its context owns or may
// take over (total of 3 or less), halving a node whose total passes 4000.
//
// Each order's table holds node numbers; a context's node is taken from one packed area the
// first time its slot is written. A slot never written reads as the empty node 0, exactly like
// a zero-filled node in place, so only addresses differ: the nodes in use sit together, and a
// short input touches a few pages of the 1.5 GiB area instead of most of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "util/codec_error.h"
#include "util/element_pool.h"
#include "util/table_memory.h"

namespace qlv {

inline constexpr uint32_t PPM_MASS = 1u << 20;
inline constexpr uint32_t PPM_HALVE_LIMIT = 4000;
inline constexpr int PPM_NODE_SYMBOLS = 48;

// One context's statistics. The check, total, symbol count and symbols come first so that
// the ownership test and the symbol search read the front of the node only.
struct PpmNode {
  uint16_t check;        // 0 = empty, otherwise (context hash >> 16) | 1
  uint16_t total;        // sum of the counts in use
  uint8_t symbol_count;  // slots in use, always the first ones
  uint8_t symbols[PPM_NODE_SYMBOLS];
  uint8_t padding;
  uint16_t counts[PPM_NODE_SYMBOLS];  // every count in use is at least 1
};
static_assert(sizeof(PpmNode) == 150, "a node is 150 bytes");

// Adds one occurrence of b; a full node ignores a new symbol (its total unchanged too).
void ppm_node_update(PpmNode& node, uint8_t b);
// Drops the symbols of count 1, halves the others (kept in order, packed from slot 0).
void ppm_node_halve(PpmNode& node);

class PpmModel {
 public:
  // node_counts[o]: nodes of the order-o table, each a nonzero power of two.
  // The slots are compact for a call of `compact_bytes` bytes (0: dense),
  // see compact_room().
  static Result<PpmModel> create(std::span<const uint64_t, PPM_ORDERS> node_counts, uint64_t compact_bytes = 0);
  // The node counts of config.ppm_order_nodes.
  static Result<PpmModel> create(const CmConfig& config, uint64_t compact_bytes) {
    return create(config.ppm_order_nodes, compact_bytes);
  }

  // Fills the distribution of the next byte from the current history and marks it fresh.
  void distribution();
  // False at the start and after every update: the engine then calls distribution().
  bool fresh() const { return fresh_; }
  // Probability (1..4095, units of 1/4096) that the next bit is 1, given the partial byte c0
  // (1..255, the bits coded so far behind a leading 1, which also gives the bit position).
  int bit_probability(uint32_t c0) const;
  // The engine's call for every bit: the distribution when stale, then the bit probability.
  int predict(const ByteHistory& history) {
    if (!fresh_) distribution();
    return bit_probability(history.c0);
  }
  // Counts the completed byte b in the contexts of the history, then appends b to the history.
  void update(uint32_t b);
  // Starts loading the nodes that the distribution after update(b) reads: called as soon as
  // the byte is known, so that they arrive while the rest of the bit is learned.
  void prefetch(uint8_t b) const;
  // The engine loop's calls beside predict(): the byte is counted after the
  // update of its last bit, its nodes are prefetched before the updates.
  void prepare(const ByteHistory& next) const {
    if (next.bp == 0) prefetch(next.c1());
  }
  void update(int, const ByteHistory&, const ByteHistory& next) {
    if (next.bp == 0) update(next.c1());
  }
  // Applies the page advice to the slots and the node area.
  void advise(const PageAdvice& advice) {
    slot_memory_.advise(advice);
    node_memory_.advise(advice);
  }

  // The distribution filled by the last distribution() call.
  std::span<const uint32_t, 256> current_distribution() const {
    return std::span<const uint32_t, 256>(mass_.data() + 256, 256);
  }
  uint64_t node_count(int order) const { return masks_[order] + 1; }
  const PpmNode& node(int order, uint64_t index) const { return nodes_[slot_value(order, index)]; }

 private:
  PpmModel() = default;
  void locate();
  // The slot of context hash h in the order-o table, and the node number it
  // holds.
  uint32_t* slot(int order, uint64_t h) {
    uint64_t i = h & masks_[order];
    return slot_pool_.active() ? slot_pool_.find_or_insert_value(offsets_[order] + i) : &slots_[order][i];
  }
  uint32_t slot_value(int order, uint64_t h) const;
  void populate_nodes();

  TableMemory slot_memory_;
  ElementPool slot_pool_;  // the slots of every order, when compact
  TableMemory node_memory_;
  std::array<uint32_t*, PPM_ORDERS> slots_{};  // node numbers, 0 = none yet
  PpmNode* nodes_ = nullptr;                   // node 0 stays empty and is never written
  uint32_t next_node_ = 1;
  uint32_t populated_nodes_ = 0;  // nodes below this lie in pages already faulted in
  std::array<uint64_t, PPM_ORDERS> masks_{};
  std::array<uint64_t, PPM_ORDERS> offsets_{};  // of each order's slots among all of them
  // The slots, nodes and checks of the current history's contexts, shared by the
  // distribution and the update of one byte.
  std::array<uint32_t*, PPM_ORDERS> located_slots_{};
  std::array<PpmNode*, PPM_ORDERS> located_{};
  std::array<uint16_t, PPM_ORDERS> checks_{};
  // mass_[256 + s] is the distribution of byte value s; mass_[i] for 1 <= i < 256 is the sum
  // of its two children 2i and 2i + 1, so for a partial byte c0, mass_[2 c0] and
  // mass_[2 c0 + 1] hold the mass of the values that continue it with a 0 and with a 1.
  std::array<uint32_t, 512> mass_{};
  std::array<uint8_t, PPM_MAX_ORDER> history_{};  // newest first
  uint64_t bytes_seen_ = 0;
  bool fresh_ = false;
};

}  // namespace qlv
