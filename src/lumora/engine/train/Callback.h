#pragma once

namespace lumora::tarn {

class TarnGraph;
struct GraphTrainState;

/**
 * A first-generation training callback: hooks for the beginning and end of training, of every
 * epoch and of every batch, each handed the graph being trained and the mutable training state
 * (learning rate, stop flag, metric histories). Every hook does nothing unless a kind overrides
 * it. Held by shared pointer; `TrainConfig` only stores and copies the list, it never calls the
 * hooks itself.
 */
class Callback {
 public:
  virtual void onTrainBegin(TarnGraph& /*graph*/, GraphTrainState& /*state*/) {}
  virtual void onTrainEnd(TarnGraph& /*graph*/, GraphTrainState& /*state*/) {}
  virtual void onEpochBegin(TarnGraph& /*graph*/, GraphTrainState& /*state*/) {}
  virtual void onEpochEnd(TarnGraph& /*graph*/, GraphTrainState& /*state*/) {}
  virtual void onBatchBegin(TarnGraph& /*graph*/, GraphTrainState& /*state*/) {}
  virtual void onBatchEnd(TarnGraph& /*graph*/, GraphTrainState& /*state*/) {}
  virtual ~Callback() = default;
};

}  // namespace lumora::tarn
