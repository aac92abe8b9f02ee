/*
 * Feeds each completed byte through take(), a small state machine, and turns where it stands into
 * each bit's context hash with hash(). Inside a string only an escape or the closing quote acts;
 * outside, single bytes switch the state and the depth.
 */
#include "model/json_structure_model.h"

#include <algorithm>

#include "state/byte_history.h"

namespace qlv {

namespace {

constexpr uint32_t kSeed = 0x4CFFF91A;

// Bytes after which an opening quote starts a key.
constexpr bool opens_key(uint8_t b) {
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ' || b == ',' || b == '{';
}

}  // namespace

void JsonTracker::take(uint8_t b) {
  if (state == JsonStructureState::String) {
    bool hashed = true;
    if (escape) {
      escape = 0;
    } else if (b == '"') {
      state = is_key ? JsonStructureState::Key : JsonStructureState::Value;
      hashed = false;
    } else if (b == '\\') {
      escape = 1;
      hashed = false;
    }
    // The key hash covers the key's bytes, escaped ones included, but never the backslash or the
    // closing quote; value strings leave it untouched.
    if (hashed && is_key) key_hash = key_hash * FNV_PRIME ^ b;
    last_byte = b;
    return;
  }
  switch (b) {
    case '"':
      state = JsonStructureState::String;
      // last_byte is the byte right before the quote, so {"a" opens a key and :"a" opens a value.
      if (opens_key(last_byte)) {
        is_key = 1;
        key_hash = 0;
      } else {
        is_key = 0;
      }
      break;
    case ',':
      state = JsonStructureState::Key;
      break;
    case ':':
      state = JsonStructureState::Value;
      break;
    case '{':
      state = JsonStructureState::Key;
      depth = static_cast<uint8_t>(std::min(depth + 1, 255));
      break;
    case '[':
      state = JsonStructureState::Array;
      depth = static_cast<uint8_t>(std::min(depth + 1, 255));
      break;
    case '}':
    case ']': {
      const uint8_t before = depth;
      if (depth > 0) --depth;
      // {"a":1} has depth 1 before its '}', so it ends at TopLevel; a nested close reads as a
      // finished value.
      state = before < 2 ? JsonStructureState::TopLevel : JsonStructureState::Value;
      break;
    }
    case '-':
      state = JsonStructureState::Number;
      break;
    case 't':
    case 'f':
    case 'n':
      state = JsonStructureState::Literal;
      break;
    default:
      if (b >= '0' && b <= '9') state = JsonStructureState::Number;
      break;
  }
  last_byte = b;
}

uint32_t JsonTracker::hash(uint32_t c0) const {
  constexpr uint32_t P = FNV_PRIME;
  // Depth is capped at 3, so deeper nesting shares the contexts of depth 3.
  uint32_t h = (((kSeed ^ static_cast<uint32_t>(state)) * P ^ is_key) * P ^ std::min<uint32_t>(depth, 3)) * P ^ c0;
  if (state == JsonStructureState::Value || state == JsonStructureState::String) h = h * P ^ key_hash;
  return h;
}

}  // namespace qlv
