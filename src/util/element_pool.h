// ElementPool: a compact stand-in for a large zero-filled table of small
// elements (each one Value: a four-byte word, or the few bytes of a
// context-map cell) of which a short input touches only a few.
//
// Stores the touched elements only, keyed by their table index, in an
// open-addressed map of fixed room. Reads of an element never inserted give
// zero, writes insert it: the engine's tables behave the same in a pool and
// dense, only where their bytes live differs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "util/codec_error.h"
#include "util/debug_assert.h"
#include "util/table_memory.h"

namespace qlv {

// Room in an ElementPool for a table that a coding call of `compact_bytes`
// bytes touches at most `per_byte` times per coded byte; 0 (a dense table)
// when the call does not hold its tables compactly.
inline uint64_t compact_room(uint64_t compact_bytes, uint64_t per_byte) {
  return compact_bytes == 0 ? 0 : per_byte * (compact_bytes + 1);
}

// An open-addressed map from element index to the element's bytes. Its
// room is fixed when it is created,
// from the most elements the caller can insert. Inserting past that room
// throws std::bad_alloc, which the coding calls report as an allocation
// failure; the engine sizes every pool so that this cannot happen.
//
// A fixed pool takes all the memory for its room at once and never moves an
// element: pointers it hands out stay valid. A growing pool starts small and
// doubles whenever it is 7/10 full, so that the elements a call really
// touches (often a small share of the room) sit close together in cache;
// each insertion may then move every element, and a pointer it handed out is
// valid only until the next find_or_insert.
template <class ValueType>
class BasicElementPool {
 public:
  using Value = ValueType;
  // Indexes must stay below this: an entry's key is index + 1 in 32 bits,
  // with 0 marking a free entry, so a larger index would alias another one
  // or the free mark. Checked builds abort on a violation (QLV_ASSERT).
  static constexpr uint64_t kMaxIndex = UINT32_MAX - 1;
  enum class Growth { Fixed, Doubling };

  BasicElementPool() = default;
  BasicElementPool(BasicElementPool&& other) noexcept { *this = std::move(other); }
  // A pool moved from is inactive.
  BasicElementPool& operator=(BasicElementPool&& other) noexcept {
    memory_ = std::move(other.memory_);
    entries_ = std::exchange(other.entries_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    final_capacity_ = std::exchange(other.final_capacity_, 0);
    room_ = std::exchange(other.room_, 0);
    used_ = std::exchange(other.used_, 0);
    grow_at_ = std::exchange(other.grow_at_, 0);
    return *this;
  }

  // Room for `max_elements` insertions, at most four fifths full so that a
  // probe for a missing index ends soon.
  static Result<BasicElementPool> create(uint64_t max_elements, Growth growth = Growth::Fixed) {
    if (max_elements > (uint64_t{1} << 40)) return other_error("element pool too large");
    BasicElementPool pool;
    pool.final_capacity_ = static_cast<size_t>(max_elements + max_elements / 4 + 16);
    pool.room_ = max_elements;
    const size_t capacity =
        growth == Growth::Doubling ? std::min(pool.final_capacity_, kFirstCapacity) : pool.final_capacity_;
    if (auto mapped = pool.map(capacity); !mapped) return mapped.take_error();
    return pool;
  }

  bool active() const { return entries_ != nullptr; }

  // The element at `index`, inserted as zero when missing.
  Value* find_or_insert_value(uint64_t index) {
    QLV_ASSERT(index < kMaxIndex, "element pool index below kMaxIndex");
    const uint32_t key = static_cast<uint32_t>(index + 1);
    for (size_t i = home(index);; i = next(i)) {
      Entry& e = entries_[i];
      if (e.key == key) return &e.value;
      if (e.key == 0) {
        if (room_ == 0) throw std::bad_alloc();
        if (used_ == grow_at_) {
          grow();
          return find_or_insert_value(index);
        }
        --room_;
        ++used_;
        e.key = key;
        return &e.value;
      }
    }
  }
  uint8_t* find_or_insert(uint64_t index) { return reinterpret_cast<uint8_t*>(find_or_insert_value(index)); }

  // The element at `index`, or nullptr when it was never inserted.
  const uint8_t* find(uint64_t index) const {
    QLV_ASSERT(index < kMaxIndex, "element pool index below kMaxIndex");
    const uint32_t key = static_cast<uint32_t>(index + 1);
    for (size_t i = home(index);; i = next(i)) {
      const Entry& e = entries_[i];
      if (e.key == key) return reinterpret_cast<const uint8_t*>(&e.value);
      if (e.key == 0) return nullptr;
    }
  }

  void prefetch(uint64_t index) const { __builtin_prefetch(entries_ + home(index), 1); }

 private:
  struct Entry {
    uint32_t key;  // index + 1; 0 marks a free entry
    Value value;
  };
  static constexpr size_t kFirstCapacity = 4096;

  // Gives the pool `capacity` free entries; a caller that grows the pool
  // holds on to the old memory while it moves the elements over.
  Status map(size_t capacity) {
    auto memory = TableMemory::allocate(capacity * sizeof(Entry));
    if (!memory) return memory.take_error();
    // Entries land all over the pool, so every page of it gets touched.
    memory->populate();
    entries_ = memory->template as<Entry>();
    memory_ = std::move(*memory);
    capacity_ = capacity;
    grow_at_ = capacity < final_capacity_ ? capacity / 10 * 7 : std::numeric_limits<uint64_t>::max();
    return ok_status();
  }

  // Moves every element into a pool twice the size (at most the final one).
  void grow() {
    TableMemory old_memory = std::move(memory_);
    const Entry* old = old_memory.template as<Entry>();
    const size_t old_capacity = capacity_;
    if (!map(std::min(final_capacity_, capacity_ * 2))) {
      memory_ = std::move(old_memory);
      throw std::bad_alloc();
    }
    for (size_t j = 0; j < old_capacity; ++j) {
      if (old[j].key == 0) continue;
      size_t i = home(old[j].key - 1);
      while (entries_[i].key != 0) i = next(i);
      entries_[i] = old[j];
    }
  }

  // A multiplicative hash of the index, scaled onto the entries.
  size_t home(uint64_t index) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(index * 0x9E3779B97F4A7C15ull) * capacity_) >> 64);
  }
  size_t next(size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }

  TableMemory memory_;
  Entry* entries_ = nullptr;
  size_t capacity_ = 0;
  size_t final_capacity_ = 0;  // for the whole room
  uint64_t room_ = 0;          // insertions left
  uint64_t used_ = 0;          // elements held
  uint64_t grow_at_ = 0;       // grows before holding more than this many
};

// Elements of up to four bytes: eight bytes an entry.
using ElementPool = BasicElementPool<uint32_t>;

// The cells of a context map (its run entry beside its slots), one entry of
// sixteen bytes each: the slot and the run entry of a context are then found
// with one probe, in one cache line.
using CellPool = BasicElementPool<std::array<uint8_t, 12>>;

}  // namespace qlv
