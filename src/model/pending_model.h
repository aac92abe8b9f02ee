// PendingModel: holds the mixer slot of a model that is not built yet.
//
// It predicts 2048 (stretched to 0, so its mixer weights never move and it
// adds nothing to any dot value) and learns nothing. Each real model replaces
// it with the same calls at the same points of the engine's loop:
// predict(history) for every bit (with its byte-boundary step first at bp 0),
// update(y, history) after the bit with the history as it was before the bit,
// and, for the PPM model, byte_end(b) before the byte shift.
#pragma once

#include <cstdint>

#include "model/byte_history.h"

namespace qlv {

struct PendingModel {
  uint32_t predict(const ByteHistory&) { return 2048; }
  void update(int, const ByteHistory&) {}
  void byte_end(uint8_t) {}
  // The match model's length bucket: 0 means no running match.
  uint32_t length_bucket() const { return 0; }
};

}  // namespace qlv
