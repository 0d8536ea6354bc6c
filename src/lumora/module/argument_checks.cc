/*
 * Refuses an unusable learning rate by throwing std::invalid_argument with the shared error
 * message.
 */
#include "lumora/module/argument_checks.h"

#include <cmath>
#include <stdexcept>

#include "lumora/module/ErrorMessages.h"

namespace lumora {

void checkLearningRate(float learning_rate) {
  // NaN fails every comparison, so only the isfinite test catches it.
  if (!std::isfinite(learning_rate) || learning_rate < 0.0F) {
    throw std::invalid_argument(error_messages::invalidLearningRate(learning_rate));
  }
}

}  // namespace lumora
