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
  // Faults every page in now, in one request instead of one fault per page,
  // for a table that will be touched all over anyway; without kernel
  // support the pages are faulted on first use as usual.
  void populate() { populate(0, size_); }
  // The same for the pages holding bytes [offset, offset + bytes).
  void populate(size_t offset, size_t bytes);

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

// Touches a table word that is read now and written soon by a
// read-modify-write that changes nothing. On a fresh page a plain read maps
// the shared zero page and the later write faults a second time; this maps
// the page writable with one fault.
inline void touch_for_write(int16_t* p) {
#if defined(__x86_64__) && defined(__GNUC__)
  asm volatile("orw $0, %0" : "+m"(*p));
#else
  (void)p;  // elsewhere the page just faults twice
#endif
}

}  // namespace qlv
