/*
 * Multiplies the rate by gamma whenever the current step appears among the milestones, which are
 * searched linearly on each call.
 */
#include "lumora/engine/train/callbacks/MultiStepLR.h"

#include <algorithm>
#include <utility>

namespace lumora::tarn::train::callbacks {

MultiStepLR::MultiStepLR(float gamma, std::vector<uint32_t> milestones, bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps), gamma_(gamma), milestones_(std::move(milestones)) {}

float MultiStepLR::getNextLR(float current_lr, uint32_t step) {
  // A milestone listed twice still scales only once per step.
  if (std::find(milestones_.begin(), milestones_.end(), step) != milestones_.end()) {
    return current_lr * gamma_;
  }
  return current_lr;
}

}  // namespace lumora::tarn::train::callbacks
