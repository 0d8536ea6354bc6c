#pragma once

#include <cstdint>

#include "lumora/engine/train/callbacks/Callback.h"

namespace lumora::tarn::train::callbacks {

/**
 * A callback that sets the run's learning rate from a schedule: at every epoch begin (or, with
 * batch-level steps, at every batch begin) the rate becomes `getNextLR`(current rate, step).
 *
 * Epoch-level steps count the epochs over the scheduler's life, across runs. Batch-level steps
 * count the batches of the current epoch and start again at 0 with every epoch, so a schedule
 * over batches restarts each epoch from the rate it reached.
 */
class LearningRateScheduler : public Callback {
 public:
  explicit LearningRateScheduler(bool batch_level_steps) : batch_level_steps_(batch_level_steps) {}

  void onEpochBegin() override;
  void onBatchBegin() override;

  /// The learning rate that follows `current_lr` at `step` (0 for the first step).
  virtual float getNextLR(float current_lr, uint32_t step) = 0;

  uint32_t epochStep() const { return epoch_step_; }
  uint32_t batchStep() const { return batch_step_; }
  bool batchLevelSteps() const { return batch_level_steps_; }

 private:
  uint32_t epoch_step_ = 0;
  uint32_t batch_step_ = 0;
  bool batch_level_steps_;
};

}  // namespace lumora::tarn::train::callbacks
