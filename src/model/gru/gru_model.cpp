#include "model/gru/gru_model.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "model/gru/gru_exp.h"
#include "model/gru/gru_simd.h"
#include "util/debug_assert.h"

// The vector steps below are templates built into AVX2 and AVX-512
// functions, with the helpers of gru_simd.h inlined; GCC's note that wide
// vectors change the calling convention does not apply to them.
#pragma GCC diagnostic ignored "-Wpsabi"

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

// Hands every vector of the model with its size in floats to `place`, in
// block order. Each size is a multiple of 16 floats, so every vector starts
// 64-byte aligned.
template <class Place>
void for_each_vector(GruModel& m, Place&& place) {
  place(m.emb, GRU_OUTPUT * E);
  place(m.w_z, H * E);
  place(m.w_r, H * E);
  place(m.w_h, H * E);
  place(m.u_z, H * H);
  place(m.u_r, H * H);
  place(m.u_h, H * H);
  place(m.b_z, H);
  place(m.b_r, H);
  place(m.b_h, H);
  place(m.w_out, GRU_OUTPUT * H);
  place(m.b_out, GRU_OUTPUT);
  place(m.h, H);
  place(m.x, E);
  place(m.h_prev, H);
  place(m.z, H);
  place(m.r, H);
  place(m.n, H);
  place(m.probs, GRU_OUTPUT);
  place(m.panel_w_z, H * E);
  place(m.panel_w_r, H * E);
  place(m.panel_w_h, H * E);
  place(m.panel_u_z, H * H);
  place(m.panel_u_r, H * H);
  place(m.panel_u_h, H * H);
  place(m.panel_w_out, GRU_OUTPUT * H);
  place(m.ring_x, GRU_HISTORY * E);
  place(m.ring_h_prev, GRU_HISTORY * H);
  place(m.ring_z, GRU_HISTORY * H);
  place(m.ring_r, GRU_HISTORY * H);
  place(m.ring_n, GRU_HISTORY * H);
  place(m.train_dz, GRU_HISTORY * H);
  place(m.train_dr, GRU_HISTORY * H);
  place(m.train_dn, GRU_HISTORY * H);
  place(m.train_rn, GRU_HISTORY * H);
  place(m.train_dh, H);
  place(m.train_d, H);
  place(m.train_e, H);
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
  GruModel m;
  size_t total = 0;
  for_each_vector(m, [&](float*&, size_t floats) {
    QLV_ASSERT(floats % 16 == 0, "every GRU vector starts 64-byte aligned");
    total += floats;
  });
  auto memory = TableMemory::allocate(total * sizeof(float));
  if (!memory) return memory.take_error();
  m.memory = std::move(*memory);
  float* next = m.memory.as<float>();
  for_each_vector(m, [&](float*& vector, size_t floats) {
    vector = next;
    next += floats;
  });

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
  gru_model_write_panels(m);
  m.vector_lanes = gru_vector_lanes_available();
  return m;
}

