#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/engine/train/Callback.h"

namespace lumora::tarn {

class Metric;

/**
 * Tracks a validation metric at every epoch end: saves the graph whenever the value is at least
 * as good as the best so far; after `patience` epochs without an improvement of at least
 * `min_delta` (against the previous or the best value) it scales the learning rate by
 * `lr_multiplier`, and once `max_lr_adjustments` adjustments are made it stops training instead.
 * Also stops once the summed epoch times pass `time_out` seconds. Counters, adjustments and the
 * total time persist across runs; the metric is chosen again at every train begin.
 */
class EarlyStopCheckpoint final : public Callback {
 public:
  /**
   * `min_delta` is used as its absolute value.
   * @throws std::invalid_argument for patience 0, compare_against other than "best" or "prev",
   *         lr_multiplier <= 0, or a negative time_out
   */
  EarlyStopCheckpoint(std::string model_save_path, std::optional<std::string> monitored_metric,
                      uint32_t patience, uint32_t max_lr_adjustments, float lr_multiplier,
                      float min_delta, std::string compare_against,
                      std::optional<double> time_out);

  /// Chooses the tracked metric among the state's validation metric names.
  void onTrainBegin(TarnGraph& graph, GraphTrainState& state) override;

  /// @throws std::invalid_argument when the validation history has no value under the name
  void onEpochEnd(TarnGraph& graph, GraphTrainState& state) override;

 private:
  std::optional<std::string> monitored_metric_;
  std::shared_ptr<Metric> metric_;
  std::string model_save_path_;
  uint32_t patience_;
  uint32_t max_lr_adjustments_;
  double lr_multiplier_;
  double min_delta_;
  std::string compare_against_;
  std::optional<double> time_out_;
  uint32_t epochs_without_improvement_ = 0;
  double best_ = 0;
  double previous_ = 0;
  uint32_t lr_adjustments_ = 0;
  double total_training_time_ = 0;
};

}  // namespace lumora::tarn
