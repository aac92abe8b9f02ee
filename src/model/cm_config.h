// CmConfig: the table sizes of one engine, and the two sets that modes "max"
// and "balanced" code with.
//
// A config is plain data, read once when the engine builds its tables; every
// size is a power of two, so each table masks its hashes with size - 1. The
// sizes decide which contexts collide, and so the coded bits: a stream
// decodes only with the set that coded it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "model/cm_models.h"

namespace qlv {

// A field of `count` sizes: one Size, or an array of them.
template <int count, class Size>
using CmConfigField = std::conditional_t<count == 1, Size, std::array<Size, count>>;

// One field per SIZE line of QLV_CM_MODELS, in its order; Size is uint64_t
// in a config (the sizes themselves), and a pair of sizes in the table of
// both modes.
template <class Size>
struct CmConfigOf {
  using size_type = Size;
#define QLV_CM_CONFIG_FIELD(field, count) CmConfigField<(count), Size> field;
  QLV_CM_MODELS(QLV_CM_NO_MODEL, QLV_CM_CONFIG_FIELD)
#undef QLV_CM_CONFIG_FIELD
};
using CmConfig = CmConfigOf<uint64_t>;

// The number of sizes in a config. Every size is a slot, numbered in field
// order (an array field gives one slot per element).
inline constexpr size_t CM_CONFIG_SLOTS = 0
#define QLV_CM_SLOT_COUNT(field, count) +(count)
    QLV_CM_MODELS(QLV_CM_NO_MODEL, QLV_CM_SLOT_COUNT)
#undef QLV_CM_SLOT_COUNT
    ;
static_assert(sizeof(CmConfig) == CM_CONFIG_SLOTS * sizeof(uint64_t), "every size of a config is a slot");

// Pointers to every size of `config` in slot order, for checks and
// rewrites that treat all sizes alike; `config` may be a CmConfigOf of any
// Size, const or not.
template <class Config>
constexpr auto cm_config_slots(Config& config) {
  using Size = std::conditional_t<std::is_const_v<Config>, const typename Config::size_type, typename Config::size_type>;
  std::array<Size*, CM_CONFIG_SLOTS> slots{};
  size_t i = 0;
#define QLV_CM_ADD_SLOTS(field, count)                  \
  if constexpr ((count) == 1) {                         \
    slots[i++] = &config.field;                         \
  } else {                                              \
    for (auto& size : config.field) slots[i++] = &size; \
  }
  QLV_CM_MODELS(QLV_CM_NO_MODEL, QLV_CM_ADD_SLOTS)
#undef QLV_CM_ADD_SLOTS
  return slots;
}

// The name of a slot: its field, and its index in an array field.
struct CmConfigSlotName {
  std::string_view field;
  int index;  // 0 for a single size
  bool in_array;
};

inline constexpr std::array<CmConfigSlotName, CM_CONFIG_SLOTS> CM_CONFIG_SLOT_NAMES = [] {
  std::array<CmConfigSlotName, CM_CONFIG_SLOTS> names{};
  size_t i = 0;
#define QLV_CM_SLOT_NAMES(field, count) \
  for (int k = 0; k < (count); ++k) names[i++] = {#field, k, (count) != 1};
  QLV_CM_MODELS(QLV_CM_NO_MODEL, QLV_CM_SLOT_NAMES)
#undef QLV_CM_SLOT_NAMES
  return names;
}();

// The slot of `field` (element `index` of an array field), or
// CM_CONFIG_SLOTS when the config has no such size.
constexpr size_t cm_config_slot(std::string_view field, int index = 0) {
  for (size_t i = 0; i < CM_CONFIG_SLOTS; ++i) {
    if (CM_CONFIG_SLOT_NAMES[i].field == field && CM_CONFIG_SLOT_NAMES[i].index == index) return i;
  }
  return CM_CONFIG_SLOTS;
}

// "match_hash_entries", "context_map_bytes[3]": a slot as the config's
// source spells it.
std::string cm_config_slot_name(size_t slot);

extern const CmConfig CM_CONFIG_MAX;
extern const CmConfig CM_CONFIG_BALANCED;

}  // namespace qlv
