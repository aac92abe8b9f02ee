#include "codec/zstd_coder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <string>

#include "codec/zstd_stream.h"

namespace qlv {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::string allocation_error_text() { return ZSTD_getErrorString(ZSTD_error_memory_allocation); }

}  // namespace

Result<Bytes> zstd_compress_to_vec(ByteSpan input, int32_t level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return other_error(allocation_error_text());
  const size_t set = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(set)) return other_error(zstd_error_text(set));
  Bytes out(ZSTD_compressBound(input.size()));
  const size_t written = ZSTD_compress2(cctx.get(), out.data(), out.size(), input.data(), input.size());
  if (ZSTD_isError(written)) return other_error(zstd_error_text(written));
  out.resize(written);
  return out;
}

Result<Bytes> zstd_decompress_to_vec(ByteSpan payload, uint64_t capacity) {
  // No frame at all decodes to nothing, as the one-shot decoder has it.
  if (payload.empty()) return Bytes{};
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return invalid_data(allocation_error_text());
  Bytes out;
  Status st = zstd_decompress_stream(dctx.get(), payload, capacity, out,
                                     ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  if (!st) return st.take_error();
  return out;
}

Result<Bytes> zstd_decompress_metadata(ByteSpan block, uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return invalid_data("failed to init metadata decompressor: " + allocation_error_text());
  const size_t init = ZSTD_initDStream(dctx.get());
  if (ZSTD_isError(init)) return invalid_data("failed to init metadata decompressor: " + zstd_error_text(init));
  Bytes out;
  Status st = zstd_decompress_stream(dctx.get(), block, limit, out, "incomplete frame",
                                     "decoded metadata exceeds " + std::to_string(limit) + " bytes");
  if (!st) return invalid_data("failed to decompress transform metadata: " + st.error().message);
  return out;
}

}  // namespace qlv
