#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lumora/engine/train/ScoreMetric.h"

namespace lumora::tarn {

/** F-beta score of the neurons whose output reaches a threshold (at least the top one)
 * against the positive labels. Thread-safe recording. */
class FMeasure final : public ScoreMetric {
 public:
  FMeasure(float threshold, float beta = 1.0F);

  /**
   * Parses "f<beta>_measure(<threshold>)" ("f_measure" meaning beta 1); the name carries the
   * threshold only.
   * @throws std::invalid_argument for another form, a threshold <= 0 or a beta < 0
   */
  static std::shared_ptr<FMeasure> make(const std::string& name);

  void record(const TarnVector& output, const TarnVector& labels) override;
  double value() const override;
  void reset() override;
  std::string summary() const override;
  std::string name() const override;

  float threshold() const { return threshold_; }

  /// The value of these counts, as `value` computes it.
  double valueFrom(uint64_t true_positives, uint64_t false_positives,
                   uint64_t false_negatives) const;

 private:
  float beta_squared_;
  float threshold_;
  std::atomic<uint64_t> true_positives_{0};
  std::atomic<uint64_t> false_positives_{0};
  std::atomic<uint64_t> false_negatives_{0};
};

}  // namespace lumora::tarn
