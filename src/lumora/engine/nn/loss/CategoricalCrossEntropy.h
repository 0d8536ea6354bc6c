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
 * Categorical cross entropy between an output computation and a label computation of the same
 * dimension. Registered as "lumora::tarn::nn::loss::CategoricalCrossEntropy"; saved body: output,
 * labels.
 */
class CategoricalCrossEntropy final : public ComparativeLoss {
 public:
  /**
   * A new loss of `output` against `labels`.
   * @throws std::invalid_argument "Cannot have comparative loss between output of dimension <d>
   *         and labels of dimension <d>." when the dimensions differ
   */
  static std::shared_ptr<CategoricalCrossEntropy> make(ComputationPtr output,
                                                       ComputationPtr labels);

  void gradients(uint32_t index_in_batch, uint32_t batch_size) const override {
    gradientsOf(*this, index_in_batch, batch_size);
  }
  float loss(uint32_t index_in_batch) const override { return lossOf(*this, index_in_batch); }

  /**
   * 0 when the label is 0, else −y·ln(max(a, 1e-6)) (a NaN activation gives NaN).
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

  CategoricalCrossEntropy(ComputationPtr output, ComputationPtr labels);
  // For loading only.
  CategoricalCrossEntropy() = default;
};

}  // namespace lumora::tarn::nn::loss
