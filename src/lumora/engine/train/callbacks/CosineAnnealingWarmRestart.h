#pragma once

#include <cstdint>

#include "lumora/engine/train/callbacks/LearningRateScheduler.h"

namespace lumora::tarn::train::callbacks {

/**
 * Lowers the learning rate from max_lr along a squared cosine towards `min_lr` over a period of
 * steps, then restarts at max_lr with a period `iter_restart_multiplicative_factor` times
 * longer. max_lr is the rate found at step 0.
 */
class CosineAnnealingWarmRestart final : public LearningRateScheduler {
 public:
  /**
   * @param initial_restart_iter  steps in the first period
   * @param batch_per_step        schedule over the batches of each epoch instead of over epochs
   * @throws std::invalid_argument "initial_restart_iter must be > 0." and
   *         "iter_restart_multiplicative_factor must be > 0." (a period of 0 would turn the rate,
   *         and then every weight, into NaN)
   */
  CosineAnnealingWarmRestart(uint32_t initial_restart_iter,
                             uint32_t iter_restart_multiplicative_factor, float min_lr,
                             bool batch_per_step);

  /**
   * factor = cos(iter / restart_iter × π/2)², rate = factor × (max_lr − min_lr) + min_lr; a
   * period ends (restart_iter × factor, iter 0) when iter reaches restart_iter.
   */
  float getNextLR(float current_lr, uint32_t step) override;

  uint32_t restartIter() const { return restart_iter_; }

 private:
  uint32_t restart_iter_;
  uint32_t iter_ = 0;
  uint32_t multiplicative_factor_;
  float min_lr_;
  float max_lr_ = 0;
};

}  // namespace lumora::tarn::train::callbacks
