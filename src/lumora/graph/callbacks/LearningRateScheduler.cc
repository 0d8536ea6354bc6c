/*
 * Applies an LRSchedule to the shared training state either once per epoch or once per batch,
 * never both, as chosen at construction.
 */
#include "lumora/graph/callbacks/LearningRateScheduler.h"

#include "lumora/graph/GraphTrainState.h"
#include "lumora/module/Check.h"

namespace lumora::tarn {

LearningRateScheduler::LearningRateScheduler(std::shared_ptr<LRSchedule> schedule,
                                             bool batch_level_steps)
    : schedule_(std::move(schedule)), batch_level_steps_(batch_level_steps) {
  LUMORA_CHECK_ARG(schedule_ != nullptr, "LearningRateScheduler needs a schedule.");
}

void LearningRateScheduler::onEpochEnd(TarnGraph& /*graph*/, GraphTrainState& state) {
  if (!batch_level_steps_) {
    // In epoch mode, the schedule's step is state.epoch.
    state.learning_rate = schedule_->getNextLR(state.learning_rate, state.epoch);
  }
}

void LearningRateScheduler::onBatchEnd(TarnGraph& /*graph*/, GraphTrainState& state) {
  if (batch_level_steps_) {
    // In batch mode, the step is state.batch_step, so the rate changes at each batch end.
    state.learning_rate = schedule_->getNextLR(state.learning_rate, state.batch_step);
  }
}

}  // namespace lumora::tarn
