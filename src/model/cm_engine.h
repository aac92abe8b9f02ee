// CmEngine: every model, the mixer and the APM chain of one coding call, and
// the per-bit loop that drives them in their fixed order. The encoder and the
// decoder run the same predict()/update() pairs on the same state; only the
// coder between them differs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "mixer/apm.h"
#include "mixer/multi_set_mixer.h"
#include "model/byte_history.h"
#include "model/cm_model.h"
#include "model/order0_model.h"
#include "model/pending_model.h"
#include "state/context_map.h"
#include "util/codec_error.h"

namespace qlv {

inline constexpr int CM_CONTEXT_ORDERS = 9;
inline constexpr int APM_STAGES = 7;

// Rows and rates of the seven APM stages, in chain order.
inline constexpr std::array<uint32_t, APM_STAGES> APM_ROWS = {2048, 16384, 4096, 4096, 4096, 2048, 4096};
inline constexpr std::array<uint32_t, APM_STAGES> APM_RATES = {140, 76, 64, 38, 38, 30, 30};

// Below this many coded bytes the context maps stay on small pages: a short
// input touches few pages, and zeroing 2 MiB for each would cost more than the
// TLB misses it saves.
inline constexpr uint64_t CM_HUGE_PAGE_MIN_BYTES = uint64_t{1} << 19;

// Checks that every size is a power of two and each context map holds at
// least one slot of its layout.
Status validate_cm_config(const CmConfig& config);

// The APM stage contexts of the current bit.
std::array<uint32_t, APM_STAGES> apm_contexts(const ByteHistory& h, uint32_t mlb);

class CmEngine {
 public:
  // Builds every table, or reports why one could not be allocated.
  // `coded_length` (known to both sides) only decides the page size hint.
  static Result<std::unique_ptr<CmEngine>> create(const CmConfig& config, uint64_t coded_length);

  // Prediction steps of the current bit; returns the stage-7 probability.
  uint32_t predict();
  // Update steps for the coded bit y; true when y completed a byte, which is
  // then history().c1().
  bool update(int y);

  const ByteHistory& history() const { return history_; }
  const MultiSetMixer& mixer() const { return mixer_; }

 private:
  CmEngine(std::vector<ContextMap> maps, MultiSetMixer mixer, std::vector<Apm> apms);

  // FNV-1a over c_k .. c1 for each order, once per byte.
  void start_byte();
  // Per-bit hashes h_k = FNV-1a step of the byte prefix with c0, and
  // prefetches of every slot the next prediction reads.
  void prepare_bit();

  std::vector<ContextMap> maps_;  // orders 1..9
  PendingModel match_;
  PendingModel word_;
  PendingModel sparse_;
  PendingModel repeat_;
  PendingModel structure_;
  PendingModel indirect_;
  PendingModel ppm_;
  PendingModel dmc_;
  MultiSetMixer mixer_;
  std::vector<Apm> apms_;
  PendingModel isse_;
  Order0Model order0_;
  ByteHistory history_;

  std::array<uint32_t, CM_CONTEXT_ORDERS> prefixes_{};
  std::array<uint32_t, CM_CONTEXT_ORDERS> hashes_{};
  std::array<int32_t, MIXER_INPUTS> inputs_{};
};

}  // namespace qlv
