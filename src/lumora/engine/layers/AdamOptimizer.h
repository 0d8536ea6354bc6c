#pragma once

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
  explicit AdamOptimizer(uint64_t size = 0) : gradients(size), momentum(size), velocity(size) {}

  std::vector<float> gradients;
  std::vector<float> momentum;
  std::vector<float> velocity;

  /// Byte 0 and the arrays (momentum, gradients, velocity) when present, byte 1 otherwise.
  static void save(cereal::BinaryOutputArchive& archive, const std::optional<AdamOptimizer>& state);

  /**
   * Reads what `save` wrote. A present state must hold `expected_size` floats per array;
   * otherwise, or for a short stream, std::runtime_error.
   */
  static void load(cereal::BinaryInputArchive& archive, std::optional<AdamOptimizer>& state,
                   uint64_t expected_size);
};

}  // namespace lumora::tarn
