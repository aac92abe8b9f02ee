// Regression guard of the "max" and "balanced" stream formats: the SHA-256 of the stream of
// each fixture at the real table sizes. Any change to a model, the mixer,
// the APM chain or the coder that alters a single coded bit changes a digest;
// speed work must leave them all as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cm_coder.h"
#include "stream_digests.h"

namespace qlv {
namespace {

using namespace stream_digests;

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

// Tiny tables, fixed here rather than shared with other tests: every slot
// table, ring and node table collides and wraps within these inputs, which
// the real sizes never do on a few KB.
CmConfig crowded_config() {
  CmConfig config{};
  for (uint64_t* size : cm_config_slots(config)) *size = 1u << 10;
  config.context_map_bytes[8] = 1u << 4;  // order 9
  config.match_history_bytes = 1u << 9;
  config.ppm_order_nodes[0] = 1;
  return config;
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
  expect_digests(cases, CmMode::Max);
}

TEST(StreamDigests, MaxStreamsAtCrowdedTablesAreUnchanged) {
  const std::vector<DigestCase> cases = {
      {"twitter_head.json", read_fixture("twitter_head.json"),
       "b3fbbcc90f97177d61c034e3605c5080aa328c40e3e6fc451252ab681e020930"},
      {"zeek_weird_head.ndjson", read_fixture("zeek_weird_head.ndjson"),
       "d26c08fe15444f3dfd0d135058ebb2288786738957a28b6776074eb38da48f0c"},
      {"binary", binary_sample(), "3fa495670a77745705669615a6ee715a07a8b0956d582032166faf9a35d7b208"},
  };
  expect_digests(cases, CmMode::Max, CmTables(crowded_config()));
}

TEST(StreamDigests, BalancedStreamsAreUnchanged) {
  expect_digests(balanced_digest_cases(), CmMode::Balanced);
}

}  // namespace
}  // namespace qlv
