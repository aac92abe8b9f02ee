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
#include "util/element_pool.h"
#include "util/table_memory.h"

namespace qlv {

enum class SlotLayout : uint8_t { Direct, Tagged, Bucket };

inline uint8_t slot_check(uint32_t h) { return static_cast<uint8_t>((h >> 16) | 1); }

inline uint32_t slot_bytes_of(SlotLayout layout) {
  return layout == SlotLayout::Direct ? 1 : (layout == SlotLayout::Tagged ? 2 : 4);
}

inline uint32_t log2_of(uint64_t power_of_two) { return static_cast<uint32_t>(__builtin_ctzll(power_of_two)); }

// Where cell j of a shared context-map table is stored. A context hash is
// (prefix ^ c0) * FNV_PRIME, and FNV_PRIME = 2^24 + 403, so the eight bits of
// one byte land on cells j0 + 403 e (e < 256, below 2^24): storing cell j at
// row j mod 403, column j / 403 of a 403 x columns grid makes those cells
// neighbours, and one byte's bits share a page and a few cache lines instead
// of touching eight pages. Only addresses move; every hash keeps its cell.
struct CellOrder {
  static constexpr uint64_t kStride = 403;
  uint64_t columns = 0;  // 0: cell j at position j

  static CellOrder spread(uint64_t cells) { return {(cells + kStride - 1) / kStride}; }
  // Positions in use: at least the cell count.
  uint64_t positions(uint64_t cells) const { return columns == 0 ? cells : kStride * columns; }
  uint64_t position(uint64_t j) const { return columns == 0 ? j : (j % kStride) * columns + j / kStride; }
};

class SlotTable {
 public:
  // A table of its own: `bytes` is a power of two holding at least one slot.
  // With `max_slots` nonzero it is held in an ElementPool with room for that
  // many slots: for a short input that reads at most that many different
  // slots. The pool grows with use, so a slot found is valid until the next
  // lookup, which is as long as store() needs it.
  static Result<SlotTable> create(SlotLayout layout, uint64_t bytes, uint64_t max_slots = 0) {
    // The index mask is slots - 1: zero slots or a size that is not a power
    // of two would index outside the table.
    const uint64_t slots = bytes / slot_bytes_of(layout);
    if ((bytes & (bytes - 1)) != 0 || slots == 0 || (max_slots != 0 && slots - 1 > ElementPool::kMaxIndex)) {
      return other_error("slot table size must be a power of two holding at least one slot");
    }
    if (max_slots != 0) {
      auto pool = ElementPool::create(max_slots, ElementPool::Growth::Doubling);
      if (!pool) return pool.take_error();
      SlotTable t(layout, TableMemory(), bytes, nullptr, log2_of(slots), slot_bytes_of(layout), 0);
      t.pool_ = std::move(*pool);
      return t;
    }
    auto memory = TableMemory::allocate(bytes);
    if (!memory) return memory.take_error();
    uint8_t* base = memory->as<uint8_t>();
    return SlotTable(layout, std::move(*memory), bytes, base, log2_of(slots), slot_bytes_of(layout), 0);
  }

  // A table of `bytes` laid out inside memory owned by the caller: slot i
  // belongs to group g = i mod 2^group_bits, as member m = i >> group_bits,
  // and sits at base + g * group_stride + group_offset + m * slot size. The
  // hash still picks the same slot as in a table of its own; only the
  // addresses differ, so that related entries can share a cache line.
  // Group g is stored at position order.position(g) instead of g.
  static SlotTable inside(SlotLayout layout, uint64_t bytes, uint8_t* base, uint32_t group_bits, uint32_t group_stride,
                          uint32_t group_offset, CellOrder order = {}) {
    SlotTable t(layout, TableMemory(), bytes, base, group_bits, group_stride, group_offset);
    t.order_ = order;
    return t;
  }

  SlotLayout layout() const { return layout_; }
  TableMemory& memory() { return memory_; }

  // First byte of the slot that context h maps to.
  uint8_t* slot(uint32_t h) { return pool_.active() ? pool_.find_or_insert(h & mask_) : address(h); }

  void prefetch(uint32_t h) const {
    if (pool_.active()) {
      pool_.prefetch(h & mask_);
    } else {
      __builtin_prefetch(address(h), 1);
    }
  }

  // The slot of context h inside the cell that holds its group, for a table
  // made by inside() whose cells the caller keeps (and finds) elsewhere.
  uint8_t* slot_in_cell(uint8_t* cell, uint32_t h) const {
    return cell + group_offset_ + (((h & mask_) >> group_bits_) << slot_shift_);
  }

  // The state of context h (0 when its slot holds another context); remembers
  // the slot for store().
  BitHistoryState lookup(uint32_t h) { return lookup_at(slot(h), h); }

  // lookup() for a slot `t` the caller has found.
  BitHistoryState lookup_at(uint8_t* t, uint32_t h) {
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
  uint8_t* address(uint32_t h) const {
    uint64_t i = h & mask_;
    uint64_t group = order_.position(i & group_mask_);
    uint64_t member = i >> group_bits_;
    return base_ + group * group_stride_ + group_offset_ + (member << slot_shift_);
  }

  SlotTable(SlotLayout layout, TableMemory memory, uint64_t bytes, uint8_t* base, uint32_t group_bits,
            uint32_t group_stride, uint32_t group_offset)
      : memory_(std::move(memory)),
        base_(base),
        mask_(bytes / slot_bytes_of(layout) - 1),
        group_mask_((uint64_t{1} << group_bits) - 1),
        group_bits_(group_bits),
        group_stride_(group_stride),
        group_offset_(group_offset),
        slot_shift_(log2_of(slot_bytes_of(layout))),
        layout_(layout) {}

  TableMemory memory_;  // empty when the table lives inside another one or in the pool
  ElementPool pool_;    // the slots of a compact table
  uint8_t* base_;
  uint64_t mask_;
  uint64_t group_mask_;
  uint32_t group_bits_;
  uint32_t group_stride_;
  uint32_t group_offset_;
  uint32_t slot_shift_;
  CellOrder order_;
  uint8_t* slot_ = nullptr;
  uint8_t check_ = 0;
  SlotLayout layout_;
};

}  // namespace qlv
