#include "model/cm_config.h"

#include <bit>

namespace qlv {

namespace {

// One size in each mode.
struct ModeSizes {
  uint64_t max;
  uint64_t balanced;
};

constexpr uint64_t KiB = uint64_t{1} << 10;
constexpr uint64_t MiB = uint64_t{1} << 20;

// Both sets side by side, each entry {"max", "balanced"}. "balanced" leaves
// room for its GRU with smaller byte tables; its PPM node tables are those
// of "max".
constexpr CmConfigOf<ModeSizes> CM_SIZES = {
    .context_map_bytes = {{
        {64 * MiB, 32 * MiB},  // order 1
        {32 * MiB, 16 * MiB},  // order 2
        {64 * MiB, 32 * MiB},  // order 3
        {64 * MiB, 32 * MiB},  // order 4
        {64 * MiB, 32 * MiB},  // order 5
        {32 * MiB, 16 * MiB},  // order 6
        {64 * MiB, 32 * MiB},  // order 7
        {64 * MiB, 32 * MiB},  // order 8
        {32 * MiB, 16 * MiB},  // order 9
    }},
    .match_history_bytes = {32 * MiB, 16 * MiB},
    .match_hash_entries = {16 * MiB, 8 * MiB},
    .word_map_bytes = {32 * MiB, 16 * MiB},
    .sparse_map_bytes = {16 * MiB, 8 * MiB},
    .repeat_map_bytes = {8 * MiB, 4 * MiB},
    .structure_map_bytes = {16 * MiB, 8 * MiB},
    .ppm_order_nodes = {{
        {1, 1},                  // order 0
        {256, 256},              // order 1
        {64 * KiB, 64 * KiB},    // order 2
        {1 * MiB, 1 * MiB},      // order 3
        {2 * MiB, 2 * MiB},      // order 4
        {2 * MiB, 2 * MiB},      // order 5
        {2 * MiB, 2 * MiB},      // order 6
        {1 * MiB, 1 * MiB},      // order 7
        {1 * MiB, 1 * MiB},      // order 8
        {512 * KiB, 512 * KiB},  // order 9
        {512 * KiB, 512 * KiB},  // order 10
        {256 * KiB, 256 * KiB},  // order 11
        {256 * KiB, 256 * KiB},  // order 12
    }},
};

// The config of one mode: its column of the table above.
constexpr CmConfig mode_config(uint64_t ModeSizes::*mode) {
  CmConfig config{};
  const auto to = cm_config_slots(config);
  const auto from = cm_config_slots(CM_SIZES);
  for (size_t i = 0; i < CM_CONFIG_SLOTS; ++i) *to[i] = from[i]->*mode;
  return config;
}

// A size left out of the table above would be 0.
constexpr bool every_size_a_power_of_two(const CmConfig& config) {
  for (const uint64_t* size : cm_config_slots(config)) {
    if (!std::has_single_bit(*size)) return false;
  }
  return true;
}

}  // namespace

constinit const CmConfig CM_CONFIG_MAX = mode_config(&ModeSizes::max);
constinit const CmConfig CM_CONFIG_BALANCED = mode_config(&ModeSizes::balanced);
static_assert(every_size_a_power_of_two(mode_config(&ModeSizes::max)));
static_assert(every_size_a_power_of_two(mode_config(&ModeSizes::balanced)));

std::string cm_config_slot_name(size_t slot) {
  const CmConfigSlotName& name = CM_CONFIG_SLOT_NAMES[slot];
  std::string text(name.field);
  if (name.in_array) {
    text += '[';
    text += std::to_string(name.index);
    text += ']';
  }
  return text;
}

}  // namespace qlv
