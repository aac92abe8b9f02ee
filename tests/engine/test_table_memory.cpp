// Table memory: zero-filled maps, and the background prefaulter that must
// never change what the coder reads or writes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "util/table_memory.h"

namespace qlv {
namespace {

// Tables of 2 MiB and more start on a 2 MiB boundary so that huge pages can
// cover them whole; every size reads zero and takes writes at both ends.
TEST(TableMemory, LargeTablesAreAlignedZeroedAndWritable) {
  constexpr size_t kHuge = size_t{2} << 20;
  for (size_t bytes : {size_t{1}, size_t{4096}, kHuge - 1, kHuge, kHuge + 1, 3 * kHuge + 12345}) {
    SCOPED_TRACE(bytes);
    auto memory = TableMemory::allocate(bytes);
    ASSERT_TRUE(memory.ok());
    uint8_t* table = memory->as<uint8_t>();
    EXPECT_EQ(memory->size(), bytes);
    if (bytes >= kHuge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(table) % kHuge, 0u);
    }
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[bytes - 1], 0);
    table[bytes - 1] = 2;
    table[0] = 1;
    EXPECT_EQ(table[0], 1);
    if (bytes > 1) {
      EXPECT_EQ(table[bytes - 1], 2);
    }
  }
}

// The coder writes into the tables while the prefaulter walks them: every
// write survives, and every byte never written still reads zero.
TEST(TablePrefaulter, KeepsConcurrentWritesAndZeros) {
  constexpr size_t kBytes = size_t{48} << 20;
  auto memory = TableMemory::allocate(kBytes);
  ASSERT_TRUE(memory.ok());
  uint8_t* table = memory->as<uint8_t>();
  std::vector<uint8_t> written(kBytes, 0);
  {
    TablePrefaulter prefaulter;
    memory->advise({true, &prefaulter});
    prefaulter.start();
    uint32_t s = 12345;
    for (int i = 0; i < 200000; ++i) {
      s = s * 1664525u + 1013904223u;
      size_t at = (static_cast<size_t>(s) * 4099) % kBytes;
      uint8_t value = static_cast<uint8_t>(1 + i % 255);
      table[at] = value;
      written[at] = value;
    }
  }  // the prefaulter's thread is joined here, before the checks
  EXPECT_EQ(std::memcmp(table, written.data(), kBytes), 0);
}

// Stopping at once (a short call ends before the walk does) and a prefaulter
// without tables both return without waiting for anything.
TEST(TablePrefaulter, StopsEarlyAndIgnoresAnEmptyList) {
  auto memory = TableMemory::allocate(size_t{64} << 20);
  ASSERT_TRUE(memory.ok());
  {
    TablePrefaulter prefaulter;
    memory->advise({false, &prefaulter});
    prefaulter.start();
  }
  {
    TablePrefaulter idle;
    idle.start();
  }
  EXPECT_EQ(memory->as<uint8_t>()[0], 0);
}

}  // namespace
}  // namespace qlv
