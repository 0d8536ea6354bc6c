/*
 * Converts between ActivationFunction values and their names: one switch gives the display name,
 * and a chain of comparisons on the lowercased input parses a name back.
 */
#include "lumora/engine/layers/ActivationFunction.h"

#include <stdexcept>

#include "lumora/module/text.h"

namespace lumora::tarn {

std::string activationFunctionToStr(ActivationFunction activation) {
  switch (activation) {
    case ActivationFunction::ReLU:
      return "ReLU";
    case ActivationFunction::Softmax:
      return "Softmax";
    case ActivationFunction::Linear:
      return "Linear";
    case ActivationFunction::Tanh:
      return "Tanh";
    case ActivationFunction::Sigmoid:
      return "Sigmoid";
  }
  // Reached only when the value matches no enumerator, such as a number outside 0 to 4 cast to the
  // enum.
  throw std::logic_error("Invalid activation function passed to activationFunctionToStr.");
}

ActivationFunction getActivationFunction(const std::string& name) {
  // Lowercasing lets "ReLU" or "RELU" match, while the error below still quotes the name as given.
  std::string lower_name = text::lower(name);
  if (lower_name == "relu") {
    return ActivationFunction::ReLU;
  }
  if (lower_name == "softmax") {
    return ActivationFunction::Softmax;
  }
  if (lower_name == "sigmoid") {
    return ActivationFunction::Sigmoid;
  }
  if (lower_name == "linear") {
    return ActivationFunction::Linear;
  }
  if (lower_name == "tanh") {
    return ActivationFunction::Tanh;
  }
  throw std::invalid_argument(
      "'" + name +
      "' is not a valid activation function. Supported activation functions: 'relu', "
      "'softmax', 'sigmoid', 'linear', and 'tanh'.");
}

}  // namespace lumora::tarn
