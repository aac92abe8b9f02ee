// The models of the context-mixing engine, in mixer-input order, and what
// follows from that order: the mixer inputs and their initial weights, and
// the sizes of CmConfig.
//
// QLV_CM_MODELS(MODEL, SIZE) expands, line by line,
//   MODEL(NAME, Type, weight...)  the model's class and the initial mixer
//                                 weight of each of its inputs (so also how
//                                 many inputs it feeds: MIXER_IN_NAME is the
//                                 first of them);
//   SIZE(field, count)            a size the model takes from CmConfig: a
//                                 field of `count` sizes (a single uint64_t
//                                 when 1), in slot order.
// The engine holds one object of each Type in this order and drives it
// through the calls below; its own position fixes its inputs' place in every
// weight row, so a new model goes where its inputs should go (appending it
// leaves the others where they are).
//
// A new model is one line here, at the end, and its own files; its inputs
// change every coded bit, so the pinned digests change and the container
// version goes up. The README's recipe for a new model (section Layout)
// names every file that takes.
//
// The calls the engine makes on each model M (every model keeps its own
// state, so their order among the models does not decide any bit):
//   static Result<M> create(const CmConfig& config, uint64_t compact_bytes);
//       Its tables, compact for a call of compact_bytes bytes (0: dense),
//       see compact_room().
//   void advise(const PageAdvice& advice);
//       The page advice for every table.
//   void prepare(const ByteHistory& next);
//       Before the updates of the bit that ends with `next`, and once when
//       the engine is built: the work that depends only on the history of
//       the next bit (hashes, prefetches), not on this model's own update.
//   uint32_t predict(const ByteHistory& h);
//       The probability (1..4095) that the bit is 1, for a one-input model;
//       a model of N inputs has void predict(h, std::span<int32_t, N> x)
//       instead and writes its stretched inputs.
//   void update(int y, const ByteHistory& h, const ByteHistory& next);
//       Learns bit y; `h` is the history before the bit, `next` after it
//       (its bp is 0 when y completed a byte, then its c1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace qlv {

// Context maps of orders 1..9, and the PPM model's orders 0..12.
inline constexpr int CM_CONTEXT_ORDERS = 9;
inline constexpr int PPM_MAX_ORDER = 12;
inline constexpr int PPM_ORDERS = PPM_MAX_ORDER + 1;

// clang-format off
#define QLV_CM_MODELS(MODEL, SIZE)                                                                   \
  MODEL(ORDER0, Order0Model, 200)                                                                    \
  /* orders 1..9, each a (state, run) pair */                                                        \
  MODEL(CONTEXT_MAPS, ContextMapSet, 300, 60, 350, 60, 450, 60, 450, 60, 450, 60, 300, 60, 250, 60,  \
        200, 60, 180, 60)                                                                            \
      SIZE(context_map_bytes, CM_CONTEXT_ORDERS) /* slot-table bytes of the order k + 1 map */       \
  MODEL(MATCH, MatchModel, 300)                                                                      \
      SIZE(match_history_bytes, 1) /* the match model's history ring */                              \
      SIZE(match_hash_entries, 1)  /* its hash table of 32-bit positions */                          \
  MODEL(WORD, WordModel, 250) SIZE(word_map_bytes, 1)                                                \
  MODEL(SPARSE, SparseModel, 250) /* the two sparse tables, combined */                              \
      SIZE(sparse_map_bytes, 1)   /* each of the two tables */                                       \
  MODEL(REPEAT, RepeatModel, 200) SIZE(repeat_map_bytes, 1)                                          \
  MODEL(STRUCTURE, JsonStructureModel, 250) SIZE(structure_map_bytes, 1)                             \
  MODEL(INDIRECT, IndirectModel, 200)                                                                \
  MODEL(PPM, PpmModel, 50)                                                                           \
      SIZE(ppm_order_nodes, PPM_ORDERS) /* node count of the PPM table of order o */                 \
  MODEL(DMC, DmcModel, 30)                                                                           \
  MODEL(ISSE, IsseChain, 150)
// clang-format on

// For expansions that take only one of the two kinds of line.
#define QLV_CM_NO_MODEL(NAME, Type, ...)
#define QLV_CM_NO_SIZE(field, count)

// The models' places in the list.
enum CmModelIndex : int {
#define QLV_CM_MODEL_INDEX(NAME, Type, ...) CM_MODEL_##NAME,
  QLV_CM_MODELS(QLV_CM_MODEL_INDEX, QLV_CM_NO_SIZE)
#undef QLV_CM_MODEL_INDEX
  CM_MODELS
};

// How many mixer inputs each model feeds: one per initial weight.
inline constexpr std::array<int, CM_MODELS> CM_MODEL_INPUTS = {
#define QLV_CM_MODEL_INPUTS(NAME, Type, ...) static_cast<int>(std::initializer_list<int>{__VA_ARGS__}.size()),
    QLV_CM_MODELS(QLV_CM_MODEL_INPUTS, QLV_CM_NO_SIZE)
#undef QLV_CM_MODEL_INPUTS
};

// The first mixer input of each model.
inline constexpr std::array<int, CM_MODELS> CM_MODEL_FIRST_INPUT = [] {
  std::array<int, CM_MODELS> first{};
  for (int m = 1; m < CM_MODELS; ++m) first[m] = first[m - 1] + CM_MODEL_INPUTS[m - 1];
  return first;
}();

// The mixer inputs, in weight order: where each model's stretched
// prediction goes in x and which weight of a row it meets.
enum MixerInput : int {
#define QLV_CM_MIXER_INPUT(NAME, Type, ...) MIXER_IN_##NAME = CM_MODEL_FIRST_INPUT[CM_MODEL_##NAME],
  QLV_CM_MODELS(QLV_CM_MIXER_INPUT, QLV_CM_NO_SIZE)
#undef QLV_CM_MIXER_INPUT
};

// Initial weight of each input: every row of the mixer starts as this.
inline constexpr auto MIXER_INIT_WEIGHTS = std::to_array<int16_t>({
#define QLV_CM_WEIGHTS(NAME, Type, ...) __VA_ARGS__,
    QLV_CM_MODELS(QLV_CM_WEIGHTS, QLV_CM_NO_SIZE)
#undef QLV_CM_WEIGHTS
});
inline constexpr int MIXER_INPUTS = static_cast<int>(MIXER_INIT_WEIGHTS.size());

// The inputs of the context map of order k (1..9).
constexpr int mixer_in_context_state(int k) { return MIXER_IN_CONTEXT_MAPS + 2 * (k - 1); }
constexpr int mixer_in_context_run(int k) { return mixer_in_context_state(k) + 1; }
static_assert(CM_MODEL_INPUTS[CM_MODEL_CONTEXT_MAPS] == 2 * CM_CONTEXT_ORDERS, "a weight per order for state and run");

}  // namespace qlv
