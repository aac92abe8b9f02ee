/*
 * Owns one private anonymous read-write mapping per table and unmaps it on destruction or when a
 * move overwrites it. Moves hand over the pointer and size and leave the source empty, so exactly
 * one object unmaps a given range. allocate puts tables of 2 MiB or more on a 2 MiB boundary by
 * mapping extra space and trimming both ends. advise and populate only pass hints to the kernel,
 * and their return values are ignored.
 */
#include "util/table_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace qlv {

TableMemory::TableMemory(TableMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// The old mapping is released before the other's is adopted, so it is not leaked; the self check
// stops a self-move from unmapping the memory it would then keep.
TableMemory& TableMemory::operator=(TableMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TableMemory::~TableMemory() { release(); }

void TableMemory::release() {
  // size_ is the requested length, not the larger reservation; munmap rounds the length up to
  // whole pages, and that is the same page-rounded end up to which allocate kept the tail.
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<TableMemory> TableMemory::allocate(size_t bytes) {
  // A zero-length mmap fails, so an empty table still gets one page.
  if (bytes == 0) bytes = 1;
  // A table of 2 MiB or more starts on a 2 MiB boundary, so that huge pages
  // can cover all of it: map the slack too, then hand the ends back.
  constexpr size_t kAlign = size_t{2} << 20;
  // The upper bound keeps bytes + slack from overflowing size_t; a table that close to SIZE_MAX is
  // mapped without the extra alignment.
  const size_t slack = bytes >= kAlign && bytes <= SIZE_MAX - kAlign ? kAlign : 0;
  void* p = mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    int code = errno;
    return other_error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
  }
  if (slack == 0) return TableMemory(p, bytes);
  uint8_t* start = static_cast<uint8_t*>(p);
  // Example: for a 3 MiB table whose map starts 0.5 MiB past a 2 MiB boundary, 5 MiB are mapped,
  // the first 1.5 MiB are returned here and the last 0.5 MiB below; a start that is already
  // aligned returns no head and a 2 MiB tail.
  uint8_t* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(start) + kAlign - 1) & ~(kAlign - 1));
  if (aligned > start) munmap(start, aligned - start);
  uint8_t* end = aligned + bytes;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uint8_t* mapped_end = start + bytes + slack;
  // The tail is cut at the page after the table's last byte because munmap works in whole pages;
  // the partial page stays mapped and belongs to the table.
  uint8_t* tail = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(end) + page - 1) & ~(page - 1));
  if (tail < mapped_end) munmap(tail, mapped_end - tail);
  return TableMemory(aligned, bytes);
}

void TableMemory::advise(const PageAdvice& advice) {
  if (data_ == nullptr) return;
#ifdef MADV_HUGEPAGE
  if (advice.huge_pages) madvise(data_, size_, MADV_HUGEPAGE);
#endif
}

void TableMemory::populate(size_t offset, size_t bytes) {
  // An offset at or past the end does nothing, so the subtraction below cannot wrap.
  if (data_ == nullptr || offset >= size_) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t start = offset / page * page;
  // The end is clamped to the table, and start is rounded down to a page because madvise needs a
  // page-aligned address; bytes [0, 5000) with 4 KiB pages cover two pages.
  const size_t end = bytes > size_ - offset ? size_ : offset + bytes;
  // Write-faults a range without writing to it (Linux 5.14 and later).
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  madvise(static_cast<uint8_t*>(data_) + start, end - start, MADV_POPULATE_WRITE);
}

}  // namespace qlv
