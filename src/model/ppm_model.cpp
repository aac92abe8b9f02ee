#include "model/ppm_model.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace qlv {

void ppm_node_update(PpmNode& node, uint8_t b) {
  // Symbols in a node are distinct, so the first match is the only one.
  const void* found = std::memchr(node.symbols, b, node.symbol_count);
  if (found != nullptr) {
    size_t slot = static_cast<const uint8_t*>(found) - node.symbols;
    ++node.counts[slot];
    ++node.total;
  } else if (node.symbol_count < PPM_NODE_SYMBOLS) {
    size_t slot = node.symbol_count++;
    node.symbols[slot] = b;
    node.counts[slot] = 1;
    ++node.total;
  }
}

void ppm_node_halve(PpmNode& node) {
  int kept = 0;
  uint32_t total = 0;
  for (int slot = 0; slot < node.symbol_count; ++slot) {
    if (node.counts[slot] <= 1) continue;
    node.symbols[kept] = node.symbols[slot];
    node.counts[kept] = static_cast<uint16_t>(node.counts[slot] >> 1);
    total += node.counts[kept];
    ++kept;
  }
  node.symbol_count = static_cast<uint8_t>(kept);
  node.total = static_cast<uint16_t>(total);
}

Result<PpmModel> PpmModel::create(std::span<const uint64_t, PPM_ORDERS> node_counts, uint64_t compact_bytes) {
  // Every slot takes at most one node, so the area holds one node per slot plus node 0, and
  // node numbers fit 32 bits.
  constexpr uint64_t max_slots = std::numeric_limits<uint32_t>::max() - 1;
  uint64_t total_slots = 0;
  for (uint64_t count : node_counts) {
    if (!std::has_single_bit(count)) return other_error("PPM node counts must be powers of two");
    if (count > max_slots - total_slots) return other_error("PPM node tables too large");
    total_slots += count;
  }
  if (total_slots + 1 > std::numeric_limits<size_t>::max() / sizeof(PpmNode)) {
    return other_error("PPM node tables too large");
  }
  PpmModel model;
  if (compact_bytes != 0) {
    // Each byte locates one slot per order, and so does the start.
    auto pool = ElementPool::create(compact_room(compact_bytes, PPM_ORDERS));
    if (!pool) return pool.take_error();
    model.slot_pool_ = std::move(*pool);
  } else {
    auto slot_memory = TableMemory::allocate(static_cast<size_t>(total_slots) * sizeof(uint32_t));
    if (!slot_memory) return slot_memory.take_error();
    model.slot_memory_ = std::move(*slot_memory);
  }
  auto node_memory = TableMemory::allocate(static_cast<size_t>(total_slots + 1) * sizeof(PpmNode));
  if (!node_memory) return node_memory.take_error();
  model.node_memory_ = std::move(*node_memory);
  model.nodes_ = model.node_memory_.as<PpmNode>();
  uint32_t* slots = model.slot_memory_.as<uint32_t>();
  uint64_t offset = 0;
  for (int order = 0; order < PPM_ORDERS; ++order) {
    model.slots_[order] = slots == nullptr ? nullptr : slots + offset;
    model.masks_[order] = node_counts[order] - 1;
    model.offsets_[order] = offset;
    offset += node_counts[order];
  }
  model.locate();
  return model;
}

uint32_t PpmModel::slot_value(int order, uint64_t h) const {
  uint64_t i = h & masks_[order];
  if (!slot_pool_.active()) return slots_[order][i];
  const uint8_t* e = slot_pool_.find(offsets_[order] + i);
  if (e == nullptr) return 0;
  uint32_t number;
  std::memcpy(&number, e, sizeof number);
  return number;
}

void PpmModel::locate() {
  // Order 0 is the single context with hash 0; the longer contexts hash the history
  // newest byte first, each order extending the hash of the one below.
  located_slots_[0] = slot(0, 0);
  checks_[0] = 1;
  uint32_t h = FNV_OFFSET_BASIS;
  for (int order = 1; order < PPM_ORDERS; ++order) {
    h = fnv1a_step(h, history_[order - 1]);
    located_slots_[order] = slot(order, h);
    checks_[order] = static_cast<uint16_t>((h >> 16) | 1);
  }
  for (int order = 0; order < PPM_ORDERS; ++order) located_[order] = nodes_ + *located_slots_[order];
}

void PpmModel::prefetch(uint8_t b) const {
  uint32_t h = FNV_OFFSET_BASIS;
  for (int order = 1; order < PPM_ORDERS; ++order) {
    h = fnv1a_step(h, order == 1 ? b : history_[order - 2]);
    uint32_t number = slot_value(order, h);
    if (number == 0) continue;
    const char* bytes = reinterpret_cast<const char*>(nodes_ + number);
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + 64);
    __builtin_prefetch(bytes + 128);
    __builtin_prefetch(bytes + sizeof(PpmNode) - 1);
  }
}

