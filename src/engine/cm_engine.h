// CmEngine: every model, the mixer and the APM chain of one coding call, and
// the per-bit loop that drives them in their fixed order. The encoder and the
// decoder run the same predict()/update() pairs on the same state; only the
// coder between them differs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cm_model.h"
#include "mixer/apm.h"
#include "mixer/isse.h"
#include "mixer/multi_set_mixer.h"
#include "model/dmc_model.h"
#include "model/indirect_model.h"
#include "model/json_structure_model.h"
#include "model/match_model.h"
#include "model/order0_model.h"
#include "model/ppm_model.h"
#include "model/repeat_model.h"
#include "model/sparse_model.h"
#include "model/word_model.h"
#include "state/byte_history.h"
#include "state/context_map.h"
#include "util/codec_error.h"

namespace qlv {

inline constexpr int APM_STAGES = 7;

// Rows and rates of the seven APM stages, in chain order.
inline constexpr std::array<uint32_t, APM_STAGES> APM_ROWS = {2048, 16384, 4096, 4096, 4096, 2048, 4096};
inline constexpr std::array<uint32_t, APM_STAGES> APM_RATES = {140, 76, 64, 38, 38, 30, 30};

// Below this many coded bytes the tables stay on small pages: a short input
// touches few pages, and zeroing 2 MiB for each would cost more than the TLB
// misses it saves. From here on nearly every page of the tables gets touched
// either way.
inline constexpr uint64_t CM_HUGE_PAGE_MIN_BYTES = uint64_t{1} << 19;

// Up to this many coded bytes the hashed tables are held compactly: each in
// an ElementPool with room for every entry such a call can touch, so that
// the memory a short input uses follows its length rather than the table
// sizes. Longer inputs use the dense tables.
inline constexpr uint64_t CM_COMPACT_MAX_BYTES = uint64_t{256} << 10;

// Checks that every size is a power of two and each context map holds at
// least one slot of its layout.
Status validate_cm_config(const CmConfig& config);

// The APM stage contexts of the current bit.
std::array<uint32_t, APM_STAGES> apm_contexts(const ByteHistory& h, uint32_t mlb);

class CmEngine;

// Builds every table of one coding call, or reports why one could not be
// allocated. `coded_length` (known to both sides) decides how the tables are
// held in memory, never what they hold: the engine must then code at most
// that many bytes (past it a compact table runs out of room and throws
// std::bad_alloc).
Result<std::unique_ptr<CmEngine>> cm_engine_new(const CmConfig& config, uint64_t coded_length);

class CmEngine {
 public:
  // Prediction steps of the current bit; returns the stage-7 probability.
  uint32_t predict();
  // Update steps for the coded bit y; true when y completed a byte, which is
  // then history().c1().
  bool update(int y);

  const ByteHistory& history() const { return history_; }
  const MultiSetMixer& mixer() const { return mixer_; }
  // The 28 stretched inputs of the last predict().
  const std::array<int32_t, MIXER_INPUTS>& inputs() const { return inputs_; }
  const MatchModel& match_model() const { return match_; }

 private:
  // Every component, built (and able to fail) before the engine exists.
  struct Parts;
  friend Result<std::unique_ptr<CmEngine>> cm_engine_new(const CmConfig& config, uint64_t coded_length);
  explicit CmEngine(Parts parts);

  // For the bit that history `h` is about to code: the order-k hashes (the
  // prefix FNV-1a(c_k .. c1) is taken once per byte, then one step with c0),
  // and prefetches of every table line its prediction reads.
  void prepare_bit(const ByteHistory& h);
  // Prefetches the context-map cells of the bit after the current one for
  // both values of the current bit, a whole bit ahead of their use.
  void prefetch_both_next_bits(const ByteHistory& h);

  std::vector<ContextMap> maps_;  // orders 1..9
  MatchModel match_;
  WordModel word_;
  SparseModel sparse_;
  RepeatModel repeat_;
  JsonStructureModel structure_;
  IndirectModel indirect_;
  PpmModel ppm_;
  DmcModel dmc_;
  MultiSetMixer mixer_;
  std::vector<Apm> apms_;
  IsseChain isse_;
  Order0Model order0_;
  ByteHistory history_;

  std::array<uint32_t, CM_CONTEXT_ORDERS> prefixes_{};
  std::array<uint32_t, CM_CONTEXT_ORDERS> hashes_{};
  std::array<int32_t, MIXER_INPUTS> inputs_{};
};

}  // namespace qlv
