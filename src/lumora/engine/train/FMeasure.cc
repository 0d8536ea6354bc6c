/*
 * Computes an F-beta score over thresholded predictions. make parses the metric name into a
 * threshold and a beta. record counts true positives, false positives and false negatives for each
 * sample and adds them to shared atomic totals. value and summary turn those totals into
 * precision, recall and the F score through one helper, and reset zeroes the totals.
 */
#include "lumora/engine/train/FMeasure.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

FMeasure::FMeasure(float threshold, float beta)
    : beta_squared_(beta * beta), threshold_(threshold) {}

std::shared_ptr<FMeasure> FMeasure::make(const std::string& name) {
  // The threshold must be written as 0 followed by digits, so only values below 1 pass;
  // 'f_measure(0.0)' matches and is refused by the check below.
  static const std::regex kPattern(R"(f(\d+\.?\d*)?_measure\(0\.\d+\))");
  if (!std::regex_match(name, kPattern)) {
    throw std::invalid_argument(
        "Invoked FMeasure::make with invalid string '" + name +
        "'. FMeasure::make should be invoked with a string in the format 'f_measure(threshold)', "
        "where threshold is a positive floating point number.");
  }
  size_t open = name.find('(');
  // For 'f2_measure(0.5)' the '(' sits at 10 and the size is 15, so substr(11, 3) yields '0.5'.
  float threshold = detail::parseFloat(name.substr(open + 1, name.size() - open - 2));
  if (threshold <= 0) {
    throw std::invalid_argument("FMeasure invoked with threshold = " + detail::streamed(threshold) +
                                ". The threshold should be greater than 0.");
  }
  float beta = 1.0F;
  // A name not starting with 'f_' carries a beta between 'f' and the first '_': 'f2_measure' gives
  // substr(1, 1) = '2', so beta is 2.
  if (name.rfind("f_", 0) != 0) {
    beta = detail::parseFloat(name.substr(1, name.find('_') - 1));
    if (beta < 0) {
      throw std::invalid_argument("FMeasure invoked with alpha = " + detail::streamed(beta) +
                                  ". The beta should be at least 0.");
    }
  }
  return std::make_shared<FMeasure>(threshold, beta);
}

void FMeasure::record(const TarnVector& output, const TarnVector& labels) {
  std::vector<uint32_t> predictions =
      output.getThresholdedNeurons(threshold_, /* return_at_least_one= */ true, UINT32_MAX);
  // Counts are gathered locally and published with one atomic add each, so concurrent records of a
  // batch touch the shared totals only at the end.
  uint64_t true_positives = 0;
  for (uint32_t neuron : predictions) {
    if (detail::activationOf(labels, neuron) > 0) {
      ++true_positives;
    }
  }
  uint64_t false_negatives = 0;
  // Positive labels missing from the predictions are false negatives; the linear find costs labels
  // times predictions.
  for (uint32_t i = 0; i < labels.len; ++i) {
    if (labels.activations[i] > 0 && std::find(predictions.begin(), predictions.end(),
                                               detail::neuronAt(labels, i)) == predictions.end()) {
      ++false_negatives;
    }
  }
  true_positives_.fetch_add(true_positives, std::memory_order_relaxed);
  // Every prediction that is not a true positive is a false positive.
  false_positives_.fetch_add(predictions.size() - true_positives, std::memory_order_relaxed);
  false_negatives_.fetch_add(false_negatives, std::memory_order_relaxed);
}

namespace {

struct Scores {
  double precision;
  double recall;
  double f_measure;
};

Scores scores(uint64_t tp, uint64_t fp, uint64_t fn, float beta_squared) {
  double precision = static_cast<double>(tp) / static_cast<double>(tp + fp);
  double recall = static_cast<double>(tp) / static_cast<double>(tp + fn);
  double denominator = beta_squared * precision + recall;
  // With tp 3, fp 1, fn 2 and beta 1: precision is 0.75, recall is 0.6, and F = 2 * 0.45 / 1.35 ≈
  // 0.667; a zero denominator yields 0.
  double f_measure = denominator == 0 ? 0.0 : (1 + beta_squared) * precision * recall / denominator;
  return {precision, recall, f_measure};
}

}  // namespace

double FMeasure::value() const {
  return valueFrom(true_positives_.load(), false_positives_.load(), false_negatives_.load());
}

double FMeasure::valueFrom(uint64_t true_positives, uint64_t false_positives,
                           uint64_t false_negatives) const {
  return scores(true_positives, false_positives, false_negatives, beta_squared_).f_measure;
}

void FMeasure::reset() {
  true_positives_.store(0);
  false_positives_.store(0);
  false_negatives_.store(0);
}

std::string FMeasure::summary() const {
  Scores s = scores(true_positives_.load(), false_positives_.load(), false_negatives_.load(),
                    beta_squared_);
  std::string t = detail::streamed(threshold_);
  return "precision(t=" + t + "):" + detail::streamed(s.precision) + ", recall(t=" + t +
         "):" + detail::streamed(s.recall) + ", f-measure(t=" + t +
         "):" + detail::streamed(s.f_measure);
}

std::string FMeasure::name() const { return "f_measure(" + detail::streamed(threshold_) + ")"; }

}  // namespace lumora::tarn