namespace {

// floor(x / d) by one multiplication: with m = ceil(2^64 / d), the high 64 bits of x * m are
// exactly floor(x / d) for every x below 2^32 and d of at least 2 (m would not fit 64 bits for
// d = 1). The shares stay below 2^32 while counts stay at most 4000; a larger x still takes
// the division.
struct Divider {
  explicit Divider(uint32_t d) : d(d), m(d > 1 ? ~uint64_t{0} / d + 1 : 0) {}
  uint32_t operator()(uint64_t x) const {
    if (d == 1) return static_cast<uint32_t>(x);
    if (x > std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(x / d);
    return static_cast<uint32_t>((static_cast<unsigned __int128>(x) * m) >> 64);
  }
  uint32_t d;
  uint64_t m;
};

}  // namespace

void PpmModel::distribution() {
  uint32_t* share = mass_.data() + 256;
  std::fill(share, share + 256, 0u);
  // A byte value is excluded once an order has given it mass; both forms are kept, the bytes
  // for the per-symbol test and the bits for walking the values never seen.
  std::array<uint8_t, 256> excluded{};
  std::array<uint64_t, 4> excluded_bits{};
  uint32_t known = 0;

  uint32_t remaining = PPM_MASS;
  int top = static_cast<int>(std::min<uint64_t>(bytes_seen_, PPM_MAX_ORDER));
  for (int order = top; order >= 0; --order) {
    const PpmNode& node = *located_[order];
    if (node.check != checks_[order] || node.total == 0 || node.symbol_count == 0) continue;
    // The node's symbols not yet excluded, packed in slot order.
    uint8_t symbols[PPM_NODE_SYMBOLS];
    uint32_t counts[PPM_NODE_SYMBOLS];
    uint32_t a = 0;
    uint32_t i = 0;
    for (int slot = 0; slot < node.symbol_count; ++slot) {
      uint8_t s = node.symbols[slot];
      uint32_t count = node.counts[slot];
      symbols[i] = s;
      counts[i] = count;
      uint32_t open = excluded[s] ^ 1u;
      a += count & (0u - open);
      i += open;
    }
    if (i == 0) continue;
    uint32_t escape = (i >> 1) + (i & 1);
    uint32_t e = static_cast<uint32_t>(uint64_t{remaining} * a / (a + escape));
    remaining -= e;
    const Divider by_a(a);
    for (uint32_t k = 0; k < i; ++k) {
      uint8_t s = symbols[k];
      share[s] = by_a(uint64_t{e} * counts[k]);
      excluded[s] = 1;
      excluded_bits[s >> 6] |= uint64_t{1} << (s & 63);
    }
    known += i;
  }

  // The escape mass left after order 0 goes evenly to the bytes never seen, the remainder
  // one unit each to the lowest of them. With every byte seen, it is lost.
  uint32_t unseen = 256 - known;
  if (unseen > 0) {
    uint32_t base = remaining / unseen;
    uint32_t extra = remaining % unseen;
    for (int s = 0; s < 256; ++s) share[s] += base & (0u - (excluded[s] ^ 1u));
    for (int word = 0; word < 4 && extra > 0; ++word) {
      for (uint64_t open = ~excluded_bits[word]; open != 0 && extra > 0; open &= open - 1, --extra) {
        ++share[64 * word + std::countr_zero(open)];
      }
    }
  }

  for (int i = 255; i >= 1; --i) mass_[i] = mass_[2 * i] + mass_[2 * i + 1];
  fresh_ = true;
}

int PpmModel::bit_probability(uint32_t c0) const {
  uint32_t prefix = c0 & 0xFF;
  uint64_t sum0 = mass_[2 * prefix];
  uint64_t sum1 = mass_[2 * prefix + 1];
  if (sum0 + sum1 == 0) return 2048;
  uint64_t p = sum1 * 4096 / (sum0 + sum1);
  if (p >= 4095) return 4095;
  if (p == 0) return 1;
  return static_cast<int>(p);
}

// Nodes are taken in order, each first read and then written: faulting their
// pages in ahead, a chunk at a time, spares two faults per page.
void PpmModel::populate_nodes() {
  constexpr size_t kChunkBytes = size_t{64} << 10;
  const size_t from = size_t{populated_nodes_} * sizeof(PpmNode);
  node_memory_.populate(from, kChunkBytes + sizeof(PpmNode));
  const size_t upto = std::min((from + kChunkBytes) / sizeof(PpmNode), size_t{UINT32_MAX});
  populated_nodes_ = static_cast<uint32_t>(upto);
}

void PpmModel::update(uint32_t b) {
  uint8_t byte = static_cast<uint8_t>(b);
  int top = static_cast<int>(std::min<uint64_t>(bytes_seen_, PPM_MAX_ORDER));
  for (int order = 0; order <= top; ++order) {
    if (*located_slots_[order] == 0) {
      // First write to this slot: it takes the next node of the area, still zero-filled.
      if (next_node_ >= populated_nodes_) populate_nodes();
      *located_slots_[order] = next_node_;
      located_[order] = nodes_ + next_node_;
      ++next_node_;
    }
    PpmNode& node = *located_[order];
    uint16_t check = checks_[order];
    if (node.check == 0 || node.check == check) {
      node.check = check;
      ppm_node_update(node, byte);
      if (node.total > PPM_HALVE_LIMIT) ppm_node_halve(node);
    } else if (node.total <= 3) {
      // Slots past the symbol count are never read, so resetting the counters clears the node.
      node.symbol_count = 0;
      node.total = 0;
      node.check = check;
      ppm_node_update(node, byte);
    }
  }

  std::copy_backward(history_.begin(), history_.end() - 1, history_.end());
  history_[0] = byte;
  ++bytes_seen_;
  fresh_ = false;
  locate();
}

}  // namespace qlv
