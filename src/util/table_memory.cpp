#include "util/table_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace qlv {

TableMemory::TableMemory(TableMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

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
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<TableMemory> TableMemory::allocate(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    int code = errno;
    return other_error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
  }
  return TableMemory(p, bytes);
}

void TableMemory::advise_huge_pages() {
#ifdef MADV_HUGEPAGE
  if (data_ != nullptr) madvise(data_, size_, MADV_HUGEPAGE);
#endif
}

}  // namespace qlv
