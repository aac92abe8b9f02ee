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
#include "model/gru_model.h"
#include "model/gru_simd.h"

namespace qlv {

namespace {

using namespace gru_simd;

constexpr size_t H = GRU_HIDDEN;
constexpr size_t E = GRU_EMBED;
constexpr float LEARNING_RATE = 0.01f;   // 0x3C23D70A
constexpr float SKIP_BELOW = 1e-7f;      // 0x33D6BF95

// Output layer: moves every output row whose error is not negligible and
// returns the hidden-state gradient (unclipped) in dh, summed over the rows in order.
void train_output(GruModel& m, uint8_t b, float* dh) {
  for (size_t j = 0; j < H; ++j) dh[j] = 0.0f;
  for (size_t i = 0; i < GRU_OUTPUT; ++i) {
    float g = clamp5(i == b ? m.probs[i] - 1.0f : m.probs[i]);
    if ((g < 0.0f ? -g : g) < SKIP_BELOW) continue;
    float lg = g * LEARNING_RATE;
    float* w = m.w_out + i * H;
    const f32x4 gv = splat(g), lgv = splat(lg);
    for (size_t j = 0; j < H; j += 4) {
      f32x4 wj = load(w + j);
      store(dh + j, load(dh + j) + wj * gv);
      store(w + j, wj - load(m.h + j) * lgv);
    }
    m.b_out[i] = m.b_out[i] - lg;
  }
}

// History step k (ring slot `slot`): the gate gradients of that step from dh,
// and the dh that feeds the next older step. The column sums D and E run one
// column per lane, over the units in order.
void train_history_step(GruModel& m, size_t k, size_t slot, float* dh) {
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
  const f32x4 one = splat(1.0f);

  for (size_t u = 0; u < H; u += 4) {
    f32x4 g = clamp5(load(dh + u)), z = load(zs + u), n = load(ns + u);
    f32x4 dzu = clamp5((one - z) * (z * (g * (n - load(hp + u)))));
    f32x4 dnu = clamp5((g * z) * (one - n * n));
    store(dz + u, dzu);
    store(dn + u, dnu);
    store(rn + u, load(rs + u) * dnu);
  }
  // Thirty-two columns at a time stay in registers over the 128 units.
  for (size_t j = 0; j < H; j += 32) {
    f32x4 acc[8];
    for (f32x4& a : acc) a = splat(0.0f);
    for (size_t u = 0; u < H; ++u) {
      const float* uh = m.u_h + u * H + j;
      const f32x4 a = splat(dn[u]);
      for (size_t t = 0; t < 8; ++t) acc[t] = acc[t] + a * load(uh + 4 * t);
    }
    for (size_t t = 0; t < 8; ++t) store(d + j + 4 * t, acc[t]);
  }
  // The reset gradient pairs position j with itself (the candidate's own
  // derivative would scale the whole recurrent sum of unit j instead).
  for (size_t j = 0; j < H; j += 4) {
    f32x4 r = load(rs + j);
    store(dr + j, clamp5((one - r) * (r * clamp5(load(d + j) * load(hp + j)))));
  }

  for (size_t j = 0; j < H; j += 32) {
    f32x4 acc[8];
    for (size_t t = 0; t < 8; ++t) acc[t] = (one - load(zs + j + 4 * t)) * clamp5(load(dh + j + 4 * t));
    for (size_t u = 0; u < H; ++u) {
      const float* uz = m.u_z + u * H + j;
      const float* ur = m.u_r + u * H + j;
      const float* uh = m.u_h + u * H + j;
      const f32x4 dzu = splat(dz[u]), dru = splat(dr[u]), rnu = splat(rn[u]);
      for (size_t t = 0; t < 8; ++t) {
        acc[t] = ((acc[t] + dzu * load(uz + 4 * t)) + dru * load(ur + 4 * t)) + rnu * load(uh + 4 * t);
      }
    }
    for (size_t t = 0; t < 8; ++t) store(e + j + 4 * t, acc[t]);
  }
  for (size_t j = 0; j < H; j += 4) store(dh + j, clamp5(load(e + j)));
}

// p[u][j] -= clamp(G) x 0.01 for a 128 x columns matrix, with
// G = 0 + a_0[u] x v_0[j] + a_1[u] x v_1[j] + ... over the history steps
// (newest first): a_k is row k of `coef`, v_k ring slot slots[k] of `ring`.
// Sixteen columns at a time keep their sums in registers across the steps.
void apply_matrix(float* p, size_t columns, const float* coef, const float* ring, const size_t* slots,
                  size_t steps) {
  const f32x4 rate = splat(LEARNING_RATE);
  for (size_t u = 0; u < H; ++u) {
    float* row = p + u * columns;
    for (size_t j = 0; j < columns; j += 16) {
      f32x4 g0 = splat(0.0f), g1 = g0, g2 = g0, g3 = g0;
      for (size_t k = 0; k < steps; ++k) {
        const f32x4 a = splat(coef[k * H + u]);
        const float* v = ring + slots[k] * columns + j;
        g0 = g0 + a * load(v);
        g1 = g1 + a * load(v + 4);
        g2 = g2 + a * load(v + 8);
        g3 = g3 + a * load(v + 12);
      }
      store(row + j, load(row + j) - clamp5(g0) * rate);
      store(row + j + 4, load(row + j + 4) - clamp5(g1) * rate);
      store(row + j + 8, load(row + j + 8) - clamp5(g2) * rate);
      store(row + j + 12, load(row + j + 12) - clamp5(g3) * rate);
    }
  }
}

void apply_bias(float* p, const float* coef, size_t steps) {
  for (size_t u = 0; u < H; ++u) {
    float grad = 0.0f;
    for (size_t k = 0; k < steps; ++k) grad = grad + coef[k * H + u];
    p[u] = p[u] - clamp5(grad) * LEARNING_RATE;
  }
}

}  // namespace

void gru_model_train(GruModel& m, uint8_t b) {
  if (!m.ready) return;
  float* dh = m.train_dh;
  train_output(m, b, dh);

  const size_t steps = static_cast<size_t>(m.steps);
  size_t slots[GRU_HISTORY];
  for (size_t k = 0; k < steps; ++k) {
    slots[k] = static_cast<size_t>((m.ring_pos + GRU_HISTORY - 1 - k) % GRU_HISTORY);
    train_history_step(m, k, slots[k], dh);
  }

  apply_matrix(m.w_z, E, m.train_dz, m.ring_x, slots, steps);
  apply_matrix(m.u_z, H, m.train_dz, m.ring_h_prev, slots, steps);
  apply_bias(m.b_z, m.train_dz, steps);
  apply_matrix(m.w_r, E, m.train_dr, m.ring_x, slots, steps);
  apply_matrix(m.u_r, H, m.train_dr, m.ring_h_prev, slots, steps);
  apply_bias(m.b_r, m.train_dr, steps);
  apply_matrix(m.w_h, E, m.train_dn, m.ring_x, slots, steps);
  apply_matrix(m.u_h, H, m.train_rn, m.ring_h_prev, slots, steps);
  apply_bias(m.b_h, m.train_dn, steps);

  // The embedding row of b takes the newest step's gradient through the
  // updated input weights (that step's input was the byte before b).
  if (steps == 0) return;
  const float* dz0 = m.train_dz;
  const float* dr0 = m.train_dr;
  const float* dn0 = m.train_dn;
  float* row = m.emb + size_t{b} * E;
  for (size_t j = 0; j < E; j += 4) {
    f32x4 s = splat(0.0f);
    for (size_t u = 0; u < H; ++u) {
      s = ((s + splat(dz0[u]) * load(m.w_z + u * E + j)) + splat(dr0[u]) * load(m.w_r + u * E + j)) +
          splat(dn0[u]) * load(m.w_h + u * E + j);
    }
    store(row + j, load(row + j) - clamp5(s) * splat(LEARNING_RATE));
  }
}

}  // namespace qlv
