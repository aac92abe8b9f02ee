// Order0Model: predicts a bit from the partial byte alone.
//
// Stores one bit-history state per partial byte c0 (1..255) and a StateMap.
// Predicts the StateMap probability of state[c0]. Updates that entry and
// advances state[c0] with the bit.
#pragma once

#include <array>
#include <cstdint>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "state/state_map.h"
#include "util/codec_error.h"
#include "util/table_memory.h"

namespace qlv {

class Order0Model {
 public:
  // No tables of its own: the engine builds it like every model.
  static Result<Order0Model> create(const CmConfig&, uint64_t) { return Order0Model(); }

  uint32_t predict(uint32_t c0) {
    state_ = states_[c0 & 0xFF];
    return state_map_.p(state_);
  }

  void update(int y, uint32_t c0) {
    state_map_.update(state_, y);
    states_[c0 & 0xFF] = next_state(state_, y);
  }

  // The engine loop's calls.
  void advise(const PageAdvice&) {}
  void prepare(const ByteHistory&) {}
  uint32_t predict(const ByteHistory& h) { return predict(h.c0); }
  void update(int y, const ByteHistory& h, const ByteHistory&) { update(y, h.c0); }

 private:
  std::array<BitHistoryState, 256> states_{};
  StateMap state_map_;
  BitHistoryState state_ = 0;
};

}  // namespace qlv
