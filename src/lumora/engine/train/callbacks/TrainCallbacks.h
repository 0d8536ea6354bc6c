#pragma once

#include <memory>
#include <vector>

#include "lumora/engine/train/History.h"
#include "lumora/engine/train/TrainState.h"
#include "lumora/engine/train/callbacks/Callback.h"

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

namespace lumora::tarn::train::callbacks {

/**
 * The callbacks of one training run, bound to its model, train state and history, in the order
 * given; each hook is forwarded to every callback in that order. Lives for one call of
 * `Trainer::train`; the callbacks stay bound afterwards. Calling thread only.
 */
class TrainCallbacks {
 public:
  /**
   * Binds every callback in list order.
   * @throws std::runtime_error "Cannot bind callback to new model." at the first callback bound
   *         to another model; the callbacks before it are already bound to this run
   */
  TrainCallbacks(std::vector<CallbackPtr> callbacks, const std::shared_ptr<nn::model::Model>& model,
                 const TrainStatePtr& train_state, const HistoryPtr& history);

  void onTrainBegin();
  void onTrainEnd();
  void onEpochBegin();
  void onEpochEnd();
  void onBatchBegin();
  void onBatchEnd();

  const std::vector<CallbackPtr>& callbacks() const { return callbacks_; }

 private:
  std::vector<CallbackPtr> callbacks_;
};

}  // namespace lumora::tarn::train::callbacks
