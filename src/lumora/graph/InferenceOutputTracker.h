#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace lumora::tarn {

class Node;

/**
 * The outputs of an evaluation: `numSamples` rows of `outputLength` activations (and neuron ids
 * when the output is sparse), kept only when activations are asked for.
 */
class InferenceOutputTracker {
 public:
  /**
   * Sized by output vector 0 of the prepared `output` node.
   * @throws std::invalid_argument when the rows cannot be allocated
   */
  InferenceOutputTracker(Node& output, bool return_activations, uint32_t num_samples);

  /// Copies the first `batch_size` output vectors; refuses more rows than were allocated.
  void saveOutputBatch(Node& output, uint32_t batch_size);

  uint64_t outputLength() const { return output_length_; }
  uint32_t numSamples() const { return num_samples_; }
  uint32_t savedSamples() const { return saved_samples_; }
  const std::optional<std::vector<float>>& activations() const { return activations_; }
  const std::optional<std::vector<uint32_t>>& activeNeurons() const { return active_neurons_; }

 private:
  uint64_t output_length_;
  uint32_t num_samples_;
  uint32_t saved_samples_ = 0;
  std::optional<std::vector<float>> activations_;
  std::optional<std::vector<uint32_t>> active_neurons_;
};

}  // namespace lumora::tarn
