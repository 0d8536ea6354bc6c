/*
 * Turns an output vector and its label vector into loss gradients for every dense/sparse
 * combination, delegating each position's value to the concrete loss's elementLossGradient. It
 * also maps loss names to the concrete losses.
 */
#include "lumora/graph/LossFunction.h"

#include <stdexcept>

#include "lumora/graph/losses.h"
#include "lumora/module/text.h"

namespace lumora::tarn {

LossFunction::~LossFunction() = default;

namespace {

/// The value of neuron `neuron` in sparse `labels` (first occurrence), 0 when absent.
float sparseLabel(const TarnVector& labels, uint32_t neuron) {
  // This is a linear scan per lookup, so a sparse output against sparse labels costs the output
  // length times the label length.
  for (uint32_t j = 0; j < labels.len; j++) {
    if (labels.active_neurons[j] == neuron) {
      return labels.activations[j];
    }
  }
  return 0.0F;
}

}  // namespace

void LossFunction::lossGradients(TarnVector& output, const TarnVector& labels,
                                 uint32_t batch_size) const {
  const uint32_t len = output.len;
  const float* activations = output.activations;
  float* gradients = output.gradients;
  const bool dense_labels = labels.isDense();
  if (output.isDense()) {
    if (dense_labels) {
      for (uint32_t i = 0; i < len; i++) {
        gradients[i] = elementLossGradient(labels.activations[i], activations[i], batch_size);
      }
      return;
    }
    // Every position first gets the gradient for label 0. Each listed neuron inside the output
    // then overwrites its own position, and ids at or above the output length are skipped.
    for (uint32_t i = 0; i < len; i++) {
      gradients[i] = elementLossGradient(0.0F, activations[i], batch_size);
    }
    // Backwards, so that the first occurrence of a repeated id is the one that stays.
    for (uint32_t j = labels.len; j-- > 0;) {
      // For ids [4, 4] with values [1, 0.5], index 1 writes 0.5 and then index 0 writes 1, which
      // stays.
      const uint32_t neuron = labels.active_neurons[j];
      if (neuron < len) {
        gradients[neuron] =
            elementLossGradient(labels.activations[j], activations[neuron], batch_size);
      }
    }
    return;
  }
  for (uint32_t i = 0; i < len; i++) {
    const uint32_t neuron = output.active_neurons[i];
    // A sparse output reads the label at its active neuron id: by direct index for dense labels,
    // by search for sparse ones.
    const float label =
        dense_labels ? labels.activations[neuron] : sparseLabel(labels, neuron);
    gradients[i] = elementLossGradient(label, activations[i], batch_size);
  }
}

std::shared_ptr<LossFunction> getLossFunction(const std::string& name) {
  // Only lower-casing is applied, so spacing and underscores must match the listed names exactly.
  const std::string lower = text::lower(name);
  if (lower == "categoricalcrossentropyloss") {
    return std::make_shared<CategoricalCrossEntropyLoss>();
  }
  if (lower == "binarycrossentropyloss" || lower == "bce") {
    return std::make_shared<BinaryCrossEntropyLoss>();
  }
  if (lower == "meansquarederror" || lower == "mse") {
    return std::make_shared<MeanSquaredError>();
  }
  if (lower == "weightedmeanabsolutepercentageerror" || lower == "wmape") {
    return std::make_shared<WeightedMeanAbsolutePercentageErrorLoss>();
  }
  throw std::invalid_argument(
      "'" + name +
      "' is not a valid loss function. Use 'CategoricalCrossEntropyLoss', "
      "'BinaryCrossEntropyLoss', 'MeanSquaredError'/'MSE', or "
      "'WeightedMeanAbsolutePercentageError'/'WMAPE'");
}

}  // namespace lumora::tarn
