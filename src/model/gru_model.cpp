#include "model/gru_model.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "model/gru_exp.h"
#include "model/gru_simd.h"

namespace qlv {

namespace {

// Square roots of 2 / (rows + columns), rounded to f32.
constexpr float SCALE_EMB = 0.083333336f;    // 0x3DAAAAAB
constexpr float SCALE_INPUT = 0.1118034f;    // 0x3DE4F92E
constexpr float SCALE_RECUR = 0.088388346f;  // 0x3DB504F3
constexpr float SCALE_OUT = 0.07216878f;     // 0x3D93CD3A

// Just below 1, the value that stands for sigmoid beyond +15.
constexpr float SIGMOID_TOP = 0.99999964f;  // 0x3F7FFFFA

constexpr size_t H = GRU_HIDDEN;
constexpr size_t E = GRU_EMBED;

void fill(GruRandom& random, float* matrix, size_t count, float scale) {
  for (size_t i = 0; i < count; ++i) matrix[i] = random.next_weight(scale);
}

}  // namespace

uint64_t GruRandom::next_state() {
  s_ ^= s_ << 13;
  s_ ^= s_ >> 7;
  s_ ^= s_ << 17;
  return s_;
}

float GruRandom::next_unit() {
  // One rounding, u64 to f32; scaling by 2^-64 is exact.
  return static_cast<float>(next_state()) * 0x1p-64f;
}

float GruRandom::next_weight(float scale) {
  float u = next_unit();
  return ((u + u) + -1.0f) * scale;
}

Result<GruModel> gru_model_new() {
  // Sizes in floats of every vector, in block order; each is a multiple of 16
  // floats, so every vector starts 64-byte aligned.
  const size_t sizes[] = {
      GRU_OUTPUT * E, H * E, H * E, H * E, H * H, H * H, H * H, H, H, H, GRU_OUTPUT * H, GRU_OUTPUT,
      H, E, H, H, H, H, GRU_OUTPUT,
      GRU_HISTORY * E, GRU_HISTORY * H, GRU_HISTORY * H, GRU_HISTORY * H, GRU_HISTORY * H,
      GRU_HISTORY * H, GRU_HISTORY * H, GRU_HISTORY * H, GRU_HISTORY * H, H, H, H,
  };
  size_t total = 0;
  for (size_t s : sizes) total += s;
  auto memory = TableMemory::allocate(total * sizeof(float));
  if (!memory) return memory.take_error();

  GruModel m;
  m.memory = std::move(*memory);
  float* next = m.memory.as<float>();
  const size_t* size = sizes;
  auto take = [&] {
    float* p = next;
    next += *size++;
    return p;
  };
  m.emb = take();
  m.w_z = take();
  m.w_r = take();
  m.w_h = take();
  m.u_z = take();
  m.u_r = take();
  m.u_h = take();
  m.b_z = take();
  m.b_r = take();
  m.b_h = take();
  m.w_out = take();
  m.b_out = take();
  m.h = take();
  m.x = take();
  m.h_prev = take();
  m.z = take();
  m.r = take();
  m.n = take();
  m.probs = take();
  m.ring_x = take();
  m.ring_h_prev = take();
  m.ring_z = take();
  m.ring_r = take();
  m.ring_n = take();
  m.train_dz = take();
  m.train_dr = take();
  m.train_dn = take();
  m.train_rn = take();
  m.train_dh = take();
  m.train_d = take();
  m.train_e = take();

  // The draw order is fixed: embedding, the three input matrices (update,
  // reset, candidate), the three recurrent ones, the output weights.
  GruRandom random;
  fill(random, m.emb, GRU_OUTPUT * E, SCALE_EMB);
  fill(random, m.w_z, H * E, SCALE_INPUT);
  fill(random, m.w_r, H * E, SCALE_INPUT);
  fill(random, m.w_h, H * E, SCALE_INPUT);
  fill(random, m.u_z, H * H, SCALE_RECUR);
  fill(random, m.u_r, H * H, SCALE_RECUR);
  fill(random, m.u_h, H * H, SCALE_RECUR);
  fill(random, m.w_out, GRU_OUTPUT * H, SCALE_OUT);
  // The update gate starts open towards the old state.
  for (size_t i = 0; i < H; ++i) m.b_z[i] = 1.0f;
  for (size_t i = 0; i < GRU_OUTPUT; ++i) m.probs[i] = 1.0f / 256.0f;
  m.wide_vectors = gru_wide_vectors_available();
  return m;
}

float gru_sigmoid(float v) {
  float c = v < -15.0f ? -15.0f : v;
  if (c > 15.0f) return SIGMOID_TOP;
  return 1.0f / (gru_expf(-c) + 1.0f);
}

float gru_squashed_tanh(float v) {
  float c = v < -7.5f ? -7.5f : (v > 7.5f ? 7.5f : v);
  float t = 1.0f / (gru_expf(-(c + c)) + 1.0f);
  return (t + t) + -1.0f;
}

void gru_model_forward(GruModel& m, uint8_t b) {
  using namespace gru_simd;
  for (size_t j = 0; j < H; ++j) m.h_prev[j] = m.h[j];
  const float* row = m.emb + size_t{b} * E;
  for (size_t j = 0; j < E; ++j) m.x[j] = row[j];

  // Four units at a time, one per lane; each lane sums its unit's terms in
  // order: bias, the 32 input terms, then the 128 recurrent ones.
  for (size_t u = 0; u < H; u += 4) {
    f32x4 sz = rows_dot(load<f32x4>(m.b_z + u), m.w_z, E, u, m.x);
    f32x4 sr = rows_dot(load<f32x4>(m.b_r + u), m.w_r, E, u, m.x);
    f32x4 sn = rows_dot(load<f32x4>(m.b_h + u), m.w_h, E, u, m.x);
    sz = rows_dot(sz, m.u_z, H, u, m.h_prev);
    sr = rows_dot(sr, m.u_r, H, u, m.h_prev);
    f32x4 zu, ru;
    for (size_t l = 0; l < 4; ++l) {
      zu[l] = gru_sigmoid(sz[l]);
      ru[l] = gru_sigmoid(sr[l]);
    }
    // The candidate's recurrent terms are u_h[m][j] x (h_prev[j] x r[m]),
    // with the unit's own reset value for every j.
    for (size_t j0 = 0; j0 < H; j0 += 4) {
      Columns4 w = columns4(m.u_h, H, u, j0);
      for (size_t t = 0; t < 4; ++t) sn = sn + w.c[t] * (splat<f32x4>(m.h_prev[j0 + t]) * ru);
    }
    f32x4 nu;
    for (size_t l = 0; l < 4; ++l) nu[l] = gru_squashed_tanh(sn[l]);
    store(m.z + u, zu);
    store(m.r + u, ru);
    store(m.n + u, nu);
    store(m.h + u, (zu * nu) + ((splat<f32x4>(1.0f) - zu) * load<f32x4>(m.h_prev + u)));
  }

  gru_model_output(m);
  m.ready = true;

  size_t slot = static_cast<size_t>(m.ring_pos);
  std::memcpy(m.ring_x + slot * E, m.x, E * sizeof(float));
  std::memcpy(m.ring_h_prev + slot * H, m.h_prev, H * sizeof(float));
  std::memcpy(m.ring_z + slot * H, m.z, H * sizeof(float));
  std::memcpy(m.ring_r + slot * H, m.r, H * sizeof(float));
  std::memcpy(m.ring_n + slot * H, m.n, H * sizeof(float));
  m.ring_pos = (m.ring_pos + 1) % GRU_HISTORY;
  if (m.steps < GRU_HISTORY) ++m.steps;
}

void gru_model_output(GruModel& m) {
  using namespace gru_simd;
  float logits[GRU_OUTPUT];
  for (size_t i = 0; i < GRU_OUTPUT; i += 4) store(logits + i, rows_dot(load<f32x4>(m.b_out + i), m.w_out, H, i, m.h));
  float top = -std::numeric_limits<float>::infinity();
  for (float v : logits) {
    if (v > top) top = v;
  }
  float sum = 0.0f;
  for (float& v : logits) {
    v = gru_expf(v - top);
    sum = sum + v;
  }
  // The tiny term keeps the division finite; 1e-8 floors every probability.
  const float inv = 1.0f / (sum + 1e-30f);
  for (size_t i = 0; i < GRU_OUTPUT; ++i) {
    float p = logits[i] * inv;
    m.probs[i] = p < 1e-8f ? 1e-8f : p;
  }
}

uint32_t gru_bit_probability(const GruModel& m, uint32_t c0, uint32_t bp) {
  if (!m.ready) return 2048;
  bp &= 7;
  uint32_t known = (c0 - (1u << bp)) & 0xFF;
  uint32_t base = known << (8 - bp) & 0xFF;
  uint32_t mask = 1u << (7 - bp);
  double s0 = 0.0, s1 = 0.0;
  for (uint32_t k = 0; k < (1u << (8 - bp)); ++k) {
    uint32_t s = base | k;
    if (s & mask) {
      s1 = s1 + static_cast<double>(m.probs[s]);
    } else {
      s0 = s0 + static_cast<double>(m.probs[s]);
    }
  }
  double total = s0 + s1;
  if (total < 1e-15) return 2048;
  double t = (s1 * 4096.0) / total;
  // Truncation toward zero; a value that is no number counts as 0.
  if (!(t >= 1.0)) return 1;
  if (t >= 4095.0) return 4095;
  return static_cast<uint32_t>(t);
}

}  // namespace qlv
