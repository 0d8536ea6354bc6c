/*
 * Applies a scheduler's getNextLR from the epoch or batch hook, each using its own step counter
 * before incrementing it, so the first call sees step 0.
 */
#include "lumora/engine/train/callbacks/LearningRateScheduler.h"

namespace lumora::tarn::train::callbacks {

void LearningRateScheduler::onEpochBegin() {
  batch_step_ = 0;
  if (!batch_level_steps_) {
    TrainState& state = boundTrainState();
    state.setLearningRate(getNextLR(state.learningRate(), epoch_step_));
  }
  epoch_step_++;
}

void LearningRateScheduler::onBatchBegin() {
  if (batch_level_steps_) {
    TrainState& state = boundTrainState();
    state.setLearningRate(getNextLR(state.learningRate(), batch_step_));
  }
  batch_step_++;
}

}  // namespace lumora::tarn::train::callbacks
