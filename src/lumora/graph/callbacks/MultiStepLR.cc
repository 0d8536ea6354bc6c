/*
 * Multiplies the rate by gamma only when step + 1 equals a milestone.
 */
#include "lumora/graph/callbacks/MultiStepLR.h"

#include <algorithm>

namespace lumora::tarn {

float MultiStepLR::getNextLR(float current_learning_rate, uint32_t step) {
  // Widened so step UINT32_MAX gives 2^32, which no milestone can equal, instead of wrapping to 0.
  const uint64_t next = static_cast<uint64_t>(step) + 1;
  bool at_milestone = std::any_of(milestones_.begin(), milestones_.end(),
                                  [next](uint32_t milestone) { return milestone == next; });
  return at_milestone ? current_learning_rate * gamma_ : current_learning_rate;
}

}  // namespace lumora::tarn
