#include "format/json.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/byte_fields.h"
#include "format/json_scan.h"
#include "util/reader.h"

namespace qlv {

namespace {

constexpr uint8_t KEY_DICTIONARY_VERSION = 1;
constexpr size_t NOT_IN_DICTIONARY = SIZE_MAX;

// A key string followed (after whitespace) by a colon; the span covers the
// quotes, not the whitespace or the colon.
struct KeyOccurrence {
  size_t start;
  size_t end;
  size_t key;  // index into the distinct keys, in order of first appearance
};

struct DistinctKey {
  ByteSpan bytes;
  uint64_t count = 0;
  size_t index = NOT_IN_DICTIONARY;
};

void append_escaped(Bytes& out, ByteSpan bytes) {
  for (uint8_t b : bytes) {
    out.push_back(b);
    if (b == KEY_TOKEN_MARK) out.push_back(KEY_TOKEN_ZERO);
  }
}

void append_token(Bytes& out, size_t index) {
  out.push_back(KEY_TOKEN_MARK);
  if (index <= KEY_TOKEN_SHORT_MAX) {
    out.push_back(static_cast<uint8_t>(index));
  } else {
    out.push_back(KEY_TOKEN_WIDE);
    put_u16(out, static_cast<uint16_t>(index));
  }
}

// Reads up to the stored key count; a truncated entry ends the table with
// the keys read so far.
std::vector<ByteSpan> read_key_table(ByteSpan metadata) {
  std::vector<ByteSpan> keys;
  if (metadata.size() <= 2) return keys;
  Reader reader(metadata.subspan(1));
  const uint16_t count = *reader.read_u16();
  keys.reserve(std::min<size_t>(count, reader.remaining() / 2));
  while (keys.size() < count) {
    std::optional<uint16_t> length = reader.read_u16();
    if (!length) break;
    std::optional<ByteSpan> key = reader.take(*length);
    if (!key) break;
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace

std::optional<TransformOutput> key_dictionary_encode(ByteSpan data) {
  std::vector<KeyOccurrence> occurrences;
  std::vector<DistinctKey> keys;
  std::unordered_map<std::string_view, size_t> key_ids;

  // Continue after each string's closing quote, so bytes inside a string
  // never open a new one and the colon is scanned again as a plain byte.
  size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] != '"') {
      ++pos;
      continue;
    }
    std::optional<size_t> close = find_closing_quote(data, pos);
    if (!close) break;
    const size_t after = *close + 1;
    const size_t next = skip_whitespace(data, after);
    if (next < data.size() && data[next] == ':') {
      ByteSpan key = data.subspan(pos + 1, *close - pos - 1);
      auto [it, inserted] = key_ids.try_emplace(as_view(key), keys.size());
      if (inserted) keys.push_back({key});
      ++keys[it->second].count;
      occurrences.push_back({pos, after, it->second});
    }
    pos = after;
  }
  if (occurrences.empty()) return std::nullopt;

  std::vector<size_t> dictionary;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].count >= 2) dictionary.push_back(i);
  }
  if (dictionary.empty()) return std::nullopt;
  // Keys are distinct, so count then bytes is a total order.
  std::sort(dictionary.begin(), dictionary.end(), [&](size_t a, size_t b) {
    if (keys[a].count != keys[b].count) return keys[a].count > keys[b].count;
    return std::ranges::lexicographical_compare(keys[a].bytes, keys[b].bytes);
  });
  if (dictionary.size() > KEY_DICTIONARY_MAX_KEYS) return std::nullopt;
  for (size_t i = 0; i < dictionary.size(); ++i) {
    if (keys[dictionary[i]].bytes.size() > KEY_DICTIONARY_MAX_KEY_LENGTH) return std::nullopt;
    keys[dictionary[i]].index = i;
  }

  TransformOutput result;
  result.data.reserve(data.size());
  size_t copied = 0;
  for (const KeyOccurrence& occurrence : occurrences) {
    const size_t index = keys[occurrence.key].index;
    if (index == NOT_IN_DICTIONARY) continue;
    append_escaped(result.data, data.subspan(copied, occurrence.start - copied));
    append_token(result.data, index);
    copied = occurrence.end;
  }
  append_escaped(result.data, data.subspan(copied));
  if (result.data.size() >= data.size()) return std::nullopt;

  result.metadata.push_back(KEY_DICTIONARY_VERSION);
  put_u16(result.metadata, static_cast<uint16_t>(dictionary.size()));
  for (size_t id : dictionary) {
    put_u16(result.metadata, static_cast<uint16_t>(keys[id].bytes.size()));
    append(result.metadata, keys[id].bytes);
  }
  return result;
}

Result<Bytes> key_dictionary_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget) {
  const std::vector<ByteSpan> keys = read_key_table(metadata);
  BoundedOutput out(output_budget, uint64_t{2} * data.size());

  auto write_key = [&](size_t index) {
    if (index >= keys.size()) return true;
    return out.push('"') && out.append(keys[index]) && out.push('"');
  };

  size_t i = 0;
  while (i < data.size()) {
    const uint8_t b = data[i];
    if (b != KEY_TOKEN_MARK) {
      if (!out.push(b)) return output_budget_exceeded();
      ++i;
      continue;
    }
    if (i + 1 == data.size()) break;  // a lone trailing mark is dropped
    const uint8_t tag = data[i + 1];
    bool fits = true;
    if (tag == KEY_TOKEN_ZERO) {
      fits = out.push(0x00);
      i += 2;
    } else if (tag == KEY_TOKEN_WIDE) {
      if (data.size() - i < 4) {
        // Too short for its index: the bytes after the tag read as plain bytes.
        i += 2;
        continue;
      }
      fits = write_key(load_u16(data.data() + i + 2));
      i += 4;
    } else {
      if (tag <= KEY_TOKEN_SHORT_MAX) fits = write_key(tag);
      i += 2;
    }
    if (!fits) return output_budget_exceeded();
  }
  return out.take();
}

}  // namespace qlv
