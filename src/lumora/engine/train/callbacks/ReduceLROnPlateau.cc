/*
 * Tracks a metric's best value across epoch ends, counts down patience on epochs without enough
 * improvement, decays the learning rate when the count reaches zero, and then holds off for a
 * cooldown.
 */
#include "lumora/engine/train/callbacks/ReduceLROnPlateau.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "lumora/engine/train/callbacks/callback_utils.h"
#include "lumora/module/Check.h"

namespace lumora::tarn::train::callbacks {

ReduceLROnPlateau::ReduceLROnPlateau(std::string metric, uint32_t patience, uint32_t cooldown,
                                     float decay_factor, float threshold, bool relative_threshold,
                                     bool maximize, float min_lr)
    : metric_(std::move(metric)),
      patience_(patience),
      cooldown_(cooldown),
      decay_factor_(decay_factor),
      threshold_(threshold),
      relative_threshold_(relative_threshold),
      maximize_(maximize),
      min_lr_(min_lr),
      patience_left_(patience),
      cooldown_left_(cooldown),
      best_(maximize ? 0.0F : std::numeric_limits<float>::max()) {
  // With patience 0 the counter would start at 0, and the first epoch without improvement would
  // wrap it to the maximum.
  LUMORA_CHECK_ARG(patience > 0, "Patience must be > 0.");
  // Written so that a NaN factor fails too.
  LUMORA_CHECK_ARG(decay_factor > 0 && decay_factor < 1,
                   "Decay factor must be in the range (0, 1).");
  LUMORA_CHECK_ARG(threshold >= 0, "Threshold must be >= 0.");
}

void ReduceLROnPlateau::onEpochEnd() {
  const float value = lastHistoryValue(boundHistory(), metric_);

  if (isImprovement(value)) {
    best_ = value;
    patience_left_ = patience_;
  } else {
    patience_left_--;
  }

  // Runs after the patience update, so every epoch in cooldown restores full patience and no decay
  // can happen then.
  if (cooldown_left_ != 0) {
    cooldown_left_--;
    patience_left_ = patience_;
  }

  TrainState& state = boundTrainState();
  // E.g. with patience 2, no cooldown and no improvement, the counter goes 2→1→0, so the second
  // such epoch decays the rate.
  if (patience_left_ == 0) {
    state.setLearningRate(std::max(state.learningRate() * decay_factor_, min_lr_));
    cooldown_left_ = cooldown_;
    patience_left_ = patience_;
  }

  boundHistory()["learning_rate"].push_back(state.learningRate());
}

// Comparisons with NaN are false, so a NaN value never counts as an improvement.
bool ReduceLROnPlateau::isImprovement(float value) const {
  if (maximize_) {
    // E.g. with best 0.8 and threshold 0.1, a relative threshold needs a value above 0.88 and an
    // absolute one a value above 0.9.
    return relative_threshold_ ? value > (1 + threshold_) * best_ : value > best_ + threshold_;
  }
  return relative_threshold_ ? value < (1 - threshold_) * best_ : value < best_ - threshold_;
}

}  // namespace lumora::tarn::train::callbacks
