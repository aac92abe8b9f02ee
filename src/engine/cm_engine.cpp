#include "engine/cm_engine.h"

#include <algorithm>
#include <concepts>
#include <optional>
#include <span>

#include "state/logistic.h"
#include "util/debug_assert.h"

namespace qlv {

Status validate_cm_config(const CmConfig& config) {
  const auto slots = cm_config_slots(config);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!std::has_single_bit(*slots[i])) {
      return other_error("engine table size " + cm_config_slot_name(i) + " is not a power of two");
    }
  }
  for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) {
    if (config.context_map_bytes[k] < 4) {
      return other_error("engine context map " + std::to_string(k + 1) + " is too small");
    }
  }
  return ok_status();
}

std::array<uint32_t, APM_STAGES> apm_contexts(const ByteHistory& h, uint32_t mlb) {
  uint32_t c0 = h.c0, bp = h.bp, c1 = h.c1(), c2 = h.c2(), c3 = h.c3();
  uint32_t cls1 = context_byte_class(h.c1()), cls2 = context_byte_class(h.c2());
  uint32_t rb = repeat_bucket(h.run);
  uint32_t colb = column_bucket(h.column);
  constexpr auto mask = [](int stage) { return APM_ROWS[stage] - 1; };
  return {
      (((c0 << 3) | bp) * 5 + rb) & mask(0),
      ((((c1 << 6) | (bp << 3)) + cls1) * 17 + (c2 >> 4)) & mask(1),
      ((((c2 >> 6) & 3) * 128 + ((c1 >> 4) & 15) * 8 + bp + mlb * 512) * 5 + mlb) & mask(2),
      ((cls2 + cls1 * 8) * 33 + (rb | (bp << 2))) & mask(3),
      (((c3 >> 4) * 67 + (c2 >> 4)) * 67 + ((c1 >> 6) & 3) * 8 + bp) & mask(4),
      cls1 * 8 + bp + mlb * 64,  // at most 287, within the rows
      ((colb * 67 + c0) * 67 + bp) & mask(6),
  };
}

struct CmEngine::Parts {
  CmModels models;
  MultiSetMixer mixer;
  std::vector<Apm> apms;
};

namespace {

// What the engine calls on a model; see QLV_CM_MODELS.
template <class M>
concept CmModel = requires(M m, const CmConfig& config, const PageAdvice& advice, const ByteHistory& h, int y) {
  { M::create(config, uint64_t{0}) } -> std::same_as<Result<M>>;
  m.advise(advice);
  m.prepare(h);
  m.update(y, h, h);
};

// Moves a built component out of its result, or hands back the error.
template <class T>
Status take(Result<T> built, std::optional<T>& out) {
  if (!built) return built.take_error();
  out.emplace(std::move(*built));
  return ok_status();
}

// Every model of the list in its order, or the first error.
template <int... I>
Result<CmModels> create_models(const CmConfig& config, uint64_t compact_bytes, const PageAdvice& advice,
                               std::integer_sequence<int, I...>) {
  static_assert((CmModel<typename CmModelAt<I>::type> && ...), "every model has the engine's calls");
  std::tuple<std::optional<typename CmModelAt<I>::type>...> built;
  Status status = ok_status();
  auto create = [&]<int J>(std::integral_constant<int, J>) {
    if (!status) return;
    status = take(CmModelAt<J>::type::create(config, compact_bytes), std::get<J>(built));
    if (status) std::get<J>(built)->advise(advice);
  };
  (create(std::integral_constant<int, I>{}), ...);
  if (!status) return status.take_error();
  return CmModels(std::move(*std::get<I>(built))...);
}

}  // namespace

