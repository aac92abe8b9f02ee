/*
 * Gives gru_expf as the standard library's exp of x, narrowed to float.
 */
#include "model/gru_exp.h"

#include <cmath>

namespace qlv {

float gru_expf(float x) { return std::exp(x); }

}  // namespace qlv
