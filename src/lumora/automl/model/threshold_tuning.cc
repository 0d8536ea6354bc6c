#include "lumora/automl/model/threshold_tuning.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "lumora/engine/train/CategoricalAccuracy.h"
#include "lumora/engine/train/FMeasure.h"
#include "lumora/engine/train/Metric.h"
#include "lumora/engine/train/PrecisionAtK.h"
#include "lumora/engine/train/RecallAtK.h"
#include "lumora/engine/train/metric_utils.h"
#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::automl::axm::utils {

namespace {

constexpr uint32_t kNumCandidates = kMaxThresholdCandidate;
/// A row reaches 0 … 999 candidates.
constexpr uint32_t kNumBuckets = kNumCandidates + 1;
/// Rows per unit of parallel work of the fast path, each with a histogram of its own.
constexpr uint64_t kRowsPerChunk = 16384;

constexpr int kMaxCounters = 3;
using Counts = std::array<int64_t, kMaxCounters>;

/// What one row adds to a counter metric's counts when predicted as class 0 or as class 1.
struct RowCounts {
  Counts class0{};
  Counts class1{};
};

const TarnVector& classVector(bool class1) {
  static const TarnVector kClass0 = TarnVector::makeDenseVector({1.0F, 0.0F});
  static const TarnVector kClass1 = TarnVector::makeDenseVector({0.0F, 1.0F});
  return class1 ? kClass1 : kClass0;
}

/// The candidate thresholds, ascending: entry i is the threshold of t = i + 1.
const std::array<float, kNumCandidates>& candidateThresholds() {
  static const std::array<float, kNumCandidates> kThresholds = [] {
    std::array<float, kNumCandidates> thresholds{};
    for (uint32_t t = kMinThresholdCandidate; t <= kMaxThresholdCandidate; t++) {
      thresholds[t - 1] = candidateThreshold(t);
    }
    return thresholds;
  }();
  return kThresholds;
}

/**
 * How many candidates a row with activation `activation` reaches: the t with activation >=
 * t / 1000 (as f32) are exactly t = 1 … count, since the candidates ascend. NaN reaches none.
 * Starts from activation × 1000 and corrects by the exact comparisons, which the rounding of
 * either side can move by one.
 */
uint32_t candidatesReached(float activation,
                           const std::array<float, kNumCandidates>& thresholds) {
  if (!(activation >= thresholds.front())) {
    return 0;
  }
  if (activation >= thresholds.back()) {
    return kNumCandidates;
  }
  auto count = static_cast<uint32_t>(activation * 1000.0F);
  while (count < kNumCandidates && activation >= thresholds[count]) {
    count++;
  }
  while (count > 0 && activation < thresholds[count - 1]) {
    count--;
  }
  return count;
}

/**
 * The first candidate the metric prefers to its worst value, then each strictly better one, so
 * that ties go to the smallest threshold.
 */
std::optional<float> bestThreshold(const tarn::Metric& metric, const std::vector<double>& values) {
  double best = metric.worst();
  std::optional<float> result;
  for (uint32_t t = kMinThresholdCandidate; t <= kMaxThresholdCandidate; t++) {
    const double value = values[t - 1];
    const bool better =
        metric.betterThan(value, best) && (!result || !metric.betterThan(best, value));
    if (better) {
      best = value;
      result = candidateThreshold(t);
    }
  }
  return result;
}

/**
 * The value of every candidate of a counter metric: the counts of a candidate are the class-0
 * counts of all rows plus, for the rows reaching it, the difference their class-1 prediction
 * makes; rows are bucketed by the number of candidates they reach and the differences summed
 * from the largest bucket down.
 */
template <class RowFn, class ValueFn>
std::vector<double> counterValues(const std::vector<float>& activations,
                                  const std::vector<const TarnVector*>& labels, RowFn row_counts,
                                  ValueFn value_of) {
  const uint64_t num_rows = activations.size();
  const uint64_t num_chunks = (num_rows + kRowsPerChunk - 1) / kRowsPerChunk;
  struct ChunkCounts {
    Counts base{};
    std::vector<Counts> differences = std::vector<Counts>(kNumBuckets, Counts{});
  };
  std::vector<ChunkCounts> chunks(num_chunks);
  const std::array<float, kNumCandidates>& thresholds = candidateThresholds();
  parallelFor(0, static_cast<int64_t>(num_chunks), [&](int64_t chunk) {
    ChunkCounts& counts = chunks[chunk];
    const uint64_t end = std::min<uint64_t>(num_rows, (chunk + 1) * kRowsPerChunk);
    for (uint64_t row = chunk * kRowsPerChunk; row < end; row++) {
      const RowCounts contribution = row_counts(*labels[row]);
      Counts& difference = counts.differences[candidatesReached(activations[row], thresholds)];
      for (int k = 0; k < kMaxCounters; k++) {
        counts.base[k] += contribution.class0[k];
        difference[k] += contribution.class1[k] - contribution.class0[k];
      }
    }
  });

  Counts base{};
  std::vector<Counts> differences(kNumBuckets, Counts{});
  for (const ChunkCounts& counts : chunks) {
    for (int k = 0; k < kMaxCounters; k++) {
      base[k] += counts.base[k];
      for (uint32_t bucket = 0; bucket < kNumBuckets; bucket++) {
        differences[bucket][k] += counts.differences[bucket][k];
      }
    }
  }

  std::vector<double> values(kNumCandidates);
  Counts reaching{};
  for (uint32_t t = kMaxThresholdCandidate; t >= kMinThresholdCandidate; t--) {
    Counts counts = base;
    for (int k = 0; k < kMaxCounters; k++) {
      reaching[k] += differences[t][k];
      counts[k] += reaching[k];
    }
    values[t - 1] = value_of(counts);
  }
  return values;
}

int64_t positive(const TarnVector& labels, uint32_t neuron) {
  return tarn::detail::activationOf(labels, neuron) > 0 ? 1 : 0;
}

/// Whether categorical accuracy counts a prediction of `neuron` as a hit.
int64_t accuracyHit(const TarnVector& labels, uint32_t neuron) {
  if (labels.isDense()) {
    return positive(labels, neuron);
  }
  return labels.findActiveNeuronSparse(neuron).pos.has_value() ? 1 : 0;
}

/// The counts of `metric` for every candidate, or nothing when it is not a counter metric.
std::optional<std::vector<double>> fastValues(const tarn::Metric& metric,
                                              const std::vector<float>& activations,
                                              const std::vector<const TarnVector*>& labels) {
  if (dynamic_cast<const tarn::CategoricalAccuracy*>(&metric) != nullptr) {
    // (correct, total)
    return counterValues(
        activations, labels,
        [](const TarnVector& l) {
          return RowCounts{{accuracyHit(l, 0), 1, 0}, {accuracyHit(l, 1), 1, 0}};
        },
        [](const Counts& c) { return tarn::CategoricalAccuracy::valueFrom(c[0], c[1]); });
  }
  // The top 1 of [1, 0] is neuron 0 and of [0, 1] neuron 1; a larger k holds both neurons.
  auto top_k_hits = [](const TarnVector& l, uint32_t k, uint32_t neuron) {
    return k == 1 ? positive(l, neuron) : positive(l, 0) + positive(l, 1);
  };
  if (const auto* precision = dynamic_cast<const tarn::PrecisionAtK*>(&metric)) {
    // (correct, samples)
    const uint32_t k = precision->k();
    return counterValues(
        activations, labels,
        [&](const TarnVector& l) {
          return RowCounts{{top_k_hits(l, k, 0), 1, 0}, {top_k_hits(l, k, 1), 1, 0}};
        },
        [precision](const Counts& c) { return precision->valueFrom(c[0], c[1]); });
  }
  auto positives = [](const TarnVector& l) {
    int64_t count = 0;
    for (uint32_t i = 0; i < l.len; i++) {
      count += l.activations[i] > 0 ? 1 : 0;
    }
    return count;
  };
  if (const auto* recall = dynamic_cast<const tarn::RecallAtK*>(&metric)) {
    // (correct, positive labels)
    const uint32_t k = recall->k();
    return counterValues(
        activations, labels,
        [&](const TarnVector& l) {
          const int64_t total = positives(l);
          return RowCounts{{top_k_hits(l, k, 0), total, 0}, {top_k_hits(l, k, 1), total, 0}};
        },
        [](const Counts& c) { return tarn::RecallAtK::valueFrom(c[0], c[1]); });
  }
  if (const auto* f_measure = dynamic_cast<const tarn::FMeasure*>(&metric)) {
    // (true positives, false positives, false negatives). A threshold in (0, 1] selects exactly
    // the neuron at 1.0 of either prediction.
    auto counts = [](const TarnVector& l, uint32_t neuron) {
      const int64_t true_positive = positive(l, neuron);
      int64_t false_negatives = 0;
      for (uint32_t i = 0; i < l.len; i++) {
        false_negatives += l.activations[i] > 0 && tarn::detail::neuronAt(l, i) != neuron ? 1 : 0;
      }
      return Counts{true_positive, 1 - true_positive, false_negatives};
    };
    if (!(f_measure->threshold() > 0 && f_measure->threshold() <= 1)) {
      return std::nullopt;
    }
    return counterValues(
        activations, labels,
        [&](const TarnVector& l) { return RowCounts{counts(l, 0), counts(l, 1)}; },
        [f_measure](const Counts& c) { return f_measure->valueFrom(c[0], c[1], c[2]); });
  }
  return std::nullopt;
}

void checkRows(const std::vector<float>& activations,
               const std::vector<const TarnVector*>& labels) {
  LUMORA_CHECK_ARG(activations.size() == labels.size(),
                   "Expected one label per activation for threshold tuning.");
}

}  // namespace

