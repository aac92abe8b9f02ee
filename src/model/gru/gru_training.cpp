// Online training of the GRU byte predictor: one gradient step per coded byte.
//
// The error of the distribution that predicted byte b flows into the output
// layer and from there back through the last ten forward steps (newest
// first), clipped to -5..5 at fixed points. The gate parameters then move by
// 0.01 times their clipped gradient, summed over the history steps, and the
// embedding row of b takes the gradient of the newest step.
//
// The history steps depend only on the recurrent weights as they were before
// the call, never on the gradient sums; so the chain runs first and keeps the
// per-step gate gradients, and each parameter's gradient is then summed in a
// register (newest step first, from 0, exactly as an accumulator would) and
// applied at once.
//
// Every loop runs one element per lane, so the step is written once for a
// vector type V and built four lanes wide, eight wide for processors with
// AVX2 and sixteen wide for AVX-512; all give the same bits. Training works
// on the row-major matrices and rewrites the forward step's panel copies of
// the rows it moved as it goes.
#include "model/gru/gru_model.h"
#include "model/gru/gru_simd.h"

// The vector steps below are templates built into AVX2 and AVX-512
// functions, with the helpers of gru_simd.h inlined; GCC's note that wide
// vectors change the calling convention does not apply to them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qlv {

namespace {

using namespace gru_simd;

constexpr size_t H = GRU_HIDDEN;
constexpr size_t E = GRU_EMBED;
constexpr float LEARNING_RATE = 0.01f;  // 0x3C23D70A
constexpr float SKIP_BELOW = 1e-7f;     // 0x33D6BF95

// Output layer: moves every output row whose error is not negligible and
// returns the hidden-state gradient (unclipped) in dh, summed over the rows
// in order. Rows go in groups of eight: for each block of L columns the
// group's rows are summed into dh in a register, moved, and turned into the
// group's panel while they are still in registers.
template <class V>
[[gnu::always_inline]] inline void train_output(GruModel& m, uint8_t b, float* dh) {
  constexpr size_t L = LANES<V>;
  for (size_t j = 0; j < H; ++j) dh[j] = 0.0f;
  for (size_t i0 = 0; i0 < GRU_OUTPUT; i0 += PANEL_ROWS) {
    float g[PANEL_ROWS], lg[PANEL_ROWS];
    bool moves[PANEL_ROWS];
    bool any = false;
    for (size_t l = 0; l < PANEL_ROWS; ++l) {
      const size_t i = i0 + l;
      g[l] = clamp5(i == b ? m.probs[i] - 1.0f : m.probs[i]);
      moves[l] = !((g[l] < 0.0f ? -g[l] : g[l]) < SKIP_BELOW);
      lg[l] = g[l] * LEARNING_RATE;
      any = any || moves[l];
    }
    if (!any) continue;
    float* panel = m.panel_w_out + i0 * H;
    for (size_t j = 0; j < H; j += L) {
      V d = load<V>(dh + j);
      const V hj = load<V>(m.h + j);
      V w[PANEL_ROWS];
      for (size_t l = 0; l < PANEL_ROWS; ++l) {
        float* row = m.w_out + (i0 + l) * H + j;
        w[l] = load<V>(row);
        if (!moves[l]) continue;
        d = d + w[l] * splat_load<V>(&g[l]);
        w[l] = w[l] - hj * splat_load<V>(&lg[l]);
        store(row, w[l]);
      }
      store_turned(w, panel + j * PANEL_ROWS);
      store(dh + j, d);
    }
    for (size_t l = 0; l < PANEL_ROWS; ++l) {
      if (moves[l]) m.b_out[i0 + l] = m.b_out[i0 + l] - lg[l];
    }
  }
}

// History step k (ring slot `slot`): the gate gradients of that step from dh,
// and the dh that feeds the next older step. The column sums D and E run one
// column per lane over the units in order, eight vectors of columns at a time
// held in registers.
template <class V>
[[gnu::always_inline]] inline void train_history_step(GruModel& m, size_t k, size_t slot, float* dh) {
  constexpr size_t L = LANES<V>;
  constexpr size_t BLOCK = 8 * L;
  const float* hp = m.ring_h_prev + slot * H;
  const float* zs = m.ring_z + slot * H;
  const float* rs = m.ring_r + slot * H;
  const float* ns = m.ring_n + slot * H;
  float* dz = m.train_dz + k * H;
  float* dr = m.train_dr + k * H;
  float* dn = m.train_dn + k * H;
  float* rn = m.train_rn + k * H;
  float* d = m.train_d;
  float* e = m.train_e;
  const V one = splat<V>(1.0f);

  for (size_t u = 0; u < H; u += L) {
    V g = clamp5(load<V>(dh + u)), z = load<V>(zs + u), n = load<V>(ns + u);
    V dzu = clamp5((one - z) * (z * (g * (n - load<V>(hp + u)))));
    V dnu = clamp5((g * z) * (one - n * n));
    store(dz + u, dzu);
    store(dn + u, dnu);
    store(rn + u, load<V>(rs + u) * dnu);
  }
  for (size_t j = 0; j < H; j += BLOCK) {
    V acc[8];
    for (V& a : acc) a = splat<V>(0.0f);
    for (size_t u = 0; u < H; ++u) {
      const float* uh = m.u_h + u * H + j;
      const V a = splat_load<V>(&dn[u]);
      for (size_t t = 0; t < 8; ++t) acc[t] = acc[t] + a * load<V>(uh + L * t);
    }
    for (size_t t = 0; t < 8; ++t) store(d + j + L * t, acc[t]);
  }
  // The reset gradient pairs position j with itself (the candidate's own
  // derivative would scale the whole recurrent sum of unit j instead).
  for (size_t j = 0; j < H; j += L) {
    V r = load<V>(rs + j);
    store(dr + j, clamp5((one - r) * (r * clamp5(load<V>(d + j) * load<V>(hp + j)))));
  }

  for (size_t j = 0; j < H; j += BLOCK) {
    V acc[8];
    for (size_t t = 0; t < 8; ++t) acc[t] = (one - load<V>(zs + j + L * t)) * clamp5(load<V>(dh + j + L * t));
    for (size_t u = 0; u < H; ++u) {
      const float* uz = m.u_z + u * H + j;
      const float* ur = m.u_r + u * H + j;
      const float* uh = m.u_h + u * H + j;
      const V dzu = splat_load<V>(&dz[u]), dru = splat_load<V>(&dr[u]), rnu = splat_load<V>(&rn[u]);
      for (size_t t = 0; t < 8; ++t) {
        acc[t] = ((acc[t] + dzu * load<V>(uz + L * t)) + dru * load<V>(ur + L * t)) + rnu * load<V>(uh + L * t);
      }
    }
    for (size_t t = 0; t < 8; ++t) store(e + j + L * t, acc[t]);
  }
  for (size_t j = 0; j < H; j += L) store(dh + j, clamp5(load<V>(e + j)));
}

// p[u][j] -= clamp(G) x 0.01 for a 128 x COLUMNS matrix, with
// G = 0 + a_0[u] x v_0[j] + a_1[u] x v_1[j] + ... over the history steps
// (newest first): a_k is row k of `coef`, v_k ring slot slots[k] of `ring`.
// Eight vectors of sums stay in registers across the steps (of one row, or
// of several rows when a row is shorter). Each panel of eight rows is
// rewritten right after its rows, while they are still in cache.
template <class V, size_t COLUMNS>
[[gnu::always_inline]] inline void apply_matrix(float* p, float* panels, const float* coef, const float* ring,
                                                const size_t* slots, size_t steps) {
  constexpr size_t L = LANES<V>;
  constexpr size_t B = COLUMNS / L < 8 ? COLUMNS / L : 8;  // vectors of one row per pass
  constexpr size_t R = 8 / B;                              // rows per pass
  static_assert(PANEL_ROWS % R == 0);
  const V rate = splat<V>(LEARNING_RATE);
  for (size_t u = 0; u < H; u += R) {
    for (size_t j = 0; j < COLUMNS; j += B * L) {
      V g[R][B];
      for (auto& row : g) {
        for (V& a : row) a = splat<V>(0.0f);
      }
      for (size_t k = 0; k < steps; ++k) {
        const float* v = ring + slots[k] * COLUMNS + j;
        V vk[B];
        for (size_t t = 0; t < B; ++t) vk[t] = load<V>(v + L * t);
        for (size_t r = 0; r < R; ++r) {
          const V a = splat_load<V>(&coef[k * H + u + r]);
          for (size_t t = 0; t < B; ++t) g[r][t] = g[r][t] + a * vk[t];
        }
      }
      for (size_t r = 0; r < R; ++r) {
        float* row = p + (u + r) * COLUMNS + j;
        for (size_t t = 0; t < B; ++t) store(row + L * t, load<V>(row + L * t) - clamp5(g[r][t]) * rate);
      }
    }
    if ((u + R) % PANEL_ROWS == 0) write_panel<V>(p, COLUMNS, u + R - PANEL_ROWS, panels);
  }
}

void apply_bias(float* p, const float* coef, size_t steps) {
  for (size_t u = 0; u < H; ++u) {
    float grad = 0.0f;
    for (size_t k = 0; k < steps; ++k) grad = grad + coef[k * H + u];
    p[u] = p[u] - clamp5(grad) * LEARNING_RATE;
  }
}

template <class V>
[[gnu::always_inline]] inline void train(GruModel& m, uint8_t b) {
  constexpr size_t L = LANES<V>;
  float* dh = m.train_dh;
  train_output<V>(m, b, dh);

  const size_t steps = static_cast<size_t>(m.steps);
  size_t slots[GRU_HISTORY];
  for (size_t k = 0; k < steps; ++k) {
    slots[k] = static_cast<size_t>((m.ring_pos + GRU_HISTORY - 1 - k) % GRU_HISTORY);
    train_history_step<V>(m, k, slots[k], dh);
  }

  apply_matrix<V, E>(m.w_z, m.panel_w_z, m.train_dz, m.ring_x, slots, steps);
  apply_matrix<V, H>(m.u_z, m.panel_u_z, m.train_dz, m.ring_h_prev, slots, steps);
  apply_bias(m.b_z, m.train_dz, steps);
  apply_matrix<V, E>(m.w_r, m.panel_w_r, m.train_dr, m.ring_x, slots, steps);
  apply_matrix<V, H>(m.u_r, m.panel_u_r, m.train_dr, m.ring_h_prev, slots, steps);
  apply_bias(m.b_r, m.train_dr, steps);
  apply_matrix<V, E>(m.w_h, m.panel_w_h, m.train_dn, m.ring_x, slots, steps);
  apply_matrix<V, H>(m.u_h, m.panel_u_h, m.train_rn, m.ring_h_prev, slots, steps);
  apply_bias(m.b_h, m.train_dn, steps);

  // The embedding row of b takes the newest step's gradient through the
  // updated input weights (that step's input was the byte before b).
  if (steps == 0) return;
  const float* dz0 = m.train_dz;
  const float* dr0 = m.train_dr;
  const float* dn0 = m.train_dn;
  float* row = m.emb + size_t{b} * E;
  for (size_t j = 0; j < E; j += L) {
    V s = splat<V>(0.0f);
    for (size_t u = 0; u < H; ++u) {
      const V zterm = splat_load<V>(&dz0[u]) * load<V>(m.w_z + u * E + j);
      const V rterm = splat_load<V>(&dr0[u]) * load<V>(m.w_r + u * E + j);
      const V nterm = splat_load<V>(&dn0[u]) * load<V>(m.w_h + u * E + j);
      s = ((s + zterm) + rterm) + nterm;
    }
    store(row + j, load<V>(row + j) - clamp5(s) * splat<V>(LEARNING_RATE));
  }
}

void train_4_lanes(GruModel& m, uint8_t b) { train<f32x4>(m, b); }

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void train_8_lanes(GruModel& m, uint8_t b) { train<f32x8>(m, b); }
[[gnu::target("avx512f")]] void train_16_lanes(GruModel& m, uint8_t b) { train<f32x16>(m, b); }
#endif

}  // namespace

uint32_t gru_vector_lanes_available() {
#if defined(__x86_64__) || defined(__i386__)
  static const uint32_t lanes = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 4;
  return lanes;
#else
  return 4;
#endif
}

void gru_model_train(GruModel& m, uint8_t b) {
  if (!m.ready) return;
#if defined(__x86_64__) || defined(__i386__)
  if (m.vector_lanes == 16) {
    train_16_lanes(m, b);
    return;
  }
  if (m.vector_lanes == 8) {
    train_8_lanes(m, b);
    return;
  }
#endif
  train_4_lanes(m, b);
}

}  // namespace qlv
