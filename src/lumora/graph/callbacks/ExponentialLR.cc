/*
 * Multiplies the current rate by exp(-gamma) on each call and ignores the step.
 */
#include "lumora/graph/callbacks/ExponentialLR.h"

#include <cmath>

namespace lumora::tarn {

float ExponentialLR::getNextLR(float current_learning_rate, uint32_t /*step*/) {
  return current_learning_rate * std::exp(-gamma_);
}

}  // namespace lumora::tarn
