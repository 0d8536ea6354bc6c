#pragma once

#include <cstdint>
#include <utility>

#include "lumora/graph/callbacks/LRSchedule.h"

namespace lumora::tarn {

/** lr × exp(-gamma) at every step, in single precision. */
class ExponentialLR final : public LRSchedule {
 public:
  explicit ExponentialLR(float gamma) : gamma_(gamma) {}
  float getNextLR(float current_learning_rate, uint32_t step) override;

 private:
  float gamma_;
};

}  // namespace lumora::tarn
