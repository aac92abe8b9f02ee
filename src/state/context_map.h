// ContextMap: the order-k model, a hashed table of bit-history states with a
// RunMap beside it.
//
// Stores the states in a SlotTable (direct for orders 1-2, tagged for 3-4,
// two-way buckets for 5-9), its own StateMap and a RunMap over the same hash.
// Run entry j is shared by exactly the slots whose index is j modulo the run
// count, so when there are at least as many slots as run entries, each run
// entry is stored in one cell with its slots: one cache miss instead of two.
// Predicts the StateMap probability of the context's state and the run
// probability of its run entry. Updates, in order, the StateMap entry of the
// state read, the slot (with the next state) and the run entry.
#pragma once

#include <cstdint>

#include "state/run_map.h"
#include "state/slot_table.h"
#include "state/state_map.h"
#include "util/element_pool.h"

namespace qlv {

struct ContextMapPrediction {
  uint32_t state_p;
  uint32_t run_p;
};

class ContextMap {
 public:
  enum class Placement { Shared, Separate };

  // Shared placement falls back to separate tables when the slots are fewer
  // than the run entries (tiny tables only).
  static Result<ContextMap> create(SlotLayout layout, uint64_t slot_bytes, Placement placement = Placement::Shared) {
    return create(layout, slot_bytes, placement, 0);
  }

  // With `max_contexts` nonzero, the slots and run entries are held in pools
  // with room for that many contexts (one per predict() call): shared cells
  // in one CellPool, separate tables in a pool each. The cell pool grows
  // with use: the cell that predict() finds is needed only until update().
  static Result<ContextMap> create(SlotLayout layout, uint64_t slot_bytes, Placement placement,
                                   uint64_t max_contexts) {
    uint64_t slot_count = slot_bytes / slot_bytes_of(layout);
    uint64_t run_count = RunMap::entries_for(slot_bytes);
    // Cell j: [run j, the slots j, j + run_count, j + 2 run_count, ...].
    uint32_t cell_bytes = static_cast<uint32_t>(1 + slot_bytes / run_count);
    bool shared = placement == Placement::Shared && slot_count >= run_count;
    if (max_contexts != 0 && shared && cell_bytes <= sizeof(CellPool::Value) && run_count - 1 <= CellPool::kMaxIndex) {
      auto cells = CellPool::create(max_contexts, CellPool::Growth::Doubling);
      if (!cells) return cells.take_error();
      ContextMap map(TableMemory(),
                     SlotTable::inside(layout, slot_bytes, nullptr, log2_of(run_count), cell_bytes, 1),
                     RunMap::inside(slot_bytes, nullptr, cell_bytes), cell_bytes);
      map.cell_pool_ = std::move(*cells);
      map.cell_mask_ = run_count - 1;
      return map;
    }
    if (max_contexts != 0) {
      auto slots = SlotTable::create(layout, slot_bytes, max_contexts);
      if (!slots) return slots.take_error();
      auto runs = RunMap::create(slot_bytes, max_contexts);
      if (!runs) return runs.take_error();
      return ContextMap(TableMemory(), std::move(*slots), std::move(*runs), 1);
    }
    if (shared) {
      CellOrder order = CellOrder::spread(run_count);
      auto memory = TableMemory::allocate(order.positions(run_count) * cell_bytes);
      if (!memory) return memory.take_error();
      uint8_t* base = memory->as<uint8_t>();
      return ContextMap(std::move(*memory),
                        SlotTable::inside(layout, slot_bytes, base, log2_of(run_count), cell_bytes, 1, order),
                        RunMap::inside(slot_bytes, base, cell_bytes, order), cell_bytes);
    }
    auto slots = SlotTable::create(layout, slot_bytes);
    if (!slots) return slots.take_error();
    auto runs = RunMap::create(slot_bytes);
    if (!runs) return runs.take_error();
    return ContextMap(TableMemory(), std::move(*slots), std::move(*runs), 1);
  }

  void advise(const PageAdvice& advice) {
    cells_.advise(advice);
    slots_.memory().advise(advice);
    runs_.memory().advise(advice);
  }

  void prefetch(uint32_t h) const {
    if (cell_pool_.active()) {
      cell_pool_.prefetch(h & cell_mask_);
    } else if (cell_bytes_ == 1) {
      runs_.prefetch(h);
      slots_.prefetch(h);
    } else {
      uint8_t* run = runs_.address(h);
      __builtin_prefetch(run, 1);
      __builtin_prefetch(run + cell_bytes_ - 1, 1);  // a cell may cross a line
    }
  }

  ContextMapPrediction predict(uint32_t h) {
    if (cell_pool_.active()) {
      uint8_t* cell = cell_pool_.find_or_insert(h & cell_mask_);
      state_ = slots_.lookup_at(slots_.slot_in_cell(cell, h), h);
      return {state_map_.p(state_), runs_.predict_at(cell)};
    }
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
  ContextMap(TableMemory cells, SlotTable slots, RunMap runs, uint32_t cell_bytes)
      : cells_(std::move(cells)), slots_(std::move(slots)), runs_(std::move(runs)), cell_bytes_(cell_bytes) {}

  TableMemory cells_;  // the shared cells, or empty with separate tables or a pool
  CellPool cell_pool_;  // the shared cells of a compact map
  uint64_t cell_mask_ = 0;
  SlotTable slots_;
  RunMap runs_;
  uint32_t cell_bytes_;
  StateMap state_map_;
  BitHistoryState state_ = 0;
};

}  // namespace qlv
