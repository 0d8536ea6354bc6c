#pragma once

#include <memory>

#include "lumora/engine/train/Callback.h"
#include "lumora/graph/callbacks/LRSchedule.h"

namespace lumora::tarn {

/**
 * Replaces the learning rate with its schedule's next value at every epoch end (stepping by the
 * epoch) or, with `batch_level_steps`, at every batch end (stepping by the batch step).
 */
class LearningRateScheduler final : public Callback {
 public:
  explicit LearningRateScheduler(std::shared_ptr<LRSchedule> schedule,
                                 bool batch_level_steps = false);

  void onEpochEnd(TarnGraph& graph, GraphTrainState& state) override;
  void onBatchEnd(TarnGraph& graph, GraphTrainState& state) override;

 private:
  std::shared_ptr<LRSchedule> schedule_;
  bool batch_level_steps_;
};

}  // namespace lumora::tarn
