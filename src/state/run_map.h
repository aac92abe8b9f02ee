// RunMap: per hashed context, the last bit seen and how often it repeated.
//
// Stores one byte per entry: bit 7 the last bit, bits 0..6 its run length
// (0 = never written, capped at 127). Predicts 2048 +- min(128 * count, 1800)
// toward the last bit. Updates by extending the run on the same bit or
// restarting it at 1 on the other. Collisions are not detected.
#pragma once

#include <cstdint>

#include "state/slot_table.h"
#include "util/codec_error.h"
#include "util/element_pool.h"
#include "util/table_memory.h"

namespace qlv {

class RunMap {
 public:
  // R = max(1024, smallest power of two at least S / 4) entries beside a slot
  // table of S bytes.
  static uint64_t entries_for(uint64_t slot_bytes) {
    uint64_t r = 1024;
    while (r < slot_bytes / 4) r *= 2;
    return r;
  }

  // With `max_entries` nonzero the entries are held in an ElementPool with
  // room for that many, which grows with use: an entry found by predict() is
  // needed only until update().
  static Result<RunMap> create(uint64_t slot_bytes, uint64_t max_entries = 0) {
    uint64_t entries = entries_for(slot_bytes);
    if (max_entries != 0) {
      if (entries - 1 > ElementPool::kMaxIndex) return other_error("run map too large");
      auto pool = ElementPool::create(max_entries, ElementPool::Growth::Doubling);
      if (!pool) return pool.take_error();
      RunMap r(TableMemory(), nullptr, entries - 1, 1);
      r.pool_ = std::move(*pool);
      return r;
    }
    auto memory = TableMemory::allocate(entries);
    if (!memory) return memory.take_error();
    uint8_t* base = memory->as<uint8_t>();
    return RunMap(std::move(*memory), base, entries - 1, 1);
  }

  // The run entries beside a slot table of `slot_bytes`, in memory owned by
  // the caller: entry j sits at base + order.position(j) * stride.
  static RunMap inside(uint64_t slot_bytes, uint8_t* base, uint32_t stride, CellOrder order = {}) {
    RunMap r(TableMemory(), base, entries_for(slot_bytes) - 1, stride);
    r.order_ = order;
    return r;
  }

  TableMemory& memory() { return memory_; }
  // Where entry h lives in a table of its own or shared cells.
  uint8_t* address(uint32_t h) const { return base_ + order_.position(h & mask_) * stride_; }
  uint8_t* entry(uint32_t h) { return pool_.active() ? pool_.find_or_insert(h & mask_) : address(h); }
  void prefetch(uint32_t h) const {
    if (pool_.active()) {
      pool_.prefetch(h & mask_);
    } else {
      __builtin_prefetch(address(h), 1);
    }
  }

  static uint32_t probability(uint8_t e) {
    uint32_t count = e & 0x7F;
    if (count == 0) return 2048;
    uint32_t d = count * 128 < 1800 ? count * 128 : 1800;
    return (e & 0x80) ? 2048 + d : 2048 - d;
  }

  static uint8_t next(uint8_t e, int y) {
    uint32_t count = e & 0x7F;
    uint32_t bit = static_cast<uint32_t>(y) << 7;
    if ((e & 0x80) == bit && count != 0) return static_cast<uint8_t>(bit | ((count < 126 ? count : 126) + 1));
    return static_cast<uint8_t>(bit | 1);
  }

  uint32_t predict(uint32_t h) { return predict_at(entry(h)); }

  // predict() for an entry `e` the caller has found.
  uint32_t predict_at(uint8_t* e) {
    current_ = e;
    return probability(*e);
  }

  void update(int y) { *current_ = next(*current_, y); }

 private:
  RunMap(TableMemory memory, uint8_t* base, uint64_t mask, uint32_t stride)
      : memory_(std::move(memory)), base_(base), mask_(mask), stride_(stride) {}

  TableMemory memory_;  // empty when the entries live inside another table or in the pool
  ElementPool pool_;    // the entries of a compact map
  uint8_t* base_;
  uint64_t mask_;
  uint32_t stride_;
  CellOrder order_;
  uint8_t* current_ = nullptr;
};

}  // namespace qlv
