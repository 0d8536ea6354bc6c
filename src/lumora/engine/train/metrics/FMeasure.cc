#include "lumora/engine/train/metrics/FMeasure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "lumora/engine/nn/loss/paired_rows.h"
#include "lumora/engine/train/metric_utils.h"
#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {

FMeasure::FMeasure(nn::ComputationPtr outputs, nn::ComputationPtr labels, float threshold,
                   float beta)
    : outputs_(std::move(outputs)),
      labels_(std::move(labels)),
      threshold_(threshold),
      beta_squared_(beta * beta) {
  detail::checkPresent(outputs_, "FMeasure", "an output computation");
  detail::checkPresent(labels_, "FMeasure", "a label computation");
}

std::shared_ptr<FMeasure> FMeasure::make(nn::ComputationPtr outputs, nn::ComputationPtr labels,
                                         float threshold, float beta) {
  return std::make_shared<FMeasure>(std::move(outputs), std::move(labels), threshold, beta);
}

void FMeasure::record(uint32_t index_in_batch) {
  const TarnVector& output = detail::rowOf(outputs_, index_in_batch);
  const TarnVector& labels = detail::rowOf(labels_, index_in_batch);

  // The predictions are the thresholded neurons of the output row; only membership matters
  // here, so they are collected unordered into reused scratch instead of a sorted new list.
  // A NaN threshold admits every entry that is not NaN itself, as the thresholding does.
  const float threshold =
      std::isnan(threshold_) ? -std::numeric_limits<float>::infinity() : threshold_;
  const bool dense = output.isDense();
  thread_local std::vector<uint32_t> predicted;
  predicted.clear();
  for (uint32_t i = 0; i < output.len; i++) {
    if (output.activations[i] >= threshold) {
      predicted.push_back(dense ? i : output.active_neurons[i]);
    }
  }
  const bool fallback = predicted.empty() && output.len > 0;
  if (fallback) {
    predicted.push_back(output.getHighestActivationId());
  }

  // Sparse label rows are looked up through an id-sorted copy (first entry per id, as a
  // lookup in the row finds it), so a wide prediction set costs log(|labels|) per neuron.
  thread_local nn::loss::SortedEntries sorted_labels;
  if (!labels.isDense()) {
    sorted_labels.build(labels);
  }
  auto is_positive_label = [&](uint32_t neuron) {
    if (labels.isDense()) {
      return neuron < labels.len && labels.activations[neuron] > 0;
    }
    uint32_t position = sorted_labels.find(neuron);
    return position != nn::loss::kAbsent && labels.activations[position] > 0;
  };
  uint64_t true_positives = 0;
  for (uint32_t neuron : predicted) {
    true_positives += is_positive_label(neuron) ? 1 : 0;
  }

  if (!dense && !fallback) {
    std::sort(predicted.begin(), predicted.end());
  }
  auto is_predicted = [&](uint32_t neuron) {
    if (fallback) {
      return neuron == predicted.front();
    }
    if (dense) {
      return neuron < output.len && output.activations[neuron] >= threshold;
    }
    return std::binary_search(predicted.begin(), predicted.end(), neuron);
  };
  uint64_t false_negatives = 0;
  for (uint32_t i = 0; i < labels.len; i++) {
    if (labels.activations[i] > 0 && !is_predicted(tarn::detail::neuronAt(labels, i))) {
      false_negatives++;
    }
  }

  true_positives_.add(true_positives);
  false_positives_.add(predicted.size() - true_positives);
  false_negatives_.add(false_negatives);
}

void FMeasure::reset() {
  true_positives_.reset();
  false_positives_.reset();
  false_negatives_.reset();
}

float FMeasure::value() const {
  auto true_positives = static_cast<float>(true_positives_.load());
  auto false_positives = static_cast<float>(false_positives_.load());
  auto false_negatives = static_cast<float>(false_negatives_.load());
  // Without predictions the precision is 0/0 and the value NaN; that is kept, since a 0 would
  // be indistinguishable from a run that predicted only wrong labels.
  float precision = true_positives / (true_positives + false_positives);
  float recall = true_positives / (true_positives + false_negatives);
  float denominator = beta_squared_ * precision + recall;
  if (denominator == 0.0F) {
    return 0.0F;
  }
  return (1 + beta_squared_) * precision * recall / denominator;
}

}  // namespace lumora::tarn::train::metrics