void gru_model_write_panels(GruModel& m) {
  const struct {
    const float* matrix;
    float* panels;
    size_t rows, columns;
  } copies[] = {
      {m.w_z, m.panel_w_z, H, E}, {m.w_r, m.panel_w_r, H, E}, {m.w_h, m.panel_w_h, H, E},
      {m.u_z, m.panel_u_z, H, H}, {m.u_r, m.panel_u_r, H, H}, {m.u_h, m.panel_u_h, H, H},
      {m.w_out, m.panel_w_out, GRU_OUTPUT, H},
  };
  for (const auto& c : copies) {
    for (size_t i = 0; i < c.rows; ++i) {
      for (size_t j = 0; j < c.columns; ++j) {
        c.panels[gru_simd::panel_index(i, j, c.columns)] = c.matrix[i * c.columns + j];
      }
    }
  }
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

namespace {

using namespace gru_simd;

// Vector v of a pass whose first row is r: rows r + v x L .. r + v x L + L - 1,
// which lie in one panel; column j of them sits at + j x PANEL_ROWS.
template <class V>
[[gnu::always_inline]] inline const float* panel_rows(const float* panels, size_t columns, size_t r, size_t v) {
  return panels + panel_index(r + v * LANES<V>, 0, columns);
}

// The gates and candidate of the units, one unit per lane, four vectors of
// units per pass so that enough independent sums are in flight. Each lane
// sums its unit's terms in order: bias, the 32 input terms, then the 128
// recurrent ones.
template <class V>
[[gnu::always_inline]] inline void forward_units(GruModel& m) {
  constexpr size_t L = LANES<V>;
  constexpr size_t NV = 4;
  for (size_t u = 0; u < H; u += NV * L) {
    V sz[NV], sr[NV], sn[NV];
    for (size_t v = 0; v < NV; ++v) {
      sz[v] = load<V>(m.b_z + u + v * L);
      sr[v] = load<V>(m.b_r + u + v * L);
      sn[v] = load<V>(m.b_h + u + v * L);
    }
    for (size_t j = 0; j < E; ++j) {
      const V xj = splat_load<V>(&m.x[j]);
      for (size_t v = 0; v < NV; ++v) {
        const size_t at = j * PANEL_ROWS;
        sz[v] = sz[v] + xj * load<V>(panel_rows<V>(m.panel_w_z, E, u, v) + at);
        sn[v] = sn[v] + xj * load<V>(panel_rows<V>(m.panel_w_h, E, u, v) + at);
        sr[v] = sr[v] + xj * load<V>(panel_rows<V>(m.panel_w_r, E, u, v) + at);
      }
    }
    for (size_t j = 0; j < H; ++j) {
      const V hj = splat_load<V>(&m.h_prev[j]);
      for (size_t v = 0; v < NV; ++v) {
        const size_t at = j * PANEL_ROWS;
        sz[v] = sz[v] + hj * load<V>(panel_rows<V>(m.panel_u_z, H, u, v) + at);
        sr[v] = sr[v] + hj * load<V>(panel_rows<V>(m.panel_u_r, H, u, v) + at);
      }
    }
    V ru[NV];
    for (size_t v = 0; v < NV; ++v) {
      for (size_t l = 0; l < L; ++l) {
        m.z[u + v * L + l] = gru_sigmoid(sz[v][l]);
        m.r[u + v * L + l] = gru_sigmoid(sr[v][l]);
      }
      ru[v] = load<V>(m.r + u + v * L);
    }
    // The candidate's recurrent terms are u_h[m][j] x (h_prev[j] x r[m]),
    // with the unit's own reset value for every j.
    for (size_t j = 0; j < H; ++j) {
      const V hj = splat_load<V>(&m.h_prev[j]);
      for (size_t v = 0; v < NV; ++v) {
        sn[v] = sn[v] + load<V>(panel_rows<V>(m.panel_u_h, H, u, v) + j * PANEL_ROWS) * (hj * ru[v]);
      }
    }
    for (size_t v = 0; v < NV; ++v) {
      const size_t at = u + v * L;
      for (size_t l = 0; l < L; ++l) m.n[at + l] = gru_squashed_tanh(sn[v][l]);
      const V zu = load<V>(m.z + at);
      store(m.h + at, (zu * load<V>(m.n + at)) + ((splat<V>(1.0f) - zu) * load<V>(m.h_prev + at)));
    }
  }
}

// The output logits, one output per lane, eight vectors per pass: bias,
// then the 128 terms w_out[i][j] x h[j] in order.
template <class V>
[[gnu::always_inline]] inline void output_logits(const GruModel& m, float* logits) {
  constexpr size_t L = LANES<V>;
  constexpr size_t NV = 8;
  for (size_t i = 0; i < GRU_OUTPUT; i += NV * L) {
    V acc[NV];
    for (size_t v = 0; v < NV; ++v) acc[v] = load<V>(m.b_out + i + v * L);
    for (size_t j = 0; j < H; ++j) {
      const V hj = splat_load<V>(&m.h[j]);
      for (size_t v = 0; v < NV; ++v) {
        acc[v] = acc[v] + load<V>(panel_rows<V>(m.panel_w_out, H, i, v) + j * PANEL_ROWS) * hj;
      }
    }
    for (size_t v = 0; v < NV; ++v) store(logits + i + v * L, acc[v]);
  }
}

void forward_units_4_lanes(GruModel& m) { forward_units<f32x4>(m); }
void output_logits_4_lanes(const GruModel& m, float* logits) { output_logits<f32x4>(m, logits); }

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void forward_units_8_lanes(GruModel& m) { forward_units<f32x8>(m); }
[[gnu::target("avx2")]] void output_logits_8_lanes(const GruModel& m, float* logits) {
  output_logits<f32x8>(m, logits);
}
#else
void forward_units_8_lanes(GruModel& m) { forward_units<f32x4>(m); }
void output_logits_8_lanes(const GruModel& m, float* logits) { output_logits<f32x4>(m, logits); }
#endif

}  // namespace

void gru_model_forward(GruModel& m, uint8_t b) {
  for (size_t j = 0; j < H; ++j) m.h_prev[j] = m.h[j];
  const float* row = m.emb + size_t{b} * E;
  for (size_t j = 0; j < E; ++j) m.x[j] = row[j];

  if (m.vector_lanes >= 8) {
    forward_units_8_lanes(m);
  } else {
    forward_units_4_lanes(m);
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
  alignas(32) float logits[GRU_OUTPUT];
  if (m.vector_lanes >= 8) {
    output_logits_8_lanes(m, logits);
  } else {
    output_logits_4_lanes(m, logits);
  }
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
