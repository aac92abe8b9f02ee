#include "format/pipeline.h"

namespace qlv {

// Placeholder until the transforms land: no transform applies.
TransformedData apply_transforms(ByteSpan data, uint8_t, uint8_t) {
  return {Bytes(data.begin(), data.end()), {}};
}

Bytes serialize_transform_records(const TransformRecords& records) {
  Bytes out;
  out.push_back(static_cast<uint8_t>(records.size()));
  for (const TransformRecord& r : records) {
    out.push_back(r.kind);
    put_u32(out, static_cast<uint32_t>(r.metadata.size()));
    append(out, r.metadata);
  }
  return out;
}

Result<TransformRecords> parse_transform_records(ByteSpan) {
  return invalid_data("transform records are not supported yet");
}

Result<Bytes> reverse_transforms(ByteSpan data, const TransformRecords&, uint64_t) {
  return Bytes(data.begin(), data.end());
}

uint64_t reverse_output_budget(uint64_t original_size) {
  constexpr uint64_t SLACK = 16u << 20;
  return original_size > (UINT64_MAX - SLACK) / 16 ? UINT64_MAX : original_size * 16 + SLACK;
}

}  // namespace qlv
