#pragma once

#include <cstdint>
#include <vector>

#include "lumora/engine/train/callbacks/LearningRateScheduler.h"

namespace lumora::tarn::train::callbacks {

/**
 * Multiplies the learning rate by `gamma` at every step listed in `milestones`; with epoch-level
 * steps, milestone m applies from epoch m on (the step is the number of earlier epochs).
 */
class MultiStepLR final : public LearningRateScheduler {
 public:
  MultiStepLR(float gamma, std::vector<uint32_t> milestones, bool batch_level_steps);

  /// lr × gamma when `step` is a milestone, else lr.
  float getNextLR(float current_lr, uint32_t step) override;

 private:
  float gamma_;
  std::vector<uint32_t> milestones_;
};

}  // namespace lumora::tarn::train::callbacks
