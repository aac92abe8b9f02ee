/*
 * Compresses a buffer by running the context-mixing engine bit by bit under a binary arithmetic
 * coder, and reverses this given the output length. Each byte is coded most significant bit first:
 * the probability is taken, the bit is coded with it, then the engine is updated. In balanced mode
 * a GRU is blended into that probability and trained on each finished byte. Encoder and decoder
 * make the same calls in the same order, so their models stay identical, and a change to one side
 * must be mirrored on the other.
 */
#include "engine/cm_coder.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "engine/arithmetic_coder.h"
#include "engine/cm_engine.h"
#include "engine/gru_blend.h"
#include "engine/gru_progress.h"
#include "model/gru/gru_model.h"

namespace qlv {

namespace {

// What one coding call runs: the engine and, in "balanced", the GRU that is
// blended in after the last APM stage and learns from every coded byte.
class CmCoder {
 public:
  static Result<CmCoder> create(const CmConfig& config, CmMode mode, uint64_t length, bool decoding) {
    auto engine = cm_engine_new(config, length);
    if (!engine) return engine.take_error();
    CmCoder coder(std::move(*engine), length, decoding);
    // Only balanced mode builds the GRU; every other mode codes with the engine's prediction alone
    // and skips all byte-end work.
    if (mode == CmMode::Balanced) {
      Result<GruModel> gru = gru_model_new();
      if (!gru) return gru.take_error();
      coder.gru_.emplace(std::move(*gru));
    }
    return coder;
  }

  CmEngine& engine() { return *engine_; }

  // The probability that codes the current bit.
  uint32_t probability() {
    uint32_t p = engine_->predict();
    if (!gru_) return p;
    const auto& h = engine_->history();
    return gru_blend(p, gru_bit_probability(*gru_, h.c0, h.bp));
  }

  // Byte-end work outside the engine, after its byte shift.
  void finish_byte(uint8_t b) {
    if (!gru_) return;
    // Training on b comes before the forward step with b on both sides alike, and progress goes to
    // stderr after each byte.
    gru_model_train(*gru_, b);
    gru_model_forward(*gru_, b);
    progress_.write_after(++coded_, stderr);
  }

 private:
  CmCoder(std::unique_ptr<CmEngine> engine, uint64_t length, bool decoding)
      : engine_(std::move(engine)), progress_(length, decoding) {}

  std::unique_ptr<CmEngine> engine_;
  std::optional<GruModel> gru_;
  GruProgress progress_;
  uint64_t coded_ = 0;
};

CodecError out_of_memory() { return other_error("memory allocation failed"); }

Result<Bytes> compress(ByteSpan input, const CmConfig& config, CmMode mode) {
  try {
    auto coder = CmCoder::create(config, mode, input.size(), false);
    if (!coder) return coder.take_error();
    CmEngine& e = coder->engine();
    ArithmeticEncoder encoder;
    // This is a starting guess of a quarter of the input plus the four flush bytes, for example
    // 254 for 1000 bytes; the vector grows past it as needed.
    encoder.reserve(input.size() / 4 + 4);
    for (uint8_t b : input) {
      for (int i = 7; i >= 0; --i) {
        int y = (b >> i) & 1;
        encoder.encode(y, coder->probability());
        e.update(y);
      }
      coder->finish_byte(b);
    }
    return encoder.flush();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

// The output grows with the decoded bytes: n comes from the container and is
// not trusted to size a buffer up front.
Result<Bytes> decompress(ByteSpan stream, uint64_t n, const CmConfig& config, CmMode mode) {
  try {
    auto coder = CmCoder::create(config, mode, n, true);
    if (!coder) return coder.take_error();
    // The coder is still built first, so a model creation failure is reported even when the output
    // is empty.
    if (n == 0) return Bytes{};
    CmEngine& e = coder->engine();
    ArithmeticDecoder decoder(stream);
    Bytes out;
    // Example: a 100-byte stream that claims 2^40 bytes reserves only 4496.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(n, stream.size() * uint64_t{4} + 4096)));
    for (uint64_t produced = 0; produced < n; ++produced) {
      // Bits are decoded and fed to the engine until update reports true; the finished byte is
      // then read from the history's c1.
      while (!e.update(decoder.decode(coder->probability()))) {
      }
      uint8_t b = e.history().c1();
      out.push_back(b);
      coder->finish_byte(b);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace

// Any mode other than Max gets the balanced sizes.
const CmConfig& cm_mode_config(CmMode mode) { return mode == CmMode::Max ? CM_CONFIG_MAX : CM_CONFIG_BALANCED; }

Result<Bytes> cm_compress(ByteSpan input, CmMode mode) { return compress(input, cm_mode_config(mode), mode); }

Result<Bytes> cm_decompress(ByteSpan stream, uint64_t n, CmMode mode) {
  return decompress(stream, n, cm_mode_config(mode), mode);
}

// The table sizes replace the mode's configuration, while mode still decides whether the GRU runs.
Result<Bytes> cm_compress(ByteSpan input, CmMode mode, const CmTables& tables) {
  return compress(input, tables.sizes, mode);
}

Result<Bytes> cm_decompress(ByteSpan stream, uint64_t n, CmMode mode, const CmTables& tables) {
  return decompress(stream, n, tables.sizes, mode);
}

}  // namespace qlv
