// JSON structure model: predicts from where the coder stands in JSON syntax.
//
// A JsonTracker follows the completed bytes with a small state machine (in a
// string or not, key or value side, array, number, literal, depth and the
// hash of the latest key). It is a heuristic that never validates: a string
// counts as a key when the byte before its opening quote is whitespace, ','
// or '{', so a value written after ": " is taken as a key too. Every bit
// hashes (state, is key, min(depth, 3), c0), plus the key hash on the value
// side and inside strings, into a direct table of bit-history states read
// through its own StateMap.
#pragma once

#include <cstdint>

#include "model/byte_context_model.h"

namespace qlv {

enum class JsonStructureState : uint8_t {
  TopLevel = 0,
  Key = 1,
  Value = 2,
  Array = 3,
  String = 4,
  Number = 5,
  Literal = 6,
};

struct JsonTracker {
  uint32_t key_hash = 0;
  uint8_t is_key = 0;
  uint8_t escape = 0;
  JsonStructureState state = JsonStructureState::TopLevel;
  uint8_t depth = 0;
  uint8_t last_byte = 0;

  // Feeds one completed byte.
  void take(uint8_t b);
  // Context hash of the current bit.
  uint32_t hash(uint32_t c0) const;
};

// Table of config.structure_map_bytes bytes.
using JsonStructureModel = ByteContextModel<JsonTracker, &CmConfig::structure_map_bytes>;

}  // namespace qlv
