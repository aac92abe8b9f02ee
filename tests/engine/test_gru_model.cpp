/*
 * Tests the byte-level GRU predictor against a plain reference implementation of the same network,
 * bit for bit: its initial weights, squashing functions, forward pass, training step and per-bit
 * probabilities. The `Reference` struct copies a freshly built `GruModel`. Both are then driven
 * with the same call order, train on the byte that arrives and then forward it, and every weight,
 * state vector and history-ring buffer is compared after each byte at 4, 8 and 16 vector lanes.
 * This also covers weights scrambled with zeros, denormals, huge values, infinities and NaNs. The
 * rest pins the blend of the model's probability with another 12-bit probability, and the progress
 * lines printed while coding.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/gru_blend.h"
#include "engine/gru_progress.h"
#include "model/gru/gru_exp.h"
#include "model/gru/gru_model.h"

namespace qlv {
namespace {

// Short aliases for the network's sizes; every flat matrix below is indexed row by row as `[row *
// width + column]`.
constexpr size_t H = GRU_HIDDEN;
constexpr size_t E = GRU_EMBED;
constexpr size_t O = GRU_OUTPUT;

// Compares floats by their bit patterns, so -0 differs from +0 and each NaN payload is visible.
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// Builds a model with its fixed initial weights; each test that calls this starts from identical
// parameters.
GruModel make_model() {
  auto model = gru_model_new();
  EXPECT_TRUE(model.ok());
  return std::move(*model);
}

// Two newline-terminated JSON lines; every byte-driven test below feeds this input, and the lane
// tests need it to run past index 31.
std::vector<uint8_t> sample_bytes() {
  std::string text =
      "{\"id\":17,\"name\":\"alpha\",\"tags\":[\"x\",\"y\"]}\n{\"id\":18,\"name\":\"beta\",\"tags\":[]}\n";
  return {text.begin(), text.end()};
}

// The network and its training step written out literally, one loop per
// rule, with the nine gradient accumulators: the model under test must match
// it bit for bit, whatever order its loops run in.
struct Reference {
  // Private copies of every parameter matrix, so the reference trains independently of the model's
  // memory.
  std::vector<float> emb, w_z, u_z, b_z, w_r, u_r, b_r, w_h, u_h, b_h, w_out, b_out;
  std::vector<float> h = std::vector<float>(H), x = std::vector<float>(E), h_prev = std::vector<float>(H);
  std::vector<float> z = std::vector<float>(H), r = std::vector<float>(H), n = std::vector<float>(H);
  // Starts at an even share per byte value, matching the model's initial `probs` checked in
  // InitialWeights.
  std::vector<float> probs = std::vector<float>(O, 0.00390625f);
  // Ten-slot history of each forward step's inputs and gate outputs, read back newest first by
  // `train`.
  std::vector<float> ring_x = std::vector<float>(10 * E), ring_h_prev = std::vector<float>(10 * H);
  std::vector<float> ring_z = std::vector<float>(10 * H), ring_r = std::vector<float>(10 * H);
  std::vector<float> ring_n = std::vector<float>(10 * H);
  // `ring_pos` is the slot the next forward writes; `steps` counts filled slots and stops at 10.
  uint64_t ring_pos = 0, steps = 0;
  // False until the first forward, so a train call before any prediction does nothing.
  bool ready = false;

  // Copies each parameter block from the model, so the two start from the same bits.
  explicit Reference(const GruModel& m)
      : emb(m.emb, m.emb + O * E), w_z(m.w_z, m.w_z + H * E), u_z(m.u_z, m.u_z + H * H), b_z(m.b_z, m.b_z + H),
        w_r(m.w_r, m.w_r + H * E), u_r(m.u_r, m.u_r + H * H), b_r(m.b_r, m.b_r + H), w_h(m.w_h, m.w_h + H * E),
        u_h(m.u_h, m.u_h + H * H), b_h(m.b_h, m.b_h + H), w_out(m.w_out, m.w_out + O * H),
        b_out(m.b_out, m.b_out + O) {}

  // Inputs below -15 are raised to -15. Above 15 a constant is returned without calling
  // `gru_expf`, so no exp of a large negative is evaluated there.
  static float sigmoid(float v) {
    float c = v < -15.0f ? -15.0f : v;
    if (c > 15.0f) return from_bits(0x3F7FFFFA);
    return 1.0f / (gru_expf(-c) + 1.0f);
  }
  // Computes tanh as 2·sigmoid(2c) − 1 after clamping to ±7.5, with the same association of
  // additions as the model so the bits agree.
  static float tanh_squashed(float v) {
    float c = v < -7.5f ? -7.5f : v > 7.5f ? 7.5f : v;
    float t = 1.0f / (gru_expf(-(c + c)) + 1.0f);
    return (t + t) + (-1.0f);
  }
  // Clip applied to every gradient term in `train`; it bounds each parameter move to 5 times the
  // learning rate.
  static float clamp(float v) { return v < -5.0f ? -5.0f : v > 5.0f ? 5.0f : v; }

  // One GRU step on input byte `b`: gates, new hidden state, softmax over all byte values, and a
  // ring entry for training.
  void forward(uint8_t b) {
    // Keeps the hidden state from before this byte; every gate below reads `h_prev` while `h` is
    // overwritten row by row.
    h_prev = h;
    // The input vector is row `b` of the embedding table.
    for (size_t j = 0; j < E; ++j) x[j] = emb[b * E + j];
    for (size_t m = 0; m < H; ++m) {
      float sz = b_z[m], sr = b_r[m], sn = b_h[m];
      for (size_t j = 0; j < E; ++j) {
        sz = sz + x[j] * w_z[m * E + j];
        sn = sn + x[j] * w_h[m * E + j];
        sr = sr + x[j] * w_r[m * E + j];
      }
      // Only the update and reset gates take the recurrent term here; the candidate's recurrent
      // term needs `r[m]` first.
      for (size_t j = 0; j < H; ++j) {
        sz = sz + h_prev[j] * u_z[m * H + j];
        sr = sr + h_prev[j] * u_r[m * H + j];
      }
      z[m] = sigmoid(sz);
      r[m] = sigmoid(sr);
      // The candidate's recurrent sum multiplies each `h_prev[j]` by this row's reset value
      // `r[m]`, associated as written so products round the same as in the model.
      for (size_t j = 0; j < H; ++j) sn = sn + u_h[m * H + j] * (h_prev[j] * r[m]);
      n[m] = tanh_squashed(sn);
      // Blends candidate and old state by the update gate: z = 1 keeps only the candidate, z = 0
      // only the old value.
      h[m] = (z[m] * n[m]) + ((1.0f - z[m]) * h_prev[m]);
    }
    // Output logits are `b_out` plus `w_out` times the new hidden state, one row per byte value.
    std::vector<float> logit(O), e(O);
    for (size_t i = 0; i < O; ++i) {
      logit[i] = b_out[i];
      for (size_t j = 0; j < H; ++j) logit[i] = logit[i] + w_out[i * H + j] * h[j];
    }
    // Subtracting the largest logit keeps every exponent at or below 0, so `gru_expf` never
    // overflows in the softmax.
    float top = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < O; ++i) {
      if (logit[i] > top) top = logit[i];
    }
    float sum = 0.0f;
    for (size_t i = 0; i < O; ++i) e[i] = gru_expf(logit[i] - top);
    for (size_t i = 0; i < O; ++i) sum = sum + e[i];
    // The tiny addend keeps the reciprocal finite if the sum is 0.
    float inv = 1.0f / (sum + from_bits(0x0DA24260));
    for (size_t i = 0; i < O; ++i) {
      probs[i] = e[i] * inv;
      // Each probability is raised to a floor; `train` compares against this same floor value.
      if (probs[i] < from_bits(0x322BCC77)) probs[i] = from_bits(0x322BCC77);
    }
    // Stores this step's input, previous state and gate values at `ring_pos`, overwriting the slot
    // from ten steps ago once full.
    ready = true;
    for (size_t j = 0; j < E; ++j) ring_x[ring_pos * E + j] = x[j];
    for (size_t j = 0; j < H; ++j) {
      ring_h_prev[ring_pos * H + j] = h_prev[j];
      ring_z[ring_pos * H + j] = z[j];
      ring_r[ring_pos * H + j] = r[j];
      ring_n[ring_pos * H + j] = n[j];
    }
    // Advances the write slot cyclically; e.g. after slot 9 the next write goes to slot 0.
    ring_pos = (ring_pos + 1) % 10;
    if (steps < 10) ++steps;
  }

  // Trains on the byte `b` that followed the last forward, using the `probs` that forward
  // predicted for it.
  void train(uint8_t b) {
    // Without a prior forward there is no prediction or ring history to train through.
    if (!ready) return;
    const float lr = from_bits(0x3C23D70A);
    std::vector<float> dh(H, 0.0f);
    for (size_t i = 0; i < O; ++i) {
      // Softmax cross-entropy gradient per output: p − 1 for the target byte, p otherwise, each
      // clipped to ±5.
      float g = i == b ? clamp(probs[i] - 1.0f) : clamp(probs[i]);
      // Outputs whose error magnitude is under the threshold are skipped entirely: no hidden-state
      // gradient and no weight change.
      if (std::fabs(g) < from_bits(0x33D6BF95)) continue;
      float lg = g * lr;
      for (size_t j = 0; j < H; ++j) {
        // `dh` reads each `w_out` entry just before that entry is updated, so the hidden gradient
        // uses the old weights.
        dh[j] = dh[j] + w_out[i * H + j] * g;
        w_out[i * H + j] = w_out[i * H + j] - h[j] * lg;
      }
      b_out[i] = b_out[i] - lg;
    }
    // Gradient accumulators for the nine gate parameter blocks, summed over all history steps and
    // applied only after the loop.
    std::vector<float> gw_z(H * E), gu_z(H * H), gb_z(H), gw_r(H * E), gu_r(H * H), gb_r(H);
    std::vector<float> gw_h(H * E), gu_h(H * H), gb_h(H);
    std::vector<float> dz0(H), dr0(H), dn0(H);
    // Backpropagation through up to ten stored steps, newest first, carrying the hidden-state
    // gradient `dh` back one step per pass.
    for (uint64_t k = 0; k < steps; ++k) {
      // Newest slot is the one before `ring_pos`; e.g. ring_pos = 3 gives slots 2, 1, 0, 9, ...
      // for k = 0, 1, 2, 3.
      size_t slot = (ring_pos + 9 - k) % 10;
      const float* X = &ring_x[slot * E];
      const float* HP = &ring_h_prev[slot * H];
      const float* Z = &ring_z[slot * H];
      const float* R = &ring_r[slot * H];
      const float* N = &ring_n[slot * H];
      std::vector<float> dz(H), dr(H), dn(H), D(H), Ev(H);
      for (size_t m = 0; m < H; ++m) {
        // The incoming hidden gradient is clipped before use, and each gate gradient is clipped
        // again after it is formed.
        float g = clamp(dh[m]);
        dz[m] = clamp((1.0f - Z[m]) * (Z[m] * (g * (N[m] - HP[m]))));
        dn[m] = clamp((g * Z[m]) * (1.0f - N[m] * N[m]));
        gb_z[m] = gb_z[m] + dz[m];
        gb_h[m] = gb_h[m] + dn[m];
        for (size_t j = 0; j < E; ++j) {
          gw_z[m * E + j] = gw_z[m * E + j] + dz[m] * X[j];
          gw_h[m * E + j] = gw_h[m * E + j] + dn[m] * X[j];
        }
        // The candidate's recurrent input was r[m]·h_prev, so its `u_h` gradient is scaled by this
        // row's reset value.
        float rn = R[m] * dn[m];
        for (size_t j = 0; j < H; ++j) {
          gu_z[m * H + j] = gu_z[m * H + j] + dz[m] * HP[j];
          gu_h[m * H + j] = gu_h[m * H + j] + rn * HP[j];
        }
      }
      // Gradient reaching the reset gate through the candidate's recurrent weights, summed over
      // all rows before `dr` is formed.
      for (size_t m = 0; m < H; ++m) {
        for (size_t j = 0; j < H; ++j) D[j] = D[j] + dn[m] * u_h[m * H + j];
      }
      for (size_t j = 0; j < H; ++j) {
        // Reset-gate gradient through the sigmoid derivative r(1 − r), with the inner product
        // clipped first as well.
        dr[j] = clamp((1.0f - R[j]) * (R[j] * clamp(D[j] * HP[j])));
        gb_r[j] = gb_r[j] + dr[j];
      }
      for (size_t m = 0; m < H; ++m) {
        for (size_t i = 0; i < E; ++i) gw_r[m * E + i] = gw_r[m * E + i] + dr[m] * X[i];
        for (size_t j = 0; j < H; ++j) gu_r[m * H + j] = gu_r[m * H + j] + dr[m] * HP[j];
      }
      // The newest step's gate gradients are kept for the embedding update at the end.
      if (k == 0) {
        dz0 = dz;
        dr0 = dr;
        dn0 = dn;
      }
      // Gradient into the previous hidden state: the direct path through 1 − z, then each gate's
      // recurrent weights, in the model's order of additions.
      for (size_t j = 0; j < H; ++j) Ev[j] = (1.0f - Z[j]) * clamp(dh[j]);
      for (size_t m = 0; m < H; ++m) {
        for (size_t j = 0; j < H; ++j) {
          Ev[j] = ((Ev[j] + dz[m] * u_z[m * H + j]) + dr[m] * u_r[m * H + j]) + (dn[m] * R[m]) * u_h[m * H + j];
        }
      }
      // Clipped and carried into the next older step of the loop.
      for (size_t j = 0; j < H; ++j) dh[j] = clamp(Ev[j]);
    }
    // Plain gradient descent with each accumulated gradient clipped to ±5 before scaling by the
    // learning rate.
    auto step = [&](std::vector<float>& p, const std::vector<float>& g) {
      for (size_t i = 0; i < p.size(); ++i) p[i] = p[i] - clamp(g[i]) * lr;
    };
    // The gate weights are stepped before the embedding update, so the embedding gradient below
    // reads the already updated `w_z`, `w_r` and `w_h`.
    step(w_z, gw_z), step(u_z, gu_z), step(b_z, gb_z), step(w_r, gw_r), step(u_r, gu_r), step(b_r, gb_r);
    step(w_h, gw_h), step(u_h, gu_h), step(b_h, gb_h);
    // Embedding gradient from the newest step's gate gradients through the input weights, applied
    // to row `b` only.
    for (size_t j = 0; j < E; ++j) {
      float s = 0.0f;
      for (size_t m = 0; m < H; ++m) {
        s = ((s + dz0[m] * w_z[m * E + j]) + dr0[m] * w_r[m * E + j]) + dn0[m] * w_h[m * E + j];
      }
      emb[b * E + j] = emb[b * E + j] - clamp(s) * lr;
    }
  }
};

// Index of the first element that differs in its bits, or -1. Any NaN
// matches any NaN: when both operands of + or x are NaN the processor returns
// the first one, and the compiler may put either first, so not even two
// builds of the same source agree on a NaN's sign and payload.
long first_difference(const float* a, const std::vector<float>& b) {
  // `a` must hold at least `b.size()` elements; only the first mismatch is reported.
  for (size_t i = 0; i < b.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (bits(a[i]) != bits(b[i])) return static_cast<long>(i);
  }
  return -1;
}

// Compares every parameter, state vector and ring buffer by bits, then the ring position and step
// count, tagging each failure with `when`.
void expect_same(const GruModel& m, const Reference& ref, const std::string& when) {
  struct Field {
    const char* name;
    const float* actual;
    const std::vector<float>* expected;
  };
  const Field fields[] = {
      {"emb", m.emb, &ref.emb},       {"w_z", m.w_z, &ref.w_z},       {"u_z", m.u_z, &ref.u_z},
      {"b_z", m.b_z, &ref.b_z},       {"w_r", m.w_r, &ref.w_r},       {"u_r", m.u_r, &ref.u_r},
      {"b_r", m.b_r, &ref.b_r},       {"w_h", m.w_h, &ref.w_h},       {"u_h", m.u_h, &ref.u_h},
      {"b_h", m.b_h, &ref.b_h},       {"w_out", m.w_out, &ref.w_out}, {"b_out", m.b_out, &ref.b_out},
      {"h", m.h, &ref.h},             {"probs", m.probs, &ref.probs}, {"ring_n", m.ring_n, &ref.ring_n},
      {"ring_z", m.ring_z, &ref.ring_z}, {"ring_r", m.ring_r, &ref.ring_r},
      {"ring_h_prev", m.ring_h_prev, &ref.ring_h_prev}, {"ring_x", m.ring_x, &ref.ring_x},
  };
  for (const Field& f : fields) {
    long at = first_difference(f.actual, *f.expected);
    // On a mismatch prints both bit patterns in hex; when `at` is -1 the zeros are never read from
    // the arrays.
    EXPECT_EQ(at, -1) << f.name << " " << when << std::hex << " actual 0x" << (at < 0 ? 0 : bits(f.actual[at]))
                      << " expected 0x" << (at < 0 ? 0 : bits((*f.expected)[at]));
  }
  EXPECT_EQ(m.ring_pos, ref.ring_pos) << when;
  EXPECT_EQ(m.steps, ref.steps) << when;
}

// Pins the generator's first raw states and first unit values from its fixed seed, so weight
// initialisation is reproducible.
TEST(GruRandom, FirstDrawsFromTheFixedSeed) {
  GruRandom random;
  EXPECT_EQ(random.next_state(), 0x27DC766CAE89E310u);
  EXPECT_EQ(random.next_state(), 0x28B613E6806234D6u);
  // A fresh generator restarts from the same seed, so its unit draws are the first draws.
  GruRandom units;
  const uint32_t unit_bits[] = {0x3E1F71DA, 0x3E22D850, 0x3E8F8AE1};
  for (uint32_t expected : unit_bits) EXPECT_EQ(bits(units.next_unit()), expected);
}

// Samples first, middle and last entries of each initialised matrix; the update-gate bias starts
// at 1.0 and the other biases, `h` and the starting state at 0.
TEST(GruModel, InitialWeights) {
  GruModel m = make_model();
  struct Case {
    const char* name;
    const float* matrix;
    size_t index;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"emb first draw", m.emb, 0, 0xBD6B096F},   {"emb", m.emb, 1, 0xBD68C520},
      {"emb", m.emb, 100, 0xBD42CAE2},            {"emb last", m.emb, 8191, 0xBBF47760},
      {"w_z first", m.w_z, 0, 0xBD5B50E6},        {"w_z last", m.w_z, 4095, 0x3DC60005},
      {"w_r first", m.w_r, 0, 0x3CD1434C},        {"w_r", m.w_r, 100, 0x3D40561B},
      {"w_h first", m.w_h, 0, 0xBCFA648D},        {"w_h last", m.w_h, 4095, 0xBCF3A2AC},
      {"u_z first", m.u_z, 0, 0xBBE2E029},        {"u_z last", m.u_z, 16383, 0x3D187D69},
      {"u_r first", m.u_r, 0, 0xBD4078A0},        {"u_r", m.u_r, 1, 0xBDAB951E},
      {"u_h first", m.u_h, 0, 0xBDA140B0},        {"u_h last", m.u_h, 16383, 0x3BBFDF15},
      {"w_out first", m.w_out, 0, 0x3CD51A4C},    {"w_out", m.w_out, 100, 0xBCEFCC51},
      {"w_out last draw", m.w_out, 32767, 0xBD8C0E7A},
      {"b_z", m.b_z, 0, 0x3F800000},              {"b_z", m.b_z, 127, 0x3F800000},
      {"b_r", m.b_r, 5, 0},                       {"b_h", m.b_h, 127, 0},
      {"b_out", m.b_out, 255, 0},                 {"h", m.h, 0, 0},
      {"probs", m.probs, 0, 0x3B800000},          {"probs", m.probs, 255, 0x3B800000},
  };
  // The index in each message locates which sampled entry changed.
  for (const Case& c : cases) EXPECT_EQ(bits(c.matrix[c.index]), c.expected) << c.name << "[" << c.index << "]";
  EXPECT_FALSE(m.ready);
  EXPECT_EQ(m.ring_pos, 0u);
  EXPECT_EQ(m.steps, 0u);
}

// Checks both clamping edges of the model's squashing functions bit for bit.
TEST(GruModel, SquashingFunctions) {
  struct Case {
    const char* name;
    float (*f)(float);
    float v;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"sigmoid above 15 is a constant", gru_sigmoid, 15.5f, 0x3F7FFFFA},
      {"sigmoid far above 15", gru_sigmoid, 1e30f, 0x3F7FFFFA},
      // 1 + expf(-15) rounds to 1 + 3 x 2^-23, whose f32 reciprocal is the same constant.
      {"sigmoid(15) itself", gru_sigmoid, 15.0f, 0x3F7FFFFA},
      {"sigmoid(14.5)", gru_sigmoid, 14.5f, 0x3F7FFFF8},
      {"sigmoid(0)", gru_sigmoid, 0.0f, 0x3F000000},
      {"sigmoid below -15 is sigmoid(-15)", gru_sigmoid, -100.0f, bits(gru_sigmoid(-15.0f))},
      {"tanh(0)", gru_squashed_tanh, 0.0f, 0},
      {"tanh limited at 7.5", gru_squashed_tanh, 40.0f, bits(gru_squashed_tanh(7.5f))},
      {"tanh limited at -7.5", gru_squashed_tanh, -40.0f, bits(gru_squashed_tanh(-7.5f))},
  };
  for (const Case& c : cases) EXPECT_EQ(bits(c.f(c.v)), c.expected) << c.name;
  EXPECT_LT(gru_sigmoid(-15.0f), 1e-6f);
  EXPECT_GT(gru_squashed_tanh(7.5f), 0.999f);
}

// Before any forward, every bit at every known prefix gets the even 12-bit probability 2048, and
// training leaves the model's memory unchanged byte for byte.
TEST(GruModel, NotReadyPredictsEvenOddsAndTrainsNothing) {
  GruModel m = make_model();
  for (uint32_t bp = 0; bp < 8; ++bp) {
    for (uint32_t known = 0; known < (1u << bp); ++known) {
      EXPECT_EQ(gru_bit_probability(m, (1u << bp) | known, bp), 2048u);
    }
  }
  // Snapshot of the model's whole backing memory, so any write by `gru_model_train` would show in
  // the memcmp.
  std::vector<uint8_t> before(m.memory.as<uint8_t>(), m.memory.as<uint8_t>() + m.memory.size());
  gru_model_train(m, 'a');
  EXPECT_EQ(std::memcmp(before.data(), m.memory.as<uint8_t>(), before.size()), 0);
}

// The cases pin how a 12-bit probability of the next bit being 1 comes from the byte distribution:
// `c0` holds the known high bits under a leading 1 and `bp` counts them. The result is 4096 · P(1)
// / (P(0) + P(1)) over matching bytes, truncated and kept within 1..4095. E.g. c0 = 0b101, bp = 2
// means known bits 01; 0x40 and 0x60 both match, 0x60 has the next bit set, so 4096 · 0.75 = 3072.
TEST(GruModel, BitProbabilityFromTheByteDistribution) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> probs;  // the others are 0
    uint32_t c0, bp, expected;
  };
  // No matching mass gives 2048; all mass on one side gives the end values 1 or 4095 rather than 0
  // or 4096.
  const std::vector<Case> cases = {
      {"all mass on 0xFF", {{0xFF, 1.0f}}, 1, 0, 4095},
      {"all mass on 0x00", {{0x00, 1.0f}}, 1, 0, 1},
      {"no mass at all", {}, 1, 0, 2048},
      {"mass only outside the known prefix", {{0x40, 0.25f}, {0x60, 0.75f}}, 0b100, 2, 2048},
      {"both candidates have the next bit set", {{0x40, 0.25f}, {0x60, 0.75f}}, 0b10, 1, 4095},
      {"three quarters on the 1 side", {{0x40, 0.25f}, {0x60, 0.75f}}, 0b101, 2, 3072},
      {"last bit", {{0x41, 0.5f}, {0x40, 0.5f}}, 0b10100000, 7, 2048},
      {"last bit, 1 in 4096", {{0x41, 1.0f}, {0x40, 4095.0f}}, 0b10100000, 7, 1},
      {"just under 4095 truncates", {{0x80, 4094.5f}, {0x00, 1.5f}}, 1, 0, 4094},
      // Not reachable from a finite network; the guard keeps the conversion defined.
      {"no number", {{0x80, std::numeric_limits<float>::quiet_NaN()}}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    GruModel m = make_model();
    // Marked ready by hand so `gru_bit_probability` reads the `probs` written below instead of
    // returning the not-ready value.
    m.ready = true;
    for (size_t i = 0; i < O; ++i) m.probs[i] = 0.0f;
    for (auto [s, p] : c.probs) m.probs[s] = p;
    EXPECT_EQ(gru_bit_probability(m, c.c0, c.bp), c.expected) << c.name;
  }
}

// The model's initial uniform `probs` split evenly at every prefix, so even a ready model gives
// 2048 there.
TEST(GruModel, EqualProbabilitiesGiveEvenOddsAtEveryBit) {
  GruModel m = make_model();
  m.ready = true;
  for (uint32_t bp = 0; bp < 8; ++bp) {
    for (uint32_t known = 0; known < (1u << bp); ++known) {
      EXPECT_EQ(gru_bit_probability(m, (1u << bp) | known, bp), 2048u) << bp << " " << known;
    }
  }
}

// After one forward: ring slot 0 is filled, the input is the embedding row for '{', the
// probabilities sum to 1 within rounding, and each sits at or above its floor.
TEST(GruModel, ForwardFillsTheRingAndNormalisesProbs) {
  GruModel m = make_model();
  gru_model_forward(m, '{');
  EXPECT_TRUE(m.ready);
  EXPECT_EQ(m.ring_pos, 1u);
  EXPECT_EQ(m.steps, 1u);
  // `x` must be an exact copy of the embedding row, not a computed value.
  EXPECT_EQ(std::memcmp(m.x, m.emb + size_t{'{'} * E, E * sizeof(float)), 0);
  for (size_t j = 0; j < H; ++j) EXPECT_EQ(bits(m.ring_h_prev[j]), 0u);  // h started at 0
  double sum = 0;
  for (size_t i = 0; i < O; ++i) {
    EXPECT_GE(m.probs[i], 1e-8f);
    sum += m.probs[i];
  }
  EXPECT_NEAR(sum, 1.0, 1e-5);
  uint32_t p = gru_bit_probability(m, 1, 0);
  EXPECT_GE(p, 1u);
  EXPECT_LE(p, 4095u);
}

// Regression values of this implementation with this platform's expf: they
// pin the exact arithmetic of the first forward and training steps.
TEST(GruModel, FirstStepsRegressionValues) {
  constexpr size_t QUOTE = '"', LETTER_I = 'i';  // byte values as indexes
  GruModel m = make_model();
  gru_model_forward(m, '{');
  const uint32_t after_forward[] = {bits(m.probs[0]), bits(m.probs[QUOTE]), bits(m.h[0]), bits(m.h[127])};
  // Trains on '"' as the byte after '{', then forwards it; the sampled values show the output row,
  // bias, gate weight and embedding row all moved.
  gru_model_train(m, '"');
  gru_model_forward(m, '"');
  const uint32_t after_train[] = {bits(m.w_out[QUOTE * H]), bits(m.b_out[QUOTE]), bits(m.w_z[0]),
                                  bits(m.emb[QUOTE * E]), bits(m.probs[LETTER_I])};
  const uint32_t expected_forward[] = {0x3B8065D4, 0x3B800627, 0xBA40496D, 0x3BA0589C};
  const uint32_t expected_train[] = {0xBD8E813D, 0x3C23332B, 0xBD5B50E4, 0x3D75470C, 0x3B7F001D};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(after_forward[i], expected_forward[i]) << std::hex << after_forward[i];
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(after_train[i], expected_train[i]) << std::hex << after_train[i];
}

// The steps at one vector width (4, 8 or 16 lanes) against the literal
// network. A width this processor cannot run is skipped, saying why.
class GruLanes : public ::testing::TestWithParam<uint32_t> {
 protected:
  // Skips widths above what this processor runs, naming the instruction set that width needs.
  void SetUp() override {
    if (GetParam() > gru_vector_lanes_available()) {
      GTEST_SKIP() << "the " << GetParam() << "-lane path needs " << (GetParam() == 16 ? "AVX-512" : "AVX2")
                   << ", which this processor lacks (it runs " << gru_vector_lanes_available() << " lanes)";
    }
  }
};
// Runs each lane test at 4, 8 and 16 lanes, with test names such as "8_lanes".
INSTANTIATE_TEST_SUITE_P(Widths, GruLanes, ::testing::Values(4u, 8u, 16u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::to_string(info.param) + "_lanes";
                         });

// Runs the whole input through the model and the reference in lockstep, checking every buffer
// after each byte and stopping at the first failure so one mismatch is not repeated across later
// bytes.
TEST_P(GruLanes, MatchesTheLiteralNetworkBitForBit) {
  const uint32_t lanes = GetParam();
  GruModel m = make_model();
  m.vector_lanes = lanes;
  // Built after setting the width but before any step, so both start from the same weights.
  Reference ref(m);
  // Over 10 bytes, so the ring wraps and later steps train through ten history steps.
  std::vector<uint8_t> input = sample_bytes();
  for (size_t i = 0; i < input.size(); ++i) {
    if (i == 30 || i == 31) {
      // Errors far beyond 5 on both sides: every clip point of the step cuts.
      for (size_t s = 0; s < O; ++s) m.probs[s] = ref.probs[s] = s % 3 == 0 ? 9.0f : -7.0f;
    }
    // Train before forward: each byte is first the target of the previous prediction, then the
    // next input. The first train is a no-op because nothing is ready yet.
    gru_model_train(m, input[i]);
    ref.train(input[i]);
    gru_model_forward(m, input[i]);
    ref.forward(input[i]);
    expect_same(m, ref, "after byte " + std::to_string(i) + ", " + std::to_string(lanes) + " lanes");
    if (::testing::Test::HasFailure()) return;
  }
}

// Kinds of special values that scramble_weights mixes in.
enum Special : uint32_t { ZEROS = 1, DENORMALS = 2, HUGE_VALUES = 4, INFINITIES = 8, NANS = 16 };

// Weights and biases drawn at random, with special values of the given kinds
// (signs at random) mixed in at the given rate; then the model's panel copies
// are rewritten from the changed matrices.
void scramble_weights(GruModel& m, uint64_t seed, uint32_t specials_per_mille, uint32_t kinds) {
  // Seeded xorshift64 generator, separate from the model's own so scrambling does not disturb it.
  uint64_t s = seed;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  auto value = [&]() -> float {
    uint64_t r = next();
    // The top 24 bits give a uniform value in [0, 1), shifted and scaled into [-0.3, 0.3).
    float ordinary = (static_cast<float>(r >> 40) * 0x1p-24f - 0.5f) * 0.6f;
    // Picks one of the five kinds from other bits of the same draw; it becomes special only if
    // enabled in `kinds`.
    uint32_t kind = 1u << (r >> 8) % 5;
    // A value is special for about `specials_per_mille` draws in each thousand; e.g. 150 makes
    // roughly 15% of values candidates.
    if (r % 1000 >= specials_per_mille || !(kinds & kind)) return ordinary;
    const uint32_t sign = (r >> 20 & 1) << 31, mantissa = static_cast<uint32_t>(r >> 32 & 0x7FFFFF);
    switch (kind) {
      case ZEROS: return from_bits(sign);
      // OR-ing in 1 keeps the mantissa nonzero, so the result is a denormal and never a zero.
      case DENORMALS: return from_bits(sign | mantissa | 1);
      case HUGE_VALUES: return from_bits(sign | 0x7E800000 | mantissa);  // products overflow
      case INFINITIES: return from_bits(sign | 0x7F800000);
      default: return from_bits(sign | 0x7FC00000 | mantissa);  // quiet NaN with a payload
    }
  };
  float* vectors[] = {m.emb, m.w_z, m.w_r, m.w_h, m.u_z, m.u_r, m.u_h, m.w_out, m.b_z, m.b_r, m.b_h, m.b_out};
  const size_t counts[] = {O * E, H * E, H * E, H * E, H * H, H * H, H * H, O * H, H, H, H, O};
  for (size_t i = 0; i < std::size(vectors); ++i) {
    for (size_t k = 0; k < counts[i]; ++k) vectors[i][k] = value();
  }
  // Must follow any direct write to the weight matrices, otherwise the model computes from stale
  // copies.
  gru_model_write_panels(m);
}

// Each vector width against the literal network on weights that hold
// special values, compared by bits. A NaN or infinity spreads through the
// whole network within a byte or two, so each case runs from several seeds.
TEST_P(GruLanes, MatchesTheLiteralNetworkWithSpecialValues) {
  struct Case {
    const char* name;
    uint32_t specials_per_mille, kinds;
  };
  const std::vector<Case> cases = {
      {"ordinary values only", 0, 0},
      {"signed zeros and denormals", 150, ZEROS | DENORMALS},
      {"values whose products overflow", 3, HUGE_VALUES},
      {"a few infinities", 1, INFINITIES},
      {"a few NaN", 1, NANS},
      {"dense mixture", 200, ZEROS | DENORMALS | HUGE_VALUES | INFINITIES | NANS},
  };
  const uint32_t lanes = GetParam();
  const std::vector<uint8_t> input = sample_bytes();
  for (const Case& c : cases) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      GruModel m = make_model();
      m.vector_lanes = lanes;
      // Scrambled before the reference is built, so the reference copies the scrambled weights.
      scramble_weights(m, 0x9E3779B97F4A7C15u * seed, c.specials_per_mille, c.kinds);
      Reference ref(m);
      for (size_t i = 0; i < 14; ++i) {
        gru_model_train(m, input[i]);
        ref.train(input[i]);
        gru_model_forward(m, input[i]);
        ref.forward(input[i]);
        expect_same(m, ref, std::string(c.name) + ", seed " + std::to_string(seed) + ", byte " + std::to_string(i) +
                                ", " + std::to_string(lanes) + " lanes");
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// One forward makes the model ready; then chosen rows are set to sit exactly at the skip
// threshold's edges, and only the rows whose clipped error reaches the threshold move.
TEST(GruModel, TrainingSkipsFlooredRowsAndCertainTargets) {
  GruModel m = make_model();
  gru_model_forward(m, 'a');
  struct Row {
    const char* name;
    size_t index;
    bool moves;
  };
  m.probs[5] = from_bits(0x322BCC77);  // at the floor, not the target
  m.probs[6] = 1e-7f;                  // exactly at the threshold: moves
  m.probs[7] = 1.0f;                   // the target, predicted with certainty
  const std::vector<Row> rows = {
      {"floored row", 5, false}, {"row at the threshold", 6, true}, {"certain target", 7, false}, {"ordinary row", 8, true}};
  std::vector<float> w_before(m.w_out, m.w_out + O * H), b_before(m.b_out, m.b_out + O);
  // Target byte 7 with probability 1 has error 0, so its row stays; row 5 at the floor has an
  // error below the threshold.
  gru_model_train(m, 7);
  for (const Row& row : rows) {
    // A row counts as moved if its bias or any of its output weights changed bits.
    bool moved = bits(m.b_out[row.index]) != bits(b_before[row.index]);
    for (size_t j = 0; j < H; ++j) moved = moved || bits(m.w_out[row.index * H + j]) != bits(w_before[row.index * H + j]);
    EXPECT_EQ(moved, row.moves) << row.name;
  }
}

// Fills the ring with the sample input, then forces an error far beyond the clip on every output,
// so every parameter's move is capped at 5 times the learning rate.
TEST(GruModel, OneTrainingStepMovesEachParameterAtMostFiveHundredths) {
  GruModel m = make_model();
  for (uint8_t b : sample_bytes()) {
    gru_model_forward(m, b);
  }
  // A large error everywhere: the clip points must hold every move to 0.05.
  for (size_t i = 0; i < O; ++i) m.probs[i] = 4.0f;
  // Copies from `emb` through the end of `b_out`, which assumes all parameter blocks lie back to
  // back in one allocation.
  std::vector<float> before(m.emb, m.b_out + O);
  gru_model_train(m, 'x');
  const float* after = m.emb;
  float largest = 0;
  for (size_t i = 0; i < before.size(); ++i) largest = std::max(largest, std::fabs(after[i] - before[i]));
  // The lower bound shows the clip was reached; the upper bound allows for rounding.
  EXPECT_GT(largest, 0.04f);
  EXPECT_LE(largest, 0.0500001f);
}

// Two models fed the same bytes end with identical memory, and a moved-from model's memory still
// answers through the new owner.
TEST(GruModel, SameBytesGiveIdenticalModels) {
  GruModel a = make_model();
  GruModel b = make_model();
  for (uint8_t byte : sample_bytes()) {
    gru_model_train(a, byte);
    gru_model_forward(a, byte);
    gru_model_train(b, byte);
    gru_model_forward(b, byte);
  }
  ASSERT_EQ(a.memory.size(), b.memory.size());
  EXPECT_EQ(std::memcmp(a.memory.as<uint8_t>(), b.memory.as<uint8_t>(), a.memory.size()), 0);
  GruModel moved = std::move(a);
  EXPECT_EQ(gru_bit_probability(moved, 1, 0), gru_bit_probability(b, 1, 0));
}

// Spot checks of the blend table's corners and a diagonal entry, and of the first and last entries
// of the lane table.
TEST(GruBlend, TableEntries) {
  struct Case {
    size_t a, b;
    uint32_t expected;
  };
  // Entries rise from 1 at [0][0] to 4095 at [63][63].
  const std::vector<Case> cases = {{0, 0, 1}, {0, 1, 7}, {1, 0, 57}, {31, 31, 2015}, {63, 63, 4095}, {0, 63, 479}};
  for (const Case& c : cases) EXPECT_EQ(GRU_BLEND_TABLE[c.a][c.b], c.expected) << c.a << "," << c.b;
  EXPECT_EQ(GRU_BLEND_LANES[0], 0u);
  EXPECT_EQ(GRU_BLEND_LANES[63], 63u * 1950);
}

// Samples the input grid and checks that the result stays within 1..4095 and never exceeds the
// linear mix.
TEST(GruBlend, FinalProbability) {
  struct Case {
    const char* name;
    uint32_t p7, p_gru, expected;
  };
  const std::vector<Case> cases = {
      {"first bit, both even", 2048, 2048, 2031}, {"GRU certain of 1", 2048, 4095, 2272},
      {"GRU certain of 0", 2048, 1, 1793},        {"both certain of 0", 1, 1, 1},
      {"both certain of 1", 4095, 4095, 4095},    {"APM certain of 0", 1, 4095, 479},
  };
  for (const Case& c : cases) EXPECT_EQ(gru_blend(c.p7, c.p_gru), c.expected) << c.name;
  // Strides of 7 and 13 cover both inputs across their whole range without testing every pair.
  for (uint32_t p7 = 1; p7 < 4096; p7 += 7) {
    for (uint32_t pg = 1; pg < 4096; pg += 13) {
      uint32_t v = gru_blend(p7, pg);
      ASSERT_GE(v, 1u);
      ASSERT_LE(v, 4095u);
      // The linear term, pulled down by at most half a bin by its quantised copy.
      const uint32_t linear = (226 * p7 + 30 * pg) >> 8;
      ASSERT_LE(v, linear) << p7 << "," << pg;
      ASSERT_GE(v + 32, linear) << p7 << "," << pg;
    }
  }
}

// The cases pin the progress output: inputs of at most 100000 bytes print nothing, and a line is
// printed each time the count is a multiple of total / 20. Its percentage is truncated, e.g. 5000
// of 100001 is 4%. The last byte adds a 100% line ending in a newline.
TEST(GruProgress, LinesAfterEachByte) {
  struct Case {
    const char* name;
    uint64_t total;
    bool decoding;
    uint64_t count;
    std::string expected;
  };
  // With total 100020 the step is 5001 and the last byte is itself a step, so it prints a step
  // line and then the final line.
  const std::vector<Case> cases = {
      {"short input, on a step", 100000, false, 5000, ""},
      {"short input, last byte", 100000, false, 100000, ""},
      {"empty input", 0, false, 0, ""},
      {"first step", 100001, false, 5000, "\r[gru] compressing... 4%"},
      {"between steps", 100001, false, 5001, ""},
      {"first byte", 100001, false, 1, ""},
      {"last step", 100001, false, 100000, "\r[gru] compressing... 99%"},
      {"last byte", 100001, false, 100001, "\r[gru] compressing... 100%\n"},
      {"decoder", 100001, true, 10000, "\r[gru] decompressing... 9%"},
      {"decoder last byte", 100001, true, 100001, "\r[gru] decompressing... 100%\n"},
      {"last byte on a step", 100020, false, 100020,
       "\r[gru] compressing... 100%\r[gru] compressing... 100%\n"},
      {"step 5001", 100020, false, 5001, "\r[gru] compressing... 5%"},
  };
  // Each case builds a fresh progress object and checks only the text for one count.
  for (const Case& c : cases) EXPECT_EQ(GruProgress(c.total, c.decoding).text_after(c.count), c.expected) << c.name;
}

// Writes to a temporary file after every byte and checks the whole output: 20 step lines from 4%
// to 99%, then the final line.
TEST(GruProgress, WholeRunWritesTwentyLinesAndTheFinalOne) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const uint64_t total = 100001;
  GruProgress progress(total, false);
  // Calls `write_after` for every count in order, as the coder would once per byte.
  for (uint64_t count = 1; count <= total; ++count) progress.write_after(count, out);
  std::string expected;
  for (int percent = 4; percent <= 99; percent += 5) expected += "\r[gru] compressing... " + std::to_string(percent) + "%";
  expected += "\r[gru] compressing... 100%\n";
  std::rewind(out);
  // Reads up to 16 bytes past the expected length, so any extra output makes the compared strings
  // differ.
  std::string written(expected.size() + 16, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), out));
  std::fclose(out);
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace qlv
