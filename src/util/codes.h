// The one-byte mode and format codes. They are stored in the container
// header and passed to the transform pipeline, so they live below both.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace qlv {

// Which coder makes the payload.
enum Mode : uint8_t { MODE_MAX = 0, MODE_BALANCED = 1, MODE_FAST = 2 };

// Which format codes are used how.
enum class FormatUse : uint8_t {
  Written,   // what detection yields and the transforms know: the compressor stores it
  Reserved,  // a reader accepts it and reports it by name; nothing writes it, decoding never looks at it
  Request,   // asks the compressor for detection; never stored
};

// The format codes in code order, one line each:
//   FORMAT(NAME, name, use, request word...)
// FORMAT_NAME is the code (its place in the list), `name` what info() and
// detection report, `use` a FormatUse, and the request words those of a
// compress() call that ask for this code. Request-only codes come after
// every code a container may hold, so the highest stored code is a bound.
// clang-format off
#define QLV_FORMATS(FORMAT)                                  \
  FORMAT(GENERIC, "generic", Written)                        \
  FORMAT(JSON, "json", Written, "json")                      \
  FORMAT(MARKDOWN, "markdown", Reserved)                     \
  FORMAT(NDJSON, "ndjson", Written, "ndjson", "jsonl")       \
  FORMAT(CSV, "csv", Reserved)                               \
  FORMAT(CODE, "code", Reserved)                             \
  FORMAT(LOG, "log", Reserved)                               \
  FORMAT(LOGFMT, "logfmt", Reserved)                         \
  FORMAT(PROMETHEUS, "prometheus", Reserved)                 \
  FORMAT(YAML, "yaml", Reserved)                             \
  FORMAT(XML, "xml", Reserved)                               \
  /* "generic" asks for detection too: JSON input still gets its transforms */ \
  FORMAT(AUTO, "auto", Request, "auto", "generic", "")
// clang-format on

// What the input is.
enum Format : uint8_t {
#define QLV_FORMAT_CODE(NAME, ...) FORMAT_##NAME,
  QLV_FORMATS(QLV_FORMAT_CODE)
#undef QLV_FORMAT_CODE
  FORMAT_CODES
};

inline constexpr std::array<std::string_view, FORMAT_CODES> FORMAT_NAMES = {
#define QLV_FORMAT_NAME(NAME, name, ...) name,
    QLV_FORMATS(QLV_FORMAT_NAME)
#undef QLV_FORMAT_NAME
};

inline constexpr std::array<FormatUse, FORMAT_CODES> FORMAT_USES = {
#define QLV_FORMAT_USE(NAME, name, use, ...) FormatUse::use,
    QLV_FORMATS(QLV_FORMAT_USE)
#undef QLV_FORMAT_USE
};

// The highest code a container may hold: every code before the first
// request-only one.
inline constexpr uint8_t FORMAT_STORED_MAX = [] {
  uint8_t code = 0;
  while (code + 1 < FORMAT_CODES && FORMAT_USES[code + 1] != FormatUse::Request) ++code;
  return code;
}();
static_assert(
    [] {
      for (int code = FORMAT_STORED_MAX + 1; code < FORMAT_CODES; ++code) {
        if (FORMAT_USES[code] != FormatUse::Request) return false;
      }
      return true;
    }(),
    "request-only format codes come after every stored one");

// A word of a compress() request and the code it asks for.
struct FormatWord {
  std::string_view word;
  Format code;
};

inline constexpr auto FORMAT_REQUEST_WORDS = [] {
  constexpr size_t count = 0
#define QLV_FORMAT_WORD_COUNT(NAME, name, use, ...) +std::initializer_list<std::string_view>{__VA_ARGS__}.size()
      QLV_FORMATS(QLV_FORMAT_WORD_COUNT)
#undef QLV_FORMAT_WORD_COUNT
      ;
  std::array<FormatWord, count> words{};
  size_t i = 0;
#define QLV_FORMAT_WORDS(NAME, name, use, ...) \
  for (std::string_view word : std::initializer_list<std::string_view>{__VA_ARGS__}) words[i++] = {word, FORMAT_##NAME};
  QLV_FORMATS(QLV_FORMAT_WORDS)
#undef QLV_FORMAT_WORDS
  return words;
}();

// True for the codes the compressor stores.
constexpr bool format_is_written(uint8_t code) {
  return code < FORMAT_CODES && FORMAT_USES[code] == FormatUse::Written;
}

}  // namespace qlv
