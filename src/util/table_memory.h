// Large zero-filled tables backed by anonymous memory maps.
//
// The kernel hands out zero pages lazily, so a table of hundreds of MiB costs
// nothing until a context first lands in it: coding 1 KB touches a few pages,
// not the whole engine. A failed map is an error result, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace qlv
