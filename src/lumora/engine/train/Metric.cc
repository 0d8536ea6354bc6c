/*
 * Maps a metric name to a new metric object, trying exact names before the patterns of the
 * parameterised metrics.
 */
#include "lumora/engine/train/Metric.h"

#include <regex>
#include <stdexcept>

#include "lumora/engine/train/CategoricalAccuracy.h"
#include "lumora/engine/train/CategoricalCrossEntropy.h"
#include "lumora/engine/train/FMeasure.h"
#include "lumora/engine/train/MeanSquaredErrorMetric.h"
#include "lumora/engine/train/PrecisionAtK.h"
#include "lumora/engine/train/RecallAtK.h"
#include "lumora/engine/train/WeightedMeanAbsolutePercentageError.h"

namespace lumora::tarn {

std::shared_ptr<Metric> makeMetric(const std::string& name) {
  // These patterns repeat the ones inside each make function, so a name that reaches make passes
  // its format check; only the value checks there can still throw, as for 'f_measure(0.0)'.
  static const std::regex kFMeasure(R"(f(\d+\.?\d*)?_measure\(0\.\d+\))");
  static const std::regex kRecall(R"(recall@[1-9]\d*)");
  static const std::regex kPrecision(R"(precision@[1-9]\d*)");
  if (name == "categorical_accuracy") {
    return std::make_shared<CategoricalAccuracy>();
  }
  if (name == "weighted_mean_absolute_percentage_error") {
    return std::make_shared<WeightedMeanAbsolutePercentageError>();
  }
  if (name == "mean_squared_error") {
    return std::make_shared<MeanSquaredErrorMetric>();
  }
  if (std::regex_match(name, kFMeasure)) {
    return FMeasure::make(name);
  }
  if (std::regex_match(name, kRecall)) {
    return RecallAtK::make(name);
  }
  if (std::regex_match(name, kPrecision)) {
    return PrecisionAtK::make(name);
  }
  if (name == "categorical_cross_entropy") {
    return std::make_shared<CategoricalCrossEntropy>();
  }
  // Names the patterns reject, such as 'recall@0' or 'f_measure(1.0)', end here.
  throw std::invalid_argument("'" + name + "' is not a valid metric.");
}

}  // namespace lumora::tarn
