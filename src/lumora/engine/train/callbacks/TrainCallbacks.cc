/*
 * Holds a run's callbacks, binds each to the model, train state and history on construction, and
 * relays every training hook to them in list order.
 */
#include "lumora/engine/train/callbacks/TrainCallbacks.h"

#include <utility>

#include "lumora/module/Check.h"

namespace lumora::tarn::train::callbacks {

TrainCallbacks::TrainCallbacks(std::vector<CallbackPtr> callbacks,
                               const std::shared_ptr<nn::model::Model>& model,
                               const TrainStatePtr& train_state, const HistoryPtr& history)
    : callbacks_(std::move(callbacks)) {
  for (const CallbackPtr& callback : callbacks_) {
    // Checked per element just before its bind, so a null entry after valid ones fails with the
    // earlier callbacks already bound.
    LUMORA_CHECK_ARG(callback != nullptr, "Cannot train with a null callback.");
    callback->bind(model, train_state, history);
  }
}

void TrainCallbacks::onTrainBegin() {
  // An exception from one callback leaves the loop, so callbacks later in the list miss that hook;
  // the same holds for every relay below.
  for (const CallbackPtr& callback : callbacks_) {
    callback->onTrainBegin();
  }
}

void TrainCallbacks::onTrainEnd() {
  for (const CallbackPtr& callback : callbacks_) {
    callback->onTrainEnd();
  }
}

void TrainCallbacks::onEpochBegin() {
  for (const CallbackPtr& callback : callbacks_) {
    callback->onEpochBegin();
  }
}

void TrainCallbacks::onEpochEnd() {
  for (const CallbackPtr& callback : callbacks_) {
    callback->onEpochEnd();
  }
}

void TrainCallbacks::onBatchBegin() {
  for (const CallbackPtr& callback : callbacks_) {
    callback->onBatchBegin();
  }
}

void TrainCallbacks::onBatchEnd() {
  for (const CallbackPtr& callback : callbacks_) {
    callback->onBatchEnd();
  }
}

}  // namespace lumora::tarn::train::callbacks
