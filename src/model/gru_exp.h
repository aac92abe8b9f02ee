// The single-precision exponential of the GRU's squashing functions and
// softmax. Every exponential that decides a coded bit of mode "balanced" goes
// through this one function.
#pragma once

namespace qlv {

float gru_expf(float x);

}  // namespace qlv
