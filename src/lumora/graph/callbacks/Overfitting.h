#pragma once

#include <memory>
#include <string>

#include "lumora/engine/train/Callback.h"

namespace lumora::tarn {

class Metric;

/**
 * Stops training at the first epoch end whose training value of the tracked metric is strictly
 * above the threshold (for any metric, whichever direction is better).
 */
class Overfitting final : public Callback {
 public:
  /**
   * @throws std::invalid_argument for an unknown metric, and "Invalid threshold <t> for metric
   *         <name>." when the threshold is not at least as good as the metric's worst value
   */
  explicit Overfitting(const std::string& monitored_metric, float threshold = 0.97F);

  /// @throws std::invalid_argument when the state's train metrics lack the tracked one
  void onTrainBegin(TarnGraph& graph, GraphTrainState& state) override;

  /// @throws std::invalid_argument when the train metric history has no value under the name
  void onEpochEnd(TarnGraph& graph, GraphTrainState& state) override;

 private:
  std::shared_ptr<Metric> metric_;
  float threshold_;
};

}  // namespace lumora::tarn
