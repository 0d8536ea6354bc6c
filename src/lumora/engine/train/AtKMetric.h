#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lumora/engine/train/ScoreMetric.h"

namespace lumora::tarn {

/**
 * A score over the positive labels among the k highest output neurons of each sample: it counts
 * those hits and, per sample, the denominator the concrete metric divides them by. Named
 * "<name>@<k>"; the summary reads "<Title>@<k>: <value>" (3 significant digits). Thread-safe
 * recording.
 */
class AtKMetric : public ScoreMetric {
 public:
  uint32_t k() const { return k_; }

  void record(const TarnVector& output, const TarnVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final;

 protected:
  /// `name` as in "precision", `title` as in "Precision".
  AtKMetric(uint32_t k, std::string name, std::string title);

  /// What one sample adds to the denominator.
  virtual uint64_t denominatorOf(const TarnVector& labels) const = 0;

  /// The value of `correct` hits over `denominator`.
  virtual double valueOf(uint64_t correct, uint64_t denominator) const = 0;

 private:
  uint32_t k_;
  std::string name_;
  std::string title_;
  std::atomic<uint64_t> correct_{0};
  std::atomic<uint64_t> denominator_{0};
};

}  // namespace lumora::tarn
