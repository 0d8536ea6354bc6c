/*
 * Builds one Metric per configured name and snapshots their values into per-name histories.
 * appendValuesAndReset both records and clears, so each history entry covers the recordings since
 * the previous call.
 */
#include "lumora/graph/MetricAggregator.h"

#include "lumora/engine/train/Metric.h"

namespace lumora::tarn {

MetricAggregator::MetricAggregator(const std::vector<std::string>& metric_names) {
  metrics_.reserve(metric_names.size());
  for (const std::string& name : metric_names) {
    metrics_.push_back(makeMetric(name));
  }
}

std::string MetricAggregator::summary() const {
  std::string text = "{";
  for (size_t i = 0; i < metrics_.size(); i++) {
    if (i > 0) {
      text += ", ";
    }
    text += metrics_[i]->summary();
  }
  return text + "}";
}

void MetricAggregator::appendValuesAndReset() {
  for (const auto& metric : metrics_) {
    history_[metric->name()].push_back(metric->value());
    metric->reset();
  }
}

std::unordered_map<std::string, double> MetricAggregator::firstValues() const {
  std::unordered_map<std::string, double> values;
  for (const auto& [name, list] : history_) {
    // front() is the oldest value in each list. When two metrics share a name, it is the value the
    // first of them appended.
    values.emplace(name, list.front());
  }
  return values;
}

}  // namespace lumora::tarn
