#pragma once

#include <cstdint>

#include "lumora/engine/train/callbacks/LearningRateScheduler.h"

namespace lumora::tarn::train::callbacks {

/**
 * Moves the learning rate in equal additive steps over `total_iters` steps, from `start_factor`
 * times the rate it had at step 0 to `end_factor` times that rate, then keeps it. With
 * `total_iters` 0 the rate is `start_factor` times the rate at step 0 and stays there.
 */
class LinearSchedule final : public LearningRateScheduler {
 public:
  LinearSchedule(float start_factor, float end_factor, uint32_t total_iters,
                 bool batch_level_steps);

  /// Step 0: start_factor × lr (and fixes the increment); steps 1 … total_iters: lr + the
  /// increment; later: lr.
  float getNextLR(float current_lr, uint32_t step) override;

 private:
  float start_factor_;
  float end_factor_;
  float increment_ = 0;
  uint32_t total_iters_;
};

}  // namespace lumora::tarn::train::callbacks
