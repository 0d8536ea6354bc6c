#pragma once

#include <cstdint>
#include <string>

namespace lumora::tarn {

/** Activation of a layer's outputs; the value is what saved layers and configurations hold. */
enum class ActivationFunction : uint32_t {
  ReLU = 0,
  Softmax = 1,
  Linear = 2,
  Tanh = 3,
  Sigmoid = 4,
};

/// Largest valid value of ActivationFunction, for loaders.
inline constexpr uint32_t kMaxActivationFunction = 4;

/// "ReLU", "Softmax", "Linear", "Tanh" or "Sigmoid"; std::logic_error for any other value.
std::string activationFunctionToStr(ActivationFunction activation);

/**
 * Parses a name case-insensitively ("relu", "softmax", "sigmoid", "linear", "tanh").
 * @throws std::invalid_argument naming the name as passed when it is none of them
 */
ActivationFunction getActivationFunction(const std::string& name);

}  // namespace lumora::tarn
