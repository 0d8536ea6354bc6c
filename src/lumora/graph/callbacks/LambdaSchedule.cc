/*
 * Passes the rate and step to the stored function and returns its result.
 */
#include "lumora/graph/callbacks/LambdaSchedule.h"

namespace lumora::tarn {

float LambdaSchedule::getNextLR(float current_learning_rate, uint32_t step) {
  return schedule_(current_learning_rate, step);
}

}  // namespace lumora::tarn
