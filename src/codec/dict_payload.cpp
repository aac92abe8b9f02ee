#include "codec/dict_payload.h"

#include <zdict.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "codec/zstd_stream.h"
#include "util/reader.h"

namespace qlv {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

// Consecutive slices of chunk_size bytes from offset 0, the last one shorter.
std::vector<ByteSpan> fixed_slices(ByteSpan data, size_t chunk_size) {
  std::vector<ByteSpan> slices;
  for (size_t pos = 0; pos < data.size(); pos += chunk_size) {
    slices.push_back(data.subspan(pos, std::min(chunk_size, data.size() - pos)));
  }
  return slices;
}

std::string chunk_message(const char* what, uint32_t index) {
  return "dict payload truncated: chunk " + std::to_string(index) + " " + what;
}

}  // namespace

size_t dictionary_chunk_size(size_t n) {
  if (n <= 262'144) return 16'384;
  if (n <= 1'048'576) return 32'768;
  if (n <= 4'194'304) return 65'536;
  return 131'072;
}

size_t dictionary_capacity(size_t n) {
  if (n <= 1'048'576) return 4096;
  if (n <= 4'194'304) return 8192;
  return 16'384;
}

std::vector<ByteSpan> split_dictionary_samples(ByteSpan transformed, size_t chunk_size) {
  // Zero bytes separate the values of a column stream: when there are enough
  // of them and they are not too short, the values themselves train best.
  size_t zeros = 0;
  for (uint8_t b : transformed) zeros += (b == 0);
  if (zeros + 1 < DICTIONARY_MIN_SAMPLES) return fixed_slices(transformed, chunk_size);

  std::vector<ByteSpan> pieces;
  size_t total = 0;
  size_t start = 0;
  for (size_t i = 0; i <= transformed.size(); ++i) {
    if (i < transformed.size() && transformed[i] != 0) continue;
    if (i > start) {
      pieces.push_back(transformed.subspan(start, i - start));
      total += i - start;
    }
    start = i + 1;
  }
  if (pieces.empty() || total / pieces.size() < SAMPLE_MIN_MEAN) return fixed_slices(transformed, chunk_size);
  return pieces;
}

Result<Bytes> zstd_train_dictionary(ByteSpan samples, const std::vector<size_t>& sample_sizes, size_t capacity) {
  size_t total = 0;
  for (size_t size : sample_sizes) {
    if (size > samples.size() - total) return other_error("sample sizes don't add up");
    total += size;
  }
  if (total != samples.size()) return other_error("sample sizes don't add up");
  // The trainer counts samples in an unsigned; that many samples are far past
  // the total size it accepts, so it would refuse them the same way.
  if (sample_sizes.size() > UINT_MAX) return other_error(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));

  // The trainer trains on the first three quarters of the samples, and the
  // installed library reads past its buffer when those hold fewer bytes than
  // one 8-byte d-mer instead of refusing them; refuse them here as it would.
  const size_t training_samples = static_cast<size_t>(static_cast<double>(sample_sizes.size()) * 0.75);
  size_t training_bytes = 0;
  for (size_t i = 0; i < training_samples; ++i) training_bytes += sample_sizes[i];
  if (training_bytes < 8) return other_error(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));

  Bytes dictionary(capacity);
  size_t written = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), samples.data(), sample_sizes.data(),
                                         static_cast<unsigned>(sample_sizes.size()));
  if (ZDICT_isError(written)) return other_error(ZDICT_getErrorName(written));
  dictionary.resize(written);
  return dictionary;
}

std::optional<Bytes> compress_with_dictionary(ByteSpan transformed, int32_t level, size_t size_to_beat) {
  const size_t chunk_size = dictionary_chunk_size(transformed.size());
  std::vector<ByteSpan> samples = split_dictionary_samples(transformed, chunk_size);
  if (samples.size() < DICTIONARY_MIN_SAMPLES) return std::nullopt;

  Bytes dictionary;
  {
    Bytes training;
    std::vector<size_t> sizes;
    sizes.reserve(samples.size());
    for (ByteSpan sample : samples) {
      append(training, sample);
      sizes.push_back(sample.size());
    }
    Result<Bytes> trained = zstd_train_dictionary(training, sizes, dictionary_capacity(transformed.size()));
    if (!trained || trained->empty()) return std::nullopt;
    dictionary = std::move(*trained);
  }

  const std::vector<ByteSpan> chunks = fixed_slices(transformed, chunk_size);
  if (dictionary.size() > UINT32_MAX || chunks.size() > UINT32_MAX) return std::nullopt;

  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return std::nullopt;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level))) return std::nullopt;
  if (ZSTD_isError(ZSTD_CCtx_loadDictionary(cctx.get(), dictionary.data(), dictionary.size()))) return std::nullopt;

  Bytes payload;
  put_u32(payload, static_cast<uint32_t>(dictionary.size()));
  append(payload, dictionary);
  put_u32(payload, static_cast<uint32_t>(chunks.size()));
  for (ByteSpan chunk : chunks) {
    // The payload only grows: once it reaches the size to beat it cannot win.
    if (payload.size() >= size_to_beat) return std::nullopt;
    const size_t record = payload.size();
    const size_t bound = ZSTD_compressBound(chunk.size());
    payload.resize(record + 4 + bound);
    size_t frame = ZSTD_compress2(cctx.get(), payload.data() + record + 4, bound, chunk.data(), chunk.size());
    if (ZSTD_isError(frame) || frame > UINT32_MAX) return std::nullopt;
    payload.resize(record + 4 + frame);
    for (int i = 0; i < 4; ++i) payload[record + i] = static_cast<uint8_t>(frame >> (8 * i));
  }
  if (payload.size() >= size_to_beat) return std::nullopt;
  return payload;
}

Result<Bytes> decompress_dictionary_payload(ByteSpan payload, uint64_t capacity) {
  Reader reader(payload);
  std::optional<uint32_t> dict_size = reader.read_u32();
  if (!dict_size) return invalid_data("dict payload too short for dict_size");
  std::optional<ByteSpan> dictionary = reader.take(*dict_size);
  if (!dictionary) return invalid_data("dict payload truncated: dictionary bytes");
  std::optional<uint32_t> num_chunks = reader.read_u32();
  if (!num_chunks) return invalid_data("dict payload truncated: num_chunks");

  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return invalid_data(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  size_t loaded = ZSTD_DCtx_loadDictionary(dctx.get(), dictionary->data(), dictionary->size());
  if (ZSTD_isError(loaded)) return invalid_data(zstd_error_text(loaded));

  // The output grows with what the chunks really decode to; neither the chunk
  // count nor the capacity decides how much memory is set aside.
  Bytes out;
  for (uint32_t i = 0; i < *num_chunks; ++i) {
    std::optional<uint32_t> frame_size = reader.read_u32();
    if (!frame_size) return invalid_data(chunk_message("size", i));
    std::optional<ByteSpan> frames = reader.take(*frame_size);
    if (!frames) return invalid_data(chunk_message("data", i));
    // A chunk that ends inside a frame gets the library's own text for it.
    Status decoded = zstd_decompress_stream(dctx.get(), *frames, capacity - out.size(), out,
                                            ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
    if (!decoded) {
      return invalid_data("chunk " + std::to_string(i) + " decompress failed: " + decoded.error().message);
    }
  }
  return out;
}

}  // namespace qlv
