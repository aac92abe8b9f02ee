#include "engine/gru_progress.h"

namespace qlv {

GruProgress::GruProgress(uint64_t total, bool decoding)
    : total_(total),
      step_(total < CM_PROGRESS_MIN_BYTES ? 0 : total / 20),
      verb_(decoding ? "decompressing" : "compressing") {}

std::string GruProgress::line(uint64_t percent) const {
  return "\r[gru] " + std::string(verb_) + "... " + std::to_string(percent) + "%";
}

std::string GruProgress::text_after(uint64_t count) const {
  std::string text;
  if (step_ == 0) return text;
  if (count % step_ == 0) {
    // The product is taken in 128 bits: count x 100 may not fit 64.
    text = line(static_cast<uint64_t>(static_cast<unsigned __int128>(count) * 100 / total_));
  }
  if (count == total_) text += line(100) + "\n";
  return text;
}

void GruProgress::write_after(uint64_t count, std::FILE* out) const {
  // The common case (no line due) costs one division and no allocation.
  if (step_ == 0 || (count % step_ != 0 && count != total_)) return;
  std::string text = text_after(count);
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace qlv
