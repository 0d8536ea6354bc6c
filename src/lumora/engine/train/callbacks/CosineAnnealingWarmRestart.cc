#include "lumora/engine/train/callbacks/CosineAnnealingWarmRestart.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "lumora/module/Check.h"

namespace lumora::tarn::train::callbacks {

CosineAnnealingWarmRestart::CosineAnnealingWarmRestart(uint32_t initial_restart_iter,
                                                       uint32_t iter_restart_multiplicative_factor,
                                                       float min_lr, bool batch_per_step)
    : LearningRateScheduler(batch_per_step),
      restart_iter_(initial_restart_iter),
      multiplicative_factor_(iter_restart_multiplicative_factor),
      min_lr_(min_lr) {
  LUMORA_CHECK_ARG(initial_restart_iter > 0, "initial_restart_iter must be > 0.");
  LUMORA_CHECK_ARG(iter_restart_multiplicative_factor > 0,
                   "iter_restart_multiplicative_factor must be > 0.");
}

float CosineAnnealingWarmRestart::getNextLR(float current_lr, uint32_t step) {
  // With batch-level steps the step restarts at 0 every epoch, so max_lr is taken again from the
  // rate the previous epoch reached: each epoch anneals from a lower peak. Kept that way on
  // purpose; epoch-level schedules take max_lr once.
  if (step == 0) {
    max_lr_ = current_lr;
  }
  const float x = static_cast<float>(iter_) / static_cast<float>(restart_iter_);
  const double factor = std::pow(std::cos(x * std::numbers::pi * 0.5), 2);
  iter_++;
  const float new_lr = static_cast<float>(factor) * (max_lr_ - min_lr_) + min_lr_;
  if (iter_ == restart_iter_) {
    // The period grows geometrically; it saturates instead of wrapping to 0, which would divide
    // by zero at the next step.
    const uint64_t next = static_cast<uint64_t>(restart_iter_) * multiplicative_factor_;
    restart_iter_ =
        static_cast<uint32_t>(std::min<uint64_t>(next, std::numeric_limits<uint32_t>::max()));
    iter_ = 0;
  }
  return new_lr;
}

}  // namespace lumora::tarn::train::callbacks