std::optional<float> tuneThreshold(const std::vector<float>& activations,
                                   const std::vector<const TarnVector*>& labels,
                                   const std::string& metric_name) {
  checkRows(activations, labels);
  const std::shared_ptr<tarn::Metric> metric = tarn::makeMetric(metric_name);
  if (std::optional<std::vector<double>> values = fastValues(*metric, activations, labels)) {
    return bestThreshold(*metric, *values);
  }
  return tuneThresholdLiteral(activations, labels, metric_name);
}

std::optional<float> tuneThresholdLiteral(const std::vector<float>& activations,
                                          const std::vector<const TarnVector*>& labels,
                                          const std::string& metric_name) {
  checkRows(activations, labels);
  const std::shared_ptr<tarn::Metric> metric = tarn::makeMetric(metric_name);
  std::vector<double> values(kNumCandidates);
  parallelFor(kMinThresholdCandidate, kMaxThresholdCandidate + 1, [&](int64_t t) {
    const std::shared_ptr<tarn::Metric> candidate_metric = tarn::makeMetric(metric_name);
    const float threshold = candidateThreshold(static_cast<uint32_t>(t));
    for (size_t row = 0; row < activations.size(); row++) {
      candidate_metric->record(classVector(activations[row] >= threshold), *labels[row]);
    }
    values[t - 1] = candidate_metric->value();
  });
  return bestThreshold(*metric, values);
}

}  // namespace lumora::automl::axm::utils
