// Fuzzes the inverse walk: payload data and a transform record list as the
// decompressor would receive them from a hostile container.
//
// Input layout: u16 LE announced original size, u32 LE data length (cut to
// what remains), the data, then the serialised record list.
#include <cstddef>
#include <cstdint>

#include "format/pipeline.h"
#include "util/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  qlv::Reader reader(qlv::ByteSpan(bytes, size));
  const uint16_t original_size = reader.read_u16().value_or(0);
  const uint32_t data_length = reader.read_u32().value_or(0);
  const qlv::ByteSpan data = *reader.take(data_length < reader.remaining() ? data_length : reader.remaining());

  qlv::Result<qlv::TransformRecords> records = qlv::parse_transform_records(reader.rest());
  if (!records.ok()) return 0;

  const uint64_t budget = qlv::reverse_output_budget(original_size);
  qlv::Result<qlv::Bytes> restored = qlv::reverse_transforms(data, *records, budget);
  if (restored.ok() && restored->size() > budget) __builtin_trap();
  if (!restored.ok() && restored.error().kind != qlv::ErrorKind::InvalidData) __builtin_trap();
  return 0;
}
