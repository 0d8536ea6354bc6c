#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumora::tarn {

class Metric;

/**
 * The metrics of one graph run, made by name, with a history of their values per name. Callers
 * record into `metrics()` directly (concurrently: the metrics' counters are atomic); everything
 * else runs on one thread between recordings. Two metrics of one name share one history list.
 */
class MetricAggregator {
 public:
  /// @throws std::invalid_argument "'<name>' is not a valid metric." for an unknown name
  explicit MetricAggregator(const std::vector<std::string>& metric_names);

  const std::vector<std::shared_ptr<Metric>>& metrics() const { return metrics_; }

  /// "{" + the metrics' summaries joined by ", " + "}".
  std::string summary() const;

  /// Appends every metric's value to the history under its name, then resets the metric.
  void appendValuesAndReset();

  /// The first value of every history list.
  std::unordered_map<std::string, double> firstValues() const;

  const std::unordered_map<std::string, std::vector<double>>& history() const { return history_; }

 private:
  std::vector<std::shared_ptr<Metric>> metrics_;
  std::unordered_map<std::string, std::vector<double>> history_;
};

}  // namespace lumora::tarn
