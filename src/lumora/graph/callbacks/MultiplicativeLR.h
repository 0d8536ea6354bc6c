/*
 * Declares the schedule that multiplies the learning rate by one fixed gamma at each step.
 */
#pragma once

#include <cstdint>
#include <utility>

#include "lumora/graph/callbacks/LRSchedule.h"

namespace lumora::tarn {

/** lr × gamma at every step. */
class MultiplicativeLR final : public LRSchedule {
 public:
  explicit MultiplicativeLR(float gamma) : gamma_(gamma) {}
  float getNextLR(float current_learning_rate, uint32_t step) override;

 private:
  // Used as given; the constructor does no range check.
  float gamma_;
};

}  // namespace lumora::tarn
