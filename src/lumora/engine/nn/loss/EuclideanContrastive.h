#pragma once

#include <cstdint>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/loss/Loss.h"

namespace cereal {
class access;
}  // namespace cereal

namespace lumora::tarn::nn::loss {

/**
 * Contrastive loss on the Euclidean distance d between two output rows, with the first
 * activation of the label row saying whether the pair is similar (1) or dissimilar (0):
 * (1 − y)·max(m − d, 0)² + y·d²/2, margin m. Gradients are added to both outputs.
 *
 * Exists only in saved models (no `make`). Registered as
 * "lumora::tarn::nn::loss::EuclideanContrastive"; saved body: output_1, output_2, labels
 * (shared references to computations), then margin (f32).
 */
class EuclideanContrastive final : public Loss {
 public:
  /// Adds the gradients of row `index_in_batch` to both outputs; nothing when d is 0.
  void gradients(uint32_t index_in_batch, uint32_t batch_size) const override;

  float loss(uint32_t index_in_batch) const override;

  ComputationList outputsUsed() const override { return {output_1_, output_2_}; }
  ComputationList labels() const override { return {labels_}; }

  float margin() const { return margin_; }

  template <class Archive>
  void save(Archive& archive) const;

  /// Reads the body; a missing computation raises std::runtime_error.
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  EuclideanContrastive() = default;

  /// Squared distance of row `index_in_batch` of the two outputs.
  float squaredDistance(uint32_t index_in_batch) const;

  ComputationPtr output_1_;
  ComputationPtr output_2_;
  ComputationPtr labels_;
  float margin_ = 0.0F;
};

}  // namespace lumora::tarn::nn::loss
