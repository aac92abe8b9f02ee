#include "model/context_map_set.h"

#include "util/element_pool.h"

namespace qlv {

namespace {

// Slot layout of the order k + 1 context map: direct, then tagged, then
// two-way buckets as the contexts grow sparser.
constexpr std::array<SlotLayout, CM_CONTEXT_ORDERS> CONTEXT_MAP_LAYOUTS = {
    SlotLayout::Direct, SlotLayout::Direct, SlotLayout::Tagged, SlotLayout::Tagged, SlotLayout::Bucket,
    SlotLayout::Bucket, SlotLayout::Bucket, SlotLayout::Bucket, SlotLayout::Bucket,
};

}  // namespace

Result<ContextMapSet> ContextMapSet::create(const CmConfig& config, uint64_t compact_bytes) {
  std::vector<ContextMap> maps;
  maps.reserve(CM_CONTEXT_ORDERS);
  for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) {
    auto map = ContextMap::create(CONTEXT_MAP_LAYOUTS[k], config.context_map_bytes[k], ContextMap::Placement::Shared,
                                  compact_room(compact_bytes, 8));
    if (!map) return map.take_error();
    maps.push_back(std::move(*map));
  }
  return ContextMapSet(std::move(maps));
}

}  // namespace qlv
