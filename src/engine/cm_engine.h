// CmEngine: every model, the mixer and the APM chain of one coding call, and
// the per-bit loop that drives them in their fixed order. The encoder and the
// decoder run the same predict()/update() pairs on the same state; only the
// coder between them differs.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

// The header of every model of QLV_CM_MODELS.
#include "model/context_map_set.h"
#include "model/dmc_model.h"
#include "model/indirect_model.h"
#include "model/isse_chain.h"
#include "model/json_structure_model.h"
#include "model/match_model.h"
#include "model/order0_model.h"
#include "model/ppm_model.h"
#include "model/repeat_model.h"
#include "model/sparse_model.h"
#include "model/word_model.h"

#include "mixer/apm.h"
#include "mixer/multi_set_mixer.h"
#include "model/cm_config.h"
#include "model/cm_models.h"
#include "state/byte_history.h"
#include "util/codec_error.h"

namespace qlv {

inline constexpr int APM_STAGES = 7;

// Rows and rates of the seven APM stages, in chain order.
inline constexpr std::array<uint32_t, APM_STAGES> APM_ROWS = {2048, 16384, 4096, 4096, 4096, 2048, 4096};
inline constexpr std::array<uint32_t, APM_STAGES> APM_RATES = {140, 76, 64, 38, 38, 30, 30};
static_assert(std::ranges::all_of(APM_ROWS, [](uint32_t rows) { return std::has_single_bit(rows); }),
              "every APM stage has a power-of-two count of rows, so that rows - 1 is a mask");

static_assert(MIXER_INPUTS <= MultiSetMixer::ROW_STRIDE, "every input has a weight in a mixer row");

// The class of the model at place I of QLV_CM_MODELS, and one object of each.
template <int I>
struct CmModelAt;
#define QLV_CM_MODEL_AT(NAME, Type, ...) \
  template <>                            \
  struct CmModelAt<CM_MODEL_##NAME> {    \
    using type = Type;                   \
  };
QLV_CM_MODELS(QLV_CM_MODEL_AT, QLV_CM_NO_SIZE)
#undef QLV_CM_MODEL_AT

template <class Places>
struct CmModelTuple;
template <int... I>
struct CmModelTuple<std::integer_sequence<int, I...>> {
  using type = std::tuple<typename CmModelAt<I>::type...>;
};
using CmModels = CmModelTuple<std::make_integer_sequence<int, CM_MODELS>>::type;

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
  // The stretched inputs of the last predict(), in MixerInput order.
  const std::array<int32_t, MIXER_INPUTS>& inputs() const { return inputs_; }
  const MatchModel& match_model() const { return std::get<CM_MODEL_MATCH>(models_); }

 private:
  // Every component, built (and able to fail) before the engine exists.
  struct Parts;
  friend Result<std::unique_ptr<CmEngine>> cm_engine_new(const CmConfig& config, uint64_t coded_length);
  explicit CmEngine(Parts parts);

  // For the bit that history `h` is about to code: each model's prepare()
  // and the prefetches of the mixer rows and APM rows.
  void prepare_bit(const ByteHistory& h);

  // Calls f(model, place) for every model in list order, place an
  // std::integral_constant<int, I> of the model's place I.
  template <class F>
  void for_each_model(F&& f) {
    [&]<int... I>(std::integer_sequence<int, I...>) {
      (f(std::get<I>(models_), std::integral_constant<int, I>{}), ...);
    }(std::make_integer_sequence<int, CM_MODELS>{});
  }

  CmModels models_;
  MultiSetMixer mixer_;
  std::vector<Apm> apms_;
  ByteHistory history_;
  std::array<int32_t, MIXER_INPUTS> inputs_{};
};

}  // namespace qlv
