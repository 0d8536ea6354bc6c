#pragma once

#include <memory>
#include <string>

#include "lumora/module/TarnVector.h"

namespace lumora::tarn {

/**
 * A first-generation metric: compares one output vector with one label vector at a time.
 *
 * `record` is called concurrently for the samples of a batch, so every counter is atomic;
 * `value`, `summary` and `reset` are called between batches. A label neuron is positive when its
 * activation is > 0; a neuron a vector does not hold has activation 0 (for a dense vector, ids
 * from its length on are not held).
 */
class Metric {
 public:
  /// Records one sample. Thread-safe.
  virtual void record(const TarnVector& output, const TarnVector& labels) = 0;
  virtual double value() const = 0;
  /// Sets every counter to 0.
  virtual void reset() = 0;
  /// A human-readable line with the current value.
  virtual std::string summary() const = 0;
  virtual std::string name() const = 0;
  /// The value no result can be worse than.
  virtual double worst() const = 0;
  /// Whether value `a` is at least as good as `b`.
  virtual bool betterThan(double a, double b) const = 0;
  virtual ~Metric() = default;
};

/**
 * The metric named `name`: "categorical_accuracy", "weighted_mean_absolute_percentage_error",
 * "mean_squared_error", "f<beta>_measure(<threshold>)", "recall@<k>", "precision@<k>" or
 * "categorical_cross_entropy".
 * @throws std::invalid_argument "'<name>' is not a valid metric." for any other name, and the
 *         parsing errors of the parameterised metrics
 */
std::shared_ptr<Metric> makeMetric(const std::string& name);

}  // namespace lumora::tarn
