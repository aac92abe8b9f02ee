#include "codec/codec.h"

namespace qlv {

Status compress_into(ByteSpan, uint8_t, uint8_t, std::optional<int32_t>, Bytes&) {
  return other_error("not implemented");
}

Result<Bytes> decompress_container(ByteSpan) { return other_error("not implemented"); }

}  // namespace qlv
