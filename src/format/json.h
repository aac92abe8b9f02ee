// Repeated-key dictionary: every object key that occurs at least twice is
// replaced by a short token, and the distinct keys are stored once in the
// record's metadata. A byte scanner that only knows strings and colons, so
// it works on any bytes. The tokens and how they are undone: doc/format.md,
// "Kind 1: repeated-key dictionary".
#pragma once

#include <cstdint>
#include <optional>

#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// Every 0x00 of the transformed data starts a token:
//   00 i          key i, 0 <= i <= 252
//   00 FD lo hi   key i as u16 LE, 253 <= i <= 65,534
//   00 FE         one literal 0x00 of the input
inline constexpr uint8_t KEY_TOKEN_MARK = 0x00;
inline constexpr uint8_t KEY_TOKEN_WIDE = 0xFD;
inline constexpr uint8_t KEY_TOKEN_ZERO = 0xFE;
inline constexpr uint8_t KEY_TOKEN_SHORT_MAX = 252;
inline constexpr size_t KEY_DICTIONARY_MAX_KEYS = 65535;
inline constexpr size_t KEY_DICTIONARY_MAX_KEY_LENGTH = 65535;

// Metadata: version 1, key count u16 LE, then per key its length u16 LE and
// bytes (without quotes), in index order: count descending, then bytes.
// Declines when no key repeats, a dictionary limit is broken, or the data
// would not get strictly shorter.
std::optional<TransformOutput> key_dictionary_encode(ByteSpan data);

// Lenient inverse: a truncated key table keeps the keys that fit, tokens
// that name no key and a trailing lone 0x00 write nothing. Fails only when
// the output would exceed output_budget.
Result<Bytes> key_dictionary_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget);

}  // namespace qlv
