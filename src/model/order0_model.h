// Order0Model: predicts a bit from the partial byte alone.
//
// Stores one bit-history state per partial byte c0 (1..255) and a StateMap.
// Predicts the StateMap probability of state[c0]. Updates that entry and
// advances state[c0] with the bit.
#pragma once

#include <array>
#include <cstdint>

#include "state/state_map.h"

namespace qlv {

class Order0Model {
 public:
  uint32_t predict(uint32_t c0) {
    state_ = states_[c0 & 0xFF];
    return state_map_.p(state_);
  }

  void update(int y, uint32_t c0) {
    state_map_.update(state_, y);
    states_[c0 & 0xFF] = next_state(state_, y);
  }

 private:
  std::array<BitHistoryState, 256> states_{};
  StateMap state_map_;
  BitHistoryState state_ = 0;
};

}  // namespace qlv
