#include "model/cm_config.h"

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
// room for its GRU by halving every byte table; the PPM node tables are the
// same in both.
constexpr std::array<ModeSizes, CM_CONTEXT_ORDERS> CONTEXT_MAP_BYTES = {{
    {64 * MiB, 32 * MiB},  // order 1
    {32 * MiB, 16 * MiB},  // order 2
    {64 * MiB, 32 * MiB},  // order 3
    {64 * MiB, 32 * MiB},  // order 4
    {64 * MiB, 32 * MiB},  // order 5
    {32 * MiB, 16 * MiB},  // order 6
    {64 * MiB, 32 * MiB},  // order 7
    {64 * MiB, 32 * MiB},  // order 8
    {32 * MiB, 16 * MiB},  // order 9
}};
constexpr ModeSizes MATCH_HISTORY_BYTES = {32 * MiB, 16 * MiB};
constexpr ModeSizes MATCH_HASH_ENTRIES = {16 * MiB, 8 * MiB};
constexpr ModeSizes WORD_MAP_BYTES = {32 * MiB, 16 * MiB};
constexpr ModeSizes SPARSE_MAP_BYTES = {16 * MiB, 8 * MiB};
constexpr ModeSizes REPEAT_MAP_BYTES = {8 * MiB, 4 * MiB};
constexpr ModeSizes STRUCTURE_MAP_BYTES = {16 * MiB, 8 * MiB};
constexpr std::array<ModeSizes, PPM_ORDERS> PPM_ORDER_NODES = {{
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
}};

// The config of one mode: its column of the table above.
constexpr CmConfig mode_config(uint64_t ModeSizes::*mode) {
  CmConfig config{};
  for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) config.context_map_bytes[k] = CONTEXT_MAP_BYTES[k].*mode;
  config.match_history_bytes = MATCH_HISTORY_BYTES.*mode;
  config.match_hash_entries = MATCH_HASH_ENTRIES.*mode;
  config.word_map_bytes = WORD_MAP_BYTES.*mode;
  config.sparse_map_bytes = SPARSE_MAP_BYTES.*mode;
  config.repeat_map_bytes = REPEAT_MAP_BYTES.*mode;
  config.structure_map_bytes = STRUCTURE_MAP_BYTES.*mode;
  for (int o = 0; o < PPM_ORDERS; ++o) config.ppm_order_nodes[o] = PPM_ORDER_NODES[o].*mode;
  return config;
}

}  // namespace

constinit const CmConfig CM_CONFIG_MAX = mode_config(&ModeSizes::max);
constinit const CmConfig CM_CONFIG_BALANCED = mode_config(&ModeSizes::balanced);

}  // namespace qlv
