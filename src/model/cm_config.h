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

namespace qlv {

// Context maps of orders 1..9, and the PPM model's orders 0..12.
inline constexpr int CM_CONTEXT_ORDERS = 9;
inline constexpr int PPM_MAX_ORDER = 12;
inline constexpr int PPM_ORDERS = PPM_MAX_ORDER + 1;

struct CmConfig {
  // Slot-table bytes of the context map of order k + 1.
  std::array<uint64_t, CM_CONTEXT_ORDERS> context_map_bytes;
  uint64_t match_history_bytes;  // the match model's history ring
  uint64_t match_hash_entries;   // its hash table of 32-bit positions
  uint64_t word_map_bytes;
  uint64_t sparse_map_bytes;  // each of the sparse model's two tables
  uint64_t repeat_map_bytes;
  uint64_t structure_map_bytes;  // the JSON structure model's table
  // Node count of the PPM table of order o.
  std::array<uint64_t, PPM_ORDERS> ppm_order_nodes;
};

// The number of sizes in a config, and their order ("slot" in the messages
// of validate_cm_config): the context maps, the six single sizes as listed
// above, the PPM orders.
inline constexpr size_t CM_CONFIG_SLOTS = CM_CONTEXT_ORDERS + 6 + PPM_ORDERS;
static_assert(sizeof(CmConfig) == CM_CONFIG_SLOTS * sizeof(uint64_t), "every size of a config is a slot");

// Pointers to every size of `config` in slot order, for checks and
// rewrites that treat all sizes alike.
template <class Config>
constexpr auto cm_config_slots(Config& config) {
  using Size = decltype(&config.match_history_bytes);
  std::array<Size, CM_CONFIG_SLOTS> slots{};
  size_t i = 0;
  for (auto& size : config.context_map_bytes) slots[i++] = &size;
  for (Size size : {&config.match_history_bytes, &config.match_hash_entries, &config.word_map_bytes,
                    &config.sparse_map_bytes, &config.repeat_map_bytes, &config.structure_map_bytes}) {
    slots[i++] = size;
  }
  for (auto& size : config.ppm_order_nodes) slots[i++] = &size;
  return slots;
}

extern const CmConfig CM_CONFIG_MAX;
extern const CmConfig CM_CONFIG_BALANCED;

}  // namespace qlv
