#pragma once

#include <cstdint>
#include <memory>

#include "lumora/module/argument_checks.h"

namespace lumora::tarn::train {

/**
 * The mutable state of one training run, shared by the trainer and the callbacks bound to that
 * run: the learning rate that the trainer reads before every parameter update (so a callback can
 * change it between batches), the number of batches of the training data, and the request to
 * stop. Every call of `Trainer::train` makes a new one, so a run starts again from the learning
 * rate passed to the trainer.
 *
 * Used on the trainer's calling thread only, between batches; not locked.
 */
class TrainState {
 public:
  /// @throws std::invalid_argument for a NaN, infinite or negative rate (`checkLearningRate`)
  TrainState(float learning_rate, uint32_t batches_in_dataset)
      : learning_rate_(learning_rate), batches_in_dataset_(batches_in_dataset) {
    checkLearningRate(learning_rate);
  }

  float learningRate() const { return learning_rate_; }

  /// Refuses, and keeps the current rate, when `learning_rate` fails `checkLearningRate`; so a
  /// callback or schedule that computes a NaN or negative rate stops the run before any update.
  void setLearningRate(float learning_rate) {
    checkLearningRate(learning_rate);
    learning_rate_ = learning_rate;
  }

  /// Batches of the local training data, before any reduction agreed with other workers.
  uint32_t batchesInDataset() const { return batches_in_dataset_; }

  /// Asks the trainer to end the run at its next check (after the current batch or epoch).
  void stopTraining() { stop_training_ = true; }
  bool shouldStopTraining() const { return stop_training_; }

 private:
  float learning_rate_;
  uint32_t batches_in_dataset_;
  bool stop_training_ = false;
};

using TrainStatePtr = std::shared_ptr<TrainState>;

}  // namespace lumora::tarn::train
