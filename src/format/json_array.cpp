#include "format/json_array.h"

#include <algorithm>
#include <unordered_map>

#include "format/byte_fields.h"
#include "format/schema.h"
#include "format/template_groups.h"
#include "util/reader.h"

namespace qlv {

namespace {

constexpr size_t MAX_UNIFORM_COLUMNS = UINT16_MAX - 1;  // the piece count, columns + 1, is a u16

using KnownEnds = std::unordered_map<size_t, std::optional<size_t>>;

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

// The end of the member value that starts at pos: unlike json_value_end,
// arrays pass over their element objects whole and objects end where
// find_object_end says, so an array or object still open runs to the end.
std::optional<size_t> member_value_end(ByteSpan text, size_t pos) {
  switch (text[pos]) {
    case '"':
      return string_end(text, pos);
    case '[':
      return array_value_end(text, pos);
    case '{':
      return find_object_end(text, pos);
    default:
      return scalar_end(text, pos);
  }
}

// An element of the array cut by the one object grammar with its own value
// ends.
std::optional<ObjectCut> cut_element(ByteSpan text) { return cut_object(text, member_value_end); }

// All separators the same bytes (and at least one of them).
bool separators_shared(const ArrayCandidate& array) {
  return !array.separators.empty() && std::all_of(array.separators.begin(), array.separators.end(),
                                                   [&](ByteSpan s) { return same_bytes(s, array.separators[0]); });
}

bool short_enough(ByteSpan s) { return s.size() <= UINT16_MAX; }

ByteSpan object_text(ByteSpan input, const ObjectSpan& s) { return input.subspan(s.start, s.end - s.start); }

enum class Uniform { Built, NotUniform, LimitBroken };

// One template for all objects: the column data of their values and the
// metadata that rebuilds the document around them.
Uniform encode_uniform(ByteSpan input, const ArrayCandidate& array, TransformOutput& out) {
  std::optional<ObjectCut> first = cut_element(object_text(input, array.objects[0]));
  if (!first) return Uniform::NotUniform;
  const std::vector<ByteSpan>& pieces = first->pieces;
  const size_t columns = first->members.size();
  const size_t rows = array.objects.size();

  std::vector<ByteSpan> values;  // row after row
  // Every value holds a byte of its own, so the input bounds the count
  // even before the other objects are known to match the first.
  values.reserve(columns <= input.size() / rows ? rows * columns : input.size());
  uint64_t value_bytes = 0;
  for (const ObjectSpan& span : array.objects) {
    std::optional<ObjectCut> cut = cut_element(object_text(input, span));
    if (!cut || cut->members.size() != columns ||
        !std::equal(cut->pieces.begin(), cut->pieces.end(), pieces.begin(), pieces.end(), same_bytes)) {
      return Uniform::NotUniform;
    }
    for (const ObjectMember& m : cut->members) {
      value_bytes += m.value.size();
      values.push_back(m.value);
    }
  }

  const ByteSpan prefix = input.first(array.objects.front().start);
  const ByteSpan suffix = input.subspan(array.objects.back().end);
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
  put_string_list_u16(meta, pieces);
  const bool shared = separators_shared(array);
  meta.push_back(shared ? SEPARATORS_SHARED : SEPARATORS_LISTED);
  if (shared) {
    put_string_u16(meta, array.separators[0]);
  } else {
    for (ByteSpan s : array.separators) put_string_u16(meta, s);
  }
  return Uniform::Built;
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
  const std::optional<std::vector<ByteSpan>> pieces = read_template_pieces(reader);
  if (!pieces || pieces->size() != uint32_t{columns} + 1) return std::nullopt;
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
  std::vector<ColumnValueCursor> values(column_spans.begin(), column_spans.end());
  for (uint32_t r = 0; r < rows && fits; ++r) {
    for (size_t c = 0; c < columns && fits; ++c) fits = out.append((*pieces)[c]) && out.append(values[c].next());
    fits = fits && out.append((*pieces)[columns]);
    if (r + 1 < rows) fits = fits && out.append(shared ? *shared : listed[r]);
  }
  fits = fits && out.append(*suffix);
  if (!fits) return Result<Bytes>(output_budget_exceeded());
  return Result<Bytes>(out.take());
}

// ---- Grouped form ----

constexpr size_t INDEX_SIZE = 4;
constexpr size_t MIN_LISTED_SEPARATOR_SIZE = 2;  // its u16 length
constexpr uint8_t NO_NESTED_BLOCK = 0;
constexpr uint8_t NESTED_BLOCK = 1;

// The grouped metadata up to its groups: the form byte, prefix, suffix,
// the first separator, the others unless all are the same, and the group
// count. False when a field would not hold its length.
bool put_grouped_frame(Bytes& meta, ByteSpan input, const ArrayCandidate& array, size_t group_count) {
  const ByteSpan prefix = input.first(array.objects.front().start);
  const ByteSpan suffix = input.subspan(array.objects.back().end);
  static const uint8_t DEFAULT_SEPARATOR = ',';
  const ByteSpan first_separator = array.separators.empty() ? ByteSpan(&DEFAULT_SEPARATOR, 1) : array.separators[0];
  if (prefix.size() > UINT32_MAX || suffix.size() > UINT32_MAX ||
      !std::all_of(array.separators.begin(), array.separators.end(), short_enough)) {
    return false;
  }
  const bool shared = separators_shared(array);
  meta.push_back(COLUMNAR_GROUPED);
  put_string_u32(meta, prefix);
  put_string_u32(meta, suffix);
  put_string_u16(meta, first_separator);
  meta.push_back(shared ? SEPARATORS_SHARED : SEPARATORS_LISTED);
  if (!shared) {
    put_u32(meta, static_cast<uint32_t>(array.separators.size()));
    for (ByteSpan s : array.separators) put_string_u16(meta, s);
  }
  put_u16(meta, static_cast<uint16_t>(group_count));
  return true;
}

// Flattens a group's column data when that is shorter and rebuilds it
// exactly from the segment count that the block stores: column_data then
// holds the flattened data and the block is returned. Empty when not.
Bytes flatten_group(Bytes& column_data, uint32_t rows) {
  std::optional<FlattenedColumns> flat = flatten_group_columns(column_data, rows);
  if (!flat || flat->data.size() >= column_data.size()) return {};
  const auto segments = static_cast<uint16_t>(count_segments(flat->data, COLUMN_SEPARATOR));
  Result<Bytes> back = unflatten_group_columns(flat->data, flat->descriptors, rows, segments, column_data.size());
  if (!back.ok() || *back != column_data) return {};
  column_data = std::move(flat->data);
  return write_flattening(rows, segments, flat->descriptors);
}

// One group: its entry in the metadata (indices, template, nested block)
// and its column data in the data. False when a field would not hold its
// length.
bool put_group(TransformOutput& out, TemplateGroup& group) {
  const size_t columns = group.columns.size();
  if (columns > MAX_UNIFORM_COLUMNS || !template_fits_fields(group.pieces)) return false;
  const auto rows = static_cast<uint32_t>(group.indices.size());
  Bytes column_data = template_column_data(group);
  group.columns.clear();  // the values now live in the column data

  Bytes group_metadata;
  group_metadata.push_back(COLUMNAR_UNIFORM);
  put_u32(group_metadata, rows);
  put_u16(group_metadata, static_cast<uint16_t>(columns));
  put_string_list_u16(group_metadata, group.pieces);
  const Bytes nested_block = flatten_group(column_data, rows);
  if (column_data.size() > UINT32_MAX || group_metadata.size() > UINT32_MAX || nested_block.size() > UINT32_MAX) {
    return false;
  }

  put_indices(out.metadata, group.indices);
  put_string_u32(out.metadata, group_metadata);
  out.metadata.push_back(nested_block.empty() ? NO_NESTED_BLOCK : NESTED_BLOCK);
  if (!nested_block.empty()) put_string_u32(out.metadata, nested_block);
  put_string_u32(out.data, column_data);
  return true;
}

// The objects in no group: their text joined by COLUMN_SEPARATOR at the end
// of the data, their indices and that text's length in the metadata. False
// when the length would not fit its field.
bool put_residual(TransformOutput& out, ByteSpan input, const ArrayCandidate& array,
                  const std::vector<uint32_t>& residual) {
  const size_t residual_start = out.data.size();
  for (size_t j = 0; j < residual.size(); ++j) {
    if (j > 0) out.data.push_back(COLUMN_SEPARATOR);
    append(out.data, object_text(input, array.objects[residual[j]]));
  }
  const uint64_t residual_length = out.data.size() - residual_start;
  if (residual_length > UINT32_MAX) return false;
  put_indices(out.metadata, residual);
  put_u32(out.metadata, static_cast<uint32_t>(residual_length));
  return true;
}

bool is_absent(ByteSpan value) { return value.size() == 1 && value[0] == ABSENT_KEY_MARKER; }

// The flattening of a uniform array marks an absent key by a bit and a
// `null` value; a group marks it in the value itself. A row with every bit
// set is a `null` row: an object row always has a key of its own.
void mark_absent_keys(FlattenedColumns& flat, uint32_t row_count) {
  const std::vector<ByteSpan> segments = collect_columns(flat.data);
  // Which descriptor and key owns each segment, if any has a bitmap.
  struct Owner {
    const ColumnDescriptor* descriptor = nullptr;
    size_t key = 0;
  };
  std::vector<Owner> owners(segments.size());
  size_t cursor = 0;
  size_t next_column = 0;
  for (const ColumnDescriptor& d : flat.descriptors) {
    cursor += d.column_index - next_column;  // the plain columns before it
    for (size_t k = 0; k < d.keys.size(); ++k) owners[cursor + k] = {d.bitmap.empty() ? nullptr : &d, k};
    cursor += d.keys.size();
    next_column = size_t{d.column_index} + 1;
  }
  auto bit_set = [&](const ColumnDescriptor& d, uint64_t k, uint64_t r) {
    const uint64_t bit = k * row_count + r;
    return (d.bitmap[static_cast<size_t>(bit / 8)] >> (bit % 8) & 1) != 0;
  };

  const uint8_t marker = ABSENT_KEY_MARKER;
  ColumnDataWriter writer(flat.data.size());
  const ColumnDescriptor* null_rows_of = nullptr;
  std::vector<bool> null_rows;
  for (size_t s = 0; s < segments.size(); ++s) {
    const Owner& owner = owners[s];
    writer.start_column();
    if (!owner.descriptor) {
      writer.add_value(segments[s]);  // the column's values and their separators, unchanged
      continue;
    }
    const ColumnDescriptor& d = *owner.descriptor;
    if (null_rows_of != &d) {
      null_rows.assign(row_count, true);
      for (uint64_t k = 0; k < d.keys.size(); ++k) {
        for (uint32_t r = 0; r < row_count; ++r) null_rows[r] = null_rows[r] && bit_set(d, k, r);
      }
      null_rows_of = &d;
    }
    ColumnValueCursor values(segments[s]);
    for (uint32_t r = 0; r < row_count; ++r) {
      const ByteSpan value = values.next();
      writer.add_value(!null_rows[r] && bit_set(d, owner.key, r) ? ByteSpan(&marker, 1) : value);
    }
  }
  flat.data = writer.take();
  for (ColumnDescriptor& d : flat.descriptors) d.bitmap.clear();
}

// One rebuilt value of a nested group column; row holds the sub-values
// whose segments exist, which may be fewer than the keys.
bool put_group_object(BoundedOutput& out, const ColumnDescriptor& d, const std::vector<ByteSpan>& row) {
  const size_t key_count = d.keys.size();
  if (row.size() == key_count && std::all_of(row.begin(), row.end(), is_null_value)) {
    return out.append(as_span(NULL_TEXT));
  }
  bool fits = true;
  auto put = [&](ByteSpan bytes) { fits = fits && out.append(bytes); };
  auto put_byte = [&](uint8_t byte) { fits = fits && out.push(byte); };

  if (!d.pieces.empty() && d.pieces.size() == key_count + 1) {
    if (std::none_of(row.begin(), row.end(), is_absent)) {
      for (size_t k = 0; k < d.pieces.size(); ++k) {
        put(d.pieces[k]);
        if (k < row.size()) put(row[k]);
      }
      return fits;
    }
    // The template without the absent keys: the first present key takes the
    // opening of piece 0 and its own piece without the comma before it.
    bool first = true;
    for (size_t k = 0; k < row.size(); ++k) {
      if (is_absent(row[k])) continue;
      if (first && k > 0) {
        const ByteSpan opening = d.pieces[0];
        const size_t brace = static_cast<size_t>(std::find(opening.begin(), opening.end(), '{') - opening.begin());
        put(brace == opening.size() ? ByteSpan() : opening.first(brace + 1));
        const ByteSpan own = d.pieces[k];
        const size_t comma = static_cast<size_t>(std::find(own.begin(), own.end(), ',') - own.begin());
        put(comma == own.size() ? own : own.subspan(comma + 1));
      } else {
        put(d.pieces[k]);
      }
      first = false;
      put(row[k]);
    }
    put(d.pieces[key_count]);
    return fits;
  }

  put_byte('{');
  bool first = true;
  for (size_t k = 0; k < row.size(); ++k) {
    if (is_absent(row[k]) || is_null_value(row[k])) continue;
    if (!first) put_byte(',');
    first = false;
    put_byte('"');
    put(d.keys[k]);
    put_byte('"');
    put_byte(':');
    put(row[k]);
  }
  put_byte('}');
  return fits;
}

// A group of the decoded metadata: its template and its values, which
// borrow the data or the group's rebuilt column data.
struct DecodedGroup {
  std::vector<ByteSpan> pieces;
  ColumnValues values;
};

// Where an object of the rebuilt array comes from: row `item` of group
// `source`, or residual object `item`.
struct PlacedObject {
  static constexpr uint32_t RESIDUAL = UINT32_MAX;
  uint32_t index;
  uint32_t source;
  uint32_t item;
};

// The u32 count and the indices after it, checked against the bytes that
// remain before anything is reserved.
std::optional<ByteSpan> read_indices(Reader& reader) {
  const std::optional<uint32_t> count = reader.read_u32();
  if (!count) return std::nullopt;
  return reader.take(uint64_t{*count} * INDEX_SIZE);
}

void place_objects(std::vector<PlacedObject>& placed, ByteSpan indices, uint32_t source) {
  for (size_t j = 0; j < indices.size() / INDEX_SIZE; ++j) {
    placed.push_back({load_u32(indices.data() + j * INDEX_SIZE), source, static_cast<uint32_t>(j)});
  }
}

// The fields of the grouped metadata before its groups.
struct GroupedFrame {
  ByteSpan prefix;
  ByteSpan suffix;
  ByteSpan shared;  // the first separator; every separator when form is SEPARATORS_SHARED
  uint8_t form = SEPARATORS_LISTED;
  std::vector<ByteSpan> listed;
  uint16_t group_count = 0;
};

std::optional<GroupedFrame> read_grouped_frame(Reader& meta) {
  GroupedFrame frame;
  const std::optional<ByteSpan> prefix = read_string_u32(meta);
  if (!prefix) return std::nullopt;
  frame.prefix = *prefix;
  const std::optional<ByteSpan> suffix = read_string_u32(meta);
  if (!suffix) return std::nullopt;
  frame.suffix = *suffix;
  const std::optional<ByteSpan> shared = read_string_u16(meta);
  if (!shared) return std::nullopt;
  frame.shared = *shared;
  const std::optional<uint8_t> form = meta.read_u8();
  if (!form) return std::nullopt;
  frame.form = *form;
  if (frame.form != SEPARATORS_SHARED) {
    const std::optional<uint32_t> count = meta.read_u32();
    // Every listed separator needs its length field at least.
    if (!count || uint64_t{*count} * MIN_LISTED_SEPARATOR_SIZE > meta.remaining()) return std::nullopt;
    frame.listed.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) {
      std::optional<ByteSpan> separator = read_string_u16(meta);
      if (!separator) return std::nullopt;
      frame.listed.push_back(*separator);
    }
  }
  const std::optional<uint16_t> group_count = meta.read_u16();
  if (!group_count) return std::nullopt;
  frame.group_count = *group_count;
  return frame;
}

// The groups and residual objects read so far, and where each object goes.
struct GroupedObjects {
  std::vector<DecodedGroup> groups;
  std::vector<Bytes> rebuilt;  // column data of the flattened groups
  std::vector<ByteSpan> residual;
  std::vector<PlacedObject> placed;
};

enum class GroupRead { Read, NotGrouped };

// Reads group g: its indices, template and column data from the metadata
// and the data, its column data rebuilt first when it was flattened.
// NotGrouped when anything does not have its shape; fails only when the
// rebuild would exceed rebuild_budget, which it then lowers.
Result<GroupRead> read_group(Reader& meta, Reader& in, uint32_t g, uint64_t& rebuild_budget, GroupedObjects& objects) {
  const std::optional<ByteSpan> indices = read_indices(meta);
  if (!indices) return GroupRead::NotGrouped;
  const std::optional<ByteSpan> group_metadata = read_string_u32(meta);
  if (!group_metadata) return GroupRead::NotGrouped;
  const std::optional<uint8_t> nested_flag = meta.read_u8();
  if (!nested_flag) return GroupRead::NotGrouped;
  std::optional<StoredFlattening> flattening;
  if (*nested_flag == NESTED_BLOCK) {
    const std::optional<ByteSpan> block = read_string_u32(meta);
    if (!block) return GroupRead::NotGrouped;
    flattening = read_flattening(*block);
    if (!flattening) return GroupRead::NotGrouped;
  }
  std::optional<ByteSpan> column_data = read_string_u32(in);
  if (!column_data) return GroupRead::NotGrouped;

  if (flattening) {
    Result<Bytes> columns = unflatten_group_columns(*column_data, flattening->descriptors, flattening->row_count,
                                                    flattening->segment_count, rebuild_budget);
    if (!columns.ok()) return columns.take_error();
    rebuild_budget -= columns->size();
    objects.rebuilt.push_back(std::move(*columns));
    column_data = objects.rebuilt.back();
  }
  const std::optional<GroupMetadata> header = parse_group_metadata(*group_metadata);
  if (!header || uint64_t{header->rows} * INDEX_SIZE != indices->size()) return GroupRead::NotGrouped;
  std::optional<ColumnValues> values = read_column_data(*column_data, header->rows, header->columns);
  if (!values) return GroupRead::NotGrouped;
  objects.groups.push_back({header->pieces, std::move(*values)});
  place_objects(objects.placed, *indices, g);
  return GroupRead::Read;
}

// The residual objects: their indices from the metadata, their text from
// the rest of the data. False when their count does not match.
bool read_residual(Reader& meta, Reader& in, GroupedObjects& objects) {
  const std::optional<ByteSpan> residual_indices = read_indices(meta);
  if (!residual_indices) return false;
  const std::optional<uint32_t> residual_length = meta.read_u32();
  if (!residual_length) return false;
  // A residual length past the data is cut to the bytes that are there.
  const ByteSpan residual_text = in.rest().first(std::min<size_t>(*residual_length, in.remaining()));
  const uint64_t residual_count = residual_indices->size() / INDEX_SIZE;
  if (residual_count > 0 && !residual_text.empty()) {
    if (count_segments(residual_text, COLUMN_SEPARATOR) != residual_count) return false;
    objects.residual = collect_columns(residual_text);
    place_objects(objects.placed, *residual_indices, PlacedObject::RESIDUAL);
  }
  return true;
}

// The document: prefix, the objects in index order with their separators,
// suffix.
Result<Bytes> write_grouped_document(const GroupedFrame& frame, GroupedObjects& objects, uint64_t expected_size,
                                     uint64_t output_budget) {
  std::vector<PlacedObject>& placed = objects.placed;
  std::stable_sort(placed.begin(), placed.end(),
                   [](const PlacedObject& a, const PlacedObject& b) { return a.index < b.index; });
  BoundedOutput out(output_budget, expected_size);
  bool fits = out.append(frame.prefix);
  for (size_t i = 0; i < placed.size() && fits; ++i) {
    const PlacedObject& object = placed[i];
    if (object.source == PlacedObject::RESIDUAL) {
      fits = out.append(objects.residual[object.item]);
    } else {
      const DecodedGroup& group = objects.groups[object.source];
      fits = write_template_row(out, group.pieces, group.values, object.item);
    }
    if (i + 1 < placed.size()) {
      if (frame.form == SEPARATORS_SHARED) {
        fits = fits && out.append(frame.shared);
      } else if (i < frame.listed.size()) {
        fits = fits && out.append(frame.listed[i]);
      }
    }
  }
  fits = fits && out.append(frame.suffix);
  if (!fits) return output_budget_exceeded();
  return out.take();
}

// The grouped form back into the document; nothing when the metadata or
// the data do not have its shape.
std::optional<Result<Bytes>> decode_grouped(ByteSpan data, ByteSpan metadata, uint64_t output_budget) {
  if (metadata.size() < 5) return std::nullopt;
  Reader meta(metadata.subspan(1));
  const std::optional<GroupedFrame> frame = read_grouped_frame(meta);
  if (!frame) return std::nullopt;

  Reader in(data);
  GroupedObjects objects;
  // The groups' column data all end up in the output, so the output budget
  // bounds their rebuilt sum as well.
  uint64_t rebuild_budget = output_budget;
  for (uint32_t g = 0; g < frame->group_count; ++g) {
    Result<GroupRead> read = read_group(meta, in, g, rebuild_budget, objects);
    if (!read.ok()) return Result<Bytes>(read.take_error());
    if (*read == GroupRead::NotGrouped) return std::nullopt;
  }
  if (!read_residual(meta, in, objects)) return std::nullopt;
  return write_grouped_document(*frame, objects, data.size() + metadata.size(), output_budget);
}

}  // namespace

