#include "format/json_array.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "util/reader.h"

namespace qlv {

namespace {

constexpr size_t MAX_UNIFORM_COLUMNS = UINT16_MAX - 1;  // the piece count, columns + 1, is a u16

using KnownEnds = std::unordered_map<size_t, std::optional<size_t>>;

// The position after the string opened at open_quote; nothing when it is
// left open.
std::optional<size_t> string_end(ByteSpan text, size_t open_quote) {
  std::optional<size_t> quote = find_closing_quote(text, open_quote);
  if (!quote) return std::nullopt;
  return *quote + 1;
}

// The object walk of find_object_end. Objects that open inside arrays get
// frames of their own, and their ends are noted in known when one is given:
// the walk from such a `{` reads the same bytes in the same states as a walk
// that starts there, so the noted end is the one a later call would find.
std::optional<size_t> walk_object(ByteSpan text, size_t pos, KnownEnds* known) {
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  struct Frame {
    bool object;   // an object counts braces, an array its brackets and its element objects
    size_t depth;
    size_t start;  // of an object frame: its `{`
  };
  std::vector<Frame> frames{{true, 1, pos}};
  // When the walk stops early, every object still open shares its result.
  auto settle_open = [&](std::optional<size_t> end) {
    if (!known) return;
    for (const Frame& f : frames) {
      if (f.object) (*known)[f.start] = end;
    }
  };

  size_t i = pos + 1;
  while (i < text.size()) {
    const uint8_t b = text[i];
    if (b == '"') {
      std::optional<size_t> end = string_end(text, i);
      if (!end) {
        settle_open(std::nullopt);
        return std::nullopt;
      }
      i = *end;
      continue;
    }
    Frame& top = frames.back();
    if (top.object) {
      if (b == '{') {
        ++top.depth;
      } else if (b == '}' && --top.depth == 0) {
        if (known) (*known)[top.start] = i + 1;
        frames.pop_back();
        if (frames.empty()) return i + 1;
      } else if (b == '[') {
        frames.push_back({false, 1, 0});
      }
    } else {
      if (b == '[') {
        ++top.depth;
      } else if (b == ']' && --top.depth == 0) {
        frames.pop_back();
      } else if (b == '{') {
        frames.push_back({true, 1, i});
      }
    }
    ++i;
  }
  settle_open(text.size());
  return text.size();
}

// find_object_end with every end it learns kept, so that arrays nested in
// the objects of an array already walked cost no second walk.
class ObjectEnds {
 public:
  explicit ObjectEnds(ByteSpan text) : text_(text) {}

  std::optional<size_t> find(size_t pos) {
    auto it = known_.find(pos);
    if (it != known_.end()) return it->second;
    std::optional<size_t> end = walk_object(text_, pos, &known_);
    known_[pos] = end;
    return end;
  }

