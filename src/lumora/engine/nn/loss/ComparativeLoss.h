#pragma once

#include <algorithm>
#include <cstdint>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/loss/Loss.h"
#include "lumora/engine/nn/loss/paired_rows.h"

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn::nn::loss {

/**
 * A loss that compares one output computation with one label computation of the same
 * dimension, element by element, through `singleLoss` and `singleGradient`.
 *
 * `gradients` sets (not adds) the gradient of every entry the output row carries from its
 * activation and the label row's value at that neuron (first occurrence for repeated ids);
 * label neurons that the output does not carry get nothing. `loss` sums `singleLoss` over the
 * neurons present in either row (paired_rows.h gives the order).
 *
 * Saved body of a subclass: output, then labels, each a shared reference to a computation.
 */
class ComparativeLoss : public Loss {
 public:
  void gradients(uint32_t index_in_batch, uint32_t batch_size) const override;
  float loss(uint32_t index_in_batch) const override;
  ComputationList outputsUsed() const override { return {output_}; }
  ComputationList labels() const override { return {labels_}; }

  /// Loss of one element with activation `activation` and label `label`.
  virtual float singleLoss(float activation, float label) const = 0;

  /// Gradient (change that lowers the loss) of one element.
  virtual float singleGradient(float activation, float label, uint32_t batch_size) const = 0;

  const ComputationPtr& output() const { return output_; }
  const ComputationPtr& labelsComputation() const { return labels_; }

 protected:
  /**
   * @throws std::invalid_argument "Cannot have comparative loss between output of dimension
   *         <d> and labels of dimension <d>." when the dimensions differ
   */
  ComparativeLoss(ComputationPtr output, ComputationPtr labels);
  // For loading only.
  ComparativeLoss() = default;

  /**
   * The loops of `gradients` and `loss` with the element functions of `Self` called directly,
   * so that they inline; subclasses that are final route their overrides here.
   */
  template <class Self>
  void gradientsOf(const Self& self, uint32_t index_in_batch, uint32_t batch_size) const;
  template <class Self>
  float lossOf(const Self& self, uint32_t index_in_batch) const;

  void saveBody(cereal::BinaryOutputArchive& archive) const;
  /// Reads output and labels; checks presence and equal dimensions before committing.
  void loadBody(cereal::BinaryInputArchive& archive, const char* class_name);

  ComputationPtr output_;
  ComputationPtr labels_;
};

template <class Self>
void ComparativeLoss::gradientsOf(const Self& self, uint32_t index_in_batch,
                                  uint32_t batch_size) const {
  TarnVector& out = output_->tensor()->getVector(index_in_batch);
  const TarnVector& labels = labels_->tensor()->getVector(index_in_batch);
  auto gradient = [&self, batch_size](float activation, float label) {
    return self.Self::singleGradient(activation, label, batch_size);
  };

  if (out.isDense()) {
    if (labels.isDense()) {
      const uint32_t shared_len = std::min(out.len, labels.len);
      for (uint32_t p = 0; p < shared_len; p++) {
        out.gradients[p] = gradient(out.activations[p], labels.activations[p]);
      }
      for (uint32_t p = shared_len; p < out.len; p++) {
        out.gradients[p] = gradient(out.activations[p], 0.0F);
      }
      return;
    }
    // Every position as if unlabelled, then the labelled ones overwritten; the label entries are
    // visited last to first so that the first occurrence of a repeated id is written last.
    for (uint32_t p = 0; p < out.len; p++) {
      out.gradients[p] = gradient(out.activations[p], 0.0F);
    }
    for (uint32_t k = labels.len; k-- > 0;) {
      uint32_t neuron = labels.active_neurons[k];
      if (neuron < out.len) {
        out.gradients[neuron] = gradient(out.activations[neuron], labels.activations[k]);
      }
    }
    return;
  }

  if (labels.isDense()) {
    for (uint32_t p = 0; p < out.len; p++) {
      uint32_t neuron = out.active_neurons[p];
      float label = neuron < labels.len ? labels.activations[neuron] : 0.0F;
      out.gradients[p] = gradient(out.activations[p], label);
    }
    return;
  }

  thread_local SortedEntries sorted_labels;
  sorted_labels.build(labels);
  for (uint32_t p = 0; p < out.len; p++) {
    uint32_t position = sorted_labels.find(out.active_neurons[p]);
    float label = position == kAbsent ? 0.0F : labels.activations[position];
    out.gradients[p] = gradient(out.activations[p], label);
  }
}

template <class Self>
float ComparativeLoss::lossOf(const Self& self, uint32_t index_in_batch) const {
  const TarnVector& out = output_->tensor()->getVector(index_in_batch);
  const TarnVector& labels = labels_->tensor()->getVector(index_in_batch);
  float total = 0.0F;
  forEachNeuronOfPair(out, labels, [&](float activation, float label, uint32_t, uint32_t) {
    total += self.Self::singleLoss(activation, label);
  });
  return total;
}

}  // namespace lumora::tarn::nn::loss
