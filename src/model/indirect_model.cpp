/*
 * Predicts each byte from a hashed table keyed by the last three bytes, then codes its bits with a
 * state model whose context is that predicted byte plus the bits seen so far. Each entry holds a
 * predicted byte and a confidence count, in a flat array or, given a compact size, an element
 * pool. Per byte, on_byte picks the entry, predict and update alternate for eight bits, and the
 * eighth update corrects the entry before the next on_byte.
 */
#include "model/indirect_model.h"

#include <utility>

#include "state/byte_history.h"

namespace qlv {

namespace {
constexpr uint32_t kByteMask = IndirectModel::kByteEntries - 1;
constexpr uint32_t kSalt = 0x9E3779B9;
}  // namespace

Result<IndirectModel> IndirectModel::create(uint64_t compact_bytes) {
  TableMemory bytes;
  ElementPool byte_pool;
  if (compact_bytes != 0) {
    // The byte tables take one entry per coded byte, the states one per bit.
    auto pool = ElementPool::create(compact_room(compact_bytes, 1));
    if (!pool) return pool.take_error();
    byte_pool = std::move(*pool);
  } else {
    // Predicted bytes fill the first kByteEntries bytes and confidences the second, as the
    // constructor splits them.
    auto memory = TableMemory::allocate(2 * kByteEntries);
    if (!memory) return memory.take_error();
    bytes = std::move(*memory);
  }
  auto states = DirectStateModel::create(kStateBytes, compact_room(compact_bytes, 8));
  if (!states) return states.take_error();
  return IndirectModel(std::move(bytes), std::move(byte_pool), std::move(*states));
}

// When predicted_ is null, confidence_ is null too; the pool paths never read either.
IndirectModel::IndirectModel(TableMemory bytes, ElementPool byte_pool, DirectStateModel states)
    : byte_memory_(std::move(bytes)),
      byte_pool_(std::move(byte_pool)),
      predicted_(byte_memory_.as<uint8_t>()),
      confidence_(predicted_ == nullptr ? nullptr : predicted_ + kByteEntries),
      states_(std::move(states)),
      index_hash_(FNV_OFFSET_BASIS) {}

// FNV-1a over c3, c2, c1.
uint32_t IndirectModel::index_hash_of(uint8_t c3, uint8_t c2, uint8_t c1) {
  return (((FNV_OFFSET_BASIS ^ c3) * FNV_PRIME ^ c2) * FNV_PRIME ^ c1) * FNV_PRIME;
}

// A pool entry never inserted reads as byte 0, and as confidence 0 below.
uint8_t IndirectModel::entry_byte(uint32_t index_hash) const {
  const uint32_t i = index_hash & kByteMask;
  if (!byte_pool_.active()) return predicted_[i];
  const uint8_t* e = byte_pool_.find(i);
  return e == nullptr ? 0 : e[0];
}

uint8_t IndirectModel::entry_confidence(uint32_t index_hash) const {
  const uint32_t i = index_hash & kByteMask;
  if (!byte_pool_.active()) return confidence_[i];
  const uint8_t* e = byte_pool_.find(i);
  return e == nullptr ? 0 : e[1];
}

void IndirectModel::on_byte(uint8_t c1) {
  index_hash_ = index_hash_of(h2_, h1_, c1);
  predicted_byte_ = entry_byte(index_hash_);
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
  // bits_ restarts at 1, so after eight bits it is 256 plus the byte, and the cast below keeps the
  // byte.
  bits_ = bits_ * 2 + static_cast<uint32_t>(y);
  if (++bit_count_ < 8) return;

  const uint8_t b = static_cast<uint8_t>(bits_);
  const uint32_t i = index_hash_ & kByteMask;
  uint8_t* pooled = byte_pool_.active() ? byte_pool_.find_or_insert(i) : nullptr;
  uint8_t& predicted = pooled != nullptr ? pooled[0] : predicted_[i];
  uint8_t& confidence = pooled != nullptr ? pooled[1] : confidence_[i];
  // Confidence saturates at 255 and a wrong byte lowers it: from 3, two wrong bytes give 2 and 1,
  // and the third replaces the byte with confidence 1.
  if (predicted == b) {
    if (confidence < 255) ++confidence;
  } else if (confidence < 2) {
    predicted = b;
    confidence = 1;
  } else {
    --confidence;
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
    if (byte_pool_.active()) {
      byte_pool_.prefetch(i);
      return;
    }
    __builtin_prefetch(predicted_ + i);
    __builtin_prefetch(confidence_ + i);
  } else {
    // Within a byte the entry is already chosen, so only the next context's state is fetched.
    states_.prefetch(context_hash_of(h.c0));
  }
}

}  // namespace qlv
