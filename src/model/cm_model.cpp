#include "model/cm_model.h"

#include <algorithm>
#include <new>

#include "model/arithmetic_coder.h"
#include "model/cm_engine.h"

namespace qlv {

const CmConfig CM_CONFIG_MAX = {{0x4000000, 0x2000000, 0x4000000, 0x4000000, 0x4000000, 0x2000000, 0x4000000,
                                 0x4000000, 0x2000000, 0x2000000, 0x1000000, 0x2000000, 0x1000000, 0x800000,
                                 0x1000000, 0x1, 0x100, 0x10000, 0x100000, 0x200000, 0x200000, 0x200000,
                                 0x100000, 0x100000, 0x80000, 0x80000, 0x40000, 0x40000}};

const CmConfig CM_CONFIG_BALANCED = {{0x2000000, 0x1000000, 0x2000000, 0x2000000, 0x2000000, 0x1000000,
                                      0x2000000, 0x2000000, 0x1000000, 0x1000000, 0x800000, 0x1000000,
                                      0x800000, 0x400000, 0x800000, 0x1, 0x100, 0x10000, 0x100000, 0x200000,
                                      0x200000, 0x200000, 0x100000, 0x100000, 0x80000, 0x80000, 0x40000,
                                      0x40000}};

namespace {

enum class CmMode { Max, Balanced };

// The probability that codes the current bit. "balanced" blends the GRU's
// bit probability in here once the GRU is built; until then both modes code
// the stage-7 probability.
uint32_t coding_probability(CmEngine& engine, CmMode) { return engine.predict(); }

// Byte-end work outside the engine, after its byte shift: the GRU's training
// and forward step in "balanced" once the GRU is built.
void finish_byte(CmEngine&, CmMode, uint8_t) {}

CodecError out_of_memory() { return other_error("memory allocation failed"); }

Result<Bytes> compress(ByteSpan input, const CmConfig& config, CmMode mode) {
  try {
    auto engine = CmEngine::create(config, input.size());
    if (!engine) return engine.take_error();
    CmEngine& e = **engine;
    ArithmeticEncoder encoder;
    encoder.reserve(input.size() / 4 + 4);
    for (uint8_t b : input) {
      for (int i = 7; i >= 0; --i) {
        int y = (b >> i) & 1;
        encoder.encode(y, coding_probability(e, mode));
        e.update(y);
      }
      finish_byte(e, mode, b);
    }
    return encoder.finish();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

// The output grows with the decoded bytes: n comes from the container and is
// not trusted to size a buffer up front.
Result<Bytes> decompress(ByteSpan stream, uint64_t n, const CmConfig& config, CmMode mode) {
  try {
    auto engine = CmEngine::create(config, n);
    if (!engine) return engine.take_error();
    if (n == 0) return Bytes{};
    CmEngine& e = **engine;
    ArithmeticDecoder decoder(stream);
    Bytes out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(n, stream.size() * uint64_t{4} + 4096)));
    for (uint64_t produced = 0; produced < n; ++produced) {
      while (!e.update(decoder.decode(coding_probability(e, mode)))) {
      }
      uint8_t b = e.history().c1();
      out.push_back(b);
      finish_byte(e, mode, b);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace

Result<Bytes> cm_compress_max(ByteSpan input, const CmConfig& config) {
  return compress(input, config, CmMode::Max);
}

Result<Bytes> cm_compress_balanced(ByteSpan input, const CmConfig& config) {
  return compress(input, config, CmMode::Balanced);
}

Result<Bytes> cm_decompress_max(ByteSpan stream, uint64_t n, const CmConfig& config) {
  return decompress(stream, n, config, CmMode::Max);
}

Result<Bytes> cm_decompress_balanced(ByteSpan stream, uint64_t n, const CmConfig& config) {
  return decompress(stream, n, config, CmMode::Balanced);
}

}  // namespace qlv
