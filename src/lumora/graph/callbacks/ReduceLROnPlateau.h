#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumora/engine/train/Callback.h"

namespace lumora::tarn {

class Metric;

/**
 * Scales the learning rate by `factor` when the running training value of the tracked metric
 * has not improved by at least `min_delta` for `patience` batches; after a reduction it waits
 * `cooldown` batches, and once `n_total_lr_updates` reductions are made the next one stops
 * training instead. Counters persist across runs.
 */
class ReduceLROnPlateau final : public Callback {
 public:
  /// @throws std::invalid_argument for an unknown metric and for factor <= 0, patience 0,
  ///         n_total_lr_updates 0 or min_delta < 0
  ReduceLROnPlateau(const std::string& monitored_metric, float factor = 0.2F,
                    uint32_t patience = 10, uint32_t n_total_lr_updates = 10,
                    float min_delta = 0, uint32_t cooldown = 0, bool verbose = false);

  /// @throws std::invalid_argument when the state's train metric names lack the tracked one
  void onTrainBegin(TarnGraph& graph, GraphTrainState& state) override;

  /// @throws std::invalid_argument when the running history has no value under the name
  void onBatchEnd(TarnGraph& graph, GraphTrainState& state) override;

 private:
  std::shared_ptr<Metric> metric_;
  double factor_;
  uint32_t patience_;
  uint32_t batches_without_improvement_ = 0;
  uint32_t n_total_lr_updates_;
  uint32_t updates_made_ = 0;
  float min_delta_;
  uint32_t cooldown_;
  uint32_t cooldown_remaining_ = 0;
  bool verbose_;
  double best_;
};

}  // namespace lumora::tarn
