/*
 * Builds metrics from text names for a model with one loss over one output and one label, and runs
 * lists of metrics. `toMetricList` gives each metric the name of its map key. `recordBatch`
 * spreads the samples of a batch over a parallel loop. `summarize` and `updateHistory` then read
 * the values under those names. Per batch the intended order is `recordBatch`, then reading
 * values, then `reset`. Names stay empty unless `toMetricList` ran, so summary labels and history
 * keys depend on it.
 */
#include "lumora/engine/train/metrics/metric_functions.h"

#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "lumora/engine/nn/loss/Loss.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/train/metric_utils.h"
#include "lumora/engine/train/metrics/CategoricalAccuracy.h"
#include "lumora/engine/train/metrics/FMeasure.h"
#include "lumora/engine/train/metrics/LossMetric.h"
#include "lumora/engine/train/metrics/PrecisionAtK.h"
#include "lumora/engine/train/metrics/RecallAtK.h"
#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::train::metrics {

namespace {

// Tests exact names first, then the patterns. `regex_match` needs the whole name to match, so
// "precision@5x" falls through to the throw.
MetricPtr metricNamed(const std::string& name, const nn::ComputationPtr& outputs,
                      const nn::ComputationPtr& labels, const nn::loss::LossPtr& loss) {
  // ECMAScript patterns matched against the whole name; the "." of the f-measure pattern is a
  // wildcard, so "f_measure(0a5)" is accepted and reads threshold 0.
  static const std::regex kPrecision(R"(precision@[1-9]\d*)");
  static const std::regex kRecall(R"(recall@[1-9]\d*)");
  static const std::regex kFMeasure(R"(f_measure\(0.\d+\))");

  if (name == "categorical_accuracy") {
    return CategoricalAccuracy::make(outputs, labels);
  }
  if (name == "loss") {
    return LossMetric::make(loss);
  }
  if (std::regex_match(name, kPrecision)) {
    // 10 is the length of the "precision@" prefix the pattern requires, so the digits of k follow
    // it.
    return PrecisionAtK::make(outputs, labels, tarn::detail::parseTopK(name, 10, "PrecisionAtK"));
  }
  if (std::regex_match(name, kRecall)) {
    // 7 is the length of "recall@".
    return RecallAtK::make(outputs, labels, tarn::detail::parseTopK(name, 7, "RecallAtK"));
  }
  if (std::regex_match(name, kFMeasure)) {
    // The text after "(" goes to `parseFloat` as the threshold. A beta of 1 weighs precision and
    // recall equally.
    return FMeasure::make(outputs, labels,
                          tarn::detail::parseFloat(name.substr(name.find('(') + 1)),
                          /* beta= */ 1.0F);
  }
  throw std::invalid_argument("Metric '" + name + "' is not yet supported.");
}

}  // namespace

MetricMap fromMetricNames(const std::shared_ptr<nn::model::Model>& model,
                          const std::vector<std::string>& names, const std::string& prefix) {
  // This must hold before `model->losses()` dereferences the pointer.
  LUMORA_CHECK_ARG(model != nullptr, "Cannot make metrics for a null model.");
  const auto& losses = model->losses();
  LUMORA_CHECK_ARG(losses.size() == 1 && losses.front()->outputsUsed().size() == 1 &&
                       losses.front()->labels().size() == 1 && !model->outputs().empty() &&
                       !model->labels().empty(),
                   "Can only specify metrics by their name for models with a single loss "
                   "function which is applied to a single output/label.");
  // Both `front()` calls are guarded by the check above, which rejects empty output and label
  // lists.
  const nn::ComputationPtr& outputs = model->outputs().front();
  const nn::ComputationPtr& labels = model->labels().front();

  MetricMap metrics;
  for (const std::string& name : names) {
    // Every metric gets the same prefix. Assigning through the map key means a repeated name
    // replaces the earlier metric.
    metrics[prefix + name] = metricNamed(name, outputs, labels, losses.front());
  }
  return metrics;
}

MetricList toMetricList(const MetricMap& metrics) {
  MetricList list;
  list.reserve(metrics.size());
  for (const auto& [name, metric] : metrics) {
    // A null entry is rejected here, so the list operations below can call through every pointer.
    LUMORA_CHECK_ARG(metric != nullptr, "Metric '" + name + "' is null.");
    // Renames the shared object itself, so the new name is also seen through the map's pointer.
    metric->setName(name);
    list.push_back(metric);
  }
  return list;
}

void recordBatch(const MetricList& metrics, uint32_t batch_size) {
  // Checks every pointer before the parallel loop starts, so a null metric throws before any
  // sample is recorded.
  for (const MetricPtr& metric : metrics) {
    LUMORA_CHECK_ARG(metric != nullptr, "Cannot record a null metric.");
  }
  // An empty list skips starting the parallel loop.
  if (metrics.empty()) {
    return;
  }
  // Each iteration records one sample on every metric in list order. Different samples run on
  // different threads, which the metrics' atomic counters allow.
  parallelFor(0, batch_size, [&metrics](int64_t index_in_batch) {
    for (const MetricPtr& metric : metrics) {
      metric->record(static_cast<uint32_t>(index_in_batch));
    }
  });
}

void reset(const MetricList& metrics) {
  for (const MetricPtr& metric : metrics) {
    metric->reset();
  }
}

std::string summarize(const MetricList& metrics) {
  std::ostringstream summary;
  for (const MetricPtr& metric : metrics) {
    // Uses `name()` as set by `toMetricList`; a metric that never went through it prints an empty
    // name.
    summary << metric->name() << "=" << metric->value() << " ";
  }
  return summary.str();
}

void updateHistory(const MetricList& metrics, History& history) {
  for (const MetricPtr& metric : metrics) {
    // Each call appends one value per metric, so one call per batch leaves one value per batch
    // under each name.
    history[metric->name()].push_back(metric->value());
  }
}

}  // namespace lumora::tarn::train::metrics
