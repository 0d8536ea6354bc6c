/*
 * Scales the rate by gamma on every call and ignores the step.
 */
#include "lumora/graph/callbacks/MultiplicativeLR.h"

namespace lumora::tarn {

float MultiplicativeLR::getNextLR(float current_learning_rate, uint32_t /*step*/) {
  return current_learning_rate * gamma_;
}

}  // namespace lumora::tarn
