#pragma once

#include <cstdint>

#include "lumora/graph/LossFunction.h"

namespace cereal {
class access;
}  // namespace cereal

// The five loss kinds of the first-generation graph. Each is a one-line rule, so they share a
// file; `n` below is the batch size as a float.
namespace lumora::tarn {

/// (label - activation) / n.
class CategoricalCrossEntropyLoss final : public LossFunction {
 public:
  float elementLossGradient(float label, float activation, uint32_t batch_size) const final;

  template <class Archive>
  void serialize(Archive& archive) {}
};

/// As the categorical rule, but 0 where the label is exactly -1 (an ignored position).
class BinaryCrossEntropyLoss final : public LossFunction {
 public:
  float elementLossGradient(float label, float activation, uint32_t batch_size) const final;

  template <class Archive>
  void serialize(Archive& archive) {}
};

/// 2 (label - activation) / n.
class MeanSquaredError final : public LossFunction {
 public:
  float elementLossGradient(float label, float activation, uint32_t batch_size) const final;

  template <class Archive>
  void serialize(Archive& archive) {}
};

/// -1 / n where the activation exceeds the label, +1 / n otherwise (NaN included).
class WeightedMeanAbsolutePercentageErrorLoss final : public LossFunction {
 public:
  float elementLossGradient(float label, float activation, uint32_t batch_size) const final;

  template <class Archive>
  void serialize(Archive& archive) {}
};

/**
 * Binary cross entropy against an activation shifted by a margin: up by `negative_margin` where
 * the label is exactly 0, down by `positive_margin` elsewhere, clamped to [0, 1] when `bound`.
 * Saved form: the two margins (f32 each), then `bound` (one byte).
 */
class MarginBCE final : public LossFunction {
 public:
  MarginBCE(float positive_margin, float negative_margin, bool bound);

  float elementLossGradient(float label, float activation, uint32_t batch_size) const final;

  float positiveMargin() const { return positive_margin_; }
  float negativeMargin() const { return negative_margin_; }
  bool bound() const { return bound_; }

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;
  MarginBCE() = default;

  float positive_margin_ = 0.0F;
  float negative_margin_ = 0.0F;
  bool bound_ = false;
};

}  // namespace lumora::tarn
