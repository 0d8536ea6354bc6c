#pragma once

#include <cstdint>

namespace lumora::tarn {

/** A learning-rate schedule: the next rate from the current one and a step (epoch or batch). */
class LRSchedule {
 public:
  virtual float getNextLR(float current_learning_rate, uint32_t step) = 0;
  virtual ~LRSchedule() = default;
};

}  // namespace lumora::tarn
