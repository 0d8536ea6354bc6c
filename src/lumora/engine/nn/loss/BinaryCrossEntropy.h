#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/loss/ComparativeLoss.h"

namespace cereal {
class access;
}  // namespace cereal

namespace lumora::tarn::nn::loss {

/**
 * Binary cross entropy between an output computation and a label computation of the same
 * dimension. Registered as "lumora::tarn::nn::loss::BinaryCrossEntropy"; saved body: output,
 * labels.
 */
class BinaryCrossEntropy final : public ComparativeLoss {
 public:
  /**
   * A new loss of `output` against `labels`.
   * @throws std::invalid_argument "Cannot have comparative loss between output of dimension <d>
   *         and labels of dimension <d>." when the dimensions differ
   */
  static std::shared_ptr<BinaryCrossEntropy> make(ComputationPtr output, ComputationPtr labels);

  void gradients(uint32_t index_in_batch, uint32_t batch_size) const override {
    gradientsOf(*this, index_in_batch, batch_size);
  }
  float loss(uint32_t index_in_batch) const override { return lossOf(*this, index_in_batch); }

  /**
   * −y·ln(a′) + (y − 1)·ln(1 − a′), with a′ the activation clamped to [1e-6, 0.999999] (a NaN
   * activation stays NaN).
   */
  float singleLoss(float activation, float label) const override;

  /// (label − activation) / batch_size.
  float singleGradient(float activation, float label, uint32_t batch_size) const override {
    return (label - activation) / static_cast<float>(batch_size);
  }

  template <class Archive>
  void save(Archive& archive) const;

  /// Reads the body; a missing or mismatched computation raises std::runtime_error.
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  BinaryCrossEntropy(ComputationPtr output, ComputationPtr labels);
  // For loading only.
  BinaryCrossEntropy() = default;
};

}  // namespace lumora::tarn::nn::loss
