#include "format/typed_encoding.h"

namespace qlv {

// Not built yet: no column gets a typed encoding.
std::optional<TransformOutput> typed_encode(ByteSpan) { return std::nullopt; }

// Not built yet: the data stays as it is.
Result<Bytes> typed_decode(ByteSpan typed_stream, uint64_t output_budget) {
  return copy_within_budget(typed_stream, output_budget);
}

}  // namespace qlv
