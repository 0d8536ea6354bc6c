#pragma once

namespace lumora::tarn {

/**
 * A first-generation training callback: hooks that the first-generation trainer calls at the
 * beginning and end of training, of every epoch and of every batch. Held by shared pointer;
 * `TrainConfig` only stores and copies the list, it never calls the hooks itself. The trainer
 * that calls them (and its Python binding) extends this base.
 */
class Callback {
 public:
  virtual void onTrainBegin() = 0;
  virtual void onTrainEnd() = 0;
  virtual void onEpochBegin() = 0;
  virtual void onEpochEnd() = 0;
  virtual void onBatchBegin() = 0;
  virtual void onBatchEnd() = 0;
  virtual ~Callback() = default;
};

}  // namespace lumora::tarn
