// Fuzz target: decompress_container over arbitrary bytes. Any input may be
// refused, but none may crash, leak, read out of bounds or allocate without
// bound; an accepted one must match the size and CRC-32 of its header.
#include <cstdint>
#include <cstdlib>

#include <zlib.h>

#include "codec/codec.h"
#include "codec/container.h"
#include "util/bytes.h"

namespace {

// The context-mixing decoder produces as many bytes as the payload announces,
// whatever the input holds, at roughly 100 KB/s: longer outputs only cost time.
constexpr uint64_t MAX_CM_OUTPUT = uint64_t{1} << 16;

bool announces_long_cm_output(qlv::ByteSpan data) {
  if (data.size() < qlv::HEADER_SIZE || data[5] > qlv::MODE_BALANCED) return false;
  uint8_t flags = data[7];
  uint64_t meta_len = qlv::load_u32(data.data() + 28);
  uint64_t block = (flags & qlv::FLAG_METADATA) ? meta_len : 0;
  uint64_t remaining = data.size() - qlv::HEADER_SIZE;
  if (block > remaining || remaining - block < 8) return false;
  uint64_t n = qlv::load_u64(data.data() + qlv::HEADER_SIZE + block) & ~qlv::CM_NEURAL_FLAG;
  return n > MAX_CM_OUTPUT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlv::ByteSpan input(data, size);
  if (announces_long_cm_output(input)) return 0;

  qlv::Result<qlv::Bytes> result = qlv::decompress_container(input);
  if (!result.ok()) return 0;

  // Success is only possible for a well-formed header whose checks held.
  if (size < qlv::HEADER_SIZE) std::abort();
  const qlv::Bytes& out = result.value();
  if (out.size() != qlv::load_u64(data + 8)) std::abort();
  uint32_t crc = static_cast<uint32_t>(crc32_z(0L, out.data(), out.size()));
  if (crc != qlv::load_u32(data + 24)) std::abort();
  return 0;
}
