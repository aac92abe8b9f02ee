// Regression guard of the "max" and "balanced" stream formats: the SHA-256 of the stream of
// each fixture at the real table sizes. Any change to a model, the mixer,
// the APM chain or the coder that alters a single coded bit changes a digest;
// speed work must leave them all as they are.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/cm_model.h"

namespace qlv {
namespace {

// A compact SHA-256 (FIPS 180-4), enough for hashing test streams.
class Sha256 {
 public:
  static std::string hex_digest(ByteSpan data) {
    Sha256 s;
    s.feed(data);
    return s.finish();
  }

 private:
  static constexpr std::array<uint32_t, 64> K = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  };

  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void feed(ByteSpan data) {
    for (uint8_t b : data) {
      block_[fill_++] = b;
      if (fill_ == 64) compress_block();
    }
    length_ += data.size();
  }

  std::string finish() {
    uint64_t bits = length_ * 8;
    block_[fill_++] = 0x80;
    if (fill_ > 56) {
      while (fill_ < 64) block_[fill_++] = 0;
      compress_block();
    }
    while (fill_ < 56) block_[fill_++] = 0;
    for (int i = 7; i >= 0; --i) block_[fill_++] = static_cast<uint8_t>(bits >> (8 * i));
    compress_block();
    std::string out;
    char buf[9];
    for (uint32_t v : h_) {
      std::snprintf(buf, sizeof buf, "%08x", v);
      out += buf;
    }
    return out;
  }

  void compress_block() {
    std::array<uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
      w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 | uint32_t{block_[4 * i + 2]} << 8 |
             block_[4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::array<uint32_t, 8> v = h_;
    for (int i = 0; i < 64; ++i) {
      uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      uint32_t t1 = v[7] + s1 + ch + K[i] + w[i];
      uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      uint32_t t2 = s0 + maj;
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (int i = 0; i < 8; ++i) h_[i] += v[i];
    fill_ = 0;
  }

  std::array<uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<uint8_t, 64> block_{};
  size_t fill_ = 0;
  uint64_t length_ = 0;
};

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(StreamDigests, Sha256KnownAnswers) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sha256::hex_digest(text_bytes(c.input)), c.digest) << c.input.size();
}

Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(QLV_FIXTURE_DIR) + "/engine/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary data with structure: little-endian counters, a small table of
// floats' bit patterns and stretches of noise, all from fixed rules.
Bytes binary_sample() {
  Bytes out;
  uint32_t s = 0x2545F491;
  for (uint32_t i = 0; i < 600; ++i) {
    uint32_t counter = i * 1103 + 77;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(counter >> (8 * k)));
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    out.push_back(static_cast<uint8_t>(s));
    out.push_back(static_cast<uint8_t>(0xC0 | (i % 7)));
    if (i % 50 == 0) {
      for (int k = 0; k < 40; ++k) out.push_back(static_cast<uint8_t>(s >> (k % 24)));
    }
  }
  return out;
}

struct DigestCase {
  std::string name;
  Bytes input;
  std::string digest;  // SHA-256 of the stream
};

struct Coder {
  Result<Bytes> (*compress)(ByteSpan, const CmConfig&);
  Result<Bytes> (*decompress)(ByteSpan, uint64_t, const CmConfig&);
};

const Coder MAX = {cm_compress_max, cm_decompress_max};
const Coder BALANCED = {cm_compress_balanced, cm_decompress_balanced};

// Tiny tables, fixed here rather than shared with other tests: every slot
// table, ring and node table collides and wraps within these inputs, which
// the real sizes never do on a few KB.
CmConfig crowded_config() {
  CmConfig config{};
  for (uint64_t& size : config.sizes) size = 1u << 10;
  config.sizes[8] = 1u << 4;
  config.sizes[9] = 1u << 9;
  config.sizes[15] = 1;
  return config;
}

void expect_digests(const std::vector<DigestCase>& cases, const CmConfig& config, const Coder& coder = MAX) {
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = coder.compress(c.input, config);
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    EXPECT_EQ(Sha256::hex_digest(*stream), c.digest) << stream->size() << " stream bytes";
    auto back = coder.decompress(*stream, c.input.size(), config);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.input);
  }
}

TEST(StreamDigests, MaxStreamsAreUnchanged) {
  const std::vector<DigestCase> cases = {
      {"empty", {}, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
      {"twitter_head.json", read_fixture("twitter_head.json"),
       "afd04205616d5540afa2fce1b9d151d246f37570c2067d2adc07648bfd437941"},
      {"citm_catalog_head.json", read_fixture("citm_catalog_head.json"),
       "f5d343d49ce2719e5874b5b219f48793e1d91e8c15365f66aa409491fba7553c"},
      {"zeek_weird_head.ndjson", read_fixture("zeek_weird_head.ndjson"),
       "190c3933d0f73e31001070367ae4b337254d7c5df495c300d808beebfe244491"},
      {"corpus_readme_head.txt", read_fixture("corpus_readme_head.txt"),
       "ba98c60e043a09d70aa0669d1f32e2f7bdb2a99eab89548e840f68acba66c731"},
      {"binary", binary_sample(), "c6cba2628dbb8067ddd5f5f1dd1a7b38855e74a738582f7a77858e0bc724c537"},
  };
  expect_digests(cases, CM_CONFIG_MAX);
}

TEST(StreamDigests, MaxStreamsAtCrowdedTablesAreUnchanged) {
  const std::vector<DigestCase> cases = {
      {"twitter_head.json", read_fixture("twitter_head.json"),
       "b3fbbcc90f97177d61c034e3605c5080aa328c40e3e6fc451252ab681e020930"},
      {"zeek_weird_head.ndjson", read_fixture("zeek_weird_head.ndjson"),
       "d26c08fe15444f3dfd0d135058ebb2288786738957a28b6776074eb38da48f0c"},
      {"binary", binary_sample(), "3fa495670a77745705669615a6ee715a07a8b0956d582032166faf9a35d7b208"},
  };
  expect_digests(cases, crowded_config());
}

// "balanced" adds the GRU blend and its training, whose floating point is
// part of the format too.
TEST(StreamDigests, BalancedStreamsAreUnchanged) {
  const std::vector<DigestCase> cases = {
      {"empty", {}, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
      {"twitter_head.json", read_fixture("twitter_head.json"), "ec9431972388a6b8124c6a6ea6548fe60ac8e46c77484418e8ec2fba1609e572"},
      {"zeek_weird_head.ndjson", read_fixture("zeek_weird_head.ndjson"), "3b00affa9184163a23e4d0adfa71b4fe77218865e79afdc8877e869e0d5eddff"},
      {"binary", binary_sample(), "e308e60d299dbe4da7369a558e7120477784d89fdcca4bcea35d3ad7896bb2b2"},
  };
  expect_digests(cases, CM_CONFIG_BALANCED, BALANCED);
}

}  // namespace
}  // namespace qlv
