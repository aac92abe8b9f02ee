/*
 * Builds the ring and the position table, then runs the per-byte lookup and the per-bit prediction
 * over them. find() hashes up to four probes, verifies each stored position against c1..c3 and
 * extends it, keeping the longest. p() and update() then read and follow the byte after that match
 * bit by bit. After a byte's last bit, insert() writes its ring byte and three table entries, and
 * the count of bytes written gates both find() and prefetch().
 */
#include "model/match_model.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "state/byte_history.h"

namespace qlv {

namespace {

constexpr uint32_t P = FNV_PRIME;
constexpr uint32_t kMaxExtension = 128;
// Probe d salts the order-4 form so that it lands on entries no insertion
// writes on purpose; whatever collides there is still verified.
constexpr uint32_t kProbeSalt = 0x9E3779B9;

// Prediction strength by match length (t = min(length, 64)).
uint32_t match_strength(uint64_t length) {
  // Worked values: length 3 gives 240, 4 gives 440, 8 gives 1240, 9 gives 1360, 29 gives 3760, and
  // from 30 on the result is capped at 3800.
  const uint32_t t = static_cast<uint32_t>(std::min<uint64_t>(length, 64));
  uint32_t c;
  if (length < 4) {
    c = 80 * t;
  } else if (length <= 8) {
    c = 200 * t - 360;
  } else if (length <= 32) {
    c = 120 * t + 280;
  } else {
    c = 4120;
  }
  return std::min<uint32_t>(c, 3800);
}

}  // namespace

Result<MatchModel> MatchModel::create(const CmConfig& config, uint64_t compact_bytes) {
  const uint64_t history_bytes = config.match_history_bytes;
  const uint64_t entries = config.match_hash_entries;
  // Masks stand in for every modulo, and a stored position must fit 32 bits.
  if (!std::has_single_bit(history_bytes) || !std::has_single_bit(entries) || history_bytes > (1ull << 32) ||
      entries > SIZE_MAX / sizeof(uint32_t)) {
    return other_error("match model table sizes must be powers of two, the ring at most 4 GiB");
  }
  auto history = TableMemory::allocate(history_bytes);
  if (!history) return history.take_error();
  // The pool is used only when compact_bytes is nonzero and the largest masked index fits
  // ElementPool::kMaxIndex; otherwise the dense table is allocated.
  if (compact_bytes != 0 && entries - 1 <= ElementPool::kMaxIndex) {
    // Every coded byte writes three entries.
    auto pool = ElementPool::create(compact_room(compact_bytes, 3));
    if (!pool) return pool.take_error();
    return MatchModel(std::move(*history), history_bytes - 1, TableMemory(), std::move(*pool), entries - 1);
  }
  auto positions = TableMemory::allocate(entries * sizeof(uint32_t));
  if (!positions) return positions.take_error();
  return MatchModel(std::move(*history), history_bytes - 1, std::move(*positions), ElementPool(), entries - 1);
}

MatchModel::MatchModel(TableMemory history, uint64_t history_mask, TableMemory positions, ElementPool position_pool,
                       uint64_t table_mask)
    : history_memory_(std::move(history)),
      positions_memory_(std::move(positions)),
      position_pool_(std::move(position_pool)),
      history_(history_memory_.as<uint8_t>()),
      positions_(positions_memory_.as<uint32_t>()),
      history_mask_(history_mask),
      table_mask_(table_mask) {}

uint32_t MatchModel::position_at(uint64_t i) const {
  if (!position_pool_.active()) return positions_[i];
  const uint8_t* e = position_pool_.find(i);
  if (e == nullptr) return 0;
  uint32_t q;
  std::memcpy(&q, e, sizeof q);
  return q;
}

uint32_t& MatchModel::position_entry(uint64_t i) {
  if (!position_pool_.active()) return positions_[i];
  return *position_pool_.find_or_insert_value(i);
}

uint32_t MatchModel::probe_hashes(uint8_t c1, uint8_t c2, uint8_t c3, uint32_t out[4]) const {
  const uint32_t x = history_back(3);
  const uint32_t y = bytes_written_ >= 4 ? history_back(4) : 0;
  out[0] = ((((y * P ^ x) * P ^ c3) * P ^ c2) * P) ^ c1;
  out[1] = (((x * P ^ c3) * P ^ c2) * P) ^ c1;
  out[2] = ((c3 * P ^ c2) * P) ^ c1;
  out[3] = ((((x ^ kProbeSalt) * P ^ c3) * P ^ c2) * P) ^ c1;
  return bytes_written_ >= 5 ? 0 : 1;
}

void MatchModel::find(uint8_t c1, uint8_t c2, uint8_t c3) {
  if (bytes_written_ <= 2) {
    match_pointer_ = -1;
    match_length_ = 0;
    return;
  }
  uint32_t hashes[4];
  const uint32_t first = probe_hashes(c1, c2, c3, hashes);
  int64_t best_pointer = -1;
  uint64_t best_length = 0;
  // Probes run from a to d, and a later candidate replaces the best only when strictly longer, so
  // a tie keeps the earlier probe.
  for (uint32_t i = first; i < 4; ++i) {
    verify_candidate(position_at(hashes[i] & table_mask_), c1, c2, c3, best_pointer, best_length);
  }
  // A verified candidate always has length at least 3, so any verified probe sets the match;
  // bit_index_ restarts at the new byte's first bit.
  if (best_length >= 2) {
    match_pointer_ = best_pointer;
    match_length_ = best_length;
    bit_index_ = 0;
  } else {
    match_pointer_ = -1;
    match_length_ = 0;
  }
}

void MatchModel::verify_candidate(uint32_t q, uint8_t c1, uint8_t c2, uint8_t c3, int64_t& best_pointer,
                                  uint64_t& best_length) const {
  // The candidate must end on ring bytes equal to c1, c2 and c3 at q, q-1 and q-2, with positions
  // wrapping through the mask.
  if (history_[q & history_mask_] != c1 || history_[(q - 1ull) & history_mask_] != c2 ||
      history_[(q - 2ull) & history_mask_] != c3) {
    return;
  }
  const uint64_t start = (q + 1ull) & history_mask_;
  // Extension stops after the smaller of 128 and the bytes written, on reaching the write
  // position, or at the first differing byte; a candidate with no extension scores 3.
  const uint64_t limit = std::min<uint64_t>(bytes_written_, kMaxExtension);
  uint64_t j = 0;
  while (j < limit) {
    const uint64_t s = (start + j) & history_mask_;
    if (s == write_pos_ || history_[s] != history_[(write_pos_ + j) & history_mask_]) break;
    ++j;
  }
  const uint64_t length = j + 3;
  if (length > best_length) {
    best_length = length;
    // The pointer is the ring slot after the candidate; its byte supplies the expected bits.
    best_pointer = static_cast<int64_t>(start);
  }
}

uint32_t match_probability(uint32_t expected_bit, uint64_t length) {
  if (length < 2) return 2048;
  const uint32_t c = match_strength(length);
  uint32_t p;
  if (expected_bit) {
    p = std::min<uint32_t>(2048 + c, 4095);
  } else {
    // Length 10 gives strength 1480, so 3528 for an expected 1 and 568 for an expected 0; strength
    // 3800 saturates to 4095, and through 0 to 1.
    p = c > 2048 ? 0 : 2048 - c;
  }
  return p == 0 ? 1 : p;
}

uint32_t MatchModel::p(uint32_t bp) const {
  if (match_pointer_ < 0) return 2048;
  const uint32_t expected = (history_[match_pointer_ & history_mask_] >> (7 - bp)) & 1;
  return match_probability(expected, match_length_);
}

void MatchModel::update(uint32_t y, uint32_t bp, uint32_t c0, uint8_t c1, uint8_t c2) {
  if (match_pointer_ >= 0) {
    // bit_index_ was reset to 0 by find() at bit 0, so it names the same bit that p() read through
    // bp.
    const uint32_t expected = (history_[match_pointer_ & history_mask_] >> (7 - bit_index_)) & 1;
    if (expected == y) {
      // After eight matching bits the match covers one more byte: the length grows and the pointer
      // moves to the next ring slot.
      if (++bit_index_ == 8) {
        bit_index_ = 0;
        ++match_length_;
        match_pointer_ = static_cast<int64_t>((match_pointer_ + 1) & history_mask_);
      }
    } else {
      match_pointer_ = -1;
      match_length_ = 0;
      bit_index_ = 0;
    }
  }
  if (bp == 7) {
    insert(static_cast<uint8_t>(c0), c1, c2);
  }
}

void MatchModel::insert(uint8_t ring_byte, uint8_t c1, uint8_t c2) {
  const uint64_t n = bytes_written_;
  const uint64_t w = write_pos_;
  // Both context bytes are read before the new byte lands in the ring.
  const uint32_t x3 = n >= 3 ? history_back(3) : 0;
  const uint32_t x4 = n >= 4 ? history_back(4) : 0;
  const uint32_t b = ring_byte;
  const uint32_t stored = static_cast<uint32_t>(w);
  history_[w] = ring_byte;

  const uint32_t h4 = (((x3 * P ^ c2) * P ^ c1) * P) ^ b;
  // The order-4 and order-5 entries are overwritten on every byte, so they point at the most
  // recent occurrence.
  position_entry(h4 & table_mask_) = stored;
  // The order-3 entry keeps its first position once the ring holds four bytes.
  const uint32_t h3 = ((c2 * P ^ c1) * P) ^ b;
  uint32_t& entry3 = position_entry(h3 & table_mask_);
  if (n < 4 || entry3 == 0) entry3 = stored;
  const uint32_t h5 = ((((x4 * P ^ x3) * P ^ c2) * P ^ c1) * P) ^ b;
  position_entry(h5 & table_mask_) = stored;

  write_pos_ = (w + 1) & history_mask_;
  bytes_written_ = n + 1;
}

void MatchModel::prefetch(const ByteHistory& h) const {
  // Mirrors find(): no probes off a byte boundary or with two or fewer bytes written, and the same
  // first probe.
  if (h.bp != 0 || bytes_written_ <= 2) return;
  uint32_t hashes[4];
  for (uint32_t i = probe_hashes(h.c1(), h.c2(), h.c3(), hashes); i < 4; ++i) {
    if (position_pool_.active()) {
      position_pool_.prefetch(hashes[i] & table_mask_);
    } else {
      __builtin_prefetch(&positions_[hashes[i] & table_mask_]);
    }
  }
}

uint32_t match_length_bucket(const MatchModel& model) {
  return model.match_pointer() < 0 ? 0 : match_length_bucket_of(model.match_length());
}

uint32_t MatchModel::length_bucket() const { return match_length_bucket(*this); }

}  // namespace qlv
