// Large zero-filled tables backed by anonymous memory maps.
//
// The kernel hands out zero pages lazily, so a table of hundreds of MiB costs
// nothing until a context first lands in it: coding 1 KB touches a few pages,
// not the whole engine. A failed map is an error result, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "util/codec_error.h"

namespace qlv {

// What a coding call asks of its tables' pages: transparent huge pages (fewer
// TLB misses on random access, worth it only when enough of a table will be
// touched to pay for zeroing 2 MiB pages).
struct PageAdvice {
  bool huge_pages = false;
};

class TableMemory {
 public:
  TableMemory() = default;
  TableMemory(TableMemory&& other) noexcept;
  TableMemory& operator=(TableMemory&& other) noexcept;
  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;
  ~TableMemory();

  // Maps `bytes` zero-filled bytes (at least one page, page-aligned).
  static Result<TableMemory> allocate(size_t bytes);

  // Applies the advice; a refusal by the kernel is harmless and ignored.
  void advise(const PageAdvice& advice);
  // Faults every page in now, in one request instead of one fault per page,
  // for a table that will be touched all over anyway; without kernel
  // support the pages are faulted on first use as usual.
  void populate();

  template <class T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  size_t size() const { return size_; }

 private:
  TableMemory(void* data, size_t size) : data_(data), size_(size) {}
  void release();

  void* data_ = nullptr;
  size_t size_ = 0;
};

// Room in an ElementPool for a table that a coding call of `compact_bytes`
// bytes touches at most `per_byte` times per coded byte; 0 (a dense table)
// when the call does not hold its tables compactly.
inline uint64_t compact_room(uint64_t compact_bytes, uint64_t per_byte) {
  return compact_bytes == 0 ? 0 : per_byte * (compact_bytes + 1);
}

// A compact stand-in for a zero-filled table of small elements (up to four
// bytes each) of which a short input touches only a few.
//
// An open-addressed map from element index to the element's bytes: a
// missing element reads as zero, exactly like an untouched table entry, so
// only where the bytes live differs. Its room is fixed when it is created,
// from the most elements the caller can insert, and it never moves an
// element: pointers it hands out stay valid. Inserting past that bound
// throws std::bad_alloc, which the coding calls report as an allocation
// failure; the engine sizes every pool so that this cannot happen.
class ElementPool {
 public:
  // Indexes must stay below this.
  static constexpr uint64_t kMaxIndex = UINT32_MAX - 1;

  ElementPool() = default;
  ElementPool(ElementPool&& other) noexcept { *this = std::move(other); }
  // A pool moved from is inactive.
  ElementPool& operator=(ElementPool&& other) noexcept {
    memory_ = std::move(other.memory_);
    entries_ = std::exchange(other.entries_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    room_ = std::exchange(other.room_, 0);
    return *this;
  }

  // Room for `max_elements` insertions, at most four fifths full.
  static Result<ElementPool> create(uint64_t max_elements);

  bool active() const { return entries_ != nullptr; }
  // The element at `index`, inserted as zero when missing: as bytes, or as
  // one four-byte word.
  uint32_t* find_or_insert_word(uint64_t index);
  uint8_t* find_or_insert(uint64_t index) { return reinterpret_cast<uint8_t*>(find_or_insert_word(index)); }
  // The element at `index`, or nullptr when it was never inserted.
  const uint8_t* find(uint64_t index) const;
  void prefetch(uint64_t index) const { __builtin_prefetch(entries_ + home(index), 1); }

 private:
  struct Entry {
    uint32_t key;  // index + 1; 0 marks a free entry
    uint32_t value;
  };

  // A multiplicative hash of the index, scaled onto the entries.
  size_t home(uint64_t index) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(index * 0x9E3779B97F4A7C15ull) * capacity_) >> 64);
  }
  size_t next(size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }

  TableMemory memory_;
  Entry* entries_ = nullptr;
  size_t capacity_ = 0;
  uint64_t room_ = 0;  // insertions left
};

}  // namespace qlv
