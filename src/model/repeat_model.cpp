/*
 * Picks one of eight seeds from the length of the run of equal bytes ending at c1, then hashes
 * that seed with c1 and the partial byte c0 into the repeat model's state-table key.
 */
#include "model/repeat_model.h"

#include <utility>

#include "state/byte_history.h"

namespace qlv {

// Compile-time check that entry k equals the first seed plus k times FNV_PRIME, keeping the table
// and its formula in step.
static_assert([] {
  for (uint32_t k = 0; k < REPEAT_SEEDS.size(); ++k) {
    if (REPEAT_SEEDS[k] != 0xE59CA738u + k * FNV_PRIME) return false;
  }
  return true;
}());

// Example: a run of 7 falls in 6..8, bucket 4; runs 0 and 1 share bucket 0.
uint32_t repeat_seed(uint32_t run) {
  uint32_t bucket;
  if (run <= 1) {
    bucket = 0;
  } else if (run == 2) {
    bucket = 1;
  } else if (run == 3) {
    bucket = 2;
  } else if (run <= 5) {
    bucket = 3;
  } else if (run <= 8) {
    bucket = 4;
  } else if (run <= 16) {
    bucket = 5;
  } else if (run <= 32) {
    bucket = 6;
  } else {
    bucket = 7;
  }
  return REPEAT_SEEDS[bucket];
}

Result<RepeatModel> RepeatModel::create(const CmConfig& config, uint64_t compact_bytes) {
  auto states = DirectStateModel::create(config.repeat_map_bytes, compact_room(compact_bytes, 8));
  if (!states) return states.take_error();
  return RepeatModel(std::move(*states));
}

// c0 is xored in after the multiply, so it changes only the low 8 bits of the key.
uint32_t RepeatModel::hash_of(uint32_t run, uint32_t c0, uint8_t c1) {
  return ((repeat_seed(run) ^ c1) * FNV_PRIME) ^ c0;
}

}  // namespace qlv
