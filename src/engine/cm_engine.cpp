#include "engine/cm_engine.h"

#include <algorithm>
#include <optional>

#include "state/logistic.h"
#include "util/debug_assert.h"

namespace qlv {

namespace {

// Slot layout of the order k + 1 context map: direct, then tagged, then
// two-way buckets as the contexts grow sparser.
constexpr std::array<SlotLayout, CM_CONTEXT_ORDERS> CONTEXT_MAP_LAYOUTS = {
    SlotLayout::Direct, SlotLayout::Direct, SlotLayout::Tagged, SlotLayout::Tagged, SlotLayout::Bucket,
    SlotLayout::Bucket, SlotLayout::Bucket, SlotLayout::Bucket, SlotLayout::Bucket,
};

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

Status validate_cm_config(const CmConfig& config) {
  const auto slots = cm_config_slots(config);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!is_power_of_two(*slots[i])) {
      return other_error("engine table size " + std::to_string(i) + " is not a power of two");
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
  return {
      (((c0 << 3) | bp) * 5 + rb) & 0x7FF,
      ((((c1 << 6) | (bp << 3)) + cls1) * 17 + (c2 >> 4)) & 0x3FFF,
      ((((c2 >> 6) & 3) * 128 + ((c1 >> 4) & 15) * 8 + bp + mlb * 512) * 5 + mlb) & 0xFFF,
      ((cls2 + cls1 * 8) * 33 + (rb | (bp << 2))) & 0xFFF,
      (((c3 >> 4) * 67 + (c2 >> 4)) * 67 + ((c1 >> 6) & 3) * 8 + bp) & 0xFFF,
      cls1 * 8 + bp + mlb * 64,
      ((colb * 67 + c0) * 67 + bp) & 0xFFF,
  };
}

struct CmEngine::Parts {
  std::vector<ContextMap> maps;
  MatchModel match;
  WordModel word;
  SparseModel sparse;
  RepeatModel repeat;
  JsonStructureModel structure;
  IndirectModel indirect;
  PpmModel ppm;
  DmcModel dmc;
  MultiSetMixer mixer;
  std::vector<Apm> apms;
  IsseChain isse;
};

namespace {

// Moves a built component out of its result, or hands back the error.
template <class T>
Status take(Result<T> built, std::optional<T>& out) {
  if (!built) return built.take_error();
  out.emplace(std::move(*built));
  return ok_status();
}

}  // namespace

Result<std::unique_ptr<CmEngine>> cm_engine_new(const CmConfig& config, uint64_t coded_length) {
  if (auto valid = validate_cm_config(config); !valid) return valid.take_error();
  const PageAdvice advice{coded_length >= CM_HUGE_PAGE_MIN_BYTES};
  // Pool indexes are 32-bit; byte tables larger than any mode's stay dense.
  // (The PPM node counts come last among the slots and are not byte tables.)
  const auto slots = cm_config_slots(config);
  const bool compact = coded_length > 0 && coded_length <= CM_COMPACT_MAX_BYTES &&
                       std::all_of(slots.begin(), slots.end() - PPM_ORDERS,
                                   [](const uint64_t* size) { return *size <= (uint64_t{1} << 31); });
  const uint64_t compact_bytes = compact ? coded_length : 0;
  std::vector<ContextMap> maps;
  maps.reserve(CM_CONTEXT_ORDERS);
  for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) {
    auto map = ContextMap::create(CONTEXT_MAP_LAYOUTS[k], config.context_map_bytes[k], ContextMap::Placement::Shared,
                                  compact_room(compact_bytes, 8));
    if (!map) return map.take_error();
    map->advise(advice);
    maps.push_back(std::move(*map));
  }
  std::optional<MatchModel> match;
  std::optional<WordModel> word;
  std::optional<SparseModel> sparse;
  std::optional<RepeatModel> repeat;
  std::optional<JsonStructureModel> structure;
  std::optional<IndirectModel> indirect;
  std::optional<PpmModel> ppm;
  std::optional<DmcModel> dmc;
  std::optional<MultiSetMixer> mixer;
  std::optional<IsseChain> isse;
  for (Status built : {take(MatchModel::create(config, compact_bytes), match),
                       take(WordModel::create(config, compact_bytes), word),
                       take(SparseModel::create(config, compact_bytes), sparse),
                       take(RepeatModel::create(config, compact_bytes), repeat),
                       take(JsonStructureModel::create(config, compact_bytes), structure),
                       take(IndirectModel::create(compact_bytes), indirect),
                       take(PpmModel::create(config.ppm_order_nodes, compact_bytes), ppm), take(DmcModel::create(), dmc),
                       take(multi_set_mixer_new(), mixer), take(IsseChain::create(compact_bytes), isse)}) {
    if (!built) return built.take_error();
  }
  match->advise(advice);
  word->advise(advice);
  sparse->advise(advice);
  repeat->advise(advice);
  structure->advise(advice);
  indirect->advise(advice);
  ppm->advise(advice);
  dmc->advise(advice);
  isse->advise(advice);
  std::vector<Apm> apms;
  apms.reserve(APM_STAGES);
  for (int i = 0; i < APM_STAGES; ++i) {
    auto apm = Apm::create(APM_ROWS[i], APM_RATES[i]);
    if (!apm) return apm.take_error();
    apms.push_back(std::move(*apm));
  }
  return std::unique_ptr<CmEngine>(
      new CmEngine(CmEngine::Parts{std::move(maps), std::move(*match), std::move(*word), std::move(*sparse),
                                   std::move(*repeat), std::move(*structure), std::move(*indirect), std::move(*ppm),
                                   std::move(*dmc), std::move(*mixer), std::move(apms), std::move(*isse)}));
}

CmEngine::CmEngine(Parts parts)
    : maps_(std::move(parts.maps)),
      match_(std::move(parts.match)),
      word_(std::move(parts.word)),
      sparse_(std::move(parts.sparse)),
      repeat_(std::move(parts.repeat)),
      structure_(std::move(parts.structure)),
      indirect_(std::move(parts.indirect)),
      ppm_(std::move(parts.ppm)),
      dmc_(std::move(parts.dmc)),
      mixer_(std::move(parts.mixer)),
      apms_(std::move(parts.apms)),
      isse_(std::move(parts.isse)) {
  prepare_bit(history_);
}

void CmEngine::prepare_bit(const ByteHistory& h) {
  if (h.bp == 0) {
    for (int k = 1; k <= CM_CONTEXT_ORDERS; ++k) {
      uint32_t prefix = FNV_OFFSET_BASIS;
      for (int i = k; i >= 1; --i) prefix = fnv1a_step(prefix, h.c[i]);
      prefixes_[k - 1] = prefix;
    }
  }
  for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) {
    hashes_[k] = fnv1a_step(prefixes_[k], h.c0);
    maps_[k].prefetch(hashes_[k]);
  }
  // The match bucket may still change before the bit; a stale guess only
  // wastes a prefetch.
  uint32_t mlb = match_.length_bucket();
  mixer_.prefetch({h.c0, h.bp, h.c1(), h.c2(), context_byte_class(h.c1()), mlb, repeat_bucket(h.run)});
  auto contexts = apm_contexts(h, mlb);
  for (int i = 0; i < APM_STAGES; ++i) apms_[i].prefetch(contexts[i]);
  // The models whose next slot does not depend on their own update of this
  // bit; the others are prefetched in update().
  word_.prefetch(h);
  sparse_.prefetch(h);
  repeat_.prefetch(h);
  structure_.prefetch(h);
  indirect_.prefetch(h);
  if (h.bp != 0) isse_.prefetch(h);
}

