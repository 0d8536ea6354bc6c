#pragma once

#include <cstdint>
#include <vector>
#include <utility>

#include "lumora/graph/callbacks/LRSchedule.h"

namespace lumora::tarn {

/** lr × gamma when step + 1 is one of the milestones, else lr. */
class MultiStepLR final : public LRSchedule {
 public:
  MultiStepLR(float gamma, std::vector<uint32_t> milestones)
      : gamma_(gamma), milestones_(std::move(milestones)) {}
  float getNextLR(float current_learning_rate, uint32_t step) override;

 private:
  float gamma_;
  std::vector<uint32_t> milestones_;
};

}  // namespace lumora::tarn
