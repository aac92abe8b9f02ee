// ContextMap: the order-k model, a hashed table of bit-history states with a
// RunMap beside it.
//
// Stores the states in a SlotTable (direct for orders 1-2, tagged for 3-4,
// two-way buckets for 5-9), its own StateMap and a RunMap over the same hash.
// Predicts the StateMap probability of the context's state and the run
// probability of its run entry. Updates, in order, the StateMap entry of the
// state read, the slot (with the next state) and the run entry.
#pragma once

#include <cstdint>

#include "state/run_map.h"
#include "state/slot_table.h"
#include "state/state_map.h"

namespace qlv {

struct ContextMapPrediction {
  uint32_t state_p;
  uint32_t run_p;
};

class ContextMap {
 public:
  static Result<ContextMap> create(SlotLayout layout, uint64_t slot_bytes) {
    auto slots = SlotTable::create(layout, slot_bytes);
    if (!slots) return slots.take_error();
    auto runs = RunMap::create(slot_bytes);
    if (!runs) return runs.take_error();
    return ContextMap(std::move(*slots), std::move(*runs));
  }

  void advise_huge_pages() {
    slots_.memory().advise_huge_pages();
    runs_.memory().advise_huge_pages();
  }

  void prefetch(uint32_t h) const {
    slots_.prefetch(h);
    runs_.prefetch(h);
  }

  ContextMapPrediction predict(uint32_t h) {
    state_ = slots_.lookup(h);
    return {state_map_.p(state_), runs_.predict(h)};
  }

  // The state read by the last predict().
  BitHistoryState state() const { return state_; }

  void update(int y) {
    state_map_.update(state_, y);
    slots_.store(next_state(state_, y));
    runs_.update(y);
  }

 private:
  ContextMap(SlotTable slots, RunMap runs) : slots_(std::move(slots)), runs_(std::move(runs)) {}

  SlotTable slots_;
  RunMap runs_;
  StateMap state_map_;
  BitHistoryState state_ = 0;
};

}  // namespace qlv
