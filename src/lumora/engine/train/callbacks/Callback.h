#pragma once

#include <memory>

#include "lumora/engine/train/History.h"
#include "lumora/engine/train/TrainState.h"

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

namespace lumora::tarn::train::callbacks {

/**
 * Code that observes and steers a training run. The trainer calls the six hooks at fixed points
 * of `Trainer::train`; a hook reaches the run only through what the callback is bound to: the
 * model, the run's `TrainState` (learning rate, stop request) and the trainer's `History`.
 *
 * A callback is created unbound and bound at the start of every run (`TrainCallbacks`). Once
 * bound it stays tied to its model: it can serve many runs of that model, each time rebound to
 * the run's new state, and keeps its own counters between runs. The hooks of the base do
 * nothing. Hooks run on the trainer's calling thread only, between batches.
 */
class Callback {
 public:
  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  virtual ~Callback() = default;

  virtual void onTrainBegin() {}
  virtual void onTrainEnd() {}
  virtual void onEpochBegin() {}
  virtual void onEpochEnd() {}
  virtual void onBatchBegin() {}
  virtual void onBatchEnd() {}

  /**
   * Binds the callback to a run of `model`.
   * @throws std::runtime_error "Cannot bind callback to new model." when it is already bound to
   *         another model; nothing changes then
   */
  void bind(std::shared_ptr<nn::model::Model> model, TrainStatePtr train_state, HistoryPtr history);

  /// The bound model, train state and history; empty before the first binding.
  const std::shared_ptr<nn::model::Model>& model() const { return model_; }
  const TrainStatePtr& trainState() const { return train_state_; }
  const HistoryPtr& history() const { return history_; }

 protected:
  /**
   * The bound objects, for hooks that need them.
   * @throws std::runtime_error "Callback is not bound to a training run." before binding
   */
  TrainState& boundTrainState() const;
  History& boundHistory() const;
  nn::model::Model& boundModel() const;

 private:
  std::shared_ptr<nn::model::Model> model_;
  TrainStatePtr train_state_;
  HistoryPtr history_;
};

using CallbackPtr = std::shared_ptr<Callback>;

}  // namespace lumora::tarn::train::callbacks
