// The dictionary payload of mode "fast": a zstd dictionary trained from
// samples of the transformed bytes, then the bytes in fixed-size chunks, each
// its own zstd frame made with that dictionary.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

inline constexpr size_t DICTIONARY_MIN_INPUT = 8192;
inline constexpr size_t DICTIONARY_MIN_SAMPLES = 5;
inline constexpr size_t SAMPLE_MIN_MEAN = 8;

size_t dictionary_chunk_size(size_t n);
size_t dictionary_capacity(size_t n);

std::vector<ByteSpan> split_dictionary_samples(ByteSpan transformed, size_t chunk_size);

Result<Bytes> zstd_train_dictionary(ByteSpan samples, const std::vector<size_t>& sample_sizes, size_t capacity);

// A DictPayload strictly shorter than size_to_beat, or nothing. Never fails.
std::optional<Bytes> compress_with_dictionary(ByteSpan transformed, int32_t level, size_t size_to_beat);

// Decodes a DictPayload into at most capacity bytes.
Result<Bytes> decompress_dictionary_payload(ByteSpan payload, uint64_t capacity);

}  // namespace qlv
