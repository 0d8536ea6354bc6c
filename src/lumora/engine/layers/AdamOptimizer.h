#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn {

/**
 * Adam state of one parameter array: the batch's accumulated gradients (in the engine's sign,
 * the change that lowers the loss), momentum and velocity, each as long as the parameters.
 */
struct AdamOptimizer {
  /// Three arrays of `size` zeros. A large state's memory is first written by a parallel loop.
  explicit AdamOptimizer(uint64_t size = 0);

  std::vector<float> gradients;
  std::vector<float> momentum;
  std::vector<float> velocity;

  /// Byte 0 and the arrays (momentum, gradients, velocity) when present, byte 1 otherwise.
  static void save(cereal::BinaryOutputArchive& archive, const std::optional<AdamOptimizer>& state);

  /// Exactly what `save` writes for a present state of three zeroed arrays of `size` floats.
  static void saveZeros(cereal::BinaryOutputArchive& archive, uint64_t size);

  /**
   * Reads what `save` wrote. A present state must hold `expected_size` floats per array;
   * otherwise, or for a short stream, std::runtime_error.
   */
  static void load(cereal::BinaryInputArchive& archive, std::optional<AdamOptimizer>& state,
                   uint64_t expected_size);
};

/**
 * One Adam step of one parameter: `b1` and `b2` are the bias corrections 1 − beta^t. The
 * gradient is consumed (set to 0). Inline, so that the loops of the layers vectorise over it.
 */
inline void adamStep(float& parameter, float& gradient, float& momentum, float& velocity,
                     float learning_rate, float b1, float b2, float beta1, float beta2,
                     float epsilon) {
  const float g = gradient;
#if defined(__FMA__)
  // The fused multiply-adds are written out: left to the compiler, a vectorised loop and its
  // scalar remainder may fuse different pairs, and a parameter's step would then depend on where
  // its array starts in memory. These are the pairs a scalar build fuses.
  momentum = __builtin_fmaf(1.0F - beta1, g, beta1 * momentum);
  velocity = __builtin_fmaf((1.0F - beta2) * g, g, beta2 * velocity);
#else
  momentum = (1.0F - beta1) * g + beta1 * momentum;
  velocity = (1.0F - beta2) * g * g + beta2 * velocity;
#endif
  parameter += (momentum / b1 * learning_rate) / (std::sqrt(velocity / b2) + epsilon);
  gradient = 0.0F;
}

}  // namespace lumora::tarn
