#include "model/ppm_model.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace qlv {

namespace {

constexpr uint32_t FNV_OFFSET_BASIS = 0x811C9DC5u;
constexpr uint32_t FNV_PRIME = 0x01000193u;

}  // namespace

Result<MappedTable> MappedTable::map(size_t bytes) {
  if (bytes == 0) return other_error("cannot map an empty model table");
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) {
    int error = errno;
    return other_error(std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
  }
  return MappedTable(data, bytes);
}

MappedTable::MappedTable(MappedTable&& other) noexcept : data_(other.data_), bytes_(other.bytes_) {
  other.data_ = nullptr;
  other.bytes_ = 0;
}

MappedTable& MappedTable::operator=(MappedTable&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, bytes_);
    data_ = other.data_;
    bytes_ = other.bytes_;
    other.data_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

MappedTable::~MappedTable() {
  if (data_ != nullptr) munmap(data_, bytes_);
}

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

Result<PpmModel> PpmModel::create(std::span<const uint64_t, PPM_ORDERS> node_counts) {
  constexpr uint64_t max_nodes = std::numeric_limits<size_t>::max() / sizeof(PpmNode);
  uint64_t total_nodes = 0;
  for (uint64_t count : node_counts) {
    if (!std::has_single_bit(count)) return other_error("PPM node counts must be powers of two");
    if (count > max_nodes - total_nodes) return other_error("PPM node tables too large");
    total_nodes += count;
  }
  auto memory = MappedTable::map(static_cast<size_t>(total_nodes) * sizeof(PpmNode));
  if (!memory) return memory.take_error();

  PpmModel model;
  model.memory_ = std::move(*memory);
  auto* next = static_cast<PpmNode*>(model.memory_.data());
  for (int order = 0; order < PPM_ORDERS; ++order) {
    model.tables_[order] = next;
    model.masks_[order] = node_counts[order] - 1;
    next += node_counts[order];
  }
  model.locate();
  return model;
}

void PpmModel::locate() {
  // Order 0 is the single context with hash 0; the longer contexts hash the history
  // newest byte first, each order extending the hash of the one below.
  located_[0] = &tables_[0][0];
  checks_[0] = 1;
  uint32_t h = FNV_OFFSET_BASIS;
  for (int order = 1; order < PPM_ORDERS; ++order) {
    h = (h ^ history_[order - 1]) * FNV_PRIME;
    located_[order] = &tables_[order][h & masks_[order]];
    checks_[order] = static_cast<uint16_t>((h >> 16) | 1);
  }
}

void PpmModel::prefetch() const {
  for (const PpmNode* node : located_) {
    const char* bytes = reinterpret_cast<const char*>(node);
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + 64);
    __builtin_prefetch(bytes + 128);
    __builtin_prefetch(bytes + sizeof(PpmNode) - 1);
  }
}

void PpmModel::distribution() {
  uint32_t* share = mass_.data() + 256;
  std::fill(share, share + 256, 0u);
  std::array<uint64_t, 4> excluded{};
  auto is_excluded = [&](uint8_t s) { return (excluded[s >> 6] >> (s & 63)) & 1; };

  uint64_t remaining = PPM_MASS;
  int top = static_cast<int>(std::min<uint64_t>(bytes_seen_, PPM_MAX_ORDER));
  for (int order = top; order >= 0; --order) {
    const PpmNode& node = *located_[order];
    if (node.check != checks_[order] || node.total == 0 || node.symbol_count == 0) continue;
    uint64_t a = 0;
    uint32_t i = 0;
    for (int slot = 0; slot < node.symbol_count; ++slot) {
      if (is_excluded(node.symbols[slot])) continue;
      a += node.counts[slot];
      ++i;
    }
    if (i == 0) continue;
    uint64_t escape = (i >> 1) + (i & 1);
    uint64_t e = remaining * a / (a + escape);
    remaining -= e;
    for (int slot = 0; slot < node.symbol_count; ++slot) {
      uint8_t s = node.symbols[slot];
      if (is_excluded(s)) continue;
      share[s] += static_cast<uint32_t>(e * node.counts[slot] / a);
      excluded[s >> 6] |= uint64_t{1} << (s & 63);
    }
  }

  // The escape mass left after order 0 goes evenly to the bytes never seen, the remainder
  // one unit each to the lowest of them. With every byte seen, it is lost.
  uint32_t unseen = 256;
  for (uint64_t word : excluded) unseen -= static_cast<uint32_t>(std::popcount(word));
  if (unseen > 0) {
    uint32_t base = static_cast<uint32_t>(remaining / unseen);
    uint32_t extra = static_cast<uint32_t>(remaining % unseen);
    for (int s = 0; s < 256; ++s) {
      if (is_excluded(static_cast<uint8_t>(s))) continue;
      share[s] = base + (extra > 0 ? 1 : 0);
      if (extra > 0) --extra;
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

void PpmModel::update(uint32_t b) {
  uint8_t byte = static_cast<uint8_t>(b);
  int top = static_cast<int>(std::min<uint64_t>(bytes_seen_, PPM_MAX_ORDER));
  for (int order = 0; order <= top; ++order) {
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
  prefetch();
}

}  // namespace qlv
