#include "model/indirect_model.h"

#include <utility>

#include "model/byte_history.h"

namespace qlv {

namespace {
constexpr uint32_t kByteMask = IndirectModel::kByteEntries - 1;
constexpr uint32_t kSalt = 0x9E3779B9;
}  // namespace

Result<IndirectModel> IndirectModel::create() {
  auto bytes = TableMemory::allocate(2 * kByteEntries);
  if (!bytes) return bytes.take_error();
  auto states = DirectStateModel::create(kStateBytes);
  if (!states) return states.take_error();
  return IndirectModel(std::move(*bytes), std::move(*states));
}

IndirectModel::IndirectModel(TableMemory bytes, DirectStateModel states)
    : byte_memory_(std::move(bytes)),
      predicted_(byte_memory_.as<uint8_t>()),
      confidence_(predicted_ + kByteEntries),
      states_(std::move(states)),
      index_hash_(FNV_OFFSET_BASIS) {}

// FNV-1a over c3, c2, c1.
uint32_t IndirectModel::index_hash_of(uint8_t c3, uint8_t c2, uint8_t c1) {
  return (((FNV_OFFSET_BASIS ^ c3) * FNV_PRIME ^ c2) * FNV_PRIME ^ c1) * FNV_PRIME;
}

void IndirectModel::on_byte(uint8_t c1) {
  index_hash_ = index_hash_of(h2_, h1_, c1);
  predicted_byte_ = predicted_[index_hash_ & kByteMask];
}

uint32_t IndirectModel::context_hash_of(uint32_t c0) const {
  return ((predicted_byte_ ^ kSalt) * FNV_PRIME ^ c0) * FNV_PRIME;
}

uint32_t IndirectModel::predict(uint32_t c0) {
  context_hash_ = context_hash_of(c0);
  return states_.predict(context_hash_);
}

void IndirectModel::update(int y) {
  states_.update(y);
  bits_ = bits_ * 2 + static_cast<uint32_t>(y);
  if (++bit_count_ < 8) return;

  const uint8_t b = static_cast<uint8_t>(bits_);
  const uint32_t i = index_hash_ & kByteMask;
  if (predicted_[i] == b) {
    if (confidence_[i] < 255) ++confidence_[i];
  } else if (confidence_[i] < 2) {
    predicted_[i] = b;
    confidence_[i] = 1;
  } else {
    --confidence_[i];
  }
  h2_ = h1_;
  h1_ = h0_;
  h0_ = b;
  bits_ = 1;
  bit_count_ = 0;
}

void IndirectModel::prefetch(const ByteHistory& h) const {
  if (h.bp == 0) {
    // At a byte boundary the model's own last bytes equal c1..c3 of h, so
    // the entry is known before this model has taken in the byte.
    const uint32_t i = index_hash_of(h.c3(), h.c2(), h.c1()) & kByteMask;
    __builtin_prefetch(predicted_ + i);
    __builtin_prefetch(confidence_ + i);
  } else {
    states_.prefetch(context_hash_of(h.c0));
  }
}

}  // namespace qlv
