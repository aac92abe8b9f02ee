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

namespace qlv {

namespace {

constexpr size_t H = GRU_HIDDEN;
constexpr size_t E = GRU_EMBED;
constexpr float LEARNING_RATE = 0.01f;   // 0x3C23D70A
constexpr float SKIP_BELOW = 1e-7f;      // 0x33D6BF95

inline float clamp5(float v) { return v < -5.0f ? -5.0f : (v > 5.0f ? 5.0f : v); }

// Output layer: moves every output row whose error is not negligible and
// returns the hidden-state gradient (unclipped) in dh.
void train_output(GruModel& m, uint8_t b, float* dh) {
  for (size_t j = 0; j < H; ++j) dh[j] = 0.0f;
  for (size_t i = 0; i < GRU_OUTPUT; ++i) {
    float g = clamp5(i == b ? m.probs[i] - 1.0f : m.probs[i]);
    if ((g < 0.0f ? -g : g) < SKIP_BELOW) continue;
    float lg = g * LEARNING_RATE;
    float* w = m.w_out + i * H;
    for (size_t j = 0; j < H; ++j) {
      dh[j] = dh[j] + w[j] * g;
      w[j] = w[j] - m.h[j] * lg;
    }
    m.b_out[i] = m.b_out[i] - lg;
  }
}

// History step k (slot `slot`): the gate gradients of that step from dh, and
// the dh that feeds the next older step.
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

  for (size_t u = 0; u < H; ++u) {
    float g = clamp5(dh[u]);
    dz[u] = clamp5((1.0f - zs[u]) * (zs[u] * (g * (ns[u] - hp[u]))));
    dn[u] = clamp5((g * zs[u]) * (1.0f - ns[u] * ns[u]));
    rn[u] = rs[u] * dn[u];
  }
  for (size_t j = 0; j < H; ++j) d[j] = 0.0f;
  for (size_t u = 0; u < H; ++u) {
    const float* uh = m.u_h + u * H;
    for (size_t j = 0; j < H; ++j) d[j] = d[j] + dn[u] * uh[j];
  }
  // The reset gradient pairs position j with itself (the candidate's own
  // derivative would scale the whole recurrent sum of unit j instead).
  for (size_t j = 0; j < H; ++j) dr[j] = clamp5((1.0f - rs[j]) * (rs[j] * clamp5(d[j] * hp[j])));

  for (size_t j = 0; j < H; ++j) e[j] = (1.0f - zs[j]) * clamp5(dh[j]);
  for (size_t u = 0; u < H; ++u) {
    const float* uz = m.u_z + u * H;
    const float* ur = m.u_r + u * H;
    const float* uh = m.u_h + u * H;
    const float dzu = dz[u], dru = dr[u], rnu = rn[u];
    for (size_t j = 0; j < H; ++j) e[j] = ((e[j] + dzu * uz[j]) + dru * ur[j]) + rnu * uh[j];
  }
  for (size_t j = 0; j < H; ++j) dh[j] = clamp5(e[j]);
}

// p[u][j] -= clamp(sum over the steps k of a_k[u] x v_k[j]) x 0.01 for a
// rows x columns matrix; a_k is row k of `coef` (stride H), v_k the
// step's column vector (ring slot of step k, stride `columns`).
void apply_matrix(float* p, size_t columns, const float* coef, const float* ring, const size_t* slots,
                  size_t steps) {
  float grad[H];
  for (size_t u = 0; u < H; ++u) {
    for (size_t j = 0; j < columns; ++j) grad[j] = 0.0f;
    for (size_t k = 0; k < steps; ++k) {
      const float a = coef[k * H + u];
      const float* v = ring + slots[k] * columns;
      for (size_t j = 0; j < columns; ++j) grad[j] = grad[j] + a * v[j];
    }
    float* row = p + u * columns;
    for (size_t j = 0; j < columns; ++j) row[j] = row[j] - clamp5(grad[j]) * LEARNING_RATE;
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
  float s[E];
  for (size_t j = 0; j < E; ++j) s[j] = 0.0f;
  for (size_t u = 0; u < H; ++u) {
    const float* wz = m.w_z + u * E;
    const float* wr = m.w_r + u * E;
    const float* wh = m.w_h + u * E;
    for (size_t j = 0; j < E; ++j) s[j] = ((s[j] + dz0[u] * wz[j]) + dr0[u] * wr[j]) + dn0[u] * wh[j];
  }
  float* row = m.emb + size_t{b} * E;
  for (size_t j = 0; j < E; ++j) row[j] = row[j] - clamp5(s[j]) * LEARNING_RATE;
}

}  // namespace qlv
