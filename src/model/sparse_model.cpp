/*
 * Builds two equal state tables and, for each bit, hashes context A (c2, c0) and context B (c3,
 * c1, c0), returning the clamped mean of both predictions.
 */
#include "model/sparse_model.h"

#include <utility>

#include "state/byte_history.h"

namespace qlv {

namespace {
constexpr uint32_t kSeedA = 0x811C4368;
constexpr uint32_t kSeedB = 0x811C232A;
}  // namespace

Result<SparseModel> SparseModel::create(const CmConfig& config, uint64_t compact_bytes) {
  auto a = DirectStateModel::create(config.sparse_map_bytes, compact_room(compact_bytes, 8));
  if (!a) return a.take_error();
  auto b = DirectStateModel::create(config.sparse_map_bytes, compact_room(compact_bytes, 8));
  if (!b) return b.take_error();
  return SparseModel(std::move(*a), std::move(*b));
}

// Each byte is xored in and then multiplied by FNV_PRIME, so c0, the last input, also spreads into
// the high bits.
uint32_t SparseModel::hash_of_a(uint32_t c0, uint8_t c2) { return ((kSeedA ^ c2) * FNV_PRIME ^ c0) * FNV_PRIME; }

uint32_t SparseModel::hash_of_b(uint32_t c0, uint8_t c1, uint8_t c3) {
  return (((kSeedB ^ c3) * FNV_PRIME ^ c1) * FNV_PRIME ^ c0) * FNV_PRIME;
}

// The hashes are stored so hash_a() and hash_b() report the contexts of this prediction.
uint32_t SparseModel::predict(uint32_t c0, uint8_t c1, uint8_t c2, uint8_t c3) {
  hash_a_ = hash_of_a(c0, c2);
  hash_b_ = hash_of_b(c0, c1, c3);
  const uint32_t pa = a_.predict(hash_a_);
  const uint32_t pb = b_.predict(hash_b_);
  return combine_sparse(pa, pb);
}

}  // namespace qlv
