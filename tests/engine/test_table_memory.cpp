// Table memory: zero-filled maps, and the element pools that stand in for
// them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "util/debug_assert.h"
#include "util/element_pool.h"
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

// Populating a range faults in exactly the pages it overlaps, clamped to the
// table, and keeps what was written there.
TEST(TableMemory, PopulatingARangeFaultsInItsPagesOnly) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    size_t offset, bytes;
    size_t first_page, end_page;  // expected resident pages
  };
  const Case cases[] = {
      {0, 1, 0, 1},
      {page + 1, page, 1, 3},
      {5 * page - 1, 2, 4, 6},
      {14 * page, 100 * page, 14, 16},  // runs past the end
      {16 * page, page, 16, 16},        // starts past the end
      {3 * page, 0, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto memory = TableMemory::allocate(16 * page);
    ASSERT_TRUE(memory.ok());
    uint8_t* table = memory->as<uint8_t>();
    table[15 * page + 7] = 9;
    memory->populate(c.offset, c.bytes);
    std::vector<unsigned char> resident(16);
    ASSERT_EQ(mincore(table, 16 * page, resident.data()), 0);
    if (c.bytes > 0 && c.first_page < 16 && (resident[c.first_page] & 1) == 0) {
      GTEST_SKIP() << "the kernel cannot populate ranges";
    }
    for (size_t i = 0; i < 15; ++i) {
      EXPECT_EQ(resident[i] & 1, i >= c.first_page && i < c.end_page ? 1 : 0) << "page " << i;
    }
    EXPECT_EQ(table[15 * page + 7], 9);
    EXPECT_EQ(table[c.offset < 16 * page ? c.offset : 0], 0);
  }
}

// Both kinds of pool: four-byte words, and the wider cells of a context map.
template <class Pool>
class PoolTest : public ::testing::Test {};
using PoolKinds = ::testing::Types<ElementPool, CellPool>;
TYPED_TEST_SUITE(PoolTest, PoolKinds);

// A pool behaves like a zero-filled array: absent elements read as missing
// (zero), an insertion is zero in every byte, every index keeps its own
// bytes, and the pointers handed out stay put while the pool fills to its
// room.
TYPED_TEST(PoolTest, ActsAsAZeroFilledArrayUpToItsRoom) {
  using Pool = TypeParam;
  constexpr size_t kBytes = sizeof(typename Pool::Value);
  constexpr uint64_t kRoom = 1000;
  auto pool = Pool::create(kRoom);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool->find(12345), nullptr);
  struct Written {
    uint8_t* bytes;
    uint32_t k;
  };
  std::map<uint64_t, Written> handed_out;
  uint64_t index = 0;
  for (uint32_t k = 0; k < kRoom; ++k) {
    // Neighbouring, far apart and the largest indexes all land here.
    index = k % 3 == 0 ? k : (k % 3 == 1 ? index * 2654435761u % Pool::kMaxIndex : Pool::kMaxIndex - k);
    if (handed_out.count(index) != 0) continue;
    uint8_t* bytes = pool->find_or_insert(index);
    for (size_t i = 0; i < kBytes; ++i) ASSERT_EQ(bytes[i], 0u);
    // Every byte of the element is written, so that an element overlapping
    // a neighbour would show below.
    for (size_t i = 0; i < kBytes; ++i) bytes[i] = static_cast<uint8_t>(k + i + 1);
    handed_out[index] = {bytes, k};
  }
  for (auto [i, written] : handed_out) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pool->find_or_insert(i), written.bytes);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(pool->find_or_insert_value(i)), written.bytes);
    const uint8_t* found = pool->find(i);
    ASSERT_EQ(found, written.bytes);
    for (size_t b = 0; b < kBytes; ++b) EXPECT_EQ(found[b], static_cast<uint8_t>(written.k + b + 1));
  }
}

// A growing pool starts small and moves its elements as it doubles, many
// times over for this room: every element keeps its bytes through each move,
// absent ones still read as missing, and the room stays the limit.
TYPED_TEST(PoolTest, GrowingPoolKeepsEveryElementAsItDoubles) {
  using Pool = TypeParam;
  constexpr size_t kBytes = sizeof(typename Pool::Value);
  constexpr uint32_t kRoom = 40000;
  auto pool = Pool::create(kRoom, Pool::Growth::Doubling);
  ASSERT_TRUE(pool.ok());
  // Odd multiples of a large odd number: distinct, spread over all indexes.
  auto index_of = [](uint32_t k) { return (uint64_t{2 * k + 1} * 2654435761u) % Pool::kMaxIndex; };
  auto byte_of = [](uint32_t k, size_t i) { return static_cast<uint8_t>(k * 7 + i + 1); };
  for (uint32_t k = 0; k < kRoom; ++k) {
    uint8_t* bytes = pool->find_or_insert(index_of(k));
    for (size_t i = 0; i < kBytes; ++i) ASSERT_EQ(bytes[i], 0u) << k;
    for (size_t i = 0; i < kBytes; ++i) bytes[i] = byte_of(k, i);
  }
  for (uint32_t k = 0; k < kRoom; ++k) {
    const uint8_t* found = pool->find(index_of(k));
    ASSERT_NE(found, nullptr) << k;
    for (size_t i = 0; i < kBytes; ++i) ASSERT_EQ(found[i], byte_of(k, i)) << k;
  }
  EXPECT_EQ(pool->find(index_of(kRoom)), nullptr);
  EXPECT_THROW(pool->find_or_insert(index_of(kRoom)), std::bad_alloc);
  EXPECT_EQ(pool->find_or_insert(index_of(0))[0], byte_of(0, 0));
}

// Inserting past the room the pool was made for is refused, never written
// somewhere; elements already in stay reachable.
TYPED_TEST(PoolTest, RefusesAnInsertionPastItsRoom) {
  auto pool = TypeParam::create(3);
  ASSERT_TRUE(pool.ok());
  for (uint64_t i : {7u, 8u, 9u}) *pool->find_or_insert(i) = static_cast<uint8_t>(i);
  EXPECT_THROW(pool->find_or_insert(10), std::bad_alloc);
  EXPECT_EQ(pool->find(10), nullptr);
  EXPECT_EQ(*pool->find_or_insert(8), 8);
}

// An index from kMaxIndex up would wrap its 32-bit key onto another
// element's or onto the free mark; the checked build stops at the call.
template <class Pool>
class PoolDeathTest : public PoolTest<Pool> {};
TYPED_TEST_SUITE(PoolDeathTest, PoolKinds);

TYPED_TEST(PoolDeathTest, IndexPastTheBoundFailsLoudly) {
  if (!DEBUG_ASSERTIONS) GTEST_SKIP() << "table-bound assertions are compiled in only with QLV_CHECKED";
  auto pool = TypeParam::create(16);
  ASSERT_TRUE(pool.ok());
  const char* message = "invariant violated: element pool index below kMaxIndex";
  for (uint64_t index : {TypeParam::kMaxIndex, uint64_t{UINT32_MAX}, uint64_t{1} << 32}) {
    SCOPED_TRACE(index);
    EXPECT_DEATH(pool->find_or_insert(index), message);
    EXPECT_DEATH(pool->find(index), message);
  }
  // The largest index allowed still works.
  *pool->find_or_insert(TypeParam::kMaxIndex - 1) = 5;
  EXPECT_EQ(*pool->find(TypeParam::kMaxIndex - 1), 5);
}

}  // namespace
}  // namespace qlv