void CmEngine::prefetch_both_next_bits(const ByteHistory& h) {
  if (h.bp < 7) {
    for (uint32_t y = 0; y < 2; ++y) {
      uint32_t c0 = (h.c0 << 1) | y;
      for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) maps_[k].prefetch(fnv1a_step(prefixes_[k], c0));
    }
    return;
  }
  // The order-k prefix of the next byte extends the order k - 1 prefix of
  // this one by the completed byte.
  for (uint32_t y = 0; y < 2; ++y) {
    uint32_t b = ((h.c0 << 1) | y) & 0xFF;
    uint32_t shorter = FNV_OFFSET_BASIS;
    for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) {
      maps_[k].prefetch(fnv1a_step(fnv1a_step(shorter, b), 1));
      shorter = prefixes_[k];
    }
  }
}

uint32_t CmEngine::predict() {
  const ByteHistory& h = history_;
  std::array<int32_t, MIXER_INPUTS>& x = inputs_;

  x[MIXER_IN_ORDER0] = stretch(order0_.predict(h.c0));
  for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) {
    ContextMapPrediction p = maps_[k].predict(hashes_[k]);
    x[mixer_in_context_state(k + 1)] = stretch(p.state_p);
    x[mixer_in_context_run(k + 1)] = stretch(p.run_p);
  }
  prefetch_both_next_bits(h);
  // Each model runs its byte-boundary step itself when bp is 0; the PPM
  // model computes its byte distribution there.
  x[MIXER_IN_MATCH] = stretch(match_.predict(h));
  x[MIXER_IN_WORD] = stretch(word_.predict(h));
  x[MIXER_IN_SPARSE] = stretch(sparse_.predict(h));
  x[MIXER_IN_REPEAT] = stretch(repeat_.predict(h));
  x[MIXER_IN_STRUCTURE] = stretch(structure_.predict(h));
  x[MIXER_IN_INDIRECT] = stretch(indirect_.predict(h));
  x[MIXER_IN_PPM] = stretch(static_cast<uint32_t>(ppm_.predict(h)));
  x[MIXER_IN_DMC] = stretch(static_cast<uint32_t>(dmc_.p()));
  dmc_.prefetch();
  x[MIXER_IN_ISSE] = stretch(isse_.predict(h));

  uint32_t mlb = match_.length_bucket();  // after the match search of this bit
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
  if (next.bp == 0) ppm_.prefetch(next.c1());

  const ByteHistory& h = history_;
  for (int i = APM_STAGES - 1; i >= 0; --i) apms_[i].update(y);
  mixer_.update(y);
  order0_.update(y, h.c0);
  for (ContextMap& map : maps_) map.update(y);
  match_.update(y, h);
  // The match probes of the next byte hash the ring as the update left it.
  if (next.bp == 0) match_.prefetch(next);
  word_.update(y, h);
  sparse_.update(y, h);
  repeat_.update(y, h);
  structure_.update(y, h);
  indirect_.update(y, h);
  dmc_.update(y);
  isse_.update(y, h);
  // The chain's word length moves with the last bit of a byte.
  if (next.bp == 0) isse_.prefetch(next);

  bool byte_done = history_.push_bit(y);
  if (byte_done) {
    uint8_t b = static_cast<uint8_t>(history_.c0 - 256);
    history_.count_byte(b);
    ppm_.update(b);
    history_.shift_byte(b);
  }
  return byte_done;
}

}  // namespace qlv