std::optional<size_t> find_object_end(ByteSpan text, size_t pos) { return walk_object(text, pos, nullptr); }

std::optional<ObjectTemplate> split_array_object_template(ByteSpan text) {
  std::optional<ObjectCut> cut = cut_element(text);
  if (!cut) return std::nullopt;
  return copy_template(*cut);
}

std::optional<TransformOutput> json_array_encode(ByteSpan input) {
  if (input.empty()) return std::nullopt;
  std::optional<ArrayCandidate> array = choose_array(input);
  if (!array) return std::nullopt;
  // Column data could not tell such a byte from its separators.
  const size_t first = array->objects.front().start;
  if (holds_separator(input.subspan(first, array->objects.back().end - first))) return std::nullopt;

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

std::optional<TransformOutput> json_array_encode_grouped(ByteSpan input, const ArrayCandidate& array) {
  const size_t object_count = array.objects.size();
  if (object_count < MIN_ARRAY_OBJECTS || object_count > UINT32_MAX) return std::nullopt;
  TemplateGrouping grouping = group_by_template(
      object_count, [&](size_t i) { return split_array_object_template(object_text(input, array.objects[i])); },
      MIN_ARRAY_GROUP_OBJECTS);
  if (grouping.groups.empty() || grouping.groups.size() > UINT16_MAX) return std::nullopt;

  TransformOutput out;
  if (!put_grouped_frame(out.metadata, input, array, grouping.groups.size())) return std::nullopt;
  for (TemplateGroup& group : grouping.groups) {
    if (!put_group(out, group)) return std::nullopt;
  }
  if (!put_residual(out, input, array, grouping.residual)) return std::nullopt;
  if (out.data.size() + out.metadata.size() >= input.size()) return std::nullopt;
  return out;
}

std::optional<FlattenedColumns> flatten_group_columns(ByteSpan column_data, uint32_t row_count) {
  // The same columns flatten, under the same limits and size bound, as in
  // a uniform array; only the absent keys are written differently.
  std::optional<FlattenedColumns> flat = flatten_nested_columns(column_data, row_count);
  if (flat) mark_absent_keys(*flat, row_count);
  return flat;
}

Result<Bytes> unflatten_group_columns(ByteSpan data, const ColumnDescriptors& descriptors, uint32_t row_count,
                                      uint64_t segment_count, uint64_t output_budget) {
  std::optional<FlattenedLayout> layout = read_flattened_layout(data, descriptors, row_count, segment_count);
  if (!layout) return copy_within_budget(data, output_budget);

  BoundedOutput out(output_budget, data.size());
  size_t written_columns = 0;
  auto start_column = [&] { return written_columns++ == 0 || out.push(COLUMN_SEPARATOR); };
  const bool fits = for_each_flattened_column(
      *layout, descriptors, [&](ByteSpan segment) { return start_column() && out.append(segment); },
      [&](const ColumnDescriptor& d, std::span<const ByteSpan> segments) {
        std::vector<ColumnValueCursor> sub_columns(segments.begin(), segments.end());
        std::vector<ByteSpan> row(segments.size());
        bool ok = start_column();
        for (uint64_t r = 0; r < row_count && ok; ++r) {
          if (r > 0) ok = out.push(VALUE_SEPARATOR);
          for (size_t k = 0; k < row.size(); ++k) row[k] = sub_columns[k].next();
          ok = ok && put_group_object(out, d, row);
        }
        return ok;
      });
  if (!fits) return output_budget_exceeded();
  return out.take();
}

std::optional<uint32_t> uniform_array_rows(ByteSpan metadata) {
  if (metadata.size() < 5 || metadata[0] != COLUMNAR_UNIFORM) return std::nullopt;
  return load_u32(metadata.data() + 1);
}

std::optional<GroupMetadata> parse_group_metadata(ByteSpan bytes) {
  if (bytes.size() < 9) return std::nullopt;
  GroupMetadata group;
  group.rows = load_u32(bytes.data() + 1);
  group.columns = load_u16(bytes.data() + 5);
  Reader reader(bytes.subspan(7));
  std::optional<std::vector<ByteSpan>> pieces = read_template_pieces(reader);
  if (!pieces || pieces->size() != group.columns + 1u || group.rows == 0 || group.columns == 0) return std::nullopt;
  group.pieces = std::move(*pieces);
  return group;
}

Result<Bytes> json_array_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget) {
  if (!metadata.empty() && (metadata[0] == COLUMNAR_UNIFORM || metadata[0] == COLUMNAR_GROUPED)) {
    std::optional<Result<Bytes>> decoded = metadata[0] == COLUMNAR_UNIFORM
                                               ? decode_uniform(data, metadata, output_budget)
                                               : decode_grouped(data, metadata, output_budget);
    if (decoded) return std::move(*decoded);
  }
  return copy_within_budget(data, output_budget);
}

}  // namespace qlv