 private:
  ByteSpan text_;
  KnownEnds known_;
};

// The objects and separators of the array whose first `{` is at first;
// nothing when the array holds anything but objects or does not close.
std::optional<ArrayCandidate> collect_candidate(ByteSpan input, size_t first, ObjectEnds& ends) {
  ArrayCandidate candidate;
  size_t start = first;
  for (;;) {
    std::optional<size_t> end = ends.find(start);
    if (!end || *end >= input.size()) return std::nullopt;
    candidate.objects.push_back({start, *end});
    const size_t next = skip_whitespace(input, *end);
    if (next >= input.size()) return std::nullopt;
    if (input[next] == ']') return candidate;
    if (input[next] != ',') return std::nullopt;
    start = skip_whitespace(input, next + 1);
    if (start >= input.size() || input[start] != '{') return std::nullopt;
    candidate.separators.push_back(input.subspan(*end, start - *end));
  }
}

// The array with the most objects (the earliest on a tie), arrays nested in
// objects included; nothing when there is none or a string is left open.
std::optional<ArrayCandidate> choose_array(ByteSpan input) {
  ObjectEnds ends(input);
  std::optional<ArrayCandidate> chosen;
  size_t i = 0;
  while (i < input.size()) {
    const uint8_t b = input[i];
    if (b == '"') {
      std::optional<size_t> end = string_end(input, i);
      if (!end) return std::nullopt;
      i = *end;
      continue;
    }
    if (b != '[' || i + 1 == input.size()) {
      ++i;
      continue;
    }
    const size_t next = skip_whitespace(input, i + 1);
    if (next >= input.size()) break;
    if (input[next] == '{') {
      std::optional<ArrayCandidate> candidate = collect_candidate(input, next, ends);
      if (candidate && candidate->objects.size() >= MIN_ARRAY_OBJECTS &&
          (!chosen || candidate->objects.size() > chosen->objects.size())) {
        chosen = std::move(candidate);
      }
    }
    // The scan goes on inside the objects: their arrays are candidates too.
    i = next;
  }
  return chosen;
}

bool holds_separator_byte(ByteSpan bytes) {
  return std::memchr(bytes.data(), COLUMN_SEPARATOR, bytes.size()) != nullptr ||
         std::memchr(bytes.data(), VALUE_SEPARATOR, bytes.size()) != nullptr;
}

bool ends_scalar(uint8_t b) { return is_json_whitespace(b) || b == ',' || b == ']' || b == '}'; }

// The end of the array value opened at open: brackets count outside
// strings, element objects are skipped whole; unbalanced runs to the end.
std::optional<size_t> array_value_end(ByteSpan text, size_t open) {
  size_t depth = 1;
  size_t i = open + 1;
  while (i < text.size()) {
    const uint8_t b = text[i];
    if (b == '"' || b == '{') {
      // Strings and element objects are passed over whole.
      std::optional<size_t> end = b == '"' ? string_end(text, i) : find_object_end(text, i);
      if (!end) return std::nullopt;
      i = *end;
      continue;
    }
    if (b == '[') {
      ++depth;
    } else if (b == ']' && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return text.size();
}

// The end of the member value that starts at pos.
std::optional<size_t> member_value_end(ByteSpan text, size_t pos) {
  switch (text[pos]) {
    case '"':
      return string_end(text, pos);
    case '[':
      return array_value_end(text, pos);
    case '{':
      return find_object_end(text, pos);
    default: {
      size_t end = pos;
      while (end < text.size() && !ends_scalar(text[end])) ++end;
      if (end == pos) return std::nullopt;
      return end;
    }
  }
}

// An element cut into borrowed pieces and values.
struct ObjectCut {
  std::vector<ByteSpan> pieces;
  std::vector<ByteSpan> values;
};

std::optional<ObjectCut> cut_object(ByteSpan text) {
  size_t pos = skip_whitespace(text, 0);
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  ++pos;
  if (pos == text.size()) return std::nullopt;
  ObjectCut cut;
  size_t piece_start = 0;
  for (;;) {
    pos = skip_whitespace(text, pos);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '}') {
      if (cut.values.empty()) return std::nullopt;
      cut.pieces.push_back(text.subspan(piece_start));
      return cut;
    }
    if (text[pos] != '"') return std::nullopt;
    std::optional<size_t> key_end = find_closing_quote(text, pos);
    if (!key_end) return std::nullopt;
    pos = skip_whitespace(text, *key_end + 1);
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    pos = skip_whitespace(text, pos + 1);
    if (pos >= text.size()) return std::nullopt;
    cut.pieces.push_back(text.subspan(piece_start, pos - piece_start));

    std::optional<size_t> value_end = member_value_end(text, pos);
    if (!value_end || *value_end >= text.size()) return std::nullopt;
    cut.values.push_back(text.subspan(pos, *value_end - pos));
    piece_start = *value_end;

    pos = skip_whitespace(text, *value_end);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '}') {
      cut.pieces.push_back(text.subspan(piece_start));
      return cut;
    }
    if (text[pos] != ',') return std::nullopt;
    ++pos;
  }
}

bool same_bytes(ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

void put_string_u16(Bytes& out, ByteSpan bytes) {
  put_u16(out, static_cast<uint16_t>(bytes.size()));
  append(out, bytes);
}

void put_string_u32(Bytes& out, ByteSpan bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  append(out, bytes);
}

enum class Uniform { Built, NotUniform, LimitBroken };

// One template for all objects: the column data of their values and the
// metadata that rebuilds the document around them.
Uniform encode_uniform(ByteSpan input, const ArrayCandidate& array, TransformOutput& out) {
  auto object_text = [&](const ObjectSpan& s) { return input.subspan(s.start, s.end - s.start); };
  std::optional<ObjectCut> first = cut_object(object_text(array.objects[0]));
  if (!first) return Uniform::NotUniform;
  const std::vector<ByteSpan>& pieces = first->pieces;
  const size_t columns = first->values.size();
  const size_t rows = array.objects.size();

  std::vector<ByteSpan> values;  // row after row
  // Every value holds a byte of its own, so the input bounds the count
  // even before the other objects are known to match the first.
  values.reserve(columns <= input.size() / rows ? rows * columns : input.size());
  uint64_t value_bytes = 0;
  for (const ObjectSpan& span : array.objects) {
    std::optional<ObjectCut> cut = cut_object(object_text(span));
    if (!cut || cut->values.size() != columns ||
        !std::equal(cut->pieces.begin(), cut->pieces.end(), pieces.begin(), pieces.end(), same_bytes)) {
      return Uniform::NotUniform;
    }
    for (ByteSpan v : cut->values) value_bytes += v.size();
    values.insert(values.end(), cut->values.begin(), cut->values.end());
  }

  const ByteSpan prefix = input.first(array.objects.front().start);
  const ByteSpan suffix = input.subspan(array.objects.back().end);
  auto short_enough = [](ByteSpan s) { return s.size() <= UINT16_MAX; };
  if (columns > MAX_UNIFORM_COLUMNS || rows > UINT32_MAX || prefix.size() > UINT32_MAX ||
      suffix.size() > UINT32_MAX || !std::all_of(pieces.begin(), pieces.end(), short_enough) ||
      !std::all_of(array.separators.begin(), array.separators.end(), short_enough)) {
    return Uniform::LimitBroken;
  }

  ColumnDataWriter writer(static_cast<size_t>(value_bytes + rows * columns));
  for (size_t c = 0; c < columns; ++c) {
    writer.start_column();
    for (size_t r = 0; r < rows; ++r) writer.add_value(values[r * columns + c]);
  }
  out.data = writer.take();

  Bytes& meta = out.metadata;
  meta.clear();
  meta.push_back(COLUMNAR_UNIFORM);
  put_u32(meta, static_cast<uint32_t>(rows));
  put_u16(meta, static_cast<uint16_t>(columns));
  put_string_u32(meta, prefix);
  put_string_u32(meta, suffix);
  put_u16(meta, static_cast<uint16_t>(pieces.size()));
  for (ByteSpan p : pieces) put_string_u16(meta, p);
  const bool shared = !array.separators.empty() &&
                      std::all_of(array.separators.begin(), array.separators.end(),
                                  [&](ByteSpan s) { return same_bytes(s, array.separators[0]); });
  meta.push_back(shared ? SEPARATORS_SHARED : SEPARATORS_LISTED);
  if (shared) {
    put_string_u16(meta, array.separators[0]);
  } else {
    for (ByteSpan s : array.separators) put_string_u16(meta, s);
  }
  return Uniform::Built;
}

std::optional<ByteSpan> read_string_u16(Reader& reader) {
  std::optional<uint16_t> length = reader.read_u16();
  if (!length) return std::nullopt;
  return reader.take(*length);
}

std::optional<ByteSpan> read_string_u32(Reader& reader) {
  std::optional<uint32_t> length = reader.read_u32();
  if (!length) return std::nullopt;
  return reader.take(*length);
}

// The uniform form back into the document; nothing when the metadata or
// the data do not have its shape.
std::optional<Result<Bytes>> decode_uniform(ByteSpan data, ByteSpan metadata, uint64_t output_budget) {
  if (metadata.size() < 11) return std::nullopt;
  const uint32_t rows = load_u32(metadata.data() + 1);
  const uint16_t columns = load_u16(metadata.data() + 5);
  if (rows == 0 || columns == 0) return std::nullopt;
  Reader reader(metadata.subspan(7));
  const std::optional<ByteSpan> prefix = read_string_u32(reader);
  if (!prefix) return std::nullopt;
  const std::optional<ByteSpan> suffix = read_string_u32(reader);
  if (!suffix) return std::nullopt;
  const std::optional<uint16_t> piece_count = reader.read_u16();
  if (!piece_count || *piece_count != uint32_t{columns} + 1) return std::nullopt;
  std::vector<ByteSpan> pieces;
  for (uint32_t i = 0; i < *piece_count; ++i) {
    std::optional<ByteSpan> piece = read_string_u16(reader);
    if (!piece) return std::nullopt;
    pieces.push_back(*piece);
  }
  const std::optional<uint8_t> form = reader.read_u8();
  if (!form) return std::nullopt;
  // Listed separators are read one by one, so their number never drives an
  // allocation beyond the bytes that carry them.
  std::vector<ByteSpan> listed;
  std::optional<ByteSpan> shared;
  if (*form == SEPARATORS_LISTED) {
    for (uint32_t i = 0; i + 1 < rows; ++i) {
      std::optional<ByteSpan> separator = read_string_u16(reader);
      if (!separator) return std::nullopt;
      listed.push_back(*separator);
    }
  } else {
    shared = read_string_u16(reader);
    if (!shared) return std::nullopt;
  }

  // The shape is checked by counting separators before anything is built.
  if (count_segments(data, COLUMN_SEPARATOR) != columns) return std::nullopt;
  const std::vector<ByteSpan> column_spans = collect_columns(data);
  for (ByteSpan column : column_spans) {
    if (count_segments(column, VALUE_SEPARATOR) != rows) return std::nullopt;
  }

  BoundedOutput out(output_budget, data.size() + metadata.size());
  bool fits = out.append(*prefix);
  std::vector<size_t> next(columns, 0);  // per column: where its next value starts
  for (uint32_t r = 0; r < rows && fits; ++r) {
    for (size_t c = 0; c < columns && fits; ++c) {
      const ByteSpan rest = column_spans[c].subspan(next[c]);
      const void* found = std::memchr(rest.data(), VALUE_SEPARATOR, rest.size());
      const size_t length = found ? static_cast<const uint8_t*>(found) - rest.data() : rest.size();
      next[c] += length + 1;
      fits = out.append(pieces[c]) && out.append(rest.first(length));
    }
    fits = fits && out.append(pieces[columns]);
    if (r + 1 < rows) fits = fits && out.append(shared ? *shared : listed[r]);
  }
  fits = fits && out.append(*suffix);
  if (!fits) return Result<Bytes>(output_budget_exceeded());
  return Result<Bytes>(out.take());
}

}  // namespace

std::optional<size_t> find_object_end(ByteSpan text, size_t pos) { return walk_object(text, pos, nullptr); }

std::optional<ObjectTemplate> split_array_object_template(ByteSpan text) {
  std::optional<ObjectCut> cut = cut_object(text);
  if (!cut) return std::nullopt;
  ObjectTemplate result;
  for (ByteSpan p : cut->pieces) result.pieces.emplace_back(p.begin(), p.end());
  for (ByteSpan v : cut->values) result.values.emplace_back(v.begin(), v.end());
  return result;
}

std::optional<TransformOutput> json_array_encode(ByteSpan input) {
  if (input.empty()) return std::nullopt;
  std::optional<ArrayCandidate> array = choose_array(input);
  if (!array) return std::nullopt;
  // Column data could not tell such a byte from its separators.
  const size_t first = array->objects.front().start;
  if (holds_separator_byte(input.subspan(first, array->objects.back().end - first))) return std::nullopt;

  TransformOutput output;
  switch (encode_uniform(input, *array, output)) {
    case Uniform::LimitBroken:
      return std::nullopt;
    case Uniform::Built:
      if (output.data.size() + output.metadata.size() < input.size()) return output;
      break;
    case Uniform::NotUniform:
      break;
  }
  return json_array_encode_grouped(input, *array);
}

// Not built yet: an array without one template for all objects, or whose
// uniform form does not pay, is left as it is.
std::optional<TransformOutput> json_array_encode_grouped(ByteSpan, const ArrayCandidate&) { return std::nullopt; }

Result<Bytes> json_array_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget) {
  if (!metadata.empty() && metadata[0] == COLUMNAR_UNIFORM) {
    std::optional<Result<Bytes>> decoded = decode_uniform(data, metadata, output_budget);
    if (decoded) return std::move(*decoded);
  }
  // Not built yet: the grouped form, like any other shape, leaves the data as it is.
  return copy_within_budget(data, output_budget);
}

}  // namespace qlv
