/*
 * Builds the message for a rejected learning rate, with the rejected value formatted by fmt.
 */
#include "lumora/module/ErrorMessages.h"

#include <fmt/format.h>

namespace lumora::error_messages {

std::string invalidLearningRate(float learning_rate) {
  return fmt::format("The learning rate must be a finite number of at least 0, got {}.",
                     learning_rate);
}

}  // namespace lumora::error_messages
