// DirectStateModel: one bit-history state byte per hashed context, read
// through its own StateMap. The single-table models (word, sparse, repeat,
// JSON structure, indirect, ISSE) are built on it.
//
// Stores a direct SlotTable of power-of-two size and a StateMap. Predicts the
// StateMap probability of the state at hash & mask. Updates that StateMap entry
// and writes the next state back into the same slot.
#pragma once

#include <cstdint>

#include "state/slot_table.h"
#include "state/state_map.h"

namespace qlv {

class DirectStateModel {
 public:
  // With `max_contexts` nonzero the table is held in a pool with room for
  // that many contexts (one per predict() call).
  static Result<DirectStateModel> create(uint64_t bytes, uint64_t max_contexts = 0) {
    auto slots = SlotTable::create(SlotLayout::Direct, bytes, max_contexts);
    if (!slots) return slots.take_error();
    return DirectStateModel(std::move(*slots));
  }

  void advise(const PageAdvice& advice) { slots_.memory().advise(advice); }
  void prefetch(uint32_t h) const { slots_.prefetch(h); }

  uint32_t predict(uint32_t h) {
    state_ = slots_.lookup(h);
    return state_map_.p(state_);
  }

  void update(int y) {
    state_map_.update(state_, y);
    slots_.store(next_state(state_, y));
  }

  BitHistoryState state() const { return state_; }

 private:
  explicit DirectStateModel(SlotTable slots) : slots_(std::move(slots)) {}

  SlotTable slots_;
  StateMap state_map_;
  BitHistoryState state_ = 0;
};

}  // namespace qlv
