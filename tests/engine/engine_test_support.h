// Shared inputs of the engine tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cm_coder.h"
#include "util/bytes.h"

namespace qlv {

// Tiny tables: the whole engine runs in milliseconds under sanitizers and
// the slot tables collide and wrap within a few hundred bytes of input.
inline CmConfig small_cm_config() {
  CmConfig config{};
  for (uint64_t* size : cm_config_slots(config)) *size = 1u << 12;
  config.context_map_bytes[1] = 1u << 8;  // order 2
  config.context_map_bytes[8] = 1u << 4;  // order 9
  return config;
}

struct EngineInput {
  std::string name;
  Bytes bytes;
};

inline Bytes pseudo_random_bytes(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t s = seed;
  for (uint8_t& b : out) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<uint8_t>(s >> 24);
  }
  return out;
}

inline Bytes json_sample() {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "{\"id\":" + std::to_string(1000 + i * 7) + ",\"name\":\"user" + std::to_string(i % 9) +
            "\",\"tags\":[\"a\",\"b\"],\"score\":" + std::to_string((i * 37) % 101) +
            ".5,\"ok\":" + (i % 3 ? "true" : "false") + "}\n";
  }
  return Bytes(text.begin(), text.end());
}

// Just past the point where the column counter saturates.
inline EngineInput long_line_input() {
  Bytes line(65540, 'a');
  for (size_t i = 0; i < line.size(); i += 7) line[i] = static_cast<uint8_t>('a' + i % 13);
  line.push_back('\n');
  line.push_back('b');
  return {"line longer than 65535", line};
}

inline std::vector<EngineInput> engine_inputs() {
  Bytes all_values(256);
  for (int i = 0; i < 256; ++i) all_values[i] = static_cast<uint8_t>(i);
  std::vector<EngineInput> cases = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"zero run", Bytes(300, 0x00)},
      {"ff run", Bytes(300, 0xFF)},
      {"run longer than 255", Bytes(700, 'x')},
      {"all byte values", all_values},
      {"random", pseudo_random_bytes(3000, 12345)},
      {"json", json_sample()},
  };
  return cases;
}

}  // namespace qlv
