// The one-byte mode and format codes. They are stored in the container
// header and passed to the transform pipeline, so they live below both.
#pragma once

#include <cstdint>

namespace qlv {

// Which coder makes the payload.
enum Mode : uint8_t { MODE_MAX = 0, MODE_BALANCED = 1, MODE_FAST = 2 };

// What the input is. The compressor only ever stores GENERIC, JSON and
// NDJSON: those are what detection yields and what the transforms know.
// The other codes are reserved: a reader accepts them and reports them by
// name, but nothing writes them and decoding never looks at them.
enum Format : uint8_t {
  FORMAT_GENERIC = 0,
  FORMAT_JSON = 1,
  FORMAT_MARKDOWN = 2,    // reserved
  FORMAT_NDJSON = 3,
  FORMAT_CSV = 4,         // reserved
  FORMAT_CODE = 5,        // reserved
  FORMAT_LOG = 6,         // reserved
  FORMAT_LOGFMT = 7,      // reserved
  FORMAT_PROMETHEUS = 8,  // reserved
  FORMAT_YAML = 9,        // reserved
  FORMAT_XML = 10,        // reserved; also the highest code a container may hold
  FORMAT_AUTO = 11,       // requests only: asks for detection, never stored
};

}  // namespace qlv
