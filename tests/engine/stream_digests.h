// The pinned stream digests and what computing them needs, shared by the
// engine's digest test and by the program that links a deliberately wrong
// platform exponential: the "balanced" digests must come out the same there.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/cm_coder.h"
#include "test_files.h"

namespace qlv {
namespace stream_digests {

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

// A fixture of the engine tests; a missing file fails the test, not just a digest.
inline Bytes read_fixture(const std::string& name) {
  Bytes data = test::read_file(test::fixture_dir() / "engine" / name);
  EXPECT_FALSE(data.empty()) << name;
  return data;
}

// Binary data with structure: little-endian counters, a small table of
// floats' bit patterns and stretches of noise, all from fixed rules.
inline Bytes binary_sample() {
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

// Each case coded in `mode` with its own table sizes, or with `tables`.
inline void expect_digests(const std::vector<DigestCase>& cases, CmMode mode,
                           const std::optional<CmTables>& tables = std::nullopt) {
  auto compress = [&](ByteSpan input) { return tables ? cm_compress(input, mode, *tables) : cm_compress(input, mode); };
  auto decompress = [&](ByteSpan stream, uint64_t n) {
    return tables ? cm_decompress(stream, n, mode, *tables) : cm_decompress(stream, n, mode);
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = compress(c.input);
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    EXPECT_EQ(Sha256::hex_digest(*stream), c.digest) << stream->size() << " stream bytes";
    auto back = decompress(*stream, c.input.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.input);
  }
}

// "balanced" adds the GRU blend and its training, whose floating point
// (the exponential included) is part of the format too. The longer syslog
// excerpt runs the network long enough for its probabilities to shape the
// stream after the first few thousand bytes.
inline std::vector<DigestCase> balanced_digest_cases() {
  return {
      {"empty", {}, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
      {"twitter_head.json", read_fixture("twitter_head.json"),
       "ec9431972388a6b8124c6a6ea6548fe60ac8e46c77484418e8ec2fba1609e572"},
      {"zeek_weird_head.ndjson", read_fixture("zeek_weird_head.ndjson"),
       "3b00affa9184163a23e4d0adfa71b4fe77218865e79afdc8877e869e0d5eddff"},
      {"zeek_syslog_head.ndjson", read_fixture("zeek_syslog_head.ndjson"),
       "2156f3d9742f48b7ef75497341401cd436c2a836541d32063cc4d37355aae546"},
      {"binary", binary_sample(), "e308e60d299dbe4da7369a558e7120477784d89fdcca4bcea35d3ad7896bb2b2"},
  };
}

}  // namespace stream_digests
}  // namespace qlv
