#include "codec/dict_payload.h"

namespace qlv {

// Placeholder until the dictionary payload lands: never offered, never read.
size_t dictionary_chunk_size(size_t) { return 16384; }
size_t dictionary_capacity(size_t) { return 4096; }
std::vector<ByteSpan> split_dictionary_samples(ByteSpan, size_t) { return {}; }
Result<Bytes> zstd_train_dictionary(ByteSpan, const std::vector<size_t>&, size_t) {
  return other_error("dictionary training is not built yet");
}
std::optional<Bytes> compress_with_dictionary(ByteSpan, int32_t, size_t) { return std::nullopt; }
Result<Bytes> decompress_dictionary_payload(ByteSpan, uint64_t) {
  return invalid_data("dictionary payloads are not supported yet");
}

}  // namespace qlv
