#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumora::tarn::train::metrics {

/**
 * A measure of a model taken while the trainer runs it: after every training step or validation
 * pass over a batch, `record` looks at one sample of the model's current output and label
 * tensors and updates the metric's counters; the trainer then reads `value` into the history and
 * calls `reset`.
 *
 * Thread safety: `record` runs for different samples of one batch on several threads at once,
 * so every counter is atomic, and past a thread's first rows `record` allocates nothing (the
 * Mach metrics excepted); the other calls come from one thread between batches. The tensors must
 * not change while a batch is recorded.
 *
 * The list operations (`recordBatch`, `summarize`, ...) and `fromMetricNames` are declared in
 * metric_functions.h.
 */
class Metric {
 public:
  Metric() = default;
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;
  virtual ~Metric() = default;

  /// Records row `index_in_batch` of the current batch. Thread-safe.
  virtual void record(uint32_t index_in_batch) = 0;

  /// Sets every counter to 0.
  virtual void reset() = 0;

  /// The value over the samples recorded since the last reset.
  virtual float value() const = 0;

  /// The worst value the metric can take.
  virtual float worst() const = 0;

  /// Whether value `a` is better than value `b`.
  virtual bool betterThan(float a, float b) const = 0;

  /// The key under which the metric was handed to a trainer; empty until then.
  const std::string& name() const { return name_; }
  void setName(const std::string& name) { name_ = name; }

 private:
  std::string name_;
};

using MetricPtr = std::shared_ptr<Metric>;

/// Metrics by name; the names become history keys and log labels. Iterates in name order.
using MetricMap = std::map<std::string, MetricPtr>;

/// Metrics in recording and summary order.
using MetricList = std::vector<MetricPtr>;

}  // namespace lumora::tarn::train::metrics