Result<std::unique_ptr<CmEngine>> cm_engine_new(const CmConfig& config, uint64_t coded_length) {
  if (auto valid = validate_cm_config(config); !valid) return valid.take_error();
  const PageAdvice advice{coded_length >= CM_HUGE_PAGE_MIN_BYTES};
  // Pool indexes are 32-bit; byte tables larger than any mode's stay dense.
  // (The PPM node counts are not byte tables.)
  const auto slots = cm_config_slots(config);
  bool compact = coded_length > 0 && coded_length <= CM_COMPACT_MAX_BYTES;
  for (size_t i = 0; i < CM_CONFIG_SLOTS; ++i) {
    if (CM_CONFIG_SLOT_NAMES[i].field != "ppm_order_nodes" && *slots[i] > (uint64_t{1} << 31)) compact = false;
  }
  auto models = create_models(config, compact ? coded_length : 0, advice, std::make_integer_sequence<int, CM_MODELS>{});
  if (!models) return models.take_error();
  auto mixer = multi_set_mixer_new(MIXER_INIT_WEIGHTS);
  if (!mixer) return mixer.take_error();
  std::vector<Apm> apms;
  apms.reserve(APM_STAGES);
  for (int i = 0; i < APM_STAGES; ++i) {
    auto apm = Apm::create(APM_ROWS[i], APM_RATES[i]);
    if (!apm) return apm.take_error();
    apms.push_back(std::move(*apm));
  }
  return std::unique_ptr<CmEngine>(
      new CmEngine(CmEngine::Parts{std::move(*models), std::move(*mixer), std::move(apms)}));
}

CmEngine::CmEngine(Parts parts)
    : models_(std::move(parts.models)), mixer_(std::move(parts.mixer)), apms_(std::move(parts.apms)) {
  prepare_bit(history_);
}

void CmEngine::prepare_bit(const ByteHistory& h) {
  for_each_model([&](auto& model, auto) { model.prepare(h); });
  // The match bucket may still change before the bit; a stale guess only
  // wastes a prefetch.
  uint32_t mlb = match_model().length_bucket();
  mixer_.prefetch({h.c0, h.bp, h.c1(), h.c2(), context_byte_class(h.c1()), mlb, repeat_bucket(h.run)});
  auto contexts = apm_contexts(h, mlb);
  for (int i = 0; i < APM_STAGES; ++i) apms_[i].prefetch(contexts[i]);
}

uint32_t CmEngine::predict() {
  const ByteHistory& h = history_;
  std::array<int32_t, MIXER_INPUTS>& x = inputs_;
  // Each model runs its byte-boundary step itself when bp is 0.
  for_each_model([&](auto& model, auto place) {
    constexpr int first = CM_MODEL_FIRST_INPUT[decltype(place)::value];
    constexpr size_t inputs = CM_MODEL_INPUTS[decltype(place)::value];
    if constexpr (inputs == 1) {
      x[first] = stretch(static_cast<uint32_t>(model.predict(h)));
    } else {
      model.predict(h, std::span<int32_t, inputs>(x.data() + first, inputs));
    }
  });

  uint32_t mlb = match_model().length_bucket();  // after the match search of this bit
  uint32_t p = mixer_.predict(x, {h.c0, h.bp, h.c1(), h.c2(), context_byte_class(h.c1()), mlb, repeat_bucket(h.run)});
  auto contexts = apm_contexts(h, mlb);
  for (int i = 0; i < APM_STAGES; ++i) {
    // A stage takes its row as the context modulo its rows: a context past
    // them would silently share rows.
    QLV_ASSERT(contexts[i] < APM_ROWS[i], "APM context below its stage's rows");
    p = apms_[i].predict(contexts[i], p);
  }
  return p;
}

bool CmEngine::update(int y) {
  // The next bit's context is known now: start its memory loads before the
  // updates below, so that they arrive while this bit is being learned.
  ByteHistory next = history_;
  if (next.push_bit(y)) {
    uint8_t b = static_cast<uint8_t>(next.c0 - 256);
    next.count_byte(b);
    next.shift_byte(b);
  }
  prepare_bit(next);

  const ByteHistory& h = history_;
  for (int i = APM_STAGES - 1; i >= 0; --i) apms_[i].update(y);
  mixer_.update(y);
  for_each_model([&](auto& model, auto) { model.update(y, h, next); });

  history_ = next;
  return next.bp == 0;
}

}  // namespace qlv
