// Table memory: zero-filled maps.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qlv
