#include "format/json_array.h"

namespace qlv {

// Not built yet: JSON input gets no columnar form.
std::optional<TransformOutput> json_array_encode(ByteSpan) { return std::nullopt; }

// Not built yet: the data stays as it is.
Result<Bytes> json_array_decode(ByteSpan data, ByteSpan, uint64_t output_budget) {
  return copy_within_budget(data, output_budget);
}

}  // namespace qlv
