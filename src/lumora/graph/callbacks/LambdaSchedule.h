#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "lumora/graph/callbacks/LRSchedule.h"

namespace lumora::tarn {

/**
 * The rate a user function gives for (lr, step). Its exceptions propagate unchanged; a function
 * that calls into Python must take the interpreter lock itself.
 */
class LambdaSchedule final : public LRSchedule {
 public:
  explicit LambdaSchedule(std::function<float(float, uint32_t)> schedule)
      : schedule_(std::move(schedule)) {}
  float getNextLR(float current_learning_rate, uint32_t step) override;

 private:
  std::function<float(float, uint32_t)> schedule_;
};

}  // namespace lumora::tarn
