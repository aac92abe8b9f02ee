// SlotTable: a hashed table of bit-history states in one of three layouts.
//
// Direct slots hold [state] and take any context that hashes there. Tagged
// slots hold [check, state]: a slot with another check reads as state 0 and is
// taken over on update. Bucket slots hold two ways [check0, state0, check1,
// state1]: way 0 is compared first, a hit stays in its way, and a miss moves
// way 0 to way 1 (losing the old way 1) and writes the new context to way 0.
// The check is bits 16..23 of the hash with bit 16 forced on, so it is never 0
// and a zero-filled slot never matches.
#pragma once

#include <cstdint>

#include "state/bit_history.h"
#include "util/codec_error.h"
#include "util/table_memory.h"

namespace qlv {

enum class SlotLayout : uint8_t { Direct, Tagged, Bucket };

inline uint8_t slot_check(uint32_t h) { return static_cast<uint8_t>((h >> 16) | 1); }

class SlotTable {
 public:
  // `bytes` is a power of two large enough for one slot of the layout.
  static Result<SlotTable> create(SlotLayout layout, uint64_t bytes) {
    auto memory = TableMemory::allocate(bytes);
    if (!memory) return memory.take_error();
    uint32_t per_slot = layout == SlotLayout::Direct ? 1 : (layout == SlotLayout::Tagged ? 2 : 4);
    return SlotTable(layout, std::move(*memory), bytes / per_slot - 1);
  }

  SlotLayout layout() const { return layout_; }
  TableMemory& memory() { return memory_; }

  // First byte of the slot that context h maps to.
  uint8_t* slot(uint32_t h) const {
    uint64_t i = h & mask_;
    if (layout_ == SlotLayout::Tagged) i *= 2;
    if (layout_ == SlotLayout::Bucket) i *= 4;
    return memory_.as<uint8_t>() + i;
  }

  void prefetch(uint32_t h) const { __builtin_prefetch(slot(h), 1); }

  // The state of context h (0 when its slot holds another context); remembers
  // the slot for store().
  BitHistoryState lookup(uint32_t h) {
    uint8_t* t = slot(h);
    slot_ = t;
    check_ = slot_check(h);
    switch (layout_) {
      case SlotLayout::Direct:
        return t[0];
      case SlotLayout::Tagged:
        return t[0] == check_ ? t[1] : 0;
      case SlotLayout::Bucket:
        if (t[0] == check_) return t[1];
        if (t[2] == check_) return t[3];
        return 0;
    }
    return 0;
  }

  // Writes the next state of the context of the last lookup().
  void store(BitHistoryState next) {
    uint8_t* t = slot_;
    switch (layout_) {
      case SlotLayout::Direct:
        t[0] = next;
        return;
      case SlotLayout::Tagged:
        t[0] = check_;
        t[1] = next;
        return;
      case SlotLayout::Bucket:
        if (t[0] == check_) {
          t[1] = next;
        } else if (t[2] == check_) {
          t[3] = next;
        } else {
          t[2] = t[0];
          t[3] = t[1];
          t[0] = check_;
          t[1] = next;
        }
        return;
    }
  }

 private:
  SlotTable(SlotLayout layout, TableMemory memory, uint64_t mask)
      : memory_(std::move(memory)), mask_(mask), layout_(layout) {}

  TableMemory memory_;
  uint64_t mask_;
  uint8_t* slot_ = nullptr;
  uint8_t check_ = 0;
  SlotLayout layout_;
};

}  // namespace qlv
