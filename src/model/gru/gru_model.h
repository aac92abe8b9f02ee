// GRU byte predictor of mode "balanced".
//
// Stores: a 32-wide embedding per byte value, one layer of 128 gated recurrent
// units and a 256-way softmax output, all in f32, plus the input, hidden state
// and gate values of the last ten steps for training.
// Predicts: a distribution over the next byte, fixed for the eight bits of that
// byte; the bit probability is the share of the distribution that agrees with
// the bits already coded, summed in f64.
// Updates: after each byte, one gradient step on it (gru_model_train, output
// layer then back through the last ten steps), then one step forward with it.
//
// Every multiply and add is rounded on its own and every sum runs in one fixed
// order: the coded bits depend on the exact f32 values, so encoder and decoder
// must repeat them exactly. Vector code only ever runs independent sums side by
// side, each in its own order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/codec_error.h"
#include "util/table_memory.h"

namespace qlv {

inline constexpr size_t GRU_EMBED = 32;
inline constexpr size_t GRU_HIDDEN = 128;
inline constexpr size_t GRU_OUTPUT = 256;
inline constexpr size_t GRU_HISTORY = 10;
inline constexpr uint64_t GRU_INIT_SEED = 0xDEADBEEFCAFE1234;

// The xorshift generator that draws the initial weights; one per model, its
// draws taken in a fixed order.
class GruRandom {
 public:
  explicit GruRandom(uint64_t seed = GRU_INIT_SEED) : s_(seed) {}
  uint64_t next_state();
  // The next state as a fraction of 2^64, rounded once to f32 (0..1).
  float next_unit();
  // A weight uniform in -scale..scale: ((u + u) - 1) x scale.
  float next_weight(float scale);

 private:
  uint64_t s_;
};

// All vectors live in one zero-filled block owned by the model; the pointers
// stay valid when the model moves. Matrices are row-major ([m][j] at m x columns + j);
// the forward step reads copies of them in panels of eight rows
// (gru_simd::panel_index), rewritten whenever training moves the matrix.
struct GruModel {
  float* emb;    // 256 x 32: row b is the input for byte b
  float* w_z;    // 128 x 32, update gate input weights
  float* w_r;    // 128 x 32, reset gate
  float* w_h;    // 128 x 32, candidate
  float* u_z;    // 128 x 128, recurrent weights
  float* u_r;
  float* u_h;
  float* b_z;    // 128 each, biases
  float* b_r;
  float* b_h;
  float* w_out;  // 256 x 128
  float* b_out;  // 256
  float* h;      // hidden state
  float* x;      // input of the last step
  float* h_prev; // hidden state before the last step
  float* z;      // gates and candidate of the last step
  float* r;
  float* n;
  float* probs;  // 256: probability of each next byte value
  // Panel copies of the matrices that the forward step reads.
  float* panel_w_z;
  float* panel_w_r;
  float* panel_w_h;
  float* panel_u_z;
  float* panel_u_r;
  float* panel_u_h;
  float* panel_w_out;
  // The last ten steps, one slot per step; ring_pos is the slot written next.
  float* ring_x;       // 10 x 32
  float* ring_h_prev;  // 10 x 128 each
  float* ring_z;
  float* ring_r;
  float* ring_n;
  uint64_t ring_pos = 0;
  uint64_t steps = 0;  // filled slots, up to 10
  bool ready = false;  // set by the first forward step; until then p = 2048
  // Vector width of the steps, from gru_vector_lanes_available: 4, 8 (AVX2)
  // or 16 (AVX-512: training sixteen lanes wide, the forward step eight).
  // Every width gives the same bits.
  uint32_t vector_lanes = 4;

  // Scratch of the training step (per history step k: the gate gradients and
  // the candidate gradient scaled by the reset gate), kept here so that
  // nothing is allocated per byte.
  float* train_dz;  // 10 x 128 each
  float* train_dr;
  float* train_dn;
  float* train_rn;
  float* train_dh;  // 128 each
  float* train_d;
  float* train_e;

  TableMemory memory;
};

// Allocates the model and draws its initial weights; fails only if the memory
// cannot be had.
Result<GruModel> gru_model_new();
// Rewrites every panel copy from its row-major matrix; needed only after
// the matrices were changed from outside the model's own steps.
void gru_model_write_panels(GruModel& model);
// Advances the network by byte b and recomputes probs.
void gru_model_forward(GruModel& model, uint8_t b);
// Recomputes probs from h (part of the forward step).
void gru_model_output(GruModel& model);
// One gradient step with target byte b, before gru_model_forward(b).
void gru_model_train(GruModel& model, uint8_t b);
// Probability (1..4095) that the next bit is 1, given the partial byte c0
// (leading 1 and the bp bits already coded) and bp 0..7.
uint32_t gru_bit_probability(const GruModel& model, uint32_t c0, uint32_t bp);

// The widest vectors this processor runs the steps with: 16, 8 or 4 lanes.
uint32_t gru_vector_lanes_available();

// The squashing functions of the forward step, exposed for tests.
float gru_sigmoid(float v);
float gru_squashed_tanh(float v);

}  // namespace qlv
