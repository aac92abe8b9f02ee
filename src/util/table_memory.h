// Large zero-filled tables backed by anonymous memory maps.
//
// The kernel hands out zero pages lazily, so a table of hundreds of MiB costs
// nothing until a context first lands in it: coding 1 KB touches a few pages,
// not the whole engine. A failed map is an error result, never an exception.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/codec_error.h"

namespace qlv {

class TablePrefaulter;

// What a coding call asks of its tables' pages: transparent huge pages (fewer
// TLB misses on random access, worth it only when enough of a table will be
// touched to pay for zeroing 2 MiB pages), and whether a background thread
// should fault the pages in ahead of the coder.
struct PageAdvice {
  bool huge_pages = false;
  TablePrefaulter* prefaulter = nullptr;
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

// Faults in the pages of tables on a thread of its own while the coder runs.
//
// A long input ends up touching nearly every page of the tables at random,
// and each first touch stops the coder while the kernel zeroes the page:
// doing that work on another core takes it off the coding path. Only page
// contents that are zero either way are affected, so the coded bytes cannot
// change. Without the kernel's populate request, or a thread, it does nothing.
class TablePrefaulter {
 public:
  TablePrefaulter() = default;
  TablePrefaulter(const TablePrefaulter&) = delete;
  TablePrefaulter& operator=(const TablePrefaulter&) = delete;
  // Stops between two pieces and waits for the thread: the tables must
  // outlive it.
  ~TablePrefaulter();

  void add(void* data, size_t size);
  // Starts the thread, which walks every table a piece at a time so that
  // all of them fill in step with the coder's random touches.
  void start();

 private:
  void run();

  std::vector<std::pair<uint8_t*, size_t>> tables_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qlv
