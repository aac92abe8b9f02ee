// Word, sparse, repeat, JSON structure and indirect models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/indirect_model.h"
#include "model/json_structure_model.h"
#include "model/repeat_model.h"
#include "model/sparse_model.h"
#include "model/word_model.h"
#include "state/byte_history.h"
#include "util/bytes.h"

namespace qlv {
namespace {

// Small tables: the models only mask hashes with them.
CmConfig small_config() {
  // Every other size keeps its CM_CONFIG_MAX value.
  CmConfig config = CM_CONFIG_MAX;
  for (uint64_t CmConfig::*table : {&CmConfig::word_map_bytes, &CmConfig::sparse_map_bytes,
                                    &CmConfig::repeat_map_bytes, &CmConfig::structure_map_bytes}) {
    // 1 << 12 gives each of the four context-model tables 4096 bytes.
    config.*table = 1 << 12;
  }
  return config;
}

template <class Model>
Model make(Result<Model> created) {
  // A failed create is only a non-fatal failure here; the model is then moved out of the Result.
  EXPECT_TRUE(created.ok());
  return std::move(*created);
}

// Hash of a string as the word model folds a word's bytes after its first.
uint32_t chain_hash(const std::string& text, uint32_t h = 0) {
  // Precedence makes this (h * FNV_PRIME) ^ b; chain_hash("ord", 'w') starts from 'w' and folds
  // 'o', 'r', 'd', while the default seed 0 folds every byte.
  for (unsigned char b : text) h = h * FNV_PRIME ^ b;
  return h;
}

// ---- Word model -----------------------------------------------------------

WordModel word_after(const std::string& text) {
  WordModel model = make(WordModel::create(small_config()));
  model.on_byte(0);  // the first byte boundary of a call sees c1 = 0
  for (unsigned char b : text) model.on_byte(b);
  return model;
}

TEST(WordModel, WordState) {
  struct Case {
    std::string name;
    std::string text;
    uint32_t w0;
    uint32_t w1;
    uint32_t length;
  };
  // w0 is the folded word, seeded by its first byte in lower case, or the last byte when no word
  // is open; w1 is the byte before the word and length counts word bytes. For "a, b", w0 is 'b', a
  // one-letter word having nothing to fold, and w1 is the space 0x20; the two UTF-8 bytes are not
  // word bytes, so w0 ends as 0xA9.
  const std::vector<Case> cases = {
      {"start", "", 0, 0, 0},
      {"word", "word", chain_hash("ord", 'w'), 0, 4},
      {"capitalised word folds", "Word", chain_hash("ord", 'w'), 0, 4},
      {"underscore and digit join", "w_1", chain_hash("_1", 'w'), 0, 3},
      {"between words the last byte", "a, ", 0x20, 0, 0},
      {"w1 is the byte before the word", "a, b", 'b', 0x20, 1},
      {"w1 after a line feed", "x\nyz", chain_hash("z", 'y'), '\n', 2},
      {"utf-8 letter is two non-word bytes", "\xC3\xA9", 0xA9, 0, 0},
      {"length keeps counting", "abcdefghijklmnopqrst", chain_hash("bcdefghijklmnopqrst", 'a'), 0, 20},
  };
  for (const Case& c : cases) {
    const WordModel model = word_after(c.text);
    EXPECT_EQ(model.context().w0, c.w0) << c.name;
    EXPECT_EQ(model.context().w1, c.w1) << c.name;
    EXPECT_EQ(model.context().length, c.length) << c.name;
  }
}

TEST(WordModel, ContextCapsLengthAtSeven) {
  const uint32_t P = FNV_PRIME;
  for (const std::string& text : {std::string("abcdefg"), std::string("abcdefghijklmnopqrst")}) {
    WordModel model = word_after(text);
    // The argument 1 is folded into the hash right after w0.
    model.predict(1);
    // The last term is 7 for both a 7-byte and a 20-byte word, so all longer words share one
    // length in the context.
    const uint32_t expected = (((model.context().w0 * P ^ 1u) * P ^ model.context().w1) * P) ^ 7u;
    EXPECT_EQ(model.hash(), expected) << text;
  }
}

// ---- Sparse model ---------------------------------------------------------

TEST(SparseModel, CombinesTwoProbabilities) {
  struct Case {
    uint32_t pa, pb, expected;
  };
  // Each expected value is (pa + pb) >> 1, for example (100 + 4000) >> 1 = 2050 and (1 + 2) >> 1 =
  // 1.
  const std::vector<Case> cases = {
      {4095, 4095, 4095}, {1, 2, 1}, {1, 1, 1}, {2048, 2049, 2048}, {100, 4000, 2050},
  };
  for (const Case& c : cases) EXPECT_EQ(combine_sparse(c.pa, c.pb), c.expected) << c.pa << " " << c.pb;
}

TEST(SparseModel, ContextsSkipAByte) {
  SparseModel model = make(SparseModel::create(small_config()));
  model.predict(5, 'a', 'b', 'c');
  // Both edits below are compared with these first hashes, so each shows one byte moving exactly
  // one context.
  const uint32_t a = model.hash_a(), b = model.hash_b();
  model.predict(5, 'x', 'b', 'c');  // A ignores c1
  EXPECT_EQ(model.hash_a(), a);
  EXPECT_NE(model.hash_b(), b);
  model.predict(5, 'a', 'x', 'c');  // B ignores c2
  EXPECT_NE(model.hash_a(), a);
  EXPECT_EQ(model.hash_b(), b);
}

// ---- Repeat model ---------------------------------------------------------

TEST(RepeatModel, SeedByRun) {
  struct Case {
    uint32_t run;
    uint32_t seed;
  };
  // The seed changes only at runs 2, 3, 4, 6, 9, 17 and 33, so runs 0 and 1 share one, then 4 to
  // 5, 6 to 8, 9 to 16 and 17 to 32 share theirs, and every run from 33 up, 0xFFFFFFFF included,
  // uses the last.
  const std::vector<Case> cases = {
      {0, 0xE59CA738},  {1, 0xE59CA738},  {2, 0xE69CA8CB},  {3, 0xE79CAA5E},   {4, 0xE89CABF1},
      {5, 0xE89CABF1},  {6, 0xE99CAD84},  {8, 0xE99CAD84},  {9, 0xEA9CAF17},   {16, 0xEA9CAF17},
      {17, 0xEB9CB0AA}, {32, 0xEB9CB0AA}, {33, 0xEC9CB23D}, {300, 0xEC9CB23D}, {0xFFFFFFFF, 0xEC9CB23D},
  };
  for (const Case& c : cases) EXPECT_EQ(repeat_seed(c.run), c.seed) << "run " << c.run;
}

TEST(RepeatModel, RunIsNotSaturated) {
  RepeatModel model = make(RepeatModel::create(small_config()));
  model.on_byte(0);  // c1 = 0 equals the initial last byte
  EXPECT_EQ(model.run(), 1u);
  // This 'x' differs from the last byte 0 and restarts the run at 1; the 299 more bring it to 300,
  // beyond the last seed bucket.
  model.on_byte('x');
  for (int i = 1; i < 300; ++i) model.on_byte('x');
  EXPECT_EQ(model.run(), 300u);
  model.predict(1, 'x');
  // Seed of run 300, XORed with c1, times FNV_PRIME, XORed with the argument 1.
  EXPECT_EQ(model.hash(), ((0xEC9CB23Du ^ 'x') * FNV_PRIME) ^ 1u);
  model.on_byte('y');
  EXPECT_EQ(model.run(), 1u);
}

// ---- JSON structure model -------------------------------------------------

JsonTracker track(const std::string& text) {
  JsonTracker tracker;
  for (unsigned char b : text) tracker.take(b);
  return tracker;
}

TEST(JsonTracker, StateAfterBytes) {
  using S = JsonStructureState;
  struct Case {
    std::string name;
    std::string text;
    S state;
    uint8_t is_key;
    uint8_t depth;
    uint32_t key_hash;
  };
  // More brackets than a uint8_t depth can count.
  const std::string deep(300, '[');
  // A string counts as a key by the byte before its opening quote: straight after ':' it is a
  // value, after ': ', ',' or a line feed a key, with key_hash restarting as chain_hash of its
  // bytes from 0. A backslash keeps the next byte inside the string. Depth stops at 255, and one
  // ']' from there gives 254.
  const std::vector<Case> cases = {
      {"nothing", "", S::TopLevel, 0, 0, 0},
      {"open object", "{", S::Key, 0, 1, 0},
      {"inside a key", "{\"ab", S::String, 1, 1, chain_hash("ab")},
      {"after a key", "{\"ab\"", S::Key, 1, 1, chain_hash("ab")},
      {"after the colon", "{\"ab\":", S::Value, 1, 1, chain_hash("ab")},
      {"number value", "{\"ab\":-1", S::Number, 1, 1, chain_hash("ab")},
      {"literal value", "{\"ab\":tru", S::Literal, 1, 1, chain_hash("ab")},
      {"value string right after colon", "{\"ab\":\"v\"", S::Value, 0, 1, chain_hash("ab")},
      {"value string after colon and space is a key", "{\"ab\": \"v\"", S::Key, 1, 1, chain_hash("v")},
      {"escaped quote stays in the key", "{\"k\\\"q", S::String, 1, 1, chain_hash("k\"q")},
      {"escaped quote then closing quote", "{\"k\\\"q\"", S::Key, 1, 1, chain_hash("k\"q")},
      {"escaped backslash then closing quote", "{\"a\\\\\"", S::Key, 1, 1, chain_hash("a\\")},
      {"string after comma in array is a key", "[1,\"x\"", S::Key, 1, 1, chain_hash("x")},
      {"string after line feed is a key", "\n\"x\"", S::Key, 1, 0, chain_hash("x")},
      {"string at the start is a value", "\"x\"", S::Value, 0, 0, 0},
      {"close at depth 0", "}", S::TopLevel, 0, 0, 0},
      {"close the outermost", "{}", S::TopLevel, 0, 0, 0},
      {"close a nested one", "{[]", S::Value, 0, 1, 0},
      {"depth saturates", deep, S::Array, 0, 255, 0},
      {"close from saturated depth", deep + "]", S::Value, 0, 254, 0},
      {"literal letters anywhere", "x n", S::Literal, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const JsonTracker t = track(c.text);
    EXPECT_EQ(t.state, c.state) << c.name;
    EXPECT_EQ(t.is_key, c.is_key) << c.name;
    EXPECT_EQ(t.depth, c.depth) << c.name;
    EXPECT_EQ(t.key_hash, c.key_hash) << c.name;
    // No case ends inside an escape; below, a trailing backslash in a string leaves escape at 1.
    EXPECT_EQ(t.escape, 0) << c.name;
  }
  EXPECT_EQ(track("{\"a\\").escape, 1);
}

uint32_t structure_hash(const std::string& text, uint32_t c0) {
  // A fresh model per call, so two hashes differ only through the text and c0.
  JsonStructureModel model = make(JsonStructureModel::create(small_config()));
  for (unsigned char b : text) model.on_byte(b);
  model.predict(c0);
  return model.hash();
}

TEST(JsonStructureModel, ContextUsesKeyOnlyOnValueSideAndInStrings) {
  EXPECT_NE(structure_hash("{\"a\":", 1), structure_hash("{\"b\":", 1));    // value side
  EXPECT_NE(structure_hash("{\"a", 1), structure_hash("{\"b", 1));          // in a string
  // After the key's string closes and a comma follows, the key no longer enters the hash.
  EXPECT_EQ(structure_hash("{\"a\",", 1), structure_hash("{\"b\",", 1));    // key side
  // Depth enters capped at 3: 3 and 10 brackets match while 2 and 3 differ.
  EXPECT_EQ(structure_hash("[[[", 1), structure_hash("[[[[[[[[[[", 1));     // depth used up to 3
  EXPECT_NE(structure_hash("[[", 1), structure_hash("[[[", 1));
  EXPECT_NE(structure_hash("{", 1), structure_hash("{", 2));
}

// ---- Shared update rule ---------------------------------------------------

// After one 1 bit the slot that was read holds state 2 (initial p 2730) and
// the StateMap entry of state 0 has moved to 2559.
TEST(ContextModels, UpdateWritesTheSlotThatWasRead) {
  WordModel word = make(WordModel::create(small_config()));
  // A fresh slot predicts 2048, the middle of the 12-bit range.
  EXPECT_EQ(word.predict(1), 2048u);
  word.update(1);
  EXPECT_EQ(word.predict(1), 2730u);

  RepeatModel repeat = make(RepeatModel::create(small_config()));
  EXPECT_EQ(repeat.predict(1, 0), 2048u);
  repeat.update(1);
  EXPECT_EQ(repeat.predict(1, 0), 2730u);

  JsonStructureModel json = make(JsonStructureModel::create(small_config()));
  EXPECT_EQ(json.predict(1), 2048u);
  // A 0 moves the JSON model's slot the other way, to 1365.
  json.update(0);
  EXPECT_EQ(json.predict(1), 1365u);

  SparseModel sparse = make(SparseModel::create(small_config()));
  EXPECT_EQ(sparse.predict(1, 0, 0, 0), 2048u);
  sparse.update(1);
  EXPECT_EQ(sparse.predict(1, 0, 0, 0), 2730u);
  // A moves to a fresh slot (state 0, whose entry learnt the 1); B keeps state 2.
  EXPECT_EQ(sparse.predict(1, 0, 9, 0), (2559u + 2730u) >> 1);
}

// Probabilities of every bit of `text`, with or without the prefetch hooks
// between the bits.
template <class Model>
std::vector<uint32_t> trace(Model model, const std::string& text, bool with_prefetch) {
  // The model is taken by value, so each trace runs its own copy from the same start.
  std::vector<uint32_t> ps;
  ByteHistory h;
  for (unsigned char b : text) {
    for (int bp = 0; bp < 8; ++bp) {
      const int y = (b >> (7 - bp)) & 1;
      ps.push_back(model.predict(h));
      model.update(y, h);
      // push_bit reports when the eighth bit completes a byte; only then is the byte counted and
      // shifted in.
      if (h.push_bit(y)) {
        h.count_byte(b);
        h.shift_byte(b);
      }
      // Prefetch comes after the history moves, so it sees the context the next predict uses.
      if (with_prefetch) model.prefetch(h);
    }
  }
  return ps;
}

template <class Model, class Create>
void expect_prefetch_neutral(const char* name, Create create) {
  std::string text;
  for (int i = 0; i < 30; ++i) {
    // Numbers, an underscore, an escaped quote, a literal and line feeds make the word, repeat and
    // structure contexts all change.
    text += "{\"id\": " + std::to_string(i * 37) + ", \"tags\": [\"a_b\", \"C\\\"d\"], \"ok\": true}\n";
  }
  const auto plain = trace<Model>(make(create()), text, false);
  const auto prefetched = trace<Model>(make(create()), text, true);
  // Equal probabilities at every bit: prefetch must not change anything predict or update see.
  EXPECT_EQ(plain, prefetched) << name;
  // A model stuck at 2048 would pass the equality trivially.
  EXPECT_NE(plain, std::vector<uint32_t>(plain.size(), 2048)) << name << " never learnt";
}

TEST(ContextModels, PrefetchHooksLeaveStateAlone) {
  const CmConfig config = small_config();
  expect_prefetch_neutral<WordModel>("word", [&] { return WordModel::create(config); });
  expect_prefetch_neutral<SparseModel>("sparse", [&] { return SparseModel::create(config); });
  expect_prefetch_neutral<RepeatModel>("repeat", [&] { return RepeatModel::create(config); });
  expect_prefetch_neutral<JsonStructureModel>("json", [&] { return JsonStructureModel::create(config); });
  expect_prefetch_neutral<IndirectModel>("indirect", [] { return IndirectModel::create(); });
}

TEST(ContextModels, AllocationFailureIsAnError) {
  struct Case {
    const char* model;
    uint64_t CmConfig::*table;
    // Captureless lambdas convert to this plain function pointer, so one table holds every create
    // call.
    bool (*created)(const CmConfig&);
  };
  const Case cases[] = {
      {"word", &CmConfig::word_map_bytes, [](const CmConfig& c) { return WordModel::create(c).ok(); }},
      {"sparse", &CmConfig::sparse_map_bytes, [](const CmConfig& c) { return SparseModel::create(c).ok(); }},
      {"repeat", &CmConfig::repeat_map_bytes, [](const CmConfig& c) { return RepeatModel::create(c).ok(); }},
      {"json", &CmConfig::structure_map_bytes, [](const CmConfig& c) { return JsonStructureModel::create(c).ok(); }},
  };
  for (const Case& c : cases) {
    CmConfig config = small_config();
    // create must return a failed Result for a 2^62-byte table.
    config.*c.table = uint64_t{1} << 62;
    EXPECT_FALSE(c.created(config)) << c.model;
  }
}

// ---- Indirect model -------------------------------------------------------

// Codes one byte through the model the way the engine loop does.
void feed(IndirectModel& model, ByteHistory& h, uint8_t b) {
  // Unlike trace, no count_byte, and prefetch always runs.
  for (int bp = 0; bp < 8; ++bp) {
    const int y = (b >> (7 - bp)) & 1;
    model.predict(h);
    model.update(y, h);
    if (h.push_bit(y)) h.shift_byte(b);
    model.prefetch(h);
  }
}

uint32_t fnv1a3(uint8_t a, uint8_t b, uint8_t c) {
  // FNV-1a over three bytes from FNV_OFFSET_BASIS: the index hash expected for the context a, b,
  // c.
  return fnv1a_step(fnv1a_step(fnv1a_step(FNV_OFFSET_BASIS, a), b), c);
}

TEST(IndirectModel, ConfidenceDecidesReplacement) {
  IndirectModel model = make(IndirectModel::create());
  const uint32_t abc = fnv1a3('a', 'b', 'c');
  struct Step {
    uint8_t next;
    uint8_t predicted_before;
    uint8_t byte_after;
    uint8_t confidence_after;
  };
  // A match adds 1 to the confidence and a miss takes 1 away; a miss at confidence 1 stores the
  // new byte and keeps confidence 1. From 3, three 'Y' bytes give 2, 1, then replace X.
  const std::vector<Step> steps = {
      {'X', 0, 'X', 1},    // fresh entry takes the first byte
      {'X', 'X', 'X', 2},  // matches raise the confidence
      {'X', 'X', 'X', 3},
      {'Y', 'X', 'X', 2},  // confidence 3 needs three misses
      {'Y', 'X', 'X', 1},
      {'Y', 'X', 'Y', 1},
      {'Y', 'Y', 'Y', 2},
  };
  ByteHistory h;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Replaying abc each round makes the step's next byte reach the same entry.
    for (uint8_t b : {'a', 'b', 'c'}) feed(model, h, b);
    // on_byte(c1) sets up the context for the next byte, which index_hash shows is abc.
    model.on_byte(h.c1());
    EXPECT_EQ(model.index_hash(), abc) << "step " << i;
    EXPECT_EQ(model.predicted_byte(), steps[i].predicted_before) << "step " << i;
    feed(model, h, steps[i].next);
    EXPECT_EQ(model.entry_byte(abc), steps[i].byte_after) << "step " << i;
    EXPECT_EQ(model.entry_confidence(abc), steps[i].confidence_after) << "step " << i;
    feed(model, h, '\n');
  }
}

TEST(IndirectModel, FirstZeroByteCountsAsMatch) {
  IndirectModel model = make(IndirectModel::create());
  ByteHistory h;
  feed(model, h, 0x00);  // context (0, 0, 0) of the first byte of a call
  const uint32_t zeros = fnv1a3(0, 0, 0);
  EXPECT_EQ(model.entry_byte(zeros), 0);
  EXPECT_EQ(model.entry_confidence(zeros), 1);
  feed(model, h, 'q');  // context (0, 0, 0) again: a miss at confidence 1
  EXPECT_EQ(model.entry_byte(zeros), 'q');
  EXPECT_EQ(model.entry_confidence(zeros), 1);
}

TEST(IndirectModel, ConfidenceStopsAt255) {
  IndirectModel model = make(IndirectModel::create());
  ByteHistory h;
  // Zero bytes keep the history at (0, 0, 0), so all 300 bytes reach one entry.
  for (int i = 0; i < 300; ++i) feed(model, h, 0x00);
  // 300 matches would pass 255; the confidence stops there.
  EXPECT_EQ(model.entry_confidence(fnv1a3(0, 0, 0)), 255);
}

}  // namespace
}  // namespace qlv
