#include "format/ndjson.h"

namespace qlv {

// Not built yet: NDJSON input gets no columnar form.
std::optional<TransformOutput> ndjson_columnar_encode(ByteSpan) { return std::nullopt; }

// Not built yet: the data stays as it is.
Result<Bytes> ndjson_columnar_decode(ByteSpan data, ByteSpan, uint64_t output_budget) {
  return copy_within_budget(data, output_budget);
}

}  // namespace qlv
