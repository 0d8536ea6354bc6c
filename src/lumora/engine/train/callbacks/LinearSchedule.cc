#include "lumora/engine/train/callbacks/LinearSchedule.h"

namespace lumora::tarn::train::callbacks {

LinearSchedule::LinearSchedule(float start_factor, float end_factor, uint32_t total_iters,
                               bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps),
      start_factor_(start_factor),
      end_factor_(end_factor),
      total_iters_(total_iters) {}

float LinearSchedule::getNextLR(float current_lr, uint32_t step) {
  if (step == 0) {
    // With no steps to spread the change over there is no increment: every later step is past
    // total_iters and keeps the rate.
    increment_ = total_iters_ == 0 ? 0.0F
                                   : (end_factor_ - start_factor_) * current_lr /
                                         static_cast<float>(total_iters_);
    return start_factor_ * current_lr;
  }
  if (step <= total_iters_) {
    return current_lr + increment_;
  }
  return current_lr;
}

}  // namespace lumora::tarn::train::callbacks
